/* The compute loop of compute.S run in user mode from mapped memory, for
 * the speed benchmark: one wired TLB pair maps virtual 0x00400000 (code)
 * and 0x00401000 (data) onto the two pages after the start-up code. */
#include "prog.h"

	.set	noreorder
	.text
	.globl	_start
_start:
	mtc0	$zero, PAGEMASK
	li	$t0, 1
	mtc0	$t0, WIRED
	mtc0	$zero, INDEX
	li	$t0, 0x00400001		/* VPN2 0x00400000, ASID 1 */
	mtc0	$t0, ENTRYHI
	la	$t0, user_code
	srl	$t0, $t0, 12
	andi	$t0, $t0, 0xffff
	sll	$t0, $t0, 6
	ori	$t1, $t0, 0x1e		/* C=3, D, V */
	mtc0	$t1, ENTRYLO0
	addiu	$t1, $t1, 0x40
	mtc0	$t1, ENTRYLO1
	nop
	tlbwi
	li	$t0, 0x00400000
	mtc0	$t0, EPC
	li	$t0, 0x12		/* user mode, EXL */
	mtc0	$t0, STATUS
	nop
	eret

	.balign	8192
user_code:
	li	$s0, 0x00401000
	li	$s1, 0
outer:
	li	$t0, 0
	move	$t3, $s0
1:	lw	$t1, 0($t3)
	addu	$t1, $t1, $t0
	xor	$t2, $t1, $s1
	sll	$t2, $t2, 3
	sw	$t2, 0($t3)
	addiu	$t3, $t3, 4
	addiu	$t0, $t0, 1
	slti	$t4, $t0, 256
	bnez	$t4, 1b
	addu	$s1, $s1, $t2
	b	outer
	nop
	.balign	4096
	.space	4096
