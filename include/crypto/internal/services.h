/* The kernel services the crypto layer calls. Most come from their owners'
 * headers; the rest (the killable and interruptible
 * waits, module requests and references, page mappings) are declared here until their owners exist. With
 * VEXLO_HOST the unit tests provide the same names on the host. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/kernel.h>
#include <vexlo/list.h>
#include <vexlo/types.h>

#ifdef VEXLO_HOST
#include <crypto_host_services.h>
#else
#include <vexlo/bitops.h>
#include <vexlo/bug.h>
#include <vexlo/completion.h>
#include <vexlo/gfp.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/mm.h>
#include <vexlo/notifier.h>
#include <vexlo/preempt.h>
#include <vexlo/printk.h>
#include <vexlo/random.h>
#include <vexlo/mutex.h>
#include <vexlo/rwsem.h>
#include <vexlo/spinlock.h>
#include <vexlo/scatterlist.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>
#include <vexlo/workqueue.h>

#define __GFP_REPEAT 0
/* Transform contexts are aligned for the widest access any algorithm makes
 * and for a cache line. */
#define ARCH_KMALLOC_MINALIGN 128
#define CRYPTO_MINALIGN ARCH_KMALLOC_MINALIGN
#define CRYPTO_MINALIGN_ATTR __attribute__((aligned(CRYPTO_MINALIGN)))

struct module;

#include <vexlo/seq_file.h>

__BEGIN_C

long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout);
int wait_for_completion_killable(struct completion *x);
int wait_for_completion_interruptible(struct completion *x);
int fatal_signal_pending_current(void);
int signal_pending_current(void);
#ifndef cond_resched
void cond_resched(void);
#endif

int __request_module(bool wait, const char *fmt, ...) __printf(2, 3);
bool try_module_get(struct module *m);
const char *module_name(const struct module *m);
void module_put(struct module *m);

void flush_dcache_page(struct page *page);
void *kmap_atomic(struct page *page);
void kunmap_atomic(void *addr);
void *kmap(struct page *page);
void kunmap(struct page *page);
__END_C

/* Every page of this machine's memory is in the linear mapping. */
static inline struct page *nth_page(struct page *page, unsigned long n) { return page + n; }

/* Turns the last entry of prv into a link to sgl. */
static inline void scatterwalk_sg_chain(struct scatterlist *prv, int num, struct scatterlist *sgl)
{
    prv[num - 1].offset = 0;
    prv[num - 1].length = 0;
    prv[num - 1].page_link = ((unsigned long)sgl | SG_CHAIN_BIT) & ~SG_END_BIT;
}
#endif

static inline int test_and_set_bit0(unsigned long *word)
{
    return (int)(__atomic_fetch_or(word, 1ul, __ATOMIC_SEQ_CST) & 1);
}
static inline void clear_bit0(unsigned long *word) { __atomic_fetch_and(word, ~1ul, __ATOMIC_SEQ_CST); }
static inline int test_bit0(const unsigned long *word) { return (int)(__atomic_load_n(word, __ATOMIC_SEQ_CST) & 1); }

#define request_module(...) __request_module(true, __VA_ARGS__)
static inline u32 get_unaligned_le32(const void *p)
{
    const u8 *b = (const u8 *)p;
    return b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
}
static inline u32 get_unaligned_be32(const void *p)
{
    const u8 *b = (const u8 *)p;
    return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
}
static inline void put_unaligned_le32(u32 v, void *p)
{
    u8 *b = (u8 *)p;
    b[0] = v; b[1] = v >> 8; b[2] = v >> 16; b[3] = v >> 24;
}
static inline void put_unaligned_be32(u32 v, void *p)
{
    u8 *b = (u8 *)p;
    b[0] = v >> 24; b[1] = v >> 16; b[2] = v >> 8; b[3] = v;
}
static inline u64 get_unaligned_be64(const void *p)
{
    return (u64)get_unaligned_be32(p) << 32 | get_unaligned_be32((const u8 *)p + 4);
}
static inline void put_unaligned_be64(u64 v, void *p)
{
    put_unaligned_be32((u32)(v >> 32), p);
    put_unaligned_be32((u32)v, (u8 *)p + 4);
}
static inline void put_unaligned_le64(u64 v, void *p)
{
    put_unaligned_le32((u32)v, p);
    put_unaligned_le32((u32)(v >> 32), (u8 *)p + 4);
}

static inline int atomic_inc_return32(int *v) { return __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST); }
static inline int atomic_dec_and_test32(int *v) { return __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST) == 0; }
static inline int atomic_read32(const int *v) { return __atomic_load_n(v, __ATOMIC_RELAXED); }
static inline void atomic_set32(int *v, int x) { __atomic_store_n(v, x, __ATOMIC_RELAXED); }
