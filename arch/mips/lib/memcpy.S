/*
 * Block copy: memcpy, __copy_user, __copy_user_inatomic.
 *   In:  a0 = destination, a1 = source, a2 = length; for a copy from user
 *        memory at = source + length (set by the caller).
 *   Out: a2 = bytes not copied (0 on success); memcpy also v0 = destination.
 *   Uses t0-t8 and at only; never touches the stack.
 * Every load and store has an exception-table entry. A store fault reports
 * the length left plus the bytes of the current block not yet stored. A load
 * fault reports (source end - faulting address), after copying byte by byte
 * up to the faulting address when the block had already loaded some words,
 * and (except for the in-atomic entry) clears that many destination bytes
 * so that the caller's buffer holds no stale data. The fault handler leaves
 * the faulting address in thread_info's baduaddr.
 * t7 is 1 for the in-atomic entry (no clearing), else 0.
 */
#include <asm/asm.h>
#include <asm/thread_info.h>

#define EXC(insn, reg, addr, handler)	\
	9: insn reg, addr;		\
	EX_ENTRY(9b, handler)

	.set	noat
LEAF(memcpy)
	move	$v0, $a0
FEXPORT(__copy_user)
	li	$t7, 0
	b	1f
FEXPORT(__copy_user_inatomic)
	li	$t7, 1
1:	sltiu	$t8, $a2, 4
	bnez	$t8, copy_bytes
	andi	$t0, $a0, 3
	beqz	$t0, dst_aligned

	/* Destination not word-aligned: one unaligned source word, its first
	 * 4 - (to & 3) bytes stored up to the destination's word boundary. */
	li	$t1, 4
	subu	$t1, $t1, $t0
	EXC(lwr, $t2, 0($a1), l_exc_copy)
	EXC(lwl, $t2, 3($a1), l_exc_copy)
	EXC(swr, $t2, 0($a0), s_exc)
	addu	$a0, $a0, $t1
	addu	$a1, $a1, $t1
	subu	$a2, $a2, $t1
	beqz	$a2, done
dst_aligned:
	andi	$t0, $a1, 3
	bnez	$t0, src_unaligned

	/* Both aligned: 64 bytes a round as two groups of eight loads ahead
	 * of their stores, one loop test per round; a store fault in the
	 * first group also counts the second group's 32 bytes. */
	sltiu	$t8, $a2, 64
	bnez	$t8, 3f
round64:
	EXC(lw, $t0, 0($a1), l_exc)
	EXC(lw, $t1, 4($a1), l_exc_copy)
	EXC(lw, $t2, 8($a1), l_exc_copy)
	EXC(lw, $t3, 12($a1), l_exc_copy)
	EXC(lw, $t4, 16($a1), l_exc_copy)
	EXC(lw, $t5, 20($a1), l_exc_copy)
	EXC(lw, $t6, 24($a1), l_exc_copy)
	EXC(lw, $t8, 28($a1), l_exc_copy)
	subu	$a2, $a2, 64
	EXC(sw, $t0, 0($a0), s_exc_p64)
	EXC(sw, $t1, 4($a0), s_exc_p60)
	EXC(sw, $t2, 8($a0), s_exc_p56)
	EXC(sw, $t3, 12($a0), s_exc_p52)
	EXC(sw, $t4, 16($a0), s_exc_p48)
	EXC(sw, $t5, 20($a0), s_exc_p44)
	EXC(sw, $t6, 24($a0), s_exc_p40)
	EXC(sw, $t8, 28($a0), s_exc_p36)
	EXC(lw, $t0, 32($a1), l_exc_copy)
	EXC(lw, $t1, 36($a1), l_exc_copy)
	EXC(lw, $t2, 40($a1), l_exc_copy)
	EXC(lw, $t3, 44($a1), l_exc_copy)
	EXC(lw, $t4, 48($a1), l_exc_copy)
	EXC(lw, $t5, 52($a1), l_exc_copy)
	EXC(lw, $t6, 56($a1), l_exc_copy)
	EXC(lw, $t8, 60($a1), l_exc_copy)
	EXC(sw, $t0, 32($a0), s_exc_p32)
	EXC(sw, $t1, 36($a0), s_exc_p28)
	EXC(sw, $t2, 40($a0), s_exc_p24)
	EXC(sw, $t3, 44($a0), s_exc_p20)
	EXC(sw, $t4, 48($a0), s_exc_p16)
	EXC(sw, $t5, 52($a0), s_exc_p12)
	EXC(sw, $t6, 56($a0), s_exc_p8)
	EXC(sw, $t8, 60($a0), s_exc_p4)
	addiu	$a1, $a1, 64
	sltiu	$t8, $a2, 64
	.set	push
	.set	noreorder
	beqz	$t8, round64
	addiu	$a0, $a0, 64
	.set	pop
3:	sltiu	$t8, $a2, 32
	bnez	$t8, 2f
round32:
	EXC(lw, $t0, 0($a1), l_exc)
	EXC(lw, $t1, 4($a1), l_exc_copy)
	EXC(lw, $t2, 8($a1), l_exc_copy)
	EXC(lw, $t3, 12($a1), l_exc_copy)
	EXC(lw, $t4, 16($a1), l_exc_copy)
	EXC(lw, $t5, 20($a1), l_exc_copy)
	EXC(lw, $t6, 24($a1), l_exc_copy)
	EXC(lw, $t8, 28($a1), l_exc_copy)
	subu	$a2, $a2, 32
	EXC(sw, $t0, 0($a0), s_exc_p32)
	EXC(sw, $t1, 4($a0), s_exc_p28)
	EXC(sw, $t2, 8($a0), s_exc_p24)
	EXC(sw, $t3, 12($a0), s_exc_p20)
	EXC(sw, $t4, 16($a0), s_exc_p16)
	EXC(sw, $t5, 20($a0), s_exc_p12)
	EXC(sw, $t6, 24($a0), s_exc_p8)
	EXC(sw, $t8, 28($a0), s_exc_p4)
	addiu	$a1, $a1, 32
	addiu	$a0, $a0, 32
	sltiu	$t8, $a2, 32
	beqz	$t8, round32
2:	sltiu	$t8, $a2, 16
	bnez	$t8, words
	EXC(lw, $t0, 0($a1), l_exc)
	EXC(lw, $t1, 4($a1), l_exc_copy)
	EXC(lw, $t2, 8($a1), l_exc_copy)
	EXC(lw, $t3, 12($a1), l_exc_copy)
	subu	$a2, $a2, 16
	addiu	$a1, $a1, 16
	EXC(sw, $t0, 0($a0), s_exc_p16)
	EXC(sw, $t1, 4($a0), s_exc_p12)
	EXC(sw, $t2, 8($a0), s_exc_p8)
	EXC(sw, $t3, 12($a0), s_exc_p4)
	addiu	$a0, $a0, 16
words:
	andi	$t8, $a2, 3
	beq	$a2, $t8, tail
1:	EXC(lw, $t0, 0($a1), l_exc)
	subu	$a2, $a2, 4
	EXC(sw, $t0, 0($a0), s_exc_p4)
	addiu	$a1, $a1, 4
	addiu	$a0, $a0, 4
	bne	$a2, $t8, 1b
tail:
	/* 1-3 bytes: the whole aligned source word, shifted so that its first
	 * bytes land with one SWL ending at the last destination byte. */
	beqz	$a2, done
	EXC(lw, $t0, 0($a1), l_exc)
	li	$t1, 4
	subu	$t1, $t1, $a2
	sll	$t1, $t1, 3
	sllv	$t0, $t0, $t1
	addu	$t2, $a0, $a2
	addiu	$t2, $t2, -1
	EXC(swl, $t0, 0($t2), s_exc)
	move	$a2, $zero
	jr	$ra

src_unaligned:
	/* Destination aligned, source not: 16 bytes a round of LWR/LWL pairs. */
	sltiu	$t8, $a2, 16
	bnez	$t8, uwords
1:	EXC(lwr, $t0, 0($a1), l_exc_copy)
	EXC(lwl, $t0, 3($a1), l_exc_copy)
	EXC(lwr, $t1, 4($a1), l_exc_copy)
	EXC(lwl, $t1, 7($a1), l_exc_copy)
	EXC(lwr, $t2, 8($a1), l_exc_copy)
	EXC(lwl, $t2, 11($a1), l_exc_copy)
	EXC(lwr, $t3, 12($a1), l_exc_copy)
	EXC(lwl, $t3, 15($a1), l_exc_copy)
	subu	$a2, $a2, 16
	EXC(sw, $t0, 0($a0), s_exc_p16)
	EXC(sw, $t1, 4($a0), s_exc_p12)
	EXC(sw, $t2, 8($a0), s_exc_p8)
	EXC(sw, $t3, 12($a0), s_exc_p4)
	addiu	$a1, $a1, 16
	addiu	$a0, $a0, 16
	sltiu	$t8, $a2, 16
	beqz	$t8, 1b
uwords:
	andi	$t8, $a2, 3
	beq	$a2, $t8, copy_bytes
1:	EXC(lwr, $t0, 0($a1), l_exc_copy)
	EXC(lwl, $t0, 3($a1), l_exc_copy)
	subu	$a2, $a2, 4
	EXC(sw, $t0, 0($a0), s_exc_p4)
	addiu	$a1, $a1, 4
	addiu	$a0, $a0, 4
	bne	$a2, $t8, 1b

copy_bytes:
	beqz	$a2, done
1:	EXC(lb, $t0, 0($a1), l_exc)
	subu	$a2, $a2, 1
	EXC(sb, $t0, 0($a0), s_exc_p1)
	addiu	$a1, $a1, 1
	addiu	$a0, $a0, 1
	bnez	$a2, 1b
done:
	jr	$ra

	/* A later load of a block faulted: the words before it are good, so
	 * move bytes up to the faulting address (which may fault again). */
l_exc_copy:
	lw	$t0, TI_BADUADDR($28)
1:	sltu	$t1, $a1, $t0
	beqz	$t1, l_exc
	EXC(lb, $t1, 0($a1), l_exc)
	sb	$t1, 0($a0)
	addiu	$a1, $a1, 1
	addiu	$a0, $a0, 1
	b	1b

l_exc:
	lw	$t0, TI_BADUADDR($28)
	/* A partial-word load may report its word's aligned address, below
	 * the first byte not yet copied: nothing below that byte (or past the
	 * source end) is counted or cleared. */
	sltu	$t1, $t0, $a1
	movn	$t0, $a1, $t1
	sltu	$t1, $at, $t0
	movn	$t0, $at, $t1
	subu	$a2, $at, $t0
	bnez	$t7, done
	subu	$t1, $t0, $a1		/* destination of the first missing byte */
	addu	$a0, $a0, $t1
	move	$t1, $a2
	beqz	$t1, done
1:	sb	$zero, 0($a0)
	addiu	$t1, $t1, -1
	addiu	$a0, $a0, 1
	bnez	$t1, 1b
	jr	$ra

s_exc_p64:
	addiu	$a2, $a2, 4
s_exc_p60:
	addiu	$a2, $a2, 4
s_exc_p56:
	addiu	$a2, $a2, 4
s_exc_p52:
	addiu	$a2, $a2, 4
s_exc_p48:
	addiu	$a2, $a2, 4
s_exc_p44:
	addiu	$a2, $a2, 4
s_exc_p40:
	addiu	$a2, $a2, 4
s_exc_p36:
	addiu	$a2, $a2, 4
s_exc_p32:
	addiu	$a2, $a2, 4
s_exc_p28:
	addiu	$a2, $a2, 4
s_exc_p24:
	addiu	$a2, $a2, 4
s_exc_p20:
	addiu	$a2, $a2, 4
s_exc_p16:
	addiu	$a2, $a2, 4
s_exc_p12:
	addiu	$a2, $a2, 4
s_exc_p8:
	addiu	$a2, $a2, 4
s_exc_p4:
	addiu	$a2, $a2, 3
s_exc_p1:
	addiu	$a2, $a2, 1
s_exc:
	jr	$ra
END(memcpy)
