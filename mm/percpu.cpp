// Per-CPU areas: each processor gets a copy of the ".data..percpu" template
// followed by room for dynamic per-CPU variables; its offset from the
// template is recorded in __per_cpu_offset. Until the areas exist the
// offsets are 0 and the boot processor uses the template itself.
#include <vexlo/percpu.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>
#include <vexlo/kernel.h>

namespace {
constexpr size_t kReserved = 8u << 10;
constexpr size_t kDynamic = 20u << 10;
size_t dyn_used;          // bytes handed out from the dynamic room
DEFINE_SPINLOCK(pcpu_lock);  // guards dyn_used
}  // namespace

extern "C" {

unsigned long __per_cpu_offset[NR_CPUS];

void setup_per_cpu_areas(void)
{
    size_t static_size = __per_cpu_end - __per_cpu_start;
    size_t unit = ALIGN(static_size, 64) + kReserved + kDynamic;
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        char *area = static_cast<char *>(__kmalloc(unit, GFP_ZERO_FILL));
        if (!area)
            __builtin_trap();
        for (size_t i = 0; i < static_size; i++)
            area[i] = __per_cpu_start[i];
        __per_cpu_offset[cpu] = (unsigned long)area - (unsigned long)__per_cpu_start;
    }
}

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp)
{
    if (!__per_cpu_offset[0] || size == 0)
        return nullptr;  // no areas yet
    size_t static_size = __per_cpu_end - __per_cpu_start;
    size_t off;
    {
        vx::spin_guard_irqsave g(pcpu_lock);
        off = ALIGN(dyn_used, align ? align : 4);
        if (off + size > kDynamic)
            return nullptr;
        dyn_used = off + size;
    }
    char *tmpl = __per_cpu_start + ALIGN(static_size, 64) + kReserved + off;
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        char *p = tmpl + __per_cpu_offset[cpu];
        for (size_t i = 0; i < size; i++)
            p[i] = 0;
    }
    return tmpl;
}

void *__alloc_percpu(size_t size, size_t align) { return __alloc_percpu_gfp(size, align, GFP_MASK_KERNEL); }

void free_percpu(void *ptr) {}  // the dynamic room is not reused

}  // extern "C"
