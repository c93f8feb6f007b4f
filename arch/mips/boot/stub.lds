OUTPUT_ARCH(mips)
ENTRY(stub_entry)
SECTIONS
{
    . = 0x80001000;
    .text : { *(.text*) }
    .rodata : { *(.rodata*) }
    .data : { *(.data) *(.data.*) *(.sdata*) }
    .data..percpu : { __per_cpu_start = .; *(.data..percpu) __per_cpu_end = .; }
    .bss : { *(.bss*) *(.sbss*) *(COMMON) }
    /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) }
}
