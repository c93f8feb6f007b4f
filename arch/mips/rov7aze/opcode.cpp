// Instructions user programs may run that this core lacks: the thread
// pointer read (rdhwr $29, also in the core's own encoding) and
// floating-point loads and stores to unaligned addresses, which go to the
// task's saved register image (the core has no floating-point unit).
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <vexlo/atomic.h>
#include <vexlo/errno.h>
#include <vexlo/sched.h>

extern "C" {

atomic_t rzd_rdhwr_count = ATOMIC_INIT(0);
atomic_t rzd_unaligned_fp_count = ATOMIC_INIT(0);

int rzd_simulate_opcode(struct pt_regs *regs, unsigned int opcode)
{
    unsigned int major = opcode & 0xfc000000u;
    if (major != 0x7c000000u && major != 0xec000000u)
        return -1;
    if ((opcode & 0xf83f) != 0xe83b)
        return -1;
    unsigned int rt = (opcode >> 16) & 31;
    regs->regs[rt] = current_thread_info()->tp_value;
    atomic_inc(&rzd_rdhwr_count);
    return 0;
}

int rzd_unaligned_fp(void *addr, unsigned int insn)
{
    unsigned int op = insn >> 26, ft = (insn >> 16) & 31;
    auto *slot = reinterpret_cast<u8 *>(&current->thread.fpu.fpr[ft & 0x1e]);
    unsigned long size = 4;
    if (op == 0x35 || op == 0x3d)
        size = 8;
    else if (ft & 1)
        slot += 4;
    if (!access_ok(VERIFY_READ, addr, size))
        return -EINVAL;
    auto *p = static_cast<u8 *>(addr);
    bool load = op == 0x31 || op == 0x35;
    for (unsigned long i = 0; i < size; i++) {
        if (load ? __get_user(slot[i], p + i) : __put_user(slot[i], p + i))
            return -EFAULT;
    }
    atomic_inc(&rzd_unaligned_fp_count);
    return 0;
}

}  // extern "C"
