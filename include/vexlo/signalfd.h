/* signalfd: pending signals read from a descriptor. */
#pragma once

#include <uapi/asm/signal.h>
#include <uapi/asm/signalfd.h>
#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct sighand_struct;

__BEGIN_C
void signalfd_cleanup(struct sighand_struct *sighand);
long sys_signalfd4(int ufd, sigset_t *user_mask, size_t sizemask, int flags);
long sys_signalfd(int ufd, sigset_t *user_mask, size_t sizemask);
__END_C
