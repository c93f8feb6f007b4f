/*
 * The low-level standby routines.
 *
 * rzd_pm_standby_asm(a0 = icache line size, a1 = vector address,
 * a2 = vector length, a3 = standby flags) -> v0: passive standby. Locks
 * itself and the interrupt vector into the instruction cache, asks the
 * always-on block for passive standby and waits for the wake-up interrupt
 * (taken at the warm-restart vector, which clears Status.IE and returns
 * behind the WAIT). Records the wake time, waits for the memory controller
 * and ends the handshake. Returns 0. Registers: t0-t9, v0, v1, a0-a3; s0-s7
 * and ra saved on the stack.
 *
 * rzd_pm_s3_standby_asm(a0 = routine or 0, a1 = dcache line size) -> v0:
 * deep standby. Saves ra, s0-s7, gp, sp, fp and Status in s3_context,
 * writes them back to memory, asks for deep standby and waits; the chip
 * powers down. The boot firmware re-enters at s3_reentry, which restores
 * them and returns 1 to the caller. The routine in a0 runs once the save
 * area is in memory: it arms the firmware's check of that memory.
 */
	.set	noreorder
	.set	noat
	.text

#define CHIP(off)	(0x90000000 + (off))

/* Writes an immediate to a chip register and reads it back (t8, t9). */
#define WR_IMM(off, val)		\
	li	$t8, CHIP(off);		\
	li	$t9, val;		\
	sw	$t9, 0($t8);		\
	lw	$t9, 0($t8)

/* Prints a character on UART 0 when flags bit 2 is set (s0 = flags). */
#define DPUTC(ch)			\
	andi	$t0, $s0, 4;		\
	beqz	$t0, 8f;		\
	nop;				\
	jal	dputc;			\
	li	$a0, ch;		\
8:

	.align	5
	.globl	rzd_pm_standby_asm
	.ent	rzd_pm_standby_asm
rzd_pm_standby_asm:
	addiu	$sp, $sp, -48
	sw	$ra, 0($sp)
	sw	$s0, 4($sp)
	sw	$s1, 8($sp)
	sw	$s2, 12($sp)
	sw	$s3, 16($sp)
	sw	$s4, 20($sp)
	sw	$s5, 24($sp)
	sw	$s6, 28($sp)
	sw	$s7, 32($sp)
	move	$s0, $a3		/* flags */
	move	$s1, $a0		/* line size */
	move	$s2, $a1		/* vector */
	move	$s3, $a2		/* vector length */

	jal	memc_settings_valid
	nop
	bnez	$v0, passive_out
	nop

	/* Lock this routine and its helpers into the instruction cache. */
	la	$t0, rzd_pm_standby_asm
	la	$t1, passiveIRQ_end
	subu	$t2, $zero, $s1
	and	$t0, $t0, $t2
1:	cache	0x1c, 0($t0)		/* fetch and lock */
	addu	$t0, $t0, $s1
	sltu	$t3, $t0, $t1
	bnez	$t3, 1b
	nop
	/* And the interrupt vector, at least one line. */
	and	$t0, $s2, $t2
	addu	$t1, $s2, $s3
2:	cache	0x1c, 0($t0)
	addu	$t0, $t0, $s1
	sltu	$t3, $t0, $t1
	bnez	$t3, 2b
	nop

	DPUTC('s')
	sync

	andi	$t0, $s0, 2
	beqz	$t0, 3f
	nop
	DPUTC('w')
	li	$s4, 4
4:	li	$a0, 810000000
	jal	delay
	nop
	addiu	$s4, $s4, -1
	bnez	$s4, 4b
	nop
	DPUTC('W')
3:
	WR_IMM(0x408010, 0xffff)
	WR_IMM(0x408004, 0)
	WR_IMM(0x408004, 0x0b)

	mfc0	$s5, $12		/* saved Status */
	li	$t1, 0xffff00fe
	and	$t0, $s5, $t1
	ori	$t0, $t0, 0x400		/* interrupt line 2 only */
	mtc0	$t0, $12
	nop
	ori	$t0, $t0, 1
	mtc0	$t0, $12
	nop
	wait
	nop

	/* Awake: record the wake-up time. */
	li	$t8, CHIP(0x408e84)
	lw	$t0, 0($t8)
	li	$t8, CHIP(0x408e90)
	lw	$t1, 0($t8)
	li	$t8, CHIP(0x408200)
	sw	$t0, 0($t8)
	li	$t8, CHIP(0x408204)
	sw	$t1, 0($t8)

	DPUTC('M')
	andi	$t0, $s0, 0x20
	bnez	$t0, 5f
	nop
	jal	wake_up_memc_0
	nop
5:
	DPUTC('m')
	WR_IMM(0x40808c, 1)
	WR_IMM(0x408004, 0)
	sync

	DPUTC('S')
	/* Unlock: invalidate the locked lines of the routine. */
	la	$t0, rzd_pm_standby_asm
	la	$t1, passiveIRQ_end
	subu	$t2, $zero, $s1
	and	$t0, $t0, $t2
6:	cache	0x10, 0($t0)		/* hit invalidate */
	addu	$t0, $t0, $s1
	sltu	$t3, $t0, $t1
	bnez	$t3, 6b
	nop
	DPUTC('L')
	sync
	DPUTC('l')
	DPUTC('\r')
	DPUTC('\n')

	mtc0	$s5, $12
	nop
	move	$v0, $zero
passive_out:
	lw	$ra, 0($sp)
	lw	$s0, 4($sp)
	lw	$s1, 8($sp)
	lw	$s2, 12($sp)
	lw	$s3, 16($sp)
	lw	$s4, 20($sp)
	lw	$s5, 24($sp)
	lw	$s6, 28($sp)
	lw	$s7, 32($sp)
	jr	$ra
	addiu	$sp, $sp, 48
	.end	rzd_pm_standby_asm

/* dputc(a0): waits for room on UART 0, writes, waits again. t6, t7. */
	.globl	dputc
	.ent	dputc
dputc:
	li	$t7, CHIP(0x406800)
1:	lw	$t6, 0x14($t7)
	andi	$t6, $t6, 0x20
	beqz	$t6, 1b
	nop
	sw	$a0, 0($t7)
2:	lw	$t6, 0x14($t7)
	andi	$t6, $t6, 0x20
	beqz	$t6, 2b
	nop
	jr	$ra
	nop
	.end	dputc

/* delay(a0 = 27 MHz ticks) on the free-running timer. t4-t7, t8, t9. */
	.globl	delay
	.ent	delay
delay:
	move	$t4, $ra
	WR_IMM(0x40668c, 0)
	WR_IMM(0x40668c, 0xbfffffff)
	li	$t8, CHIP(0x40669c)
	lw	$t5, 0($t8)
	li	$t6, 0x3fffffff
	and	$t5, $t5, $t6
	addu	$t5, $t5, $a0		/* target */
	sltu	$t7, $t6, $t5
	beqz	$t7, 1f
	nop
	andi	$t7, $s0, 4		/* does not fit: 'O', no wait */
	beqz	$t7, 2f
	nop
	jal	dputc
	li	$a0, 'O'
2:	jr	$t4
	nop
1:	lw	$t7, 0($t8)
	and	$t7, $t7, $t6
	sltu	$t7, $t7, $t5
	bnez	$t7, 1b
	nop
	jr	$t4
	nop
	.end	delay

/* memc_settings_valid() -> 0: the settings always pass on this chip. */
	.globl	memc_settings_valid
	.ent	memc_settings_valid
memc_settings_valid:
	jr	$ra
	move	$v0, $zero
	.end	memc_settings_valid

/* wake_up_memc_0: waits for the controller to leave self-refresh, then 1 ms. */
	.globl	wake_up_memc_0
	.ent	wake_up_memc_0
wake_up_memc_0:
	move	$s7, $ra
	li	$t8, CHIP(0x3b6010)
1:	lw	$t0, 0($t8)
	andi	$t0, $t0, 1
	beqz	$t0, 1b
	nop
	jal	delay
	li	$a0, 27000
	jr	$s7
	nop
	.end	wake_up_memc_0

	.globl	passiveIRQ_end
passiveIRQ_end:
	nop

	.align	5
	.globl	rzd_pm_s3_standby_asm
	.ent	rzd_pm_s3_standby_asm
rzd_pm_s3_standby_asm:
	la	$t0, s3_context
	sw	$ra, 0($t0)
	sw	$s0, 4($t0)
	sw	$s1, 8($t0)
	sw	$s2, 12($t0)
	sw	$s3, 16($t0)
	sw	$s4, 20($t0)
	sw	$s5, 24($t0)
	sw	$s6, 28($t0)
	sw	$s7, 32($t0)
	sw	$gp, 36($t0)
	sw	$sp, 40($t0)
	sw	$fp, 44($t0)
	mfc0	$t1, $12
	sw	$t1, 48($t0)
	/* Write the save area back to memory. */
	addiu	$t2, $t0, 64
1:	cache	0x15, 0($t0)		/* hit write-back invalidate */
	addu	$t0, $t0, $a1
	sltu	$t3, $t0, $t2
	bnez	$t3, 1b
	nop
	beqz	$a0, 2f
	nop
	jalr	$a0
	nop
2:
	WR_IMM(0x408010, 0xffff)
	WR_IMM(0x408004, 0)
	WR_IMM(0x408004, 0x32)
	WR_IMM(0x408004, 0x33)
	mfc0	$t0, $12
	li	$t1, 0xffff00fe
	and	$t0, $t0, $t1
	ori	$t0, $t0, 0x400
	mtc0	$t0, $12
	nop
	ori	$t0, $t0, 1
	mtc0	$t0, $12
	nop
3:	wait
	nop
	b	3b			/* the chip powers down here */
	nop
	.end	rzd_pm_s3_standby_asm

/* Entered by the boot firmware after deep standby, memory intact. */
	.align	5
	.globl	s3_reentry
	.ent	s3_reentry
s3_reentry:
	bal	1f			/* empty the return-address stack */
	nop
1:	bal	2f
	nop
2:	bal	3f
	nop
3:	bal	4f
	nop
4:	sync
	mfc0	$t0, $22, 3
	li	$t1, ~0x1ff0
	and	$t0, $t0, $t1
	ori	$t0, $t0, 0x1200
	mtc0	$t0, $22, 3
	sync
	mtc0	$zero, $6		/* Wired */
	mtc0	$zero, $10		/* EntryHi */
	mtc0	$zero, $5		/* PageMask */
	li	$sp, 0x80000380
	la	$t0, plat_wired_tlb_setup
	jalr	$t0
	nop
	la	$t0, s3_context
	lw	$ra, 0($t0)
	lw	$s0, 4($t0)
	lw	$s1, 8($t0)
	lw	$s2, 12($t0)
	lw	$s3, 16($t0)
	lw	$s4, 20($t0)
	lw	$s5, 24($t0)
	lw	$s6, 28($t0)
	lw	$s7, 32($t0)
	lw	$gp, 36($t0)
	lw	$sp, 40($t0)
	lw	$fp, 44($t0)
	lw	$t1, 48($t0)
	mtc0	$t1, $12
	nop
	jr	$ra
	li	$v0, 1
	.end	s3_reentry
	/* The end of the code the firmware checks before it resumes here. */
	.globl	s3_reentry_end
s3_reentry_end:
