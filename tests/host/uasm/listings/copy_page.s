# copy_page on the RMIPS4380: source prefetched 256 bytes ahead, destination
# prepared 128 bytes ahead, 64 bytes per iteration in groups of four words;
# the source prefetch stops 256 bytes before the end, the destination's 128.
	.set	noreorder

	.macro	group off, lpref, spref
	.ifnb	\lpref
	pref	4, \lpref($5)
	.endif
	lw	$8, \off($5)
	lw	$9, \off+4($5)
	lw	$10, \off+8($5)
	lw	$11, \off+12($5)
	.ifnb	\spref
	pref	30, \spref($4)
	.endif
	sw	$8, \off($4)
	sw	$9, \off+4($4)
	sw	$10, \off+8($4)
	sw	$11, \off+12($4)
	.endm

	.macro	last_group label
	lw	$8, -16($5)
	lw	$9, -12($5)
	lw	$10, -8($5)
	lw	$11, -4($5)
	sw	$8, -16($4)
	sw	$9, -12($4)
	sw	$10, -8($4)
	bne	$6, $4, \label
	sw	$11, -4($4)
	.endm

	ori	$6, $4, 0xf00
	pref	4, 0($5)
	pref	4, 64($5)
	pref	4, 128($5)
	pref	4, 192($5)
	pref	30, 0($4)
	pref	30, 64($4)
loop_a:
	group	0, 256, 128
	group	16
	addiu	$5, $5, 64
	addiu	$4, $4, 64
	group	-32
	last_group loop_a
	addiu	$6, $4, 128
loop_b:
	group	0, , 128
	group	16
	addiu	$5, $5, 64
	addiu	$4, $4, 64
	group	-32
	last_group loop_b
	addiu	$6, $4, 128
loop_c:
	group	0
	group	16
	addiu	$5, $5, 64
	addiu	$4, $4, 64
	group	-32
	last_group loop_c
	jr	$31
	nop
