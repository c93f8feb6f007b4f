// The first task: the boot thread, which becomes processor 0's idle task.
#include <asm/thread_info.h>
#include <vexlo/compiler.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs_struct.h>
#include <vexlo/sched.h>

extern "C" {

struct task_struct init_task = {
    .state = 0,
    .stack = &init_thread_union,
    .flags = 0,
    .pid = 0,
    .tgid = 0,
    .comm = "swapper",
    .fs = &init_fs,
    .files = &init_files,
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
