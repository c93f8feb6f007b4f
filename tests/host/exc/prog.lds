ENTRY(_start)
SECTIONS
{
    . = 0x80001000;
    .text : { *(.text*) *(.fixup) }
    .rodata : { *(.rodata*) }
    __ex_table : {
        __start___ex_table = .;
        KEEP(*(__ex_table))
        __stop___ex_table = .;
    }
    .data : { *(.data*) *(.sdata*) }
    .bss : { *(.bss*) *(.sbss*) *(COMMON) }
    /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) }
}
