/* Static o32 programs: text and read-only data from 0x00400000 with the ELF
 * and program headers mapped at the start of the first segment (the
 * auxiliary vector's AT_PHDR points there), data and bss in a writable
 * segment on the following pages. */
OUTPUT_ARCH(mips)
ENTRY(_start)

PHDRS
{
    text PT_LOAD FILEHDR PHDRS FLAGS(5);
    data PT_LOAD FLAGS(6);
}

SECTIONS
{
    /* Programs linked low (as many toolchains link) define __user_base. */
    . = (DEFINED(__user_base) ? __user_base : 0x00400000) + SIZEOF_HEADERS;
    .text : { *(.text.startup) *(.text .text.*) } :text
    .rodata : { *(.rodata .rodata.*) } :text
    . = ALIGN(0x1000) + (. & 0xfff);
    .data : { *(.data .data.*) *(.sdata .sdata.*) } :data
    .bss : { *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) } :data
    _end = .;
    /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.comment) *(.pdr) *(.gnu.attributes) }
}
