// The mapping system call's generic half: a file by descriptor or none.
#include "as_internal.h"

#include <uapi/asm/mman.h>

extern "C" {

unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flag, unsigned long pgoff);

long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff)
{
    struct file *file = nullptr;
    if (!(flags & MAP_ANONYMOUS)) {
        file = fget(fd);
        if (!file)
            return -EBADF;
    }
    // Only the loaders may ask for these.
    flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
    long ret = (long)vm_mmap_pgoff(file, addr, len, prot, flags, pgoff);
    if (file)
        fput(file);
    return ret;
}

}  // extern "C"
