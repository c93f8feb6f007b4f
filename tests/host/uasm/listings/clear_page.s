# clear_page on the RMIPS4380: prepare-for-store prefetches 128 bytes ahead,
# 64 bytes per iteration, the last 128 bytes without prefetch.
	.set	noreorder
	ori	$6, $4, 0xf80
	pref	30, 0($4)
	pref	30, 64($4)
loop_a:
	pref	30, 128($4)
	.irp	off, 0, 4, 8, 12, 16, 20, 24, 28
	sw	$0, \off($4)
	.endr
	addiu	$4, $4, 64
	.irp	off, -32, -28, -24, -20, -16, -12, -8
	sw	$0, \off($4)
	.endr
	bne	$4, $6, loop_a
	sw	$0, -4($4)
	addiu	$6, $4, 128
loop_b:
	.irp	off, 0, 4, 8, 12, 16, 20, 24, 28
	sw	$0, \off($4)
	.endr
	addiu	$4, $4, 64
	.irp	off, -32, -28, -24, -20, -16, -12, -8
	sw	$0, \off($4)
	.endr
	bne	$4, $6, loop_b
	sw	$0, -4($4)
	jr	$31
	nop
	# the rest of the 296-byte slot is left as it was
