	.include "common.inc"
	mfc0	$5, $4
	srl	$5, $5, 23
	lui	$6, 0x8041
	addu	$6, $6, $5
	sw	$4, -0x5640($6)
	jr	$31
	.ifdef KSCRATCH
	mtc0	$4, $31, 3
	.else
	nop
	.endif
