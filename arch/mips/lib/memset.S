/*
 * Block fill: memset and __bzero.
 *   __bzero: a0 = destination, a1 = 32-bit pattern, a2 = length;
 *            out a2 = bytes not set (0 on success).
 *   memset:  a0, a1 = byte, a2; out v0 = destination, a2 = 0.
 *   Uses t0-t2; a fix-up changes only a2 and t0. The fault handler leaves
 *   the faulting address in thread_info's baduaddr.
 * 64 bytes a round, then a computed entry into a run of sixteen word stores
 * for the remaining whole words, and one SWL for the last bytes.
 */
#include <asm/asm.h>
#include <asm/thread_info.h>

#define EXC(insn, reg, addr, handler)	\
	9: insn reg, addr;		\
	EX_ENTRY(9b, handler)

LEAF(memset)
	move	$v0, $a0
	beqz	$a1, 1f
	andi	$a1, $a1, 0xff
	sll	$t1, $a1, 8
	or	$a1, $a1, $t1
	sll	$t1, $a1, 16
	or	$a1, $a1, $t1
1:
FEXPORT(__bzero)
	sltiu	$t0, $a2, 4
	bnez	$t0, small
	andi	$t0, $a0, 3
	beqz	$t0, aligned
	EXC(swr, $a1, 0($a0), f_unchanged)
	li	$t1, 4
	subu	$t1, $t1, $t0
	addu	$a0, $a0, $t1
	subu	$a2, $a2, $t1
aligned:
	ori	$t0, $a2, 0x3f
	xori	$t0, $t0, 0x3f
	beqz	$t0, wordrun
	addu	$t1, $a0, $t0		/* end of the 64-byte area */
1:	EXC(sw, $a1, 0($a0), f_round)
	EXC(sw, $a1, 4($a0), f_round)
	EXC(sw, $a1, 8($a0), f_round)
	EXC(sw, $a1, 12($a0), f_round)
	EXC(sw, $a1, 16($a0), f_round)
	EXC(sw, $a1, 20($a0), f_round)
	EXC(sw, $a1, 24($a0), f_round)
	EXC(sw, $a1, 28($a0), f_round)
	EXC(sw, $a1, 32($a0), f_round)
	EXC(sw, $a1, 36($a0), f_round)
	EXC(sw, $a1, 40($a0), f_round)
	EXC(sw, $a1, 44($a0), f_round)
	EXC(sw, $a1, 48($a0), f_round)
	EXC(sw, $a1, 52($a0), f_round)
	EXC(sw, $a1, 56($a0), f_round)
	EXC(sw, $a1, 60($a0), f_round)
	addiu	$a0, $a0, 64
	bne	$a0, $t1, 1b
wordrun:
	andi	$t0, $a2, 0x3c
	beqz	$t0, tail
	addu	$t1, $a0, $t0		/* end of the word area */
	la	$t2, 2f
	subu	$t2, $t2, $t0		/* one 4-byte store instruction per word */
	jr	$t2
	.set	push
	.set	noreorder
	EXC(sw, $a1, -64($t1), f_words)
	EXC(sw, $a1, -60($t1), f_words)
	EXC(sw, $a1, -56($t1), f_words)
	EXC(sw, $a1, -52($t1), f_words)
	EXC(sw, $a1, -48($t1), f_words)
	EXC(sw, $a1, -44($t1), f_words)
	EXC(sw, $a1, -40($t1), f_words)
	EXC(sw, $a1, -36($t1), f_words)
	EXC(sw, $a1, -32($t1), f_words)
	EXC(sw, $a1, -28($t1), f_words)
	EXC(sw, $a1, -24($t1), f_words)
	EXC(sw, $a1, -20($t1), f_words)
	EXC(sw, $a1, -16($t1), f_words)
	EXC(sw, $a1, -12($t1), f_words)
	EXC(sw, $a1, -8($t1), f_words)
	EXC(sw, $a1, -4($t1), f_words)
	.set	pop
2:	move	$a0, $t1
tail:
	andi	$t0, $a2, 3
	beqz	$t0, out
	addu	$t2, $a0, $t0
	addiu	$t2, $t2, -1
	EXC(swl, $a1, 0($t2), f_tail)
out:
	move	$a2, $zero
	jr	$ra

small:
	beqz	$a2, out
1:	EXC(sb, $a1, 0($a0), f_unchanged)
	addiu	$a2, $a2, -1
	addiu	$a0, $a0, 1
	bnez	$a2, 1b
	jr	$ra

f_round:
	lw	$t0, TI_BADUADDR($28)
	andi	$a2, $a2, 0x3f
	addu	$a2, $a2, $t1
	subu	$a2, $a2, $t0
	jr	$ra
f_words:
	lw	$t0, TI_BADUADDR($28)
	andi	$a2, $a2, 3
	addu	$a2, $a2, $t1
	subu	$a2, $a2, $t0
	jr	$ra
f_tail:
	andi	$a2, $a2, 3
f_unchanged:
	jr	$ra
END(memset)
