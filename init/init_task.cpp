// The first task: the boot thread, which becomes processor 0's idle task.
#include <asm/thread_info.h>
#include <vexlo/compiler.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs_struct.h>
#include <vexlo/cred.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>

extern "C" {

#define INIT_RLIM(cur, max) {cur, max}
struct signal_struct init_signals = {
    .sigcnt = ATOMIC_INIT(1),
    .live = ATOMIC_INIT(1),
    .nr_threads = 1,
    .thread_head = {&init_task.thread_node, &init_task.thread_node},
    .wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit),
    .curr_target = &init_task,
    .shared_pending = {LIST_HEAD_INIT(init_signals.shared_pending.list), {{0, 0, 0, 0}}},
    .rlim = {
        INIT_RLIM(RLIM_INFINITY, RLIM_INFINITY),  // cpu
        INIT_RLIM(RLIM_INFINITY, RLIM_INFINITY),  // fsize
        INIT_RLIM(RLIM_INFINITY, RLIM_INFINITY),  // data
        INIT_RLIM(8 * 1024 * 1024, RLIM_INFINITY),  // stack
        INIT_RLIM(0, RLIM_INFINITY),              // core
        INIT_RLIM(1024, 4096),                    // nofile
        INIT_RLIM(RLIM_INFINITY, RLIM_INFINITY),  // as
        INIT_RLIM(RLIM_INFINITY, RLIM_INFINITY),  // rss
        INIT_RLIM(RLIM_INFINITY, RLIM_INFINITY),  // nproc (set from memory at fork_init)
        INIT_RLIM(64 * 1024, 64 * 1024),          // memlock
        INIT_RLIM(RLIM_INFINITY, RLIM_INFINITY),  // locks
        INIT_RLIM(RLIM_INFINITY, RLIM_INFINITY),  // sigpending (set from memory at fork_init)
        INIT_RLIM(819200, 819200),                // msgqueue
        INIT_RLIM(0, 0),                          // nice
        INIT_RLIM(0, 0),                          // rtprio
        INIT_RLIM(RLIM_INFINITY, RLIM_INFINITY),  // rttime
    },
};

struct sighand_struct init_sighand = {
    .count = ATOMIC_INIT(1),
    .action = {},
    .siglock = __SPIN_LOCK_UNLOCKED(init_sighand.siglock),
    .signalfd_wqh = __WAIT_QUEUE_HEAD_INITIALIZER(init_sighand.signalfd_wqh),
};

struct task_struct init_task = {
    .state = 0,
    .stack = &init_thread_union,
    .flags = 0,
    .pid = 0,
    .tgid = 0,
    .comm = "swapper",
    .fs = &init_fs,
    .files = &init_files,
    .exit_signal = SIGCHLD,
    .real_parent = &init_task,
    .parent = &init_task,
    .group_leader = &init_task,
    .thread_group = LIST_HEAD_INIT(init_task.thread_group),
    .thread_node = {&init_signals.thread_head, &init_signals.thread_head},
    .real_cred = &init_cred,
    .cred = &init_cred,
    .signal = &init_signals,
    .sighand = &init_sighand,
    .pending = {LIST_HEAD_INIT(init_task.pending.list), {{0, 0, 0, 0}}},
    .restart_block = {.fn = do_no_restart_syscall},
    .sysvsem = {nullptr},
    .sysvshm = {LIST_HEAD_INIT(init_task.sysvshm.shm_clist)},
};

// 8 KB, aligned to its size: thread_info at the base, the stack above it.
union thread_union init_thread_union __section(".data..init_task") __aligned(THREAD_SIZE) = {
    .thread_info = {
        .task = &init_task,
        .flags = 0,
        .tp_value = 0,
        .cpu = 0,
        .preempt_count = 0,
        .addr_limit = KERNEL_ADDR_LIMIT,
        .regs = nullptr,
        .syscall = 0,
    },
};

}  // extern "C"
