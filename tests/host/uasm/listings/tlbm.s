	.include "common.inc"
	save_two_cpus
	pgde	$27, $1
	pte_lookup $27, $1
	srl	$2, $27, 2
	andi	$2, $2, 1
	beqz	$2, slow
	ori	$27, $27, 0xd8
	finish	$27, $1, 0x800123c0
