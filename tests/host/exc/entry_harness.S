/*
 * The exception entry, system-call and return paths run for real: the
 * general vector and the exception table, a thread_info and kernel stack
 * found through kernelsp, and a user program at 0x00400000 (copied from
 * user_code) with its data page at 0x7ffff000. The second-level routines
 * are the test's own (entry_prog.cpp). A kernel page is mapped at the top of
 * the address space so that an argument area wrapping there would read it.
 */
#define __ASSEMBLY__
#include <asm/thread_info.h>

#define TLB_PAIR(idx, hi, lo0, lo1)		\
	li	$t0, idx;			\
	mtc0	$t0, $0;			\
	li	$t0, hi;			\
	mtc0	$t0, $10;			\
	li	$t0, lo0;			\
	mtc0	$t0, $2;			\
	li	$t0, lo1;			\
	mtc0	$t0, $3;			\
	ssnop; ssnop;				\
	tlbwi

	.set	noreorder
	.set	noat
	.text
	.globl	_start
_start:
	mtc0	$zero, $12
	mtc0	$zero, $13
	mtc0	$zero, $5
	mtc0	$zero, $6
	mtc0	$zero, $4			/* processor 0 */
	/* user code 0x00400000 -> 0x200000, user data 0x7ffff000 -> 0x201000 */
	TLB_PAIR(0, 0x00400000, 0x0000801f, 0x00000001)
	TLB_PAIR(1, 0x7fffe000, 0x00000001, 0x0000805f)
	/* kernel words at the very top of the address space -> 0x202000 */
	TLB_PAIR(2, 0xffffe000, 0x00000001, 0x0000809f)
	/* and user page 0, where such an area would continue -> 0x203000 */
	TLB_PAIR(3, 0x00000000, 0x000080df, 0x00000001)
	la	$sp, boot_stack_top
	la	$gp, thread_area
	jal	kernel_setup			/* vectors, table, kernelsp, user code */
	nop
	/* Enter user mode at 0x00400000 with interrupts off. */
	li	$t0, 0x00000012			/* KSU user, EXL */
	mtc0	$t0, $12
	li	$t0, 0x00400000
	mtc0	$t0, $14
	ssnop; ssnop; ssnop
	eret

	.globl	halt
halt:
	mtc0	$zero, $12
	nop
1:	wait
	b	1b
	nop

/* TLB refill: kernel accesses to user addresses resume at their fix-up,
 * with the address in baduaddr; anything else stops. */
	.globl	refill
refill:
	la	$k1, exc_save
	sw	$t0, 0($k1)
	sw	$t1, 4($k1)
	sw	$t2, 8($k1)
	mfc0	$k0, $14
	la	$t0, __start___ex_table
	la	$t1, __stop___ex_table
1:	beq	$t0, $t1, 3f
	nop
	lw	$t2, 0($t0)
	beq	$t2, $k0, 2f
	nop
	b	1b
	addiu	$t0, $t0, 8
2:	lw	$t2, 4($t0)
	mtc0	$t2, $14
	mfc0	$t2, $8
	sw	$t2, TI_BADUADDR($gp)
	lw	$t0, 0($k1)
	lw	$t1, 4($k1)
	lw	$t2, 8($k1)
	eret
3:	sw	$k0, 16($k1)
	b	halt
	nop

/*
 * The user program: only PC-relative branches, since it runs at another
 * address than it was linked at. s8 points at the results page.
 */
#define SYS(nr)		li $v0, nr; syscall
#define SAVE(i)		sw $v0, (8 * (i))($30); sw $a3, (8 * (i) + 4)($30)
#define ARGS4(a, b, c, d)	li $a0, a; li $a1, b; li $a2, c; li $a3, d

	.align	4
	.globl	user_code
user_code:
	li	$30, 0x7ffff000
	li	$sp, 0x7ffffe00
	li	$t0, 5
	sw	$t0, 16($sp)
	li	$t0, 6
	sw	$t0, 20($sp)
	li	$t0, 7
	sw	$t0, 24($sp)
	li	$t0, 8
	sw	$t0, 28($sp)

	ARGS4(1, 2, 3, 4)
	SYS(4003)			/* arguments 1-4 */
	SAVE(0)
	SYS(4004)			/* arguments 5-8 from the user stack */
	SAVE(1)
	SYS(4005)			/* returns -1133: error 1133 */
	SAVE(2)
	SYS(4006)			/* returns -1134: a success */
	SAVE(3)
	SYS(4012)			/* a handler nobody provides */
	SAVE(4)
	SYS(4017)			/* an empty slot */
	SAVE(5)
	SYS(3999)
	SAVE(6)
	SYS(4357)
	SAVE(7)
	li	$a3, 0x1234
	SYS(4010)			/* returns the saved copy of a3 */
	SAVE(8)
	li	$t0, 5
	sw	$t0, 16($sp)
	ARGS4(4003, 1, 2, 3)
	SYS(4000)			/* syscall(read, 1, 2, 3, 5) */
	SAVE(9)
	ARGS4(4000, 1, 2, 3)
	SYS(4000)			/* syscall(syscall, ...) */
	SAVE(10)

	/* Callee-saved registers and a0-a2 survive a call. */
	li	$s0, 0x100
	li	$s1, 0x101
	li	$s2, 0x102
	li	$s3, 0x103
	li	$s4, 0x104
	li	$s5, 0x105
	li	$s6, 0x106
	li	$s7, 0x107
	li	$gp, 0x108
	ARGS4(11, 12, 13, 14)
	SYS(4003)
	xori	$t0, $s0, 0x100
	xori	$t1, $s1, 0x101
	or	$t0, $t0, $t1
	xori	$t1, $s2, 0x102
	or	$t0, $t0, $t1
	xori	$t1, $s3, 0x103
	or	$t0, $t0, $t1
	xori	$t1, $s4, 0x104
	or	$t0, $t0, $t1
	xori	$t1, $s5, 0x105
	or	$t0, $t0, $t1
	xori	$t1, $s6, 0x106
	or	$t0, $t0, $t1
	xori	$t1, $s7, 0x107
	or	$t0, $t0, $t1
	xori	$t1, $gp, 0x108
	or	$t0, $t0, $t1
	xori	$t1, $a0, 11
	or	$t0, $t0, $t1
	xori	$t1, $a1, 12
	or	$t0, $t0, $t1
	xori	$t1, $a2, 13
	or	$t0, $t0, $t1
	sw	$t0, 88($30)			/* slot 11: 0 */
	sw	$v0, 92($30)

	/* The argument area must lie wholly in user space, without wrapping,
	 * and be readable. */
	move	$s0, $sp
	li	$sp, 0x7ffffff0
	SYS(4003)
	SAVE(12)
	li	$sp, 0xffffffe8
	SYS(4004)
	SAVE(13)
	li	$sp, 0x00500000
	SYS(4003)
	SAVE(14)
	move	$sp, $s0

	/* RDHWR: the TLS pointer by the fast path, any other register through
	 * the reserved-instruction handler with a full frame. */
	li	$v1, 0
	.word	0x7c03e83b		/* rdhwr $3, $29 */
	sw	$v1, 120($30)			/* slot 15 */
	li	$t3, 0x5555
	li	$t9, 0x6666
	.word	0x7c03283b		/* rdhwr $3, $5 */
	sw	$v1, 128($30)			/* slot 16 */
	xori	$t3, $t3, 0x5555
	xori	$t9, $t9, 0x6666
	or	$t3, $t3, $t9
	sw	$t3, 132($30)

	/* Traced calls: link turns tracing on, symlink off. link's result
	 * and a3 = 0 come back through the exit work it causes. */
	li	$a3, 0x55
	SYS(4009)
	SAVE(20)
	ARGS4(1, 2, 3, 4)
	SYS(4003)			/* the tracer changes a0 to 10 */
	SAVE(17)
	SYS(4083)
	SAVE(18)

	/* An interrupt raised for the return to user mode arrives there. */
	li	$s0, 0x77
	SYS(4014)
	xori	$t0, $s0, 0x77
	sw	$t0, 152($30)			/* slot 19 */
	sw	$v0, 156($30)

	SYS(4001)
1:	b	1b
	nop
	.globl	user_code_end
user_code_end:

	.data
	.align	2
	.globl	exc_save
exc_save:	.space	20

	.bss
	.align	13
	.globl	thread_area
thread_area:	.space	8192
	.space	8192
boot_stack_top:

	.text
/* An exception the test did not expect: record Cause and EPC, stop. */
	.globl	unexpected_exception
unexpected_exception:
	la	$k1, exc_save
	mfc0	$k0, $13
	sw	$k0, 12($k1)
	mfc0	$k0, $14
	sw	$k0, 16($k1)
	b	halt
	nop
