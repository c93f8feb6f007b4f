/* Memory barriers: SYNC orders everything on this core. */
#pragma once

#define mb() __asm__ __volatile__("sync" ::: "memory")
#define rmb() mb()
#define wmb() mb()
#define smp_mb() mb()
#define smp_rmb() mb()
#define smp_wmb() mb()
#define smp_mb__before_atomic() smp_mb()
#define smp_mb__after_atomic() smp_mb()
#define smp_store_release(p, v)  \
    do {                         \
        smp_mb();                \
        WRITE_ONCE(*(p), (v));   \
    } while (0)
#define smp_load_acquire(p)                      \
    ({                                           \
        __typeof__(*(p)) ___v = READ_ONCE(*(p)); \
        smp_mb();                                \
        ___v;                                    \
    })
