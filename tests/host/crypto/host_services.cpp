#include "host_services.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <crypto/internal/services.h>

namespace {
constexpr size_t ARENA_PAGES = 256;
alignas(4096) unsigned char arena[ARENA_PAGES * PAGE_SIZE];
size_t arena_used;
} // namespace

namespace host {
std::vector<std::string> modules_requested;
unsigned int pages_flushed;

void *arena_alloc(size_t size, size_t align)
{
    arena_used = (arena_used + align - 1) & ~(align - 1);
    if (arena_used + size > sizeof(arena))
        abort();
    void *p = arena + arena_used;
    arena_used += size;
    return p;
}

void arena_reset()
{
    memset(arena, 0, arena_used);
    arena_used = 0;
}
} // namespace host

extern "C" {
/* Allocations carry their size in front so kzfree can wipe them. */
void *kmalloc(size_t size, gfp_t)
{
    void *p = aligned_alloc(128, (128 + size + 127) & ~size_t(127));
    if (!p)
        return nullptr;
    *(size_t *)p = size;
    return (char *)p + 128;
}
void *kzalloc(size_t size, gfp_t flags)
{
    void *p = kmalloc(size, flags);
    if (p)
        memset(p, 0, size);
    return p;
}
void kfree(const void *p)
{
    if (p)
        free((char *)p - 128);
}
void kzfree(const void *p)
{
    if (!p)
        return;
    size_t size = *(size_t *)((char *)p - 128);
    memset((void *)p, 0, size);
    kfree(p);
}
void *vmalloc(unsigned long size) { return kmalloc(size, 0); }
void *vzalloc(unsigned long size) { return kzalloc(size, 0); }
void vfree(const void *p) { kfree(p); }
void kvfree(const void *p) { kfree(p); }
unsigned long __get_free_page(gfp_t) { return (unsigned long)aligned_alloc(PAGE_SIZE, PAGE_SIZE); }
void free_page(unsigned long addr) { free((void *)addr); }

long simple_strtol(const char *cp, char **endp, unsigned int base) { return strtol(cp, endp, base); }
void memzero_explicit(void *s, size_t n)
{
    memset(s, 0, n);
    __asm__ __volatile__("" : : "r"(s) : "memory");
}
int printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(stderr, fmt, ap);
    va_end(ap);
    return n;
}
void panic(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    abort();
}

void down_read(struct rw_semaphore *) {}
void up_read(struct rw_semaphore *) {}
void down_write(struct rw_semaphore *sem) { sem->count++; }
void up_write(struct rw_semaphore *sem) { sem->count--; }

void init_completion(struct completion *x) { x->done = 0; }
void complete_all(struct completion *x) { x->done = 1; }
long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout)
{
    return x->done ? (long)timeout : 0;
}
int wait_for_completion_killable(struct completion *x) { return x->done ? 0 : -ERESTARTSYS; }
int wait_for_completion_interruptible(struct completion *x) { return x->done ? 0 : -ERESTARTSYS; }
int fatal_signal_pending_current(void) { return 0; }
int signal_pending_current(void) { return 0; }
int in_irq(void) { return 0; }
void cond_resched(void) {}

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
    struct notifier_block **nl = &nh->head;
    while (*nl && (*nl)->priority >= n->priority)
        nl = &(*nl)->next;
    n->next = *nl;
    *nl = n;
    return 0;
}
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *n)
{
    for (struct notifier_block **nl = &nh->head; *nl; nl = &(*nl)->next)
        if (*nl == n) {
            *nl = n->next;
            return 0;
        }
    return -ENOENT;
}
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v)
{
    int ret = NOTIFY_DONE;
    for (struct notifier_block *nb = nh->head; nb; nb = nb->next) {
        ret = nb->notifier_call(nb, val, v);
        if (ret & NOTIFY_STOP_MASK)
            break;
    }
    return ret;
}

int __request_module(bool, const char *fmt, ...)
{
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    host::modules_requested.push_back(buf);
    return -ENOENT;
}
bool try_module_get(struct module *) { return true; }
const char *module_name(const struct module *) { return "module"; }
void module_put(struct module *) {}

/* A page record is the page's own address here, so any host memory can
 * be described by a scatter list. */
void *page_address(const struct page *page) { return (void *)page; }
struct page *virt_to_page(const void *addr)
{
    return (struct page *)((unsigned long)addr & ~(unsigned long)(PAGE_SIZE - 1));
}
struct page *nth_page(struct page *page, unsigned long n) { return (struct page *)((char *)page + n * PAGE_SIZE); }
int PageSlab(const struct page *) { return 0; }
void flush_dcache_page(struct page *) { host::pages_flushed++; }
void *kmap_atomic(struct page *page) { return page_address(page); }
void kunmap_atomic(void *) {}
void *kmap(struct page *page) { return page_address(page); }
void kunmap(struct page *) {}

struct page *sg_page(const struct scatterlist *sg) { return (struct page *)(sg->page_link & ~3ul); }
/* Entry bit 1 ends a list; bit 0 marks an entry that links to another list. */
struct scatterlist *sg_next(struct scatterlist *sg)
{
    if (sg->page_link & 2)
        return nullptr;
    sg++;
    if (sg->page_link & 1)
        sg = (struct scatterlist *)(sg->page_link & ~3ul);
    return sg;
}
void scatterwalk_sg_chain(struct scatterlist *prv, int num, struct scatterlist *sgl)
{
    prv[num - 1].offset = 0;
    prv[num - 1].length = 0;
    prv[num - 1].page_link = ((unsigned long)sgl | 1) & ~2ul;
}
void sg_init_table(struct scatterlist *sgl, unsigned int nents)
{
    memset(sgl, 0, sizeof(*sgl) * nents);
    sg_mark_end(&sgl[nents - 1]);
}
void sg_set_page(struct scatterlist *sg, struct page *page, unsigned int len, unsigned int offset)
{
    sg->page_link = (unsigned long)page | (sg->page_link & 3);
    sg->offset = offset;
    sg->length = len;
}
void sg_set_buf(struct scatterlist *sg, const void *buf, unsigned int len)
{
    sg_set_page(sg, virt_to_page(buf), len, (unsigned int)((unsigned long)buf & (PAGE_SIZE - 1)));
}
void sg_mark_end(struct scatterlist *sg) { sg->page_link |= 2; }
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int len)
{
    sg_init_table(sg, 1);
    sg_set_buf(sg, buf, len);
}
}

extern "C" {
int seq_printf(struct seq_file *m, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(m->buf + m->count, m->size - m->count, fmt, ap);
    va_end(ap);
    if (n > 0)
        m->count = m->count + n < m->size ? m->count + n : m->size;
    return 0;
}
void seq_putc(struct seq_file *m, char c)
{
    if (m->count < m->size)
        m->buf[m->count++] = c;
}
}

namespace host {
unsigned int random_state = 12345;
}
struct workqueue_struct {
    int unused;
};
extern "C" {
void get_random_bytes(void *buf, int nbytes)
{
    u8 *p = (u8 *)buf;
    for (int i = 0; i < nbytes; i++) {
        host::random_state = host::random_state * 1103515245u + 12345u;
        p[i] = (u8)(host::random_state >> 16);
    }
}
/* Work runs at once in the queueing task. */
struct workqueue_struct *alloc_workqueue(const char *, unsigned int, int)
{
    static struct workqueue_struct wq;
    return &wq;
}
void destroy_workqueue(struct workqueue_struct *) {}
bool queue_work(struct workqueue_struct *, struct work_struct *work)
{
    work->func(work);
    return true;
}
/* The host build has no socket buffers; configuration reports are checked in
 * the kernel image, so here a report never finds room. */
int nla_put(struct sk_buff *, int, int, const void *) { return -EMSGSIZE; }
}
