/*
 * o32 system-call entry. v0 = number (4000 + index), a0-a3 = arguments 1-4,
 * arguments 5-8 at the caller's sp + 16 .. + 28. Result: v0 = value, a3 = 0;
 * or v0 = positive error number, a3 = 1. Only the common register group is
 * saved; handlers get the frame as their stack, with arguments 5-8 in its
 * argument words 4-7.
 */
#include <asm/asm.h>
#include <asm/stackframe.h>

/* Provided by the scheduler, signal and tracing code. */
	.weak	syscall_trace_enter
#include <asm/syscall_table.h>

#define ENOSYS_O32	89
#define EFAULT_O32	14
#define MAX_ERRNO_O32	1133

	.align	5
NESTED(handle_sys, PT_SIZE, $sp)
	.set	noat
	SAVE_SOME sys=1
	.set	at
	.set	noreorder
	/*
	 * Interrupts on, kernel mode, exception level off, from the Status
	 * SAVE_SOME left in t0 (EPC is already stored past the SYSCALL). No
	 * hazard barrier: nothing here depends on the new Status taking effect
	 * at once, and the first user load (the argument area) is well past
	 * the hazard.
	 */
	li	$t1, 0x1000001f
	or	$t0, $t0, $t1
	xori	$t0, $t0, 0x1e
	mtc0	$t0, $12

	addiu	$t0, $v0, -SYSCALL_BASE
	sltiu	$t2, $t0, SYSCALL_COUNT
	beqz	$t2, illegal_syscall
	 sll	$t0, $t0, 2
	lui	$t2, %hi(sys_call_table)
	addu	$t2, $t2, $t0
	lw	$t2, %lo(sys_call_table)($t2)
	beqz	$t2, illegal_syscall
	 sw	$a3, PT_R26($sp)	/* the fourth argument, for a restart */

	/*
	 * Arguments 5-8: the whole area sp .. sp + 32 must be user memory.
	 * Testing sp as well as its end also refuses a stack pointer in the
	 * last 32 bytes of the address space, whose end wraps to a small
	 * address: with the user limit such an sp has the top bit set, and
	 * with the limit lifted (0) kernel words are allowed anyway.
	 */
	lw	$t0, PT_R29($sp)
	lw	$t3, TI_ADDR_LIMIT($28)
	addiu	$t4, $t0, 32
	or	$t5, $t0, $t4
	and	$t5, $t5, $t3
	bnez	$t5, bad_stack
	 lui	$t1, _TIF_WORK_SYSCALL_ENTRY >> 16

1:	lw	$t5, 16($t0)
2:	lw	$t6, 20($t0)
3:	lw	$t7, 24($t0)
4:	lw	$t8, 28($t0)
	EX_ENTRY(1b, bad_stack)
	EX_ENTRY(2b, bad_stack)
	EX_ENTRY(3b, bad_stack)
	EX_ENTRY(4b, bad_stack)
	/* The flags after the loads: a fault on the argument area may sleep. */
	lw	$t9, TI_FLAGS($28)
	ori	$t1, $t1, _TIF_WORK_SYSCALL_ENTRY & 0xffff
	and	$t9, $t9, $t1
	sw	$t5, PT_ARG4($sp)
	sw	$t6, PT_ARG5($sp)
	bnez	$t9, syscall_trace_entry
	 sw	$t7, PT_ARG6($sp)

	jalr	$t2
	 sw	$t8, PT_ARG7($sp)

	/*
	 * v0 in -1133..-1 is a failure; every other value a success. A success
	 * with no work pending leaves at once, as syscall_exit_partial would:
	 * interrupts off, the flags tested, the common group restored. Its
	 * result goes straight to v0 and a3 = 0; the frame gets them only when
	 * there is work to do, the only time anything reads them there.
	 */
	li	$t0, -MAX_ERRNO_O32
	sltu	$t0, $v0, $t0
	mfc0	$t1, $12
	beqz	$t0, syscall_failed
	 ori	$t1, $t1, 1
	xori	$t1, $t1, 1
	mtc0	$t1, $12
	IRQ_HAZARD
	lw	$a2, TI_FLAGS($28)
	lui	$t0, _TIF_ALLWORK_MASK >> 16
	ori	$t0, $t0, _TIF_ALLWORK_MASK & 0xffff
	and	$t0, $a2, $t0
	bnez	$t0, syscall_done_work
	 lw	$t2, PT_STATUS($sp)
	/* Status from the frame but the live interrupt mask; EPC; the rest of
	 * the common group; ERET. */
	xor	$t1, $t1, $t2
	andi	$t1, $t1, 0xff00
	xor	$t2, $t2, $t1
	mtc0	$t2, $12
	lw	$t3, PT_EPC($sp)
	mtc0	$t3, $14
	lw	$ra, PT_R31($sp)
	lw	$28, PT_R28($sp)
	lw	$t9, PT_R25($sp)
	move	$a3, $zero
	lw	$a2, PT_R6($sp)
	lw	$a1, PT_R5($sp)
	lw	$a0, PT_R4($sp)
	lw	$v1, PT_R3($sp)
	lw	$sp, PT_R29($sp)
	eret

syscall_done_work:			/* interrupts off, a2 = the flags */
	sw	$v0, PT_R2($sp)
	j	syscall_exit_partial_work
	 sw	$zero, PT_R7($sp)

syscall_failed:
	lw	$t1, PT_R2($sp)		/* the number: restart marker */
	negu	$v0, $v0
	li	$t0, 1
	sw	$t1, PT_R0($sp)
	sw	$v0, PT_R2($sp)
	j	syscall_exit_partial
	 sw	$t0, PT_R7($sp)
	.set	reorder

syscall_trace_entry:
	sw	$t8, PT_ARG7($sp)
	SAVE_STATIC
	move	$s0, $t2
	move	$a0, $sp
	lw	$a1, PT_R2($sp)
	li	$t0, SYSCALL_BASE
	bne	$a1, $t0, 1f
	lw	$a1, PT_R4($sp)		/* indirect call: the real number */
1:	jal	syscall_trace_enter
	bltz	$v0, 2f			/* refused: frame v0/a3 as the tracer left them */
	move	$t9, $s0
	RESTORE_STATIC
	lw	$a0, PT_R4($sp)
	lw	$a1, PT_R5($sp)
	lw	$a2, PT_R6($sp)
	lw	$a3, PT_R7($sp)
	jalr	$t9
	li	$t0, -MAX_ERRNO_O32
	sltu	$t0, $v0, $t0
	beqz	$t0, 1f
	sw	$zero, PT_R7($sp)
	sw	$v0, PT_R2($sp)
	j	syscall_exit
1:	lw	$t1, PT_R2($sp)
	negu	$v0, $v0
	li	$t0, 1
	sw	$t1, PT_R0($sp)
	sw	$v0, PT_R2($sp)
	sw	$t0, PT_R7($sp)
2:	j	syscall_exit

/* Early failures: never restarted (regs[0] stays 0). */
bad_stack:
	li	$v0, EFAULT_O32
	b	1f
illegal_syscall:
	li	$v0, ENOSYS_O32
1:	li	$t0, 1
	sw	$v0, PT_R2($sp)
	sw	$t0, PT_R7($sp)
	j	syscall_exit_partial
END(handle_sys)

/*
 * syscall(number, ...): the call of another number with the arguments
 * shifted down by one (so at most seven). Runs on the frame as its stack and
 * jumps to the handler, which returns straight to handle_sys.
 */
LEAF(sys_syscall)
	addiu	$t0, $a0, -SYSCALL_BASE
	sltiu	$v0, $t0, SYSCALL_COUNT
	beqz	$v0, einval
	beqz	$t0, einval		/* syscall(syscall, ...) */
	sll	$t0, $t0, 2
	la	$t1, sys_call_table
	addu	$t1, $t1, $t0
	lw	$t2, 0($t1)
	beqz	$t2, einval
	sw	$a0, PT_R2($sp)		/* a restart re-issues the real call */
	move	$a0, $a1
	move	$a1, $a2
	move	$a2, $a3
	lw	$a3, 16($sp)
	lw	$t4, 20($sp)
	lw	$t5, 24($sp)
	lw	$t6, 28($sp)
	sw	$a0, PT_R4($sp)
	sw	$a1, PT_R5($sp)
	sw	$a2, PT_R6($sp)
	sw	$a3, PT_R7($sp)
	sw	$a3, PT_R26($sp)
	sw	$t4, 16($sp)
	sw	$t5, 20($sp)
	sw	$t6, 24($sp)
	jr	$t2
einval:
	li	$v0, -ENOSYS_O32
	jr	$ra
END(sys_syscall)

	.section .rodata
	.align	2
	.globl	sys_call_table
	.type	sys_call_table, @object
sys_call_table:
#define SYSCALL(nr, entry)	.word entry
#define SYSCALL_NONE(nr)	.word sys_ni_syscall
#include <asm/syscall_table.h>
#undef SYSCALL
#undef SYSCALL_NONE
	.size	sys_call_table, . - sys_call_table
	.if	(. - sys_call_table) != SYSCALL_COUNT * 4
	.error	"system-call table size"
	.endif
