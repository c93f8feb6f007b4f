/*
 * Exact FP instruction sequences for the fp suite: what each one emulates
 * is known instruction by instruction, so the emulator's counters can be
 * checked. Register contract: o32 argument registers in, v0 out; each
 * routine clobbers only t registers and the FP registers it names ($f20
 * only in fp_set_f20).
 */
	.text
	.set	noreorder
	.set	hardfloat

	.macro	FUNC name
	.globl	\name
	.type	\name, @function
	.ent	\name
\name:
	.endm
	.macro	END name
	.end	\name
	.size	\name, . - \name
	.endm

/* void fp_first_regs(u32 *f0, u32 *f1) */
FUNC fp_first_regs
	mfc1	$t0, $f0
	mfc1	$t1, $f1
	sw	$t0, 0($a0)
	jr	$ra
	sw	$t1, 0($a1)
END fp_first_regs

FUNC fp_get_fcsr
	cfc1	$v0, $31
	jr	$ra
	nop
END fp_get_fcsr

FUNC fp_set_fcsr
	ctc1	$a0, $31
	jr	$ra
	nop
END fp_set_fcsr

FUNC fp_get_fir
	cfc1	$v0, $0
	jr	$ra
	nop
END fp_get_fir

/* void fp_add4(const u64 *a, const u64 *b, u64 *out): four emulated
 * instructions in one trap, one of them arithmetic. */
FUNC fp_add4
	ldc1	$f0, 0($a0)
	ldc1	$f2, 0($a1)
	add.d	$f4, $f0, $f2
	sdc1	$f4, 0($a2)
	jr	$ra
	nop
END fp_add4

/* void fp_div_rm(a, b, out, fcsr): *out = *a / *b under the FCSR given,
 * which is restored afterwards. */
FUNC fp_div_rm
	cfc1	$t0, $31
	ctc1	$a3, $31
	ldc1	$f0, 0($a0)
	ldc1	$f2, 0($a1)
	div.d	$f4, $f0, $f2
	sdc1	$f4, 0($a2)
	ctc1	$t0, $31
	jr	$ra
	nop
END fp_div_rm

/* Condition code 0 set (0 == 0), then a taken BC1T whose delay slot is an
 * integer add: the add runs from the trampoline on the stack. */
FUNC fp_bc1t_taken
	mtc1	$zero, $f0
	mtc1	$zero, $f1
	c.eq.d	$f0, $f0
	bc1t	1f
	addiu	$a0, $a0, 5
	addiu	$a0, $a0, 100
1:	jr	$ra
	move	$v0, $a0
END fp_bc1t_taken

/* An untaken BC1F: the delay slot runs as the next instruction. */
FUNC fp_bc1f_untaken
	mtc1	$zero, $f0
	mtc1	$zero, $f1
	c.eq.d	$f0, $f0
	bc1f	1f
	addiu	$a0, $a0, 5
	addiu	$a0, $a0, 100
1:	jr	$ra
	move	$v0, $a0
END fp_bc1f_untaken

/* An untaken BC1TL (0 < 0 is false): its delay slot is skipped. */
FUNC fp_bc1tl_untaken
	mtc1	$zero, $f0
	mtc1	$zero, $f1
	c.lt.d	$f0, $f0
	bc1tl	1f
	addiu	$a0, $a0, 5
	addiu	$a0, $a0, 100
1:	jr	$ra
	move	$v0, $a0
END fp_bc1tl_untaken

/* An FP add in the delay slot of an integer branch: it traps with Cause.BD
 * set and continues at the branch target. */
FUNC fp_in_branch_slot
	mtc1	$a0, $f0
	cvt.s.w	$f0, $f0
	b	1f
	add.s	$f2, $f0, $f0
	li	$v0, -1
	jr	$ra
	nop
1:	cvt.w.s	$f2, $f2
	mfc1	$v0, $f2
	jr	$ra
	nop
END fp_in_branch_slot

FUNC fp_ctc1
	.globl	fp_ctc1_insn
fp_ctc1_insn:
	ctc1	$a0, $31
	jr	$ra
	nop
END fp_ctc1

/* void fp_div_enabled(a, b, out, fcsr): *out is loaded into $f4 first, so
 * a division that traps leaves the old value there. */
FUNC fp_div_enabled
	ldc1	$f0, 0($a0)
	ldc1	$f2, 0($a1)
	ldc1	$f4, 0($a2)
	ctc1	$a3, $31
	.globl	fp_div_insn
fp_div_insn:
	div.d	$f4, $f0, $f2
	sdc1	$f4, 0($a2)
	jr	$ra
	nop
END fp_div_enabled

FUNC fp_set_f20
	ldc1	$f20, 0($a0)
	jr	$ra
	nop
END fp_set_f20

FUNC fp_get_f20
	sdc1	$f20, 0($a0)
	jr	$ra
	nop
END fp_get_f20

/* Instructions of later ISA levels, which this processor does not have. */
FUNC fp_madd_d
	.word	0x4c000021		/* madd.d $f0, $f0, $f0, $f0 */
	jr	$ra
	nop
END fp_madd_d

FUNC fp_recip_d
	.word	0x46200015		/* recip.d $f0, $f0 */
	jr	$ra
	nop
END fp_recip_d

FUNC fp_mfhc1
	.word	0x44600000		/* mfhc1 $zero, $f0 */
	jr	$ra
	nop
END fp_mfhc1

FUNC fp_cvt_l_d
	.word	0x46200025		/* cvt.l.d $f0, $f0 */
	jr	$ra
	nop
END fp_cvt_l_d
