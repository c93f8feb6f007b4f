/* The user library under a small harness on the model: everything in kseg0,
 * entered at the harness. */
ENTRY(_hstart)
SECTIONS
{
    . = 0x80001000;
    .text : { *(.text.hstart) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) *(.sdata .sdata.*) }
    .bss : { *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) }
    _end = .;
    /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.gnu.attributes) }
}
