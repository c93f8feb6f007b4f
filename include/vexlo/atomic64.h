/* 64-bit atomic counters, emulated with 16 spinlocks chosen by hashing the
 * counter's cache line: this processor has no 64-bit atomic instructions. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

typedef struct {
    long long counter; /* low word first */
} atomic64_t;

#define ATOMIC64_INIT(i) {(i)}

__BEGIN_C
long long atomic64_read(const atomic64_t *v);
void atomic64_set(atomic64_t *v, long long i);
void atomic64_add(long long a, atomic64_t *v);
void atomic64_sub(long long a, atomic64_t *v);
long long atomic64_add_return(long long a, atomic64_t *v);
long long atomic64_sub_return(long long a, atomic64_t *v);
long long atomic64_dec_if_positive(atomic64_t *v);
long long atomic64_cmpxchg(atomic64_t *v, long long o, long long n);
long long atomic64_xchg(atomic64_t *v, long long new_i);
int atomic64_add_unless(atomic64_t *v, long long a, long long u);
__END_C

#define atomic64_inc(v) atomic64_add(1LL, (v))
#define atomic64_dec(v) atomic64_sub(1LL, (v))
#define atomic64_inc_return(v) atomic64_add_return(1LL, (v))
#define atomic64_dec_return(v) atomic64_sub_return(1LL, (v))
#define atomic64_inc_not_zero(v) atomic64_add_unless((v), 1LL, 0LL)
