// o32 forms of the generic mapping and pipe calls.
#include <asm/ptrace.h>
#include <vexlo/errno.h>

extern "C" {

long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff);
int do_pipe_flags(int *fd, int flags);

long sys_mips_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                   unsigned long fd, long offset)
{
    if (offset & 0xfff)
        return -EINVAL;
    return sys_mmap_pgoff(addr, len, prot, flags, fd, (unsigned long)(offset >> 12));
}

long sys_mips_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff)
{
    return sys_mmap_pgoff(addr, len, prot, flags, fd, pgoff);
}

// The second descriptor goes back in v1 of the caller's frame.
long mips_pipe_frame(struct pt_regs *regs)
{
    int fd[2];
    int error = do_pipe_flags(fd, 0);
    if (error)
        return error;
    regs->regs[3] = fd[1];
    return fd[0];
}

}  // extern "C"
