/*
 * The FP instructions the fpbench program times: each routine is one trap
 * into the emulator (the first FP instruction) followed by the return,
 * which ends the emulated run. Clobbers $f4 only; fpb_setup loads $f0 and
 * $f2 from the two doubles its arguments point to.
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

FUNC fpb_setup
	ldc1	$f0, 0($a0)
	ldc1	$f2, 0($a1)
	jr	$ra
	nop
END fpb_setup

FUNC fpb_none
	jr	$ra
	nop
END fpb_none

FUNC fpb_add_d
	add.d	$f4, $f0, $f2
	jr	$ra
	nop
END fpb_add_d

FUNC fpb_div_d
	div.d	$f4, $f0, $f2
	jr	$ra
	nop
END fpb_div_d

/* Sixteen in a row: one trap for all of them. */
FUNC fpb_add_d_x16
	.rept	16
	add.d	$f4, $f0, $f2
	.endr
	jr	$ra
	nop
END fpb_add_d_x16
