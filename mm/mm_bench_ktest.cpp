// Guest instructions per operation on the allocators' per-CPU fast paths,
// printed for the benchmark run. The processor's Count register advances
// once per two retired instructions on this machine.
#include <asm/mipsregs.h>
#include <vexlo/irqflags.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>

namespace {

constexpr unsigned kRounds = 2000;

// Instructions per round, in hundredths.
unsigned long measure(void (*op)(void *), void *arg)
{
    op(arg);  // warm the lists and arrays
    unsigned long flags;
    local_irq_save(flags);
    u32 start = read_c0_count();
    for (unsigned i = 0; i < kRounds; i++)
        op(arg);
    u32 end = read_c0_count();
    local_irq_restore(flags);
    return (unsigned long)(end - start) * 2 * 100 / kRounds;
}

void page_pair(void *)
{
    struct page *page = alloc_pages(GFP_MASK_ATOMIC, 0);
    if (page)
        __free_pages(page, 0);
}

void object_pair(void *cache)
{
    auto *s = static_cast<struct kmem_cache *>(cache);
    void *obj = kmem_cache_alloc(s, GFP_MASK_ATOMIC);
    if (obj)
        kmem_cache_free(s, obj);
}

void kmalloc_pair(void *)
{
    void *obj = kmalloc(64, GFP_MASK_ATOMIC);
    kfree(obj);
}

void empty(void *) {}

}  // namespace

KTEST(mm_bench, per_cpu_fast_paths)
{
    struct kmem_cache *s = kmem_cache_create("mm_bench", 64, 0, 0, nullptr);
    KT_EXPECT_TRUE(t, s != nullptr);
    if (!s)
        return;
    unsigned long loop = measure(empty, nullptr);
    struct {
        const char *what;
        void (*op)(void *);
        void *arg;
    } cases[] = {
        {"page alloc+free, order 0 (per-CPU list)", page_pair, nullptr},
        {"kmem_cache_alloc+kmem_cache_free (per-CPU array)", object_pair, s},
        {"kmalloc(64)+kfree", kmalloc_pair, nullptr},
    };
    for (auto &c : cases) {
        unsigned long n = measure(c.op, c.arg);
        n = n > loop ? n - loop : 0;
        printk(KERN_NOTICE "mm-bench: %s: %lu.%02lu guest instructions per pair\n", c.what,
               n / 100, n % 100);
        KT_EXPECT_TRUE(t, n > 0);
    }
    kmem_cache_destroy(s);
}
