/* Interfaces for algorithm and template implementations: front-end tables,
 * templates, instances, spawns, attributes, request queues, the scatter-list
 * and block-cipher walks and the byte helpers. */
#pragma once

#include <vexlo/crypto.h>

#define MAX_CIPHER_BLOCKSIZE 16
#define MAX_CIPHER_ALIGNMASK 15

struct crypto_instance;
struct rtattr {
    unsigned short rta_len;
    unsigned short rta_type;
};
#define RTA_DATA(rta) ((void *)((char *)(rta) + 4))
#define RTA_PAYLOAD(rta) ((int)((rta)->rta_len) - 4)

enum {
    CRYPTOA_UNSPEC,
    CRYPTOA_ALG,
    CRYPTOA_TYPE,
    CRYPTOA_U32,
};
struct crypto_attr_alg {
    char name[CRYPTO_MAX_ALG_NAME];
};
struct crypto_attr_type {
    u32 type;
    u32 mask;
};
struct crypto_attr_u32 {
    u32 num;
};

/* The front-end operations table. */
struct crypto_type {
    unsigned int (*ctxsize)(struct crypto_alg *alg, u32 type, u32 mask);
    unsigned int (*extsize)(struct crypto_alg *alg);
    int (*init)(struct crypto_tfm *tfm, u32 type, u32 mask);
    int (*init_tfm)(struct crypto_tfm *tfm);
    void (*show)(struct seq_file *m, struct crypto_alg *alg);
    int (*report)(struct sk_buff *skb, struct crypto_alg *alg);
    struct crypto_alg *(*lookup)(const char *name, u32 type, u32 mask);
    unsigned int type;
    unsigned int maskclear;
    unsigned int maskset;
    unsigned int tfmsize;
};

struct crypto_instance {
    struct crypto_alg alg;
    struct crypto_template *tmpl;
    struct hlist_node list;
    /* Spawns only: instances sit at an offset inside the front end's
     * record, so no alignment beyond a pointer's is claimed here. */
    void *__ctx[];
};

struct crypto_template {
    struct list_head list;
    struct hlist_head instances;
    struct module *module;
    struct crypto_instance *(*alloc)(struct rtattr **tb);
    void (*free)(struct crypto_instance *inst);
    int (*create)(struct crypto_template *tmpl, struct rtattr **tb);
    char name[CRYPTO_MAX_ALG_NAME];
};

struct crypto_spawn {
    struct list_head list;
    struct crypto_alg *alg;
    struct crypto_instance *inst;
    const struct crypto_type *frontend;
    u32 mask;
};

struct crypto_queue {
    struct list_head list;
    struct list_head *backlog;
    unsigned int qlen;
    unsigned int max_qlen;
};

struct scatter_walk {
    struct scatterlist *sg;
    unsigned int offset;
};

struct blkcipher_walk {
    union {
        struct {
            struct page *page;
            unsigned long offset;
        } phys;
        struct {
            u8 *page;
            u8 *addr;
        } virt;
    } src, dst;
    struct scatter_walk in;
    unsigned int nbytes;
    struct scatter_walk out;
    unsigned int total;
    void *page;
    u8 *buffer;
    u8 *iv;
    unsigned int ivsize;
    int flags;
    unsigned int walk_blocksize;
    unsigned int cipher_blocksize;
    unsigned int alignmask;
};

#define BLKCIPHER_WALK_PHYS 1
#define BLKCIPHER_WALK_SLOW 2
#define BLKCIPHER_WALK_COPY 4
#define BLKCIPHER_WALK_DIFF 8

__BEGIN_C
extern struct workqueue_struct *kcrypto_wq;
extern const struct crypto_type crypto_blkcipher_type;
extern const struct crypto_type crypto_ablkcipher_type;

int crypto_register_template(struct crypto_template *tmpl);
void crypto_unregister_template(struct crypto_template *tmpl);
struct crypto_template *crypto_lookup_template(const char *name);

int crypto_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst);
int crypto_unregister_instance(struct crypto_instance *inst);

int crypto_init_spawn(struct crypto_spawn *spawn, struct crypto_alg *alg,
                      struct crypto_instance *inst, u32 mask);
int crypto_init_spawn2(struct crypto_spawn *spawn, struct crypto_alg *alg,
                       struct crypto_instance *inst, const struct crypto_type *frontend);
void crypto_drop_spawn(struct crypto_spawn *spawn);
struct crypto_tfm *crypto_spawn_tfm(struct crypto_spawn *spawn, u32 type, u32 mask);
void *crypto_spawn_tfm2(struct crypto_spawn *spawn);

struct crypto_attr_type *crypto_get_attr_type(struct rtattr **tb);
int crypto_check_attr_type(struct rtattr **tb, u32 type);
const char *crypto_attr_alg_name(struct rtattr *rta);
struct crypto_alg *crypto_attr_alg2(struct rtattr *rta, const struct crypto_type *frontend,
                                    u32 type, u32 mask);
int crypto_attr_u32(struct rtattr *rta, u32 *num);
void *crypto_alloc_instance2(const char *name, struct crypto_alg *alg, unsigned int head);
struct crypto_instance *crypto_alloc_instance(const char *name, struct crypto_alg *alg);

void crypto_init_queue(struct crypto_queue *queue, unsigned int max_qlen);
int crypto_enqueue_request(struct crypto_queue *queue, struct crypto_async_request *request);
void *__crypto_dequeue_request(struct crypto_queue *queue, unsigned int offset);
struct crypto_async_request *crypto_dequeue_request(struct crypto_queue *queue);
int crypto_tfm_in_queue(struct crypto_queue *queue, struct crypto_tfm *tfm);

void crypto_inc(u8 *a, unsigned int size);
void crypto_xor(u8 *dst, const u8 *src, unsigned int size);
unsigned long __crypto_memneq(const void *a, const void *b, size_t size);

int blkcipher_walk_done(struct blkcipher_desc *desc, struct blkcipher_walk *walk, int err);
int blkcipher_walk_virt(struct blkcipher_desc *desc, struct blkcipher_walk *walk);
int blkcipher_walk_phys(struct blkcipher_desc *desc, struct blkcipher_walk *walk);
int blkcipher_walk_virt_block(struct blkcipher_desc *desc, struct blkcipher_walk *walk,
                              unsigned int blocksize);

void scatterwalk_start(struct scatter_walk *walk, struct scatterlist *sg);
void *scatterwalk_map(struct scatter_walk *walk);
void scatterwalk_done(struct scatter_walk *walk, int out, int more);
void scatterwalk_copychunks(void *buf, struct scatter_walk *walk, size_t nbytes, int out);
void scatterwalk_map_and_copy(void *buf, struct scatterlist *sg, unsigned int start,
                              unsigned int nbytes, int out);
int scatterwalk_bytes_sglen(struct scatterlist *sg, int num_bytes);

struct crypto_alg *crypto_mod_get(struct crypto_alg *alg);
void crypto_mod_put(struct crypto_alg *alg);
__END_C

/* Constant-time comparison: 0 when equal. Every tag check uses it. */
static inline int crypto_memneq(const void *a, const void *b, size_t size)
{
    return __crypto_memneq(a, b, size) != 0UL ? 1 : 0;
}

/* The mask bit that asks a template's inner lookup for a synchronous
 * algorithm when the caller asked for one. */
static inline u32 crypto_requires_sync(u32 type, u32 mask)
{
    return (type ^ CRYPTO_ALG_ASYNC) & mask & CRYPTO_ALG_ASYNC;
}
static inline void *crypto_instance_ctx(struct crypto_instance *inst) { return inst->__ctx; }
static inline struct crypto_instance *crypto_tfm_alg_instance(struct crypto_tfm *tfm)
{
    return container_of(tfm->__crt_alg, struct crypto_instance, alg);
}
static inline void *crypto_tfm_ctx_aligned(struct crypto_tfm *tfm)
{
    unsigned long addr = (unsigned long)crypto_tfm_ctx(tfm);
    unsigned long align = crypto_tfm_alg_alignmask(tfm);
    if (align <= crypto_tfm_ctx_alignment())
        align = 1;
    return (void *)ALIGN(addr, align);
}
static inline struct crypto_alg *crypto_attr_alg(struct rtattr *rta, u32 type, u32 mask)
{
    return crypto_attr_alg2(rta, nullptr, type, mask);
}
static inline struct crypto_alg *crypto_get_attr_alg(struct rtattr **tb, u32 type, u32 mask)
{
    return crypto_attr_alg(tb[1], type, mask);
}
static inline struct crypto_cipher *crypto_spawn_cipher(struct crypto_spawn *spawn)
{
    u32 type = CRYPTO_ALG_TYPE_CIPHER;
    u32 mask = CRYPTO_ALG_TYPE_MASK;
    return (struct crypto_cipher *)crypto_spawn_tfm(spawn, type, mask);
}
static inline struct crypto_blkcipher *crypto_spawn_blkcipher(struct crypto_spawn *spawn)
{
    u32 type = CRYPTO_ALG_TYPE_BLKCIPHER;
    u32 mask = CRYPTO_ALG_TYPE_MASK;
    return (struct crypto_blkcipher *)crypto_spawn_tfm(spawn, type, mask);
}
static inline void *crypto_blkcipher_ctx(struct crypto_blkcipher *tfm)
{
    return crypto_tfm_ctx(&tfm->base);
}
static inline void *crypto_blkcipher_ctx_aligned(struct crypto_blkcipher *tfm)
{
    return crypto_tfm_ctx_aligned(&tfm->base);
}
static inline struct cipher_alg *crypto_cipher_alg(struct crypto_cipher *tfm)
{
    return &crypto_cipher_tfm(tfm)->__crt_alg->cra_cipher;
}
static inline void blkcipher_walk_init(struct blkcipher_walk *walk, struct scatterlist *dst,
                                       struct scatterlist *src, unsigned int nbytes)
{
    walk->in.sg = src;
    walk->out.sg = dst;
    walk->total = nbytes;
}
static inline unsigned int scatterwalk_pagelen(struct scatter_walk *walk)
{
    unsigned int len = walk->sg->offset + walk->sg->length - walk->offset;
    unsigned int len_this_page = PAGE_SIZE - (walk->offset & (PAGE_SIZE - 1));
    return len_this_page > len ? len : len_this_page;
}
static inline unsigned int scatterwalk_clamp(struct scatter_walk *walk, unsigned int nbytes)
{
    unsigned int len_this_page = scatterwalk_pagelen(walk);
    return nbytes > len_this_page ? len_this_page : nbytes;
}
static inline void scatterwalk_advance(struct scatter_walk *walk, unsigned int nbytes)
{
    walk->offset += nbytes;
}
static inline unsigned int scatterwalk_aligned(struct scatter_walk *walk, unsigned int alignmask)
{
    return !(walk->offset & alignmask);
}
static inline struct page *scatterwalk_page(struct scatter_walk *walk)
{
    return nth_page(sg_page(walk->sg), walk->offset >> PAGE_SHIFT);
}
static inline void scatterwalk_unmap(void *vaddr) { kunmap_atomic(vaddr); }
