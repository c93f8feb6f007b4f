/*
 * Exception vectors and first-level handlers. The vectors run with EXL set
 * and touch only k0/k1; each first-level handler builds the register frame
 * (stackframe.h), sets Status for its second level and jumps to it with the
 * frame as first argument and ret_from_exception (ret_from_irq for
 * interrupts) as return address.
 */
#include <asm/asm.h>
#include <asm/stackframe.h>

	.set	noat

/*
 * General exception vector, copied to ebase + 0x180: dispatch through
 * exception_handlers on Cause.ExcCode. Uses k0, k1.
 */
	.align	5
NESTED(except_vec3_generic, 0, $sp)
	.set	push
	.set	noreorder
	mfc0	$k1, $13
	andi	$k1, $k1, 0x7c
	lui	$k0, %hi(exception_handlers)
	addu	$k0, $k0, $k1
	lw	$k0, %lo(exception_handlers)($k0)
	jr	$k0
	nop
	.set	pop
END(except_vec3_generic)

/*
 * General vector for cores with virtual-coherency exceptions: VCED (31) and
 * VCEI (14) are repaired here and return at once; everything else goes
 * through the table. Uses k0, k1.
 */
	.align	5
NESTED(except_vec3_r4000, 0, $sp)
	.set	push
	.set	noreorder
	.set	mips3
	mfc0	$k1, $13
	li	$k0, 31 << 2
	andi	$k1, $k1, 0x7c
	beq	$k1, $k0, handle_vced
	li	$k0, 14 << 2
	beq	$k1, $k0, handle_vcei
	lui	$k0, %hi(exception_handlers)
	addu	$k0, $k0, $k1
	lw	$k0, %lo(exception_handlers)($k0)
	jr	$k0
	nop
handle_vced:
	mfc0	$k0, $8
	li	$k1, -4
	and	$k0, $k0, $k1
	mtc0	$zero, $28		/* TagLo */
	cache	0x09, 0($k0)		/* index store tag, primary data */
	cache	0x17, 0($k0)		/* hit write-back invalidate, secondary */
	lui	$k0, %hi(vced_count)
	lw	$k1, %lo(vced_count)($k0)
	addiu	$k1, $k1, 1
	sw	$k1, %lo(vced_count)($k0)
	eret
handle_vcei:
	mfc0	$k0, $8
	cache	0x17, 0($k0)
	lui	$k0, %hi(vcei_count)
	lw	$k1, %lo(vcei_count)($k0)
	addiu	$k1, $k1, 1
	sw	$k1, %lo(vcei_count)($k0)
	eret
	.set	pop
END(except_vec3_r4000)

/* Dedicated interrupt vector placeholder (ebase + 0x200), patched by
 * set_except_vector(0, ...) on cores that have the vector. */
NESTED(except_vec4, 0, $sp)
	.set	push
	.set	noreorder
1:	j	1b
	nop
	.set	pop
END(except_vec4)

/*
 * Cache-error vector (ebase + 0x100, uncached): run uncached from here on
 * (Config.K0 = 2) and report.
 */
	.align	5
NESTED(except_vec2_generic, 0, $sp)
	.set	push
	.set	noreorder
	mfc0	$k0, $16
	li	$k1, ~7
	and	$k0, $k0, $k1
	ori	$k0, $k0, 2
	mtc0	$k0, $16
	ssnop
	ssnop
	ssnop
	j	cache_parity_error
	nop
	.set	pop
END(except_vec2_generic)

/*
 * The idle window: eight instructions on a 32-byte boundary. An interrupt
 * taken anywhere inside it restarts the window (rollback_handle_int), so a
 * reschedule raised between the flag test and WAIT is never slept through.
 */
	.align	5
LEAF(__r4k_wait)
	.set	push
	.set	noreorder
	lw	$t0, TI_FLAGS($28)
	andi	$t0, $t0, (1 << TIF_NEED_RESCHED)
	bnez	$t0, 1f
	nop
	nop
	nop
	.set	mips3
	wait
	.set	mips32
1:	jr	$ra
	nop
	.set	pop
END(__r4k_wait)

/* Idle: interrupts on, then the window. */
LEAF(r4k_wait)
	.set	push
	.set	noreorder
	mfc0	$t0, $12
	ori	$t0, $t0, 0x1f
	xori	$t0, $t0, 0x1e
	mtc0	$t0, $12
	ssnop
	ssnop
	ssnop
	j	__r4k_wait
	nop
	.set	pop
END(r4k_wait)

/*
 * Interrupt entry used while r4k_wait is the idle routine: an EPC inside the
 * idle window goes back to its start, then the normal entry follows.
 */
	.align	5
NESTED(rollback_handle_int, PT_SIZE, $sp)
	.set	push
	.set	noreorder
	mfc0	$k0, $14
	lui	$k1, %hi(__r4k_wait)
	addiu	$k1, $k1, %lo(__r4k_wait)
	ori	$k0, $k0, 0x1f
	xori	$k0, $k0, 0x1f
	bne	$k0, $k1, handle_int
	nop
	mtc0	$k0, $14
	.set	pop
	/* falls into handle_int */
END(rollback_handle_int)

NESTED(handle_int, PT_SIZE, $sp)
	SAVE_ALL
	CLI
	lw	$s0, TI_REGS($28)	/* outer frame, put back by ret_from_irq */
	sw	$sp, TI_REGS($28)
	la	$ra, ret_from_irq
	j	plat_irq_dispatch
END(handle_int)

/*
 * The first-level family: save everything, set Status as the second level
 * wants it, optionally log, and call do_<handler>(frame). Each member has a
 * second entry, handle_<name>_int, for callers that built the frame.
 */
	.macro	__BUILD_clear_sti
	STI
	.endm
	.macro	__BUILD_clear_cli
	CLI
	.endm
	.macro	__BUILD_clear_kmode
	KMODE
	.endm
	.macro	__BUILD_clear_none
	.endm

	.macro	__BUILD_extra_none
	.endm
	.macro	__BUILD_extra_badvaddr
	mfc0	$t0, $8
	sw	$t0, PT_BVADDR($sp)
	.endm
	.macro	__BUILD_extra_fcsr
	.set	push
	.set	hardfloat
	cfc1	$a1, $31
	.set	pop
	.endm
	.macro	__BUILD_extra_msacsr
	.word	0x787e0959		/* cfcmsa a1, MSACSR */
	.endm

	.macro	__BUILD_verbose_silent msg
	.endm
	.macro	__BUILD_verbose_verbose msg
	.section .rodata.str1.1, "aMS", @progbits, 1
8:	.asciz	"Got \msg at %08lx\n"
	.previous
	la	$a0, 8b
	lw	$a1, PT_EPC($sp)
	jal	printk
	.endm

	.macro	BUILD_HANDLER exception handler clear verbose extra
	.align	5
NESTED(handle_\exception, PT_SIZE, $sp)
	SAVE_ALL
	__BUILD_extra_\extra
FEXPORT(handle_\exception\()_int)
	__BUILD_clear_\clear
	__BUILD_verbose_\verbose \exception
	move	$a0, $sp
	la	$ra, ret_from_exception
	j	do_\handler
END(handle_\exception)
	.endm

	BUILD_HANDLER adel ade kmode silent badvaddr	/* #4  */
	BUILD_HANDLER ades ade kmode silent badvaddr	/* #5  */
	BUILD_HANDLER ibe be cli silent none		/* #6  */
	BUILD_HANDLER dbe be cli silent none		/* #7  */
	BUILD_HANDLER bp bp sti silent none		/* #9  */
	BUILD_HANDLER ri ri sti silent none		/* #10 */
	BUILD_HANDLER cpu cpu sti silent none		/* #11 */
	BUILD_HANDLER ov ov sti silent none		/* #12 */
	BUILD_HANDLER tr tr sti silent none		/* #13 */
	BUILD_HANDLER msa_fpe msa_fpe cli silent msacsr	/* #14 */
	BUILD_HANDLER fpe fpe cli silent fcsr		/* #15 */
	BUILD_HANDLER ftlb ftlb none silent none	/* #16 */
	BUILD_HANDLER msa msa sti silent none		/* #21 */
	BUILD_HANDLER mdmx mdmx sti silent none		/* #22 */
	BUILD_HANDLER watch watch sti verbose none	/* #23 */
	BUILD_HANDLER mcheck mcheck cli verbose none	/* #24 */
	BUILD_HANDLER mt mt sti silent none		/* #25 */
	BUILD_HANDLER dsp dsp sti silent none		/* #26 */
	BUILD_HANDLER reserved reserved sti verbose none	/* others */

/*
 * RDHWR $3, $29 (the TLS pointer) answered without a frame: thread
 * libraries read it on every thread-local access. Anything else takes the
 * reserved-instruction path. Uses k0, k1 and returns v1.
 */
	.align	5
LEAF(handle_ri_rdhwr)
	.set	push
	.set	noreorder
	mfc0	$k1, $14
	andi	$k0, $k1, 1
	bnez	$k0, handle_ri
	lui	$k0, 0x7c03
	lw	$k1, 0($k1)
	ori	$k0, $k0, 0xe83b
	bne	$k0, $k1, handle_ri
	mfc0	$k1, $4
	srl	$k1, $k1, 23
	lui	$k0, %hi(kernelsp)
	addu	$k1, $k1, $k0
	lw	$k1, %lo(kernelsp)($k1)
	mfc0	$k0, $14
	ori	$k1, $k1, THREAD_MASK
	xori	$k1, $k1, THREAD_MASK
	addiu	$k0, $k0, 4
	lw	$v1, TI_TP_VALUE($k1)
	mtc0	$k0, $14
	ssnop
	ssnop
	ssnop
	eret
	.set	pop
END(handle_ri_rdhwr)

/*
 * EJTAG debug exception: SDBBP with no debugger attached is reported and
 * stepped over. k0 is parked in DESAVE, k1 in ejtag_debug_buffer.
 */
NESTED(except_vec_ejtag_debug, 0, $sp)
	j	ejtag_debug_handler
END(except_vec_ejtag_debug)

NESTED(ejtag_debug_handler, PT_SIZE, $sp)
	.set	push
	.set	noreorder
	mtc0	$k0, $31		/* DESAVE */
	mfc0	$k0, $23		/* Debug */
	sll	$k0, $k0, 30		/* DBp to the sign bit */
	bltz	$k0, 1f
	nop
	mfc0	$k0, $31
	.word	0x4200001f		/* deret */
	nop
1:	lui	$k0, %hi(ejtag_debug_buffer)
	sw	$k1, %lo(ejtag_debug_buffer)($k0)
	.set	pop
	SAVE_ALL
	move	$a0, $sp
	jal	ejtag_exception_handler
	RESTORE_TEMP
	RESTORE_AT
	RESTORE_STATIC
	.set	push
	.set	noreorder
	lw	$31, PT_R31($sp)
	lw	$28, PT_R28($sp)
	lw	$25, PT_R25($sp)
	lw	$7, PT_R7($sp)
	lw	$6, PT_R6($sp)
	lw	$5, PT_R5($sp)
	lw	$4, PT_R4($sp)
	lw	$3, PT_R3($sp)
	lw	$2, PT_R2($sp)
	lw	$sp, PT_R29($sp)
	lui	$k0, %hi(ejtag_debug_buffer)
	lw	$k1, %lo(ejtag_debug_buffer)($k0)
	mfc0	$k0, $31
	.word	0x4200001f		/* deret */
	nop
	.set	pop
END(ejtag_debug_handler)

/* Non-maskable interrupt: back to a normal exception level, full frame,
 * and nmi_exception_handler, which does not return. */
NESTED(except_vec_nmi, 0, $sp)
	j	nmi_handler
END(except_vec_nmi)

NESTED(nmi_handler, PT_SIZE, $sp)
	.set	push
	.set	noreorder
	mfc0	$k0, $12
	ori	$k0, $k0, 2
	lui	$k1, 0xffbf
	ori	$k1, $k1, 0xfffb
	and	$k0, $k0, $k1
	mtc0	$k0, $12
	ssnop
	ssnop
	ssnop
	.set	pop
	SAVE_ALL
	move	$a0, $sp
	jal	nmi_exception_handler
	/* not reached */
END(nmi_handler)

	.data
	.globl	vced_count
	.globl	vcei_count
	.globl	ejtag_debug_buffer
vced_count:	.word	0
vcei_count:	.word	0
ejtag_debug_buffer:	.word	0

	.text
/* Idle for cores whose WAIT may run with interrupts off: wait only when no
 * reschedule is pending, then turn interrupts on. */
LEAF(r4k_wait_irqoff)
	.set	push
	.set	noreorder
	lw	$t0, TI_FLAGS($28)
	andi	$t0, $t0, (1 << TIF_NEED_RESCHED)
	bnez	$t0, 1f
	nop
	.set	mips3
	wait
	.set	mips32
1:	mfc0	$t0, $12
	ori	$t0, $t0, 0x1f
	xori	$t0, $t0, 0x1e
	mtc0	$t0, $12
	ssnop
	ssnop
	ssnop
	jr	$ra
	nop
	.set	pop
END(r4k_wait_irqoff)
