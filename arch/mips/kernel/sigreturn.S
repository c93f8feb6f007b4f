/*
 * sigreturn and rt_sigreturn: called like any handler (sp = the system
 * call's frame), they save the static registers so the frame is whole,
 * reload it from the user's signal frame and leave through syscall_exit,
 * which restores every register as it was when the signal arrived (v0 and
 * a3 included: no result convention applies).
 */
#include <asm/asm.h>
#include <asm/stackframe.h>

	.text
NESTED(sys_sigreturn, PT_SIZE, $sp)
	SAVE_STATIC
	move	$a0, $sp
	jal	do_sigreturn
	j	syscall_exit
END(sys_sigreturn)

NESTED(sys_rt_sigreturn, PT_SIZE, $sp)
	SAVE_STATIC
	move	$a0, $sp
	jal	do_rt_sigreturn
	j	syscall_exit
END(sys_rt_sigreturn)
