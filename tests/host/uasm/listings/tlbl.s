	.include "common.inc"
	.ifdef ONE_CPU
	save_one_cpu
	.else
	save_two_cpus
	.endif
	pgde	$27, $1
	pte_lookup $27, $1
	srl	$2, $27, 0
	andi	$2, $2, 3
	xori	$2, $2, 3
	bnez	$2, slow
	ori	$27, $27, 0x48
	finish	$27, $1, 0x80012340
