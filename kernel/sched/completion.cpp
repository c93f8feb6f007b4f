// Completions. Stand-in: nothing sleeps; a waiter spins until the event.
#include <vexlo/completion.h>
#include <vexlo/compiler.h>

extern "C" {
void complete(struct completion *x) { x->done++; }
void complete_all(struct completion *x) { x->done = 0x7fffffff; }
void wait_for_completion(struct completion *x)
{
    while (!READ_ONCE(x->done))
        ;
    if (x->done != 0x7fffffff)
        x->done--;
}
}
