/* Building and unwinding the register frame (struct pt_regs) at exception
 * entry and exit. Register groups:
 *   SAVE_SOME    every entry: sp, v0, v1, a0-a3, t9, gp, ra, Status, Cause,
 *                EPC; leaves sp at the frame and gp at the thread_info;
 *   SAVE_AT, SAVE_TEMP  at, hi, lo, t0-t7, t8;
 *   SAVE_STATIC  s0-s7, s8.
 * Until SAVE_SOME has switched stacks only k0 and k1 may be used. */
#pragma once

#include <asm/asm.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>

#ifdef __ASSEMBLY__

/* Three superscalar no-ops: the release-1 hazard barrier after a Status
 * write that changes the interrupt enable. */
#define IRQ_HAZARD ssnop; ssnop; ssnop

    .macro SAVE_AT
    .set push
    .set noat
    sw      $1, PT_R1($sp)
    .set pop
    .endm

    .macro SAVE_TEMP
    mfhi    $v1
    sw      $8, PT_R8($sp)
    sw      $9, PT_R9($sp)
    sw      $v1, PT_HI($sp)
    mflo    $v1
    sw      $10, PT_R10($sp)
    sw      $11, PT_R11($sp)
    sw      $v1, PT_LO($sp)
    sw      $12, PT_R12($sp)
    sw      $13, PT_R13($sp)
    sw      $14, PT_R14($sp)
    sw      $15, PT_R15($sp)
    sw      $24, PT_R24($sp)
    .endm

    .macro SAVE_STATIC
    sw      $16, PT_R16($sp)
    sw      $17, PT_R17($sp)
    sw      $18, PT_R18($sp)
    sw      $19, PT_R19($sp)
    sw      $20, PT_R20($sp)
    sw      $21, PT_R21($sp)
    sw      $22, PT_R22($sp)
    sw      $23, PT_R23($sp)
    sw      $30, PT_R30($sp)
    .endm

    /* From user mode (Status CU0 clear) the frame ends at this processor's
     * kernelsp word, found through Context (processor number << 25); from
     * kernel mode it goes below the live stack pointer. The old stack
     * pointer is stored through the new one before sp moves.
     * With sys=1 (the system-call entry, where t0 is not preserved) Status
     * stays in t0 for the caller and EPC is stored already past the
     * SYSCALL, so neither is read or written a second time. */
    .macro SAVE_SOME sys=0
    .set push
    .set noat
    .set noreorder
    mfc0    $k0, $12
    sll     $k0, 3                  /* CU0 to the sign bit */
    bltz    $k0, 8f
    move    $k1, $sp
    mfc0    $k1, $4
    lui     $k0, %hi(kernelsp)
    srl     $k1, $k1, 23
    addu    $k1, $k1, $k0
    lw      $k1, %lo(kernelsp)($k1)
8:  sw      $sp, PT_R29 - PT_SIZE($k1)
    addiu   $sp, $k1, -PT_SIZE
    sw      $3, PT_R3($sp)
    sw      $0, PT_R0($sp)
    .if \sys
    mfc0    $t0, $12
    sw      $2, PT_R2($sp)
    sw      $t0, PT_STATUS($sp)
    .else
    mfc0    $v1, $12
    sw      $2, PT_R2($sp)
    sw      $v1, PT_STATUS($sp)
    .endif
    sw      $4, PT_R4($sp)
    mfc0    $v1, $13
    sw      $5, PT_R5($sp)
    sw      $v1, PT_CAUSE($sp)
    sw      $6, PT_R6($sp)
    mfc0    $v1, $14
    sw      $7, PT_R7($sp)
    .if \sys
    addiu   $v1, $v1, 4
    .endif
    sw      $v1, PT_EPC($sp)
    sw      $25, PT_R25($sp)
    sw      $28, PT_R28($sp)
    sw      $31, PT_R31($sp)
    ori     $28, $sp, THREAD_MASK
    xori    $28, $28, THREAD_MASK
    .set pop
    .endm

    .macro SAVE_ALL
    SAVE_SOME
    SAVE_AT
    SAVE_TEMP
    SAVE_STATIC
    .endm

    .macro RESTORE_AT
    .set push
    .set noat
    lw      $1, PT_R1($sp)
    .set pop
    .endm

    .macro RESTORE_TEMP
    lw      $24, PT_LO($sp)
    lw      $8, PT_R8($sp)
    lw      $9, PT_R9($sp)
    mtlo    $24
    lw      $24, PT_HI($sp)
    lw      $10, PT_R10($sp)
    lw      $11, PT_R11($sp)
    mthi    $24
    lw      $12, PT_R12($sp)
    lw      $13, PT_R13($sp)
    lw      $14, PT_R14($sp)
    lw      $15, PT_R15($sp)
    lw      $24, PT_R24($sp)
    .endm

    .macro RESTORE_STATIC
    lw      $16, PT_R16($sp)
    lw      $17, PT_R17($sp)
    lw      $18, PT_R18($sp)
    lw      $19, PT_R19($sp)
    lw      $20, PT_R20($sp)
    lw      $21, PT_R21($sp)
    lw      $22, PT_R22($sp)
    lw      $23, PT_R23($sp)
    lw      $30, PT_R30($sp)
    .endm

    /* Back to the frame's mode: Status from the frame except the interrupt
     * mask, which keeps its live value so masking done meanwhile survives;
     * then the common group and ERET. */
    .macro RESTORE_SOME_AND_RET
    .set push
    .set noreorder
    mfc0    $a0, $12
    ori     $a0, $a0, 0x1f
    xori    $a0, $a0, 0x1f
    mtc0    $a0, $12
    IRQ_HAZARD
    .set pop
    RESTORE_SOME_AND_RET_IRQOFF
    .endm

    /* The same once interrupts are already off at kernel level with
     * exception level clear (the system-call exit): a0 = the live Status,
     * of which only the interrupt mask is used. */
    .macro RESTORE_SOME_AND_RET_IRQOFF
    .set push
    .set noat
    .set noreorder
    lw      $v0, PT_STATUS($sp)
    xor     $a0, $a0, $v0           /* frame ^ ((frame ^ live) & mask) */
    andi    $a0, $a0, 0xff00
    xor     $v0, $v0, $a0
    mtc0    $v0, $12
    lw      $v1, PT_EPC($sp)
    mtc0    $v1, $14
    lw      $31, PT_R31($sp)
    lw      $28, PT_R28($sp)
    lw      $25, PT_R25($sp)
    lw      $7, PT_R7($sp)
    lw      $6, PT_R6($sp)
    lw      $5, PT_R5($sp)
    lw      $4, PT_R4($sp)
    lw      $3, PT_R3($sp)
    lw      $2, PT_R2($sp)
    lw      $sp, PT_R29($sp)
    eret
    .set pop
    .endm

    /* Status for the second level: kernel mode, exception level 0, with
     * interrupts off, on, or as the interrupted context had them. */
    .macro CLI
    mfc0    $t0, $12
    li      $t1, 0x1000001f
    or      $t0, $t0, $t1
    xori    $t0, $t0, 0x1f
    mtc0    $t0, $12
    IRQ_HAZARD
    .endm

    .macro STI
    mfc0    $t0, $12
    li      $t1, 0x1000001f
    or      $t0, $t0, $t1
    xori    $t0, $t0, 0x1e
    mtc0    $t0, $12
    IRQ_HAZARD
    .endm

    .macro KMODE
    mfc0    $t0, $12
    li      $t1, 0x1000001e
    or      $t0, $t0, $t1
    xori    $t0, $t0, 0x1e
    mtc0    $t0, $12
    IRQ_HAZARD
    .endm

    /* Interrupts off without leaving kernel mode (return paths). */
    .macro LOCAL_IRQ_DISABLE
    mfc0    $t0, $12
    ori     $t0, $t0, 1
    xori    $t0, $t0, 1
    mtc0    $t0, $12
    IRQ_HAZARD
    .endm

#endif /* __ASSEMBLY__ */
