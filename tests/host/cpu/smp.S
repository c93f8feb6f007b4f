/*
 * Both hardware threads add to one counter with LL/SC. Thread 1 starts at
 * its relocated reset vector (0x80100000, set by the test), counts, sets
 * `done` and halts; thread 0 waits for `done` and halts.
 */
#include "prog.h"
#define LOOPS 20000

	.set	noreorder
	.set	noat
	.text
	.globl	_start
_start:
	mtc0	$zero, STATUS
	li	$t0, 1
	mtc0	$t0, $22, 2		/* release thread 1 */
	jal	count
	nop
	la	$t0, done
1:	lw	$t1, 0($t0)
	beqz	$t1, 1b
	nop
	mfc0	$t1, $22, 3
	la	$t0, who
	sw	$t1, 0($t0)
	HALT

count:
	la	$t0, counter
	li	$t2, LOOPS
1:	ll	$t1, 0($t0)
	addiu	$t1, $t1, 1
	sc	$t1, 0($t0)
	beqz	$t1, 1b
	nop
	addiu	$t2, $t2, -1
	bnez	$t2, 1b
	nop
	jr	$ra
	nop

	.section .text.thread1, "ax"
	.globl	thread1
thread1:
	li	$t0, 0x10000000
	mtc0	$t0, STATUS		/* out of ERL */
	la	$sp, 0
	jal	count
	nop
	mfc0	$t1, $22, 3
	la	$t0, who
	sw	$t1, 4($t0)
	la	$t0, done
	li	$t1, 1
	sw	$t1, 0($t0)
	HALT

	.data
	.align	6
	.globl	counter
counter:	.word	0
	.align	6
	.globl	done
done:	.word	0
	.globl	who
who:	.word	0, 0
