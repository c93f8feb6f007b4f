// Waits that a signal may cut short, and the voluntary reschedule point.
// Stand-in: the waits spin until the event like wait_for_completion.
#include <crypto/internal/services.h>

extern "C" {
__weak void cond_resched(void) {}

__weak int wait_for_completion_killable(struct completion *x)
{
    wait_for_completion(x);
    return 0;
}

__weak int wait_for_completion_interruptible(struct completion *x)
{
    wait_for_completion(x);
    return 0;
}

// The event comes before the timeout: the whole timeout is left.
__weak long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout)
{
    wait_for_completion(x);
    return timeout ? (long)timeout : 1;
}
}
