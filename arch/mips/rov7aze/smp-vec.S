/*
 * Vector code of the second hardware thread, copied into place by
 * rmips_nmi_handler_setup:
 *
 * rmips_reset_nmi_vec .. rmips_reset_nmi_vec_end goes to the reset and NMI
 * vector (0x80000000). A thread entering it with Status.NMI clear was just
 * released from reset: it sets up its caches and the upper-memory window,
 * installs the wired TLB entry and enters start_secondary on the idle stack
 * that rmips_boot_secondary left in rmips_smp_boot_sp/gp. With Status.NMI
 * set it is a non-maskable interrupt and goes to nmi_handler.
 * Registers: k0, k1, t7-t9, ra and whatever plat_wired_tlb_setup uses; the
 * code is position-independent until it reaches its link address, so every
 * jump out of the copy goes through a register.
 *
 * rmips_smp_int_vec .. rmips_smp_int_vec_end goes to the warm-restart vector
 * (0x80000380): a thread parked in play_dead (BEV set) that takes a software
 * interrupt clears Status.IE and returns behind its WAIT.
 * Registers: k0.
 */
	.set	noreorder
	.set	noat
	.text
	.align	4

	.globl	rmips_reset_nmi_vec
	.ent	rmips_reset_nmi_vec
rmips_reset_nmi_vec:
	mfc0	$k0, $12
	lui	$k1, 0x0008		/* Status.NMI */
	and	$k1, $k0, $k1
	beqz	$k1, rmips_smp_entry
	nop
	la	$k0, nmi_handler
	jr	$k0
	nop

	.globl	rmips_smp_entry
rmips_smp_entry:
	lui	$k0, 0x3000		/* CU0 | CU1; BEV, ERL and IE off */
	mtc0	$k0, $12
	ssnop
	ssnop
	ssnop
	mfc0	$k0, $16		/* kseg0 cacheable, write-back */
	li	$k1, ~7
	and	$k0, $k0, $k1
	ori	$k0, $k0, 3
	mtc0	$k0, $16
	mfc0	$k0, $15		/* RMIPS43xx: invalidate the instruction cache */
	andi	$k0, $k0, 0xff00
	li	$k1, 0xa000
	bne	$k0, $k1, 2f
	nop
	mtc0	$zero, $28, 0
	mtc0	$zero, $28, 1
	lui	$k0, 0x8000
	lui	$k1, 0x8001
1:	cache	0x08, 0($k0)		/* index store tag, instruction cache */
	addiu	$k0, $k0, 16
	bne	$k0, $k1, 1b
	nop
2:	la	$k0, rmips_smp_cached	/* on to the kernel's own (cached) copy */
	jr	$k0
	nop
rmips_smp_cached:
	la	$k0, rmips_enable_xks01
	jalr	$k0
	nop
	lui	$sp, 0x8000		/* temporary stack below the warm vector */
	ori	$sp, $sp, 0x380
	la	$k0, plat_wired_tlb_setup
	jalr	$k0
	nop

	.globl	rmips_secondary_reentry
rmips_secondary_reentry:
	la	$k0, rmips_smp_boot_sp
	lw	$sp, 0($k0)
	la	$k0, rmips_smp_boot_gp
	lw	$gp, 0($k0)
	la	$k0, start_secondary
	jr	$k0
	nop
	.globl	rmips_reset_nmi_vec_end
rmips_reset_nmi_vec_end:
	.end	rmips_reset_nmi_vec

	.globl	rmips_smp_int_vec
	.ent	rmips_smp_int_vec
rmips_smp_int_vec:
	mfc0	$k0, $12
	ori	$k0, $k0, 1
	xori	$k0, $k0, 1
	mtc0	$k0, $12
	ssnop
	ssnop
	ssnop
	eret
	.globl	rmips_smp_int_vec_end
rmips_smp_int_vec_end:
	.end	rmips_smp_int_vec
