/*
 * A bare environment for the user-access routines: kernel mode, a
 * thread_info with the user address limit, and two user mappings whose
 * neighbours are unmapped:
 *   0x00400000-0x00400fff -> 0x00200000   (0x00401000 up: no mapping)
 *   0x7ffff000-0x7fffffff -> 0x00201000   (0x7fffe000: invalid)
 * A TLB exception resumes at the faulting instruction's exception-table
 * fix-up with the faulting address in thread_info's baduaddr, as the page
 * fault handler does for kernel accesses; one without an entry halts.
 */
#define __ASSEMBLY__
#include <asm/thread_info.h>

#define STATUS	$12
#define EPC	$14
#define BADVADDR	$8

#define INSTALL_VECTOR(off, handler)		\
	la	$t0, handler;			\
	srl	$t0, $t0, 2;			\
	li	$t1, 0x03ffffff;		\
	and	$t0, $t0, $t1;			\
	lui	$t1, 0x0800;			\
	or	$t0, $t0, $t1;			\
	li	$t1, 0x80000000 + (off);	\
	sw	$t0, 0($t1);			\
	sw	$zero, 4($t1)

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
	mtc0	$zero, STATUS
	INSTALL_VECTOR(0x000, tlb_exception)
	INSTALL_VECTOR(0x180, tlb_exception)
	mtc0	$zero, $5			/* 4 KB pages */
	mtc0	$zero, $6			/* nothing wired */
	TLB_PAIR(0, 0x00400000, 0x0000801f, 0x00000001)
	TLB_PAIR(1, 0x7fffe000, 0x00000001, 0x0000805f)
	la	$sp, stack_top
	la	$gp, thread_area
	li	$t0, 0x80000000
	sw	$t0, TI_ADDR_LIMIT($gp)
	jal	run_tests
	nop
halt:
	mtc0	$zero, STATUS
	nop
1:	wait
	b	1b
	nop

tlb_exception:
	la	$k1, exc_save
	sw	$t0, 0($k1)
	sw	$t1, 4($k1)
	sw	$t2, 8($k1)
	mfc0	$k0, EPC
	la	$t0, __start___ex_table
	la	$t1, __stop___ex_table
1:	beq	$t0, $t1, unhandled
	nop
	lw	$t2, 0($t0)
	beq	$t2, $k0, 2f
	nop
	b	1b
	addiu	$t0, $t0, 8
2:	lw	$t2, 4($t0)
	mtc0	$t2, EPC
	mfc0	$t2, BADVADDR
	sw	$t2, TI_BADUADDR($gp)
	lw	$t2, 12($k1)			/* fault count */
	addiu	$t2, $t2, 1
	sw	$t2, 12($k1)
	lw	$t0, 0($k1)
	lw	$t1, 4($k1)
	lw	$t2, 8($k1)
	eret
unhandled:
	sw	$k0, 16($k1)			/* the EPC nobody could fix */
	b	halt
	nop

	.data
	.align	2
	.globl	exc_save
exc_save:	.space	20

	.bss
	.align	13
	.globl	thread_area
thread_area:	.space	8192
	.space	16384
stack_top:
