/*
 * kernel_entry: the firmware's jump into the kernel.
 * In:  a0 = firmware handle, a1 = unused, a2 = firmware entry point,
 *      a3 = firmware seal. Interrupts may be in any state.
 * Out: never returns; ends in start_kernel with gp = init_thread_union,
 *      sp near the top of its stack, Status = kernel mode, CU0, IE off.
 * Clobbers everything.
 */
#include <asm/thread_info.h>

	.set	noreorder
	.section .text.head, "ax"

	/* For loaders that start at the load address. */
	.globl	__kernel_entry
	.globl	_stext_jump
__kernel_entry:
_stext_jump:
	j	kernel_entry
	nop

	.text
	.globl	kernel_entry
	.ent	kernel_entry
kernel_entry:
	/* Keep the firmware's words before the zero-filled area is cleared. */
	la	$t0, cfe_handle
	sw	$a0, 0($t0)
	la	$t0, cfe_entry
	sw	$a2, 0($t0)
	la	$t0, cfe_seal
	sw	$a3, 0($t0)

	/* Open the upper-memory window; preserves a0-a3. */
	jal	rmips_enable_xks01
	nop

	/* Kernel mode, CU0, interrupts and exception levels off. */
	mfc0	$t0, $12
	li	$t1, 0x10000000
	or	$t0, $t0, $t1
	ori	$t0, $t0, 0x1f
	xori	$t0, $t0, 0x1f
	mtc0	$t0, $12
	ssnop
	ssnop
	ssnop

	/* Continue at the linked (cached) address whatever alias we came in by. */
	la	$t0, 1f
	jr	$t0
	nop
1:
	/* Clear the zero-initialised area word by word. */
	la	$t0, __bss_start
	la	$t1, _end
2:	beq	$t0, $t1, 3f
	nop
	sw	$zero, 0($t0)
	b	2b
	addiu	$t0, $t0, 4
3:
	la	$t0, fw_arg0
	sw	$a0, 0($t0)
	la	$t0, fw_arg1
	sw	$a1, 0($t0)
	la	$t0, fw_arg2
	sw	$a2, 0($t0)
	la	$t0, fw_arg3
	sw	$a3, 0($t0)

	mtc0	$zero, $4		/* Context: processor 0 */
	ssnop

	/* gp = first thread_info; sp = room for a register frame and 32 bytes. */
	la	$gp, init_thread_union
	addiu	$sp, $gp, THREAD_SIZE - 216
	mfc0	$t0, $4
	srl	$t0, $t0, 23
	la	$t1, kernelsp
	addu	$t1, $t1, $t0
	sw	$sp, 0($t1)

	addiu	$sp, $sp, -16		/* argument area */
	j	start_kernel
	nop
	.end	kernel_entry

/*
 * smp_bootstrap: entry of the second hardware thread; sp and gp are set by
 * the board's secondary-start code. Never returns.
 */
	.globl	smp_bootstrap
	.ent	smp_bootstrap
smp_bootstrap:
	mfc0	$t0, $12
	li	$t1, 0x10000000
	or	$t0, $t0, $t1
	li	$t1, ~0x0040001f
	and	$t0, $t0, $t1
	mtc0	$t0, $12
	ssnop
	ssnop
	ssnop
	j	start_secondary
	nop
	.end	smp_bootstrap
