/* What a new program finds: arguments, environment and the auxiliary
 * vector, as /init passes and the kernel lays them out. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <tap.h>
#include <uapi/asm/auxvec.h>
#include <unistd.h>

/* Provided by the linker: the ELF header at the start of the first segment. */
extern const unsigned char __ehdr_start[];
void _start(void);

int main(int argc, char **argv, char **envp)
{
    tap_plan("startup", 16);

    tap_is(argc, 3, "argc");
    tap_is_str(argv[0], "startup", "argv0");
    tap_ok(argc == 3 && !strcmp(argv[1], "alpha") && !strcmp(argv[2], "beta gamma"),
           "argv_words_kept_whole");
    tap_ok(argv[argc] == 0, "argv_null_terminated");
    tap_ok(envp == argv + argc + 1, "envp_follows_argv");
    tap_is_str(getenv("UTEST_ENV"), "one", "envp_value");

    /* The stack pointer at entry is 16-byte aligned and holds argc. */
    tap_is((uintptr_t)__initial_sp & 15, 0, "initial_sp_aligned");

    tap_is(getauxval(AT_PAGESZ), 4096, "auxv_pagesz");
    tap_is(getauxval(AT_CLKTCK), 100, "auxv_clktck");
    tap_is(getauxval(AT_ENTRY), (uintptr_t)_start, "auxv_entry");
    uint32_t phoff, phnum, phentsize;
    memcpy(&phoff, __ehdr_start + 28, 4);
    phentsize = __ehdr_start[42] | __ehdr_start[43] << 8;
    phnum = __ehdr_start[44] | __ehdr_start[45] << 8;
    tap_is(getauxval(AT_PHDR), (uintptr_t)__ehdr_start + phoff, "auxv_phdr");
    tap_ok(getauxval(AT_PHENT) == phentsize && getauxval(AT_PHNUM) == phnum, "auxv_phent_phnum");
    tap_is_str((const char *)getauxval(AT_EXECFN), "/tests/startup", "auxv_execfn");

    /* AT_RANDOM: 16 bytes on the stack, above the vector. */
    const unsigned char *rnd = (const unsigned char *)getauxval(AT_RANDOM);
    tap_ok(rnd && (uintptr_t)rnd > (uintptr_t)__auxv, "auxv_random_on_stack");
    tap_ok(getauxval(AT_UID) == getuid() && getauxval(AT_EUID) == geteuid() &&
               getauxval(AT_GID) == getgid() && getauxval(AT_EGID) == getegid(),
           "auxv_ids");
    /* The vector ends before the strings; no entry of the table is
     * missing. */
    int seen = 0;
    for (unsigned long *a = __auxv; a[0] != AT_NULL; a += 2)
        seen++;
    tap_ok(seen >= 16, "auxv_entries");

    return tap_done();
}
