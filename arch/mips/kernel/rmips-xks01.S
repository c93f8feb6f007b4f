/*
 * rmips_enable_xks01: opens the core's upper-memory window (XKS01) on a
 * RMIPS4380; other cores are left alone.
 * Registers: uses t7, t8, t9 only; needs no stack, no memory. Returns to ra.
 */
	.set	noreorder
	.text
	.globl	rmips_enable_xks01
	.ent	rmips_enable_xks01
rmips_enable_xks01:
	mfc0	$t7, $15		/* PRId */
	andi	$t8, $t7, 0xff00
	li	$t9, 0xa000
	bne	$t8, $t9, 1f
	andi	$t8, $t7, 0xff		/* revision */
	sltiu	$t9, $t8, 0x40
	bnez	$t9, 1f
	sltiu	$t9, $t8, 0x70
	beqz	$t9, 1f
	nop
	mfc0	$t7, $22, 3		/* CMT local */
	li	$t8, ~0x1ff0
	and	$t7, $t7, $t8
	ori	$t7, $t7, 0x1200
	mtc0	$t7, $22, 3
	ssnop
	ssnop
	ssnop
1:	jr	$ra
	nop
	.end	rmips_enable_xks01
