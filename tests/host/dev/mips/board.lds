OUTPUT_ARCH(mips)
ENTRY(_start)
PHDRS
{
    text PT_LOAD;
    data PT_LOAD;
}
SECTIONS
{
    . = 0x80001000;
    .text : { *(.text*) } :text
    .rodata : { *(.rodata*) } :text
    .data : { *(.data*) *(.sdata*) *(.got) } :data
    .bss : { *(.sbss*) *(.bss*) *(COMMON) } :data
    /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.mdebug*) }
}
