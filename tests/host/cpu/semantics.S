/*
 * Instruction semantics: each case leaves one word in `results`; the test
 * holds the table of expected values. s7 = results.
 */
#include "prog.h"
#define R(i, reg) sw reg, ((i) * 4)($s7)

	.set	noreorder
	.set	noat
	.text
	.globl	_start
_start:
	la	$s7, results
	/* 0-3: add/sub, shifts */
	li	$t0, 0x7ffffff0
	addiu	$t1, $t0, 0x20
	R(0, $t1)
	li	$t0, -8
	sra	$t1, $t0, 2
	R(1, $t1)
	srl	$t1, $t0, 28
	R(2, $t1)
	li	$t2, 36
	sllv	$t1, $t0, $t2		/* shift amount taken mod 32 */
	R(3, $t1)
	/* 4-7: mult/div */
	li	$t0, -3
	li	$t1, 5
	mult	$t0, $t1
	mflo	$t2
	R(4, $t2)
	mfhi	$t2
	R(5, $t2)
	multu	$t0, $t1
	mfhi	$t2
	R(6, $t2)
	li	$t0, -7
	li	$t1, 2
	div	$zero, $t0, $t1
	mflo	$t2
	mfhi	$t3
	sll	$t2, $t2, 16
	andi	$t3, $t3, 0xffff
	or	$t2, $t2, $t3
	R(7, $t2)
	/* 8-10: madd/msub/maddu */
	li	$t0, 0x10000
	mtlo	$zero
	mthi	$zero
	madd	$t0, $t0		/* 2^32 */
	li	$t1, -1
	madd	$t1, $t0		/* -65536 */
	mfhi	$t2
	R(8, $t2)
	mflo	$t2
	R(9, $t2)
	li	$t0, 3
	li	$t1, 4
	msub	$t0, $t1		/* acc - 12 */
	mflo	$t2
	R(10, $t2)
	/* 11-13: clz/clo/mul */
	li	$t0, 0x00010000
	clz	$t1, $t0
	R(11, $t1)
	li	$t0, 0xfff00000
	clo	$t1, $t0
	clz	$t2, $zero
	sll	$t1, $t1, 8
	or	$t1, $t1, $t2
	R(12, $t1)
	li	$t0, -6
	li	$t1, 7
	mul	$t2, $t0, $t1
	R(13, $t2)
	/* 14-17: unaligned loads: lwl/lwr pairs at offsets 1 and 3 */
	la	$t0, bytes
	li	$t1, 0x11111111
	lwr	$t1, 1($t0)
	lwl	$t1, 4($t0)
	R(14, $t1)
	li	$t1, 0x11111111
	lwr	$t1, 3($t0)
	R(15, $t1)
	li	$t1, 0x11111111
	lwl	$t1, 1($t0)
	R(16, $t1)
	/* 17-18: unaligned stores: swl/swr at offset 2 into a zeroed pair */
	la	$t0, scratch
	li	$t1, 0xa1b2c3d4
	swr	$t1, 2($t0)
	swl	$t1, 5($t0)
	lw	$t2, 0($t0)
	R(17, $t2)
	lw	$t2, 4($t0)
	R(18, $t2)
	/* 19-21: delay slots: the slot runs; a likely branch not taken skips it */
	li	$t0, 0
	b	1f
	addiu	$t0, $t0, 1		/* delay slot: runs */
	addiu	$t0, $t0, 100		/* skipped */
1:	R(19, $t0)
	li	$t0, 0
	li	$t1, 1
	beql	$t1, $zero, 2f
	addiu	$t0, $t0, 1		/* nullified */
	addiu	$t0, $t0, 10
2:	R(20, $t0)
	jal	3f
	li	$t0, 5			/* delay slot of the call */
3:	la	$t1, 3b
	subu	$t1, $ra, $t1		/* ra points behind the slot: 0 */
	sll	$t0, $t0, 8
	or	$t0, $t0, $t1
	R(21, $t0)
	/* 22-23: movn/movz, slt/sltu */
	li	$t0, 7
	li	$t1, 9
	movz	$t0, $t1, $zero
	movn	$t1, $zero, $zero
	sll	$t0, $t0, 8
	or	$t0, $t0, $t1
	R(22, $t0)
	li	$t0, -1
	li	$t1, 1
	slt	$t2, $t0, $t1
	sltu	$t3, $t0, $t1
	sll	$t2, $t2, 4
	or	$t2, $t2, $t3
	R(23, $t2)
	/* 24: bltzal links even when not taken */
	li	$ra, 0
	li	$t0, 1
	bltzal	$t0, 4f
	nop
4:	la	$t1, 4b
	subu	$t1, $ra, $t1
	R(24, $t1)
	/* 25: lb/lh sign extension, lbu/lhu zero extension */
	la	$t0, bytes
	lb	$t1, 7($t0)
	lhu	$t2, 6($t0)
	andi	$t1, $t1, 0xffff
	sll	$t1, $t1, 16
	or	$t1, $t1, $t2
	R(25, $t1)
	/* 26: a store into the code that runs next is seen */
	la	$t0, 5f
	lui	$t1, 0x2402		/* addiu v0, zero, 0x77 */
	ori	$t1, $t1, 0x77
	li	$v0, 0
	b	6f
	nop
6:	sw	$t1, 0($t0)
	nop
5:	li	$v0, 0x55		/* replaced before it runs */
	R(26, $v0)
	HALT

	.data
	.align	4
bytes:	.byte	0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x87
scratch:	.word	0, 0
	.globl	results
results:	.space	4 * 32
