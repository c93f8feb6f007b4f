/* The user library on the model under the harness: start-up, the call
 * convention (errors, the pipe pair, arguments from the stack), formatted
 * output, the break and the allocator. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <tap.h>
#include <uapi/asm/auxvec.h>
#include <unistd.h>

int main(int argc, char **argv, char **envp)
{
    tap_plan("harness", 12);

    tap_ok(argc == 3 && !strcmp(argv[0], "harness") && !strcmp(argv[2], "beta gamma") && !argv[3],
           "arguments");
    tap_ok(envp == argv + 4 && !strcmp(getenv("UTEST_ENV"), "one") && !getenv("UTEST"),
           "environment");
    const unsigned char *rnd = (const unsigned char *)getauxval(AT_RANDOM);
    tap_ok(getauxval(AT_PAGESZ) == 4096 && rnd && rnd[0] == 0x40 && rnd[15] == 0x4f &&
               !strcmp((const char *)getauxval(AT_EXECFN), "/tests/harness") &&
               getauxval(AT_PHDR) == 0,
           "auxiliary_vector");
    tap_is((uintptr_t)__initial_sp & 15, 0, "initial_stack_aligned");

    tap_is(getpid(), 7, "plain_call");
    errno = 0;
    tap_ok(write(-1, "x", 1) == -1 && errno == EBADF, "error_flag_sets_errno");
    tap_is(__syscall(4017, 0, 0, 0, 0, 0, 0, 0), -ENOSYS, "raw_call_error");
    int fds[2] = {-1, -1};
    tap_ok(pipe(fds) == 0 && fds[0] == 3 && fds[1] == 4, "pipe_pair_from_v0_v1");
    /* The descriptor and page offset travel as stack words 5 and 6. */
    void *m = mmap(0, 4096, PROT_READ, MAP_PRIVATE, 9, 5 * 4096);
    tap_is((uintptr_t)m, 0x10000000 + (9 << 16) + 5, "stack_arguments");

    char buf[64];
    snprintf(buf, sizeof(buf), "%lld|%llx|%-4s|%05.1d", -1234567890123ll, 0xfedcba9876ull, "ab", 3);
    tap_is_str(buf, "-1234567890123|fedcba9876|ab  |    3", "formatting_64_bit");

    /* The break starts unaligned; the allocator aligns it and grows it. */
    unsigned long start = brk(0);
    unsigned char *p = malloc(300 * 1024);
    int good = p && ((uintptr_t)p & 7) == 0 && brk(0) > start;
    if (good) {
        memset(p, 0xee, 300 * 1024);
        unsigned char *q = realloc(p, 400 * 1024);
        good = q && q[300 * 1024 - 1] == 0xee;
        free(q);
    }
    tap_ok(good, "allocator_on_the_break");
    volatile unsigned long long big = 10000000000ull;
    tap_is((long long)(big / 3 + big % 7), 3333333333ll + 10000000000ll % 7, "division_helpers");

    return tap_done();
}
