/*
 * fork, clone and sysmips entries. In: sp = the system call's register frame, a0-a3
 * the arguments. The child starts from a copy of the whole frame, so the
 * callee-saved registers go into it before the common handler runs; the
 * handler's result returns through the ordinary system-call exit.
 */
#include <asm/asm.h>
#include <asm/stackframe.h>

	.text
NESTED(__sys_fork, 0, $sp)
	SAVE_STATIC
	j	sys_fork
END(__sys_fork)

NESTED(__sys_clone, 0, $sp)
	SAVE_STATIC
	j	sys_clone
END(__sys_clone)

/* sysmips: its atomic set leaves through the full return path, which
 * restores the callee-saved registers from the frame. */
NESTED(sys_sysmips, 0, $sp)
	SAVE_STATIC
	j	mips_sysmips
END(sys_sysmips)

/* In: a0 = the system call's frame, result already stored in it. */
LEAF(mips_syscall_return)
	move	$sp, $a0
	j	syscall_exit
END(mips_syscall_return)
