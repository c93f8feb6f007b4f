/* Start-up code and data, start-up functions and the boot-option table.
 *
 * Code and data marked __init live between __init_begin and __init_end and
 * are released once start-up is over. Start-up functions ("initcalls") are
 * placed in runs by level; within a level they run in link order. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

#define __init __section(".init.text") noinline
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")
#define __exit __maybe_unused
#define __ref noinline

typedef int (*initcall_t)(void);

/* Levels 0 to 7 and their names; the pre-multiprocessor run comes before
 * level 0 and the console run after level 7. */
#define __define_initcall(fn, id)                                          \
    static initcall_t __initcall_##fn##id __used                           \
        __section(".initcall" #id ".init") __aligned(4) = fn

#define early_initcall(fn) __define_initcall(fn, early)
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define fs_initcall(fn) __define_initcall(fn, 5)
/* The initial archive is unpacked by the last function of level 5. */
#define rootfs_initcall(fn) __define_initcall(fn, rootfs)
#define device_initcall(fn) __define_initcall(fn, 6)
#define late_initcall(fn) __define_initcall(fn, 7)
/* After every other level-7 function (the sound core's last step). */
#define late_initcall_sync(fn) __define_initcall(fn, 7s)
#define console_initcall(fn)                                               \
    static initcall_t __initcall_##fn##con __used                          \
        __section(".con_initcall.init") __aligned(4) = fn
#define __initcall(fn) device_initcall(fn)

/* One entry of the boot-option table: the option's name (with a trailing
 * "=" when it takes a value, none for flags and early options), its handler
 * and whether it belongs to the early pass. */
struct boot_option {
    const char *str;
    int (*setup_func)(char *);
    int early;
};

#define __setup_param(str, unique_id, fn, early)                           \
    static const char __setup_str_##unique_id[] __section(".init.rodata")  \
        __aligned(1) = str;                                                 \
    static const struct boot_option __setup_##unique_id __used             \
        __section(".init.setup") __aligned(4) = {__setup_str_##unique_id, fn, early}

#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

#define COMMAND_LINE_SIZE 4096

__BEGIN_C
extern initcall_t __initcall_start[], __initcall0_start[], __initcall1_start[],
    __initcall2_start[], __initcall3_start[], __initcall4_start[], __initcall5_start[],
    __initcall6_start[], __initcall7_start[], __initcall_end[];
extern initcall_t __con_initcall_start[], __con_initcall_end[];
extern const struct boot_option __setup_start[], __setup_end[];
extern char __init_begin[], __init_end[];
extern char _text[], _stext[], _etext[], _sdata[], _edata[], __bss_start[], _end[];
extern char __initramfs_start[];
extern unsigned long __initramfs_size;

extern char boot_command_line[COMMAND_LINE_SIZE];
extern char *saved_command_line;
extern unsigned int reset_devices;
extern int initcall_debug;

/* Points of start-up where the test image may run its in-kernel cases. */
enum ktest_point { KTEST_AT_EARLY, KTEST_AT_LATE };
void ktest_run_at(enum ktest_point point);

enum system_states { SYSTEM_BOOTING = 0, SYSTEM_RUNNING = 1, SYSTEM_HALT, SYSTEM_POWER_OFF, SYSTEM_RESTART };
extern enum system_states system_state;

void parse_early_param(void);
void parse_early_options(char *cmdline);
int do_one_initcall(initcall_t fn);
void free_initmem(void);
void setup_arch(char **cmdline_p);
__END_C
