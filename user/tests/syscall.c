/* The system-call convention at its edges: numbers outside the table and
 * empty slots, the indirect call, arguments five and six from the stack,
 * and a stack pointer whose argument area is not a user address. */
#include <errno.h>
#include <sys/mman.h>
#include <tap.h>
#include <unistd.h>

long syscall_with_sp(long nr, unsigned long sp);

static const struct {
    long nr;
    const char *name;
} unimplemented[] = {
    {3999, "below_table"},     {4357, "above_table"}, {4017, "empty_slot_4017"},
    {4355, "empty_slot_4355"}, {0, "zero"},           {-1, "minus_one"},
};

int main(void)
{
    const int n = sizeof(unimplemented) / sizeof(unimplemented[0]);
    tap_plan("syscall", n + 6);

    for (int i = 0; i < n; i++)
        tap_is(__syscall(unimplemented[i].nr, 0, 0, 0, 0, 0, 0, 0), -ENOSYS, "enosys_%s",
               unimplemented[i].name);

    /* The indirect call: 4000 with the real number first. */
    tap_is(__syscall(__NR_syscall, __NR_getpid, 0, 0, 0, 0, 0, 0), getpid(), "indirect_getpid");
    tap_is(__syscall(__NR_syscall, __NR_syscall, __NR_getpid, 0, 0, 0, 0, 0), -ENOSYS,
           "indirect_of_indirect");
    int fds[2];
    char c = 0;
    if (pipe(fds) == 0) {
        write(fds[1], "q", 1);
        long r = __syscall(__NR_syscall, __NR_read, fds[0], (long)&c, 1, 0, 0, 0);
        tap_ok(r == 1 && c == 'q', "indirect_read");
        close(fds[0]);
        close(fds[1]);
    } else {
        tap_ok(0, "indirect_read");
    }

    /* mmap2 takes its descriptor and page offset from the stack. */
    long addr = __syscall(__NR_mmap2, 0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                          -1, 0, 0);
    tap_ok(addr > 0 && (addr & 4095) == 0, "six_arguments");
    if (addr > 0) {
        ((volatile char *)addr)[8191] = 1;
        munmap((void *)addr, 8192);
    }
    /* With a non-zero page offset an anonymous mapping is still made; a
     * bad descriptor (from the stack) is refused for a file mapping. */
    tap_is(__syscall(__NR_mmap2, 0, 4096, PROT_READ, MAP_PRIVATE, 1000, 0, 0), -EBADF,
           "stack_argument_descriptor");

    /* sp + 32 outside user space: every call fails with EFAULT, even one
     * without stack arguments. */
    tap_is(syscall_with_sp(__NR_getpid, 0x7fffffe0), -EFAULT, "argument_area_not_user");

    return tap_done();
}
