# Jumps placed at the interrupt vector 0x80000600 (ebase 0x80000400 +
# 0x200): a handler in the same 256 MB region, one outside it, and one
# outside it whose address has a zero low half.
	.set	noreorder
	j	0x80012340
	nop
	lui	$26, 0x9000
	addiu	$26, $26, 0x1234
	jr	$26
	nop
	lui	$26, 0xc001
	jr	$26
	nop
