/* Per-CPU variables: one copy per processor. The link-time copy in
 * ".data..percpu" is the template; each processor's copy lives at the
 * template address plus its offset in __per_cpu_offset. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/smp.h>
#include <vexlo/gfp.h>
#include <vexlo/types.h>

#define PERCPU_SECTION ".data..percpu"

#define DECLARE_PER_CPU(type, name) extern __typeof__(type) name
#define DEFINE_PER_CPU(type, name) __section(PERCPU_SECTION) __typeof__(type) name
#define DEFINE_PER_CPU_ALIGNED(type, name) \
    __section(PERCPU_SECTION) __aligned(64) __typeof__(type) name

__BEGIN_C
extern unsigned long __per_cpu_offset[NR_CPUS];
extern char __per_cpu_start[], __per_cpu_end[];
void setup_per_cpu_areas(void);
void *__alloc_percpu(size_t size, size_t align);
void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void free_percpu(void *ptr);
void *__alloc_reserved_percpu(size_t size, size_t align);
void percpu_init_late(void);
bool is_kernel_percpu_address(unsigned long addr);
phys_addr_t per_cpu_ptr_to_phys(void *addr);
extern void *pcpu_base_addr;
__END_C

#define per_cpu_offset(cpu) (__per_cpu_offset[(cpu)])
#define SHIFT_PERCPU_PTR(ptr, off) ((__typeof__(ptr))((unsigned long)(ptr) + (off)))
#define per_cpu_ptr(ptr, cpu) SHIFT_PERCPU_PTR((ptr), per_cpu_offset(cpu))
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), (cpu)))
#define raw_cpu_ptr(ptr) per_cpu_ptr((ptr), raw_smp_processor_id())
#define this_cpu_ptr(ptr) raw_cpu_ptr(ptr)
#define __this_cpu_read(var) (*this_cpu_ptr(&(var)))
#define __this_cpu_write(var, v) (*this_cpu_ptr(&(var)) = (v))
#define this_cpu_read(var) __this_cpu_read(var)
#define this_cpu_write(var, v) __this_cpu_write(var, v)
#define alloc_percpu(type) ((type *)__alloc_percpu(sizeof(type), __alignof__(type)))
#define alloc_percpu_gfp(type, gfp) ((type *)__alloc_percpu_gfp(sizeof(type), __alignof__(type), (gfp)))
