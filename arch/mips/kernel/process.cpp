// The processor side of creating a task: its register frame at the top of
// its stack and the saved context its first switch returns into.
#include <asm/mipsregs.h>
#include <vexlo/sched.h>
#include <vexlo/string.h>

// Room kept at the top of a kernel stack for the user-register frame,
// until the exception layer defines the frame itself.
#define FRAME_ROOM 192

extern "C" {

void ret_from_kernel_thread(void);

int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long arg, struct task_struct *p)
{
    char *top = static_cast<char *>(p->stack) + THREAD_SIZE - 32;
    char *childregs = top - FRAME_ROOM;
    p->thread.cp0_status = read_c0_status() & ~(ST0_CU1 | 0x40000000u);
    // Kernel threads only: the user-thread path comes with the exception
    // layer's frame.
    memset(childregs, 0, FRAME_ROOM);
    task_thread_info(p)->addr_limit = KERNEL_ADDR_LIMIT;
    p->thread.reg16 = usp;  // the function
    p->thread.reg17 = arg;
    p->thread.reg29 = (unsigned long)childregs;
    p->thread.reg30 = 0;
    p->thread.reg31 = (unsigned long)ret_from_kernel_thread;
    return 0;
}

}  // extern "C"
