/* Link map of the kernel image. The firmware loads it at its link address
 * in the cached kernel segment and enters at kernel_entry. */
OUTPUT_ARCH(mips)
ENTRY(kernel_entry)

SECTIONS
{
    . = 0x80001000;
    _text = .;

    /* The first 1024 bytes are reserved for the exception vectors; the
     * jump at _stext serves loaders that start at the load address. */
    .text : {
        . = ABSOLUTE(_text) + 0x400;
        _stext = .;
        KEEP(*(.text.head))
        *(.text .text.*)
        /* The scheduling functions, together (in_sched_functions). */
        . = ALIGN(8);
        __sched_text_start = .;
        *(.sched.text)
        __sched_text_end = .;
        /* The lock operations, together (in_lock_functions). */
        . = ALIGN(8);
        __lock_text_start = .;
        *(.spinlock.text)
        __lock_text_end = .;
        *(.fixup)
        . = ALIGN(4);
    }
    _etext = .;

    /* Exception tables: faulting instruction and resume address pairs,
     * and the bus-error table of the same form. */
    . = ALIGN(16);
    __ex_table : {
        __start___ex_table = .;
        KEEP(*(__ex_table))
        __stop___ex_table = .;
    }
    __dbe_table : {
        __start___dbe_table = .;
        KEEP(*(__dbe_table))
        __stop___dbe_table = .;
    }

    .rodata : {
        __start_rodata = .;
        *(.rodata .rodata.*)
        . = ALIGN(4);
    }

    /* The image's notes: the linker's build-ID note, read back through
     * /sys/kernel/notes. */
    .notes : {
        __start_notes = .;
        KEEP(*(.note.gnu.build-id))
        __stop_notes = .;
    }

    /* Exported symbols and their checksums, sorted by name. */
    __ksymtab : {
        __start___ksymtab = .;
        KEEP(*(SORT(___ksymtab+*)))
        __stop___ksymtab = .;
    }
    __kcrctab : {
        __start___kcrctab = .;
        KEEP(*(SORT(___kcrctab+*)))
        __stop___kcrctab = .;
    }
    __ksymtab_strings : {
        KEEP(*(__ksymtab_strings))
    }

    /* Kernel parameters settable from the command line. */
    __param : {
        __start___param = .;
        KEEP(*(__param))
        __stop___param = .;
    }

    /* Static-key sites (code, target, key), sorted by key at start-up. */
    . = ALIGN(4);
    __jump_table : {
        __start___jump_table = .;
        KEEP(*(__jump_table))
        __stop___jump_table = .;
    }

    /* Version records of built-in components. */
    __modver : {
        __start___modver = .;
        KEEP(*(__modver))
        __stop___modver = .;
    }

    /* In-kernel test cases (only the test image has any). */
    .ktest_cases : {
        __ktest_cases_start = .;
        KEEP(*(.ktest_cases))
        __ktest_cases_end = .;
    }
    __end_rodata = .;

    . = ALIGN(4096);
    _sdata = .;
    .data : {
        /* The first thread's 8 KB stack with its thread_info at the base. */
        . = ALIGN(8192);
        KEEP(*(.data..init_task))
        *(.data .data.[!.]*)
        *(.sdata .sdata.*)
        . = ALIGN(4);
    }
    _edata = .;

    /* Start-up code and data, released after start-up. */
    . = ALIGN(4096);
    __init_begin = .;
    .init.text : {
        _sinittext = .;
        *(.init.text)
        _einittext = .;
    }
    .init.data : {
        *(.init.data)
        *(.init.rodata)
        . = ALIGN(4);
        __setup_start = .;
        KEEP(*(.init.setup))
        __setup_end = .;
        . = ALIGN(4);
        __initcall_start = .;
        KEEP(*(.initcallearly.init))
        __initcall0_start = .;
        KEEP(*(.initcall0.init))
        __initcall1_start = .;
        KEEP(*(.initcall1.init))
        __initcall2_start = .;
        KEEP(*(.initcall2.init))
        __initcall3_start = .;
        KEEP(*(.initcall3.init))
        __initcall4_start = .;
        KEEP(*(.initcall4.init))
        __initcall5_start = .;
        KEEP(*(.initcall5.init))
        KEEP(*(.initcallrootfs.init))
        __initcall6_start = .;
        KEEP(*(.initcall6.init))
        __initcall7_start = .;
        KEEP(*(.initcall7.init))
        KEEP(*(.initcall7s.init))
        __initcall_end = .;
        __con_initcall_start = .;
        KEEP(*(.con_initcall.init))
        __con_initcall_end = .;
    }
    /* The built-in initial archive. */
    .init.ramfs : {
        . = ALIGN(4);
        KEEP(*(.init.ramfs))
    }
    /* The per-CPU template, copied into each processor's area. */
    /* Page aligned: the per-CPU areas are copies of whole pages of it. */
    . = ALIGN(4096);
    .data..percpu : {
        __per_cpu_start = .;
        *(.data..percpu)
        __per_cpu_end = .;
    }
    . = ALIGN(4096);
    __init_end = .;

    __bss_start = .;
    .bss : {
        *(.sbss .sbss.*)
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
    }
    _end = .;

    /DISCARD/ : {
        *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.note.*)
        *(.MIPS.options) *(.gnu.attributes) *(.eh_frame)
    }
}
