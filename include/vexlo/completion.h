/* One-shot events a thread can wait for. */
#pragma once

#include <vexlo/compiler.h>

struct completion {
    volatile unsigned int done;
};

#define COMPLETION_INITIALIZER(work) {0}
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)

__BEGIN_C
void complete(struct completion *x);
void complete_all(struct completion *x);
void wait_for_completion(struct completion *x);
__END_C

static inline void init_completion(struct completion *x) { x->done = 0; }
