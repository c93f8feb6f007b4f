/* The kernel services the unit tests of the crypto layer provide on the
 * host (host_services.cpp), under the names the kernel's headers give them. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/kernel.h>
#include <vexlo/list.h>
#include <vexlo/types.h>
#include <string.h>

/* Allocation flags: sleeping allowed or not. */
#define GFP_KERNEL 0x0d0u
#define GFP_ATOMIC 0x020u
#define __GFP_NOWARN 0x200u
#define __GFP_REPEAT 0x400u
#define ARCH_KMALLOC_MINALIGN 128
#define CRYPTO_MINALIGN ARCH_KMALLOC_MINALIGN
#define CRYPTO_MINALIGN_ATTR __attribute__((aligned(CRYPTO_MINALIGN)))
#define PAGE_SIZE 4096u
#define PAGE_SHIFT 12

struct page;
struct module;

/* One scatter-list entry: a page, the offset of the data in it and the
 * length; the last entry of a list carries the end mark. */
struct scatterlist {
    unsigned long page_link;
    unsigned int offset;
    unsigned int length;
};

struct completion {
    unsigned int done;
};

struct rw_semaphore {
    int count;
};
#define DECLARE_RWSEM(name) struct rw_semaphore name = {0}
static inline void init_rwsem(struct rw_semaphore *sem) { sem->count = 0; }

/* One host thread runs the tests: locks only count their holders. */
typedef struct {
    int held;
} spinlock_t;
static inline void spin_lock_init(spinlock_t *l) { l->held = 0; }
static inline void spin_lock_bh(spinlock_t *l) { l->held++; }
static inline void spin_unlock_bh(spinlock_t *l) { l->held--; }
struct mutex {
    int held;
};
#define DEFINE_MUTEX(name) struct mutex name = {0}
static inline void mutex_lock(struct mutex *m) { m->held++; }
static inline void mutex_unlock(struct mutex *m) { m->held--; }

struct notifier_block;
typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long action, void *data);
struct notifier_block {
    notifier_fn_t notifier_call;
    struct notifier_block *next;
    int priority;
};
struct blocking_notifier_head {
    struct rw_semaphore rwsem;
    struct notifier_block *head;
};

#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)

/* The text buffer that /proc files are generated into. */
struct seq_file {
    char *buf;
    size_t size;
    size_t count;
};

__BEGIN_C
int seq_printf(struct seq_file *m, const char *fmt, ...) __printf(2, 3);
void seq_putc(struct seq_file *m, char c);
void *kmalloc(size_t size, gfp_t flags);
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void vfree(const void *addr);
/* Frees memory from either kmalloc or vmalloc. */
void kvfree(const void *p);
void *kzalloc(size_t size, gfp_t flags);
void kfree(const void *p);
void kzfree(const void *p);
unsigned long __get_free_page(gfp_t flags);
void free_page(unsigned long addr);

#ifndef VEXLO_HOST
void *memcpy(void *d, const void *s, size_t n);
void *memmove(void *d, const void *s, size_t n);
void *memset(void *d, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t n);
#endif
long simple_strtol(const char *cp, char **endp, unsigned int base);
/* A wipe of a secret the compiler may not drop as a dead store. */
void memzero_explicit(void *s, size_t n);
/* Bytes from the kernel's entropy pool. */
void get_random_bytes(void *buf, int nbytes);
int printk(const char *fmt, ...) __printf(1, 2);
__noreturn void panic(const char *fmt, ...) __printf(1, 2);

void down_read(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);

void init_completion(struct completion *x);
void complete_all(struct completion *x);
long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout);
int wait_for_completion_killable(struct completion *x);
int wait_for_completion_interruptible(struct completion *x);
int fatal_signal_pending_current(void);
int signal_pending_current(void);
int in_irq(void);
void cond_resched(void);

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v);

int __request_module(bool wait, const char *fmt, ...) __printf(2, 3);
bool try_module_get(struct module *m);
const char *module_name(const struct module *m);
void module_put(struct module *m);

void *page_address(const struct page *page);
struct page *virt_to_page(const void *addr);
struct page *nth_page(struct page *page, unsigned long n);
int PageSlab(const struct page *page);
void flush_dcache_page(struct page *page);
void *kmap_atomic(struct page *page);
void kunmap_atomic(void *addr);
void *kmap(struct page *page);
void kunmap(struct page *page);

struct page *sg_page(const struct scatterlist *sg);
struct scatterlist *sg_next(struct scatterlist *sg);
void sg_init_table(struct scatterlist *sgl, unsigned int nents);
void sg_set_buf(struct scatterlist *sg, const void *buf, unsigned int len);
void sg_set_page(struct scatterlist *sg, struct page *page, unsigned int len, unsigned int offset);
void sg_mark_end(struct scatterlist *sg);
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int len);
void scatterwalk_sg_chain(struct scatterlist *prv, int num, struct scatterlist *sgl);
__END_C


/* Start-up levels: the tests register the algorithms themselves. */
#define subsys_initcall(fn)
#define device_initcall(fn)

#define BLOCKING_NOTIFIER_HEAD(name) struct blocking_notifier_head name = {{0}, nullptr}
#define HZ 1000
#define sg_virt(sg) ((void *)((char *)page_address(sg_page(sg)) + (sg)->offset))

static inline u32 ror32(u32 w, unsigned s) { return (w >> (s & 31)) | (w << ((-s) & 31)); }
static inline u32 rol32(u32 w, unsigned s) { return (w << (s & 31)) | (w >> ((-s) & 31)); }
/* Deferred work on a workqueue: the crypto layer's own queue runs one item
 * at a time. */
struct work_struct;
typedef void (*work_func_t)(struct work_struct *work);
struct work_struct {
    struct list_head entry;
    work_func_t func;
    unsigned long pending;
};
struct workqueue_struct;
__BEGIN_C
struct workqueue_struct *alloc_workqueue(const char *name, unsigned int flags, int max_active);
void destroy_workqueue(struct workqueue_struct *wq);
bool queue_work(struct workqueue_struct *wq, struct work_struct *work);
__END_C
#define WQ_MEM_RECLAIM (1u << 3)
#define WQ_CPU_INTENSIVE (1u << 5)
static inline void INIT_WORK(struct work_struct *work, work_func_t func)
{
    INIT_LIST_HEAD(&work->entry);
    work->func = func;
    work->pending = 0;
}
