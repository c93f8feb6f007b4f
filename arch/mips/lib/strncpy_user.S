/*
 * Strings from user memory.
 *   __strncpy_from_user_asm(dst a0, src a1, n a2) -> v0: the length copied
 *   (the terminating zero copied too), n when no terminator came within n
 *   bytes, or -14 on a fault or when the string leaves user space. n >= 1.
 *   Uses t0-t3. The _nocheck entry skips the start check; the _kernel names
 *   are the same code.
 * The scan stops before the first byte the address limit forbids, so a user
 * string running into the kernel half is refused without reading it.
 */
#include <asm/asm.h>
#include <asm/thread_info.h>

LEAF(__strncpy_from_user_asm)
FEXPORT(__strncpy_from_kernel_asm)
	lw	$v0, TI_ADDR_LIMIT($28)
	and	$v0, $v0, $a1
	bnez	$v0, efault
FEXPORT(__strncpy_from_user_nocheck_asm)
FEXPORT(__strncpy_from_kernel_nocheck_asm)
	lw	$t3, TI_ADDR_LIMIT($28)
	move	$v0, $zero
1:	addu	$t1, $a1, $v0
	and	$t0, $t1, $t3
	bnez	$t0, efault
9:	lbu	$t2, 0($t1)
	EX_ENTRY(9b, efault)
	addu	$t0, $a0, $v0
	sb	$t2, 0($t0)
	beqz	$t2, 2f
	addiu	$v0, $v0, 1
	bne	$v0, $a2, 1b
2:	jr	$ra
efault:
	li	$v0, -14
	jr	$ra
END(__strncpy_from_user_asm)
