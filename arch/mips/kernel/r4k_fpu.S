/*
 * The hardware floating-point registers of a task, for processors that
 * have an FPU (this chip has none: these run only where cpu_has_fpu).
 *   _save_fp(task):    FCSR read, f0, f2, ..., f30 stored as 64-bit values
 *                      into the task's fpu.fpr[0], [2], ..., [30], then FCSR
 *                      into fpu.fcr31.
 *   _restore_fp(task): the same registers loaded in the same order, FCSR
 *                      written last.
 * In: a0 = task. Uses t0 only; CU1 must be enabled by the caller.
 *   _init_fpu(fcr31):  a fresh FPU for the running task: CU1 on, FCSR
 *                      loaded, every single register 0xffffffff.
 *   _save_fp_context(sc), _restore_fp_context(sc): f0, f2, ..., f30 and
 *                      FCSR to and from a signal context on the user stack;
 *                      v0 = 0, or -14 when a user access faults.
 */
#include <asm/asm.h>
#include <asm/sched_offsets.h>
#include <uapi/asm/sigcontext.h>

#define FPR(n)	(TASK_THREAD + THREAD_FPU + 8 * (n))
#define FCR31	(TASK_THREAD + THREAD_FCR31)

	.set	push
	.set	hardfloat
LEAF(_save_fp)
	cfc1	$t0, $31
	sdc1	$f0, FPR(0)($a0)
	sdc1	$f2, FPR(2)($a0)
	sdc1	$f4, FPR(4)($a0)
	sdc1	$f6, FPR(6)($a0)
	sdc1	$f8, FPR(8)($a0)
	sdc1	$f10, FPR(10)($a0)
	sdc1	$f12, FPR(12)($a0)
	sdc1	$f14, FPR(14)($a0)
	sdc1	$f16, FPR(16)($a0)
	sdc1	$f18, FPR(18)($a0)
	sdc1	$f20, FPR(20)($a0)
	sdc1	$f22, FPR(22)($a0)
	sdc1	$f24, FPR(24)($a0)
	sdc1	$f26, FPR(26)($a0)
	sdc1	$f28, FPR(28)($a0)
	sdc1	$f30, FPR(30)($a0)
	sw	$t0, FCR31($a0)
	jr	$ra
END(_save_fp)

LEAF(_restore_fp)
	lw	$t0, FCR31($a0)
	ldc1	$f0, FPR(0)($a0)
	ldc1	$f2, FPR(2)($a0)
	ldc1	$f4, FPR(4)($a0)
	ldc1	$f6, FPR(6)($a0)
	ldc1	$f8, FPR(8)($a0)
	ldc1	$f10, FPR(10)($a0)
	ldc1	$f12, FPR(12)($a0)
	ldc1	$f14, FPR(14)($a0)
	ldc1	$f16, FPR(16)($a0)
	ldc1	$f18, FPR(18)($a0)
	ldc1	$f20, FPR(20)($a0)
	ldc1	$f22, FPR(22)($a0)
	ldc1	$f24, FPR(24)($a0)
	ldc1	$f26, FPR(26)($a0)
	ldc1	$f28, FPR(28)($a0)
	ldc1	$f30, FPR(30)($a0)
	ctc1	$t0, $31
	jr	$ra
END(_restore_fp)

LEAF(_init_fpu)
	mfc0	$t0, $12
	li	$t1, 0x20000000		/* CU1 */
	or	$t0, $t0, $t1
	mtc0	$t0, $12
	/* The coprocessor-enable hazard. */
	nop
	nop
	nop
	nop
	ctc1	$a0, $31
	li	$t1, -1			/* a signalling-NaN pattern */
	.irp	r, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	mtc1	$t1, $f\r
	.endr
	jr	$ra
END(_init_fpu)

#define UACC(insn, reg, addr)	\
	9: insn reg, addr;	\
	EX_ENTRY(9b, fp_context_fault)

LEAF(_save_fp_context)
	cfc1	$t1, $31
	.irp	r, 0,2,4,6,8,10,12,14,16,18,20,22,24,26,28,30
	UACC(sdc1, $f\r, SC_FPREGS + 8 * \r($a0))
	.endr
	UACC(sw, $t1, SC_FPC_CSR($a0))
	move	$v0, $zero
	jr	$ra
END(_save_fp_context)

LEAF(_restore_fp_context)
	UACC(lw, $t1, SC_FPC_CSR($a0))
	.irp	r, 0,2,4,6,8,10,12,14,16,18,20,22,24,26,28,30
	UACC(ldc1, $f\r, SC_FPREGS + 8 * \r($a0))
	.endr
	ctc1	$t1, $31
	move	$v0, $zero
	jr	$ra
END(_restore_fp_context)

fp_context_fault:
	li	$v0, -14
	jr	$ra
	.set	pop
