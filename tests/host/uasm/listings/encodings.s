# One instruction per micro-assembler emitter, in the order of the table in
# uasm_test.cpp, with operands that differ in every field so that a swapped
# field shows. Instructions of cores other than MIPS64 release 2 are given
# as words.
	.set	noreorder
	.set	noat
	addiu	$3, $5, -7
	daddiu	$3, $5, 0x7fff
	sltiu	$3, $5, -0x8000
	andi	$3, $5, 0xffff
	ori	$3, $5, 0x8001
	xori	$3, $5, 1
	addu	$3, $5, $7
	and	$3, $5, $7
	daddu	$3, $5, $7
	dsubu	$3, $5, $7
	mul	$3, $5, $7
	or	$3, $5, $7
	slt	$3, $5, $7
	sltu	$3, $5, $7
	subu	$3, $5, $7
	xor	$3, $5, $7
	.word	0x7ca7180a	# lwx $3, $7($5)
	.word	0x7ca71a0a	# ldx $3, $7($5)
	sllv	$3, $5, $7
	srlv	$3, $5, $7
	sll	$3, $5, 31
	srl	$3, $5, 1
	sra	$3, $5, 7
	rotr	$3, $5, 9
	dsll	$3, $5, 3
	dsll32	$3, $5, 4
	dsra	$3, $5, 5
	dsrl	$3, $5, 6
	dsrl32	$3, $5, 7
	drotr	$3, $5, 8
	drotr32	$3, $5, 9
	lb	$3, -1($5)
	lh	$3, 2($5)
	lw	$3, -0x8000($5)
	ld	$3, 0x7ff8($5)
	ll	$3, 8($5)
	lld	$3, 16($5)
	sw	$3, -4($5)
	sd	$3, 24($5)
	sc	$3, 12($5)
	scd	$3, 32($5)
	cache	0x15, 64($5)
	pref	30, 128($5)
	beq	$3, $5, . + 4 + 0x100
	beql	$3, $5, . + 4 - 0x20000
	bne	$3, $5, . + 4 + 0x1fffc
	.word	0xc8650010	# bbit0 $3, 5, +0x40
	.word	0xe865fff0	# bbit1 $3, 5, -0x40
	bgez	$3, . + 4 + 8
	bgezl	$3, . + 4 - 8
	bltz	$3, . + 4 + 12
	bltzl	$3, . + 4 - 12
	mfc0	$3, $12, 0
	mtc0	$3, $31, 7
	dmfc0	$3, $14, 1
	dmtc0	$3, $9, 6
	.word	0x40435802	# mfhc0 $3, $11, 2
	.word	0x40c32003	# mthc0 $3, $4, 3
	ext	$3, $5, 4, 8
	ins	$3, $5, 4, 8
	dins	$3, $5, 6, 10
	dinsm	$3, $5, 6, 30
	.word	0x080048d0	# j 0x80012340
	.word	0x0c0048d0	# jal 0x80012340
	jr	$31
	jalr	$3, $5
	.word	0x7ca01809	# yield $3, $5
	wsbh	$3, $5
	divu	$0, $3, $5
	mfhi	$3
	mflo	$5
	lui	$3, 0x7fff
	sync	0x10
	syscall	0xabcde
	.word	0x4202af60	# wait 0xabd
	eret
	.word	0x42000010	# rfe
	tlbp
	tlbr
	tlbwi
	tlbwr
	nop
	ehb
