/*
 * User string lengths.
 *   __strlen_user_asm(s a0) -> v0 = length + 1, or 0 on a fault.
 *   __strnlen_user_asm(s a0, n a1) -> v0 = length + 1, n + 1 when no zero
 *   byte lies within n bytes, or 0 on a fault.
 *   Uses t0-t3. _nocheck entries skip the start check; _kernel names are
 *   the same code.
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
1:	beqz	$t1, 2f
	and	$t0, $v0, $t3
	bnez	$t0, fault
9:	lbu	$t0, 0($v0)
	EX_ENTRY(9b, fault)
	addiu	$v0, $v0, 1
	addiu	$t1, $t1, -1
	bnez	$t0, 1b
	subu	$v0, $v0, $a0
	jr	$ra
2:	subu	$v0, $v0, $a0
	addiu	$v0, $v0, 1
	jr	$ra
END(__strnlen_user_asm)

fault:
	move	$v0, $zero
	jr	$ra
