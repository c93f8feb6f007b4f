OUTPUT_ARCH(mips)
ENTRY(stub_entry)
SECTIONS
{
    . = 0x80001000;
    .text : { *(.text*) }
    .rodata : { *(.rodata*) }
    /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) }
}
