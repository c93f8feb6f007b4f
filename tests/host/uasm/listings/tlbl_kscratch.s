# The load handler with KScratch registers 2 (work register) and 3 (page
# directory): nothing is saved in memory.
	.include "common.inc"
	mtc0	$1, $31, 2
	mfc0	$27, $31, 3
	mfc0	$26, $8
	srl	$26, $26, 22
	sll	$26, $26, 2
	addu	$27, $27, $26
	pte_lookup $26, $27
	srl	$1, $26, 0
	andi	$1, $1, 3
	xori	$1, $1, 3
	bnez	$1, slow
	ori	$26, $26, 0x48
	update	$26, $27
	mfc0	$1, $31, 2
	eret
slow:
	mfc0	$1, $31, 2
	j	0x80012340
	nop
