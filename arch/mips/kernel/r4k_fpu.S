/*
 * The hardware floating-point registers of a task, for processors that
 * have an FPU (this chip has none: these run only where cpu_has_fpu).
 *   _save_fp(task):    FCSR read, f0, f2, ..., f30 stored as 64-bit values
 *                      into the task's fpu.fpr[0], [2], ..., [30], then FCSR
 *                      into fpu.fcr31.
 *   _restore_fp(task): the same registers loaded in the same order, FCSR
 *                      written last.
 * In: a0 = task. Uses t0 only; CU1 must be enabled by the caller.
 */
#include <asm/asm.h>
#include <asm/sched_offsets.h>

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
	.set	pop
