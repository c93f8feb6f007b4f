/*
 * User string lengths.
 *   __strlen_user_asm(s a0) -> v0 = length + 1, or 0 on a fault.
 *   __strnlen_user_asm(s a0, n a1) -> v0 = length + 1, n + 1 when no zero
 *   byte lies within n bytes, or 0 on a fault.
 *   Uses t0-t3, a2 and a3. _nocheck entries skip the start check; _kernel
 *   names are the same code.
 * The scan never leaves the range the address limit allows: reaching a
 * forbidden byte counts as a fault, so a user string cannot be measured
 * into kernel memory.
 */
#include <asm/asm.h>
#include <asm/thread_info.h>

LEAF(__strlen_user_asm)
FEXPORT(__strlen_kernel_asm)
	lw	$t3, TI_ADDR_LIMIT($28)
	move	$v0, $a0
1:	and	$t0, $v0, $t3
	bnez	$t0, fault
9:	lbu	$t0, 0($v0)
	EX_ENTRY(9b, fault)
	addiu	$v0, $v0, 1
	bnez	$t0, 1b
	subu	$v0, $v0, $a0
	jr	$ra
END(__strlen_user_asm)

LEAF(__strnlen_user_asm)
FEXPORT(__strnlen_kernel_asm)
	lw	$v0, TI_ADDR_LIMIT($28)
	and	$v0, $v0, $a0
	bnez	$v0, fault
FEXPORT(__strnlen_user_nocheck_asm)
FEXPORT(__strnlen_kernel_nocheck_asm)
	lw	$t3, TI_ADDR_LIMIT($28)
	move	$v0, $a0
	move	$t1, $a1		/* bytes left to scan */
	/* Single bytes up to a word boundary. */
1:	beqz	$t1, 2f
	andi	$t0, $v0, 3
	beqz	$t0, words
	and	$t0, $v0, $t3
	bnez	$t0, fault
9:	lbu	$t0, 0($v0)
	EX_ENTRY(9b, fault)
	addiu	$v0, $v0, 1
	addiu	$t1, $t1, -1
	bnez	$t0, 1b
	subu	$v0, $v0, $a0
	jr	$ra
2:	addiu	$v0, $a1, 1		/* no terminator within n bytes */
	jr	$ra

	/*
	 * Then aligned words: a word never straddles a page or the limit, so
	 * loading one faults only where the byte scan would. A word holds a
	 * zero byte when (w - 0x01010101) & ~w & 0x80808080 is not 0; the
	 * lowest flag marks the first one.
	 */
words:
	li	$a2, 0x01010101
	sll	$a3, $a2, 7		/* 0x80808080 */
3:	and	$t2, $v0, $t3
	bnez	$t2, fault
9:	lw	$t0, 0($v0)
	EX_ENTRY(9b, fault)
	subu	$t2, $t0, $a2
	nor	$t0, $t0, $zero
	and	$t2, $t2, $t0
	and	$t2, $t2, $a3
	bnez	$t2, 5f
	sltiu	$t0, $t1, 5
	bnez	$t0, 2b			/* that word held the last bytes allowed */
	addiu	$v0, $v0, 4
	addiu	$t1, $t1, -4
	b	3b
5:	subu	$t0, $zero, $t2
	and	$t2, $t2, $t0		/* the lowest flag: bit 7, 15, 23 or 31 */
	clz	$t2, $t2
	srl	$t2, $t2, 3
	li	$t0, 3
	subu	$t2, $t0, $t2		/* its byte within the word */
	sltu	$t0, $t2, $t1
	beqz	$t0, 2b			/* past the n bytes allowed */
	addu	$v0, $v0, $t2
	subu	$v0, $v0, $a0
	addiu	$v0, $v0, 1
	jr	$ra
END(__strnlen_user_asm)

fault:
	move	$v0, $zero
	jr	$ra
