	.include "common.inc"
	save_two_cpus
	pgde	$27, $1
	pte_lookup $27, $1
	srl	$2, $27, 0
	andi	$2, $2, 5
	xori	$2, $2, 5
	bnez	$2, slow
	nop
	ori	$27, $27, 0xd8
	finish	$27, $1, 0x800123c0
