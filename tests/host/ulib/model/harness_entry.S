/*
 * The harness's entry and exception path. The program under test runs in
 * kernel mode in kseg0, so its SYSCALL instructions come here without any
 * address translation; the handler saves every register in a frame on the
 * current stack, lets harness_exception(frame) answer, and returns past the
 * SYSCALL with ERET.
 *
 * enter_program(sp, entry): jumps to entry with the given stack pointer.
 */
#define STATUS $12
#define EPC $14

	.section .text.hstart, "ax"
	.set	noreorder
	.set	noat
	.globl	_hstart
_hstart:
	mtc0	$zero, STATUS		/* kernel mode, BEV clear, interrupts off */
	la	$sp, harness_stack_top
	/* The general exception vector at 0x80000180: j hentry; nop. */
	la	$t0, hentry
	srl	$t0, $t0, 2
	li	$t1, 0x03ffffff
	and	$t0, $t0, $t1
	lui	$t1, 0x0800
	or	$t0, $t0, $t1
	li	$t1, 0x80000180
	sw	$t0, 0($t1)
	sw	$zero, 4($t1)
	jal	harness_main
	nop
1:	b	1b
	nop

	.text
	.globl	enter_program
enter_program:
	move	$sp, $a0
	jr	$a1
	move	$ra, $zero

/* The frame: the callee's 16-byte argument area, then registers 0-31 by
 * number and EPC (word 32). */
hentry:
	addiu	$sp, $sp, -152
	.irp	r, 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,28,30,31
	sw	$\r, (16 + \r * 4)($sp)
	.endr
	addiu	$t0, $sp, 152
	sw	$t0, (16 + 29 * 4)($sp)	/* the interrupted stack pointer */
	mfc0	$t0, EPC
	sw	$t0, (16 + 32 * 4)($sp)
	jal	harness_exception
	addiu	$a0, $sp, 16
	lw	$t0, (16 + 32 * 4)($sp)
	mtc0	$t0, EPC
	.irp	r, 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,28,30,31
	lw	$\r, (16 + \r * 4)($sp)
	.endr
	addiu	$sp, $sp, 152
	eret
