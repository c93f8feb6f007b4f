	.include "common.inc"
	.ifdef KSCRATCH
	mfc0	$27, $31, 3
	mfc0	$26, $8
	srl	$26, $26, 22
	sll	$26, $26, 2
	addu	$27, $27, $26
	.else
	pgde	$26, $27
	.endif
	mfc0	$26, $4
	lw	$27, 0($27)
	srl	$26, $26, 1
	andi	$26, $26, 0xff8
	addu	$27, $27, $26
	lw	$26, 0($27)
	lw	$27, 4($27)
	srl	$26, $26, 5
	mtc0	$26, $2
	srl	$27, $27, 5
	mtc0	$27, $3
	tlbwr
	eret
	# the rest of the 256 bytes at ebase
	.ifdef KSCRATCH
	.fill	46, 4, 0
	.else
	.fill	42, 4, 0
	.endif
