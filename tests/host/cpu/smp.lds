ENTRY(_start)
SECTIONS
{
    . = 0x80001000;
    .text : { *(.text) }
    .data : { *(.data*) *(.bss*) }
    . = 0x80100000;
    .text.thread1 : { *(.text.thread1) }
    /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) }
}
