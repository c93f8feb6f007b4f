/* Freestanding <signal.h>: liblzma's single-threaded build names the signal
 * mask type in a helper that the kernel never calls. */
#pragma once
typedef unsigned long sigset_t;
static inline int sigprocmask(int how, const sigset_t *set, sigset_t *old)
{
    (void)how;
    (void)set;
    (void)old;
    return 0;
}
