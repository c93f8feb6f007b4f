/*
 * TLB: refill (offset 0) against invalid and modified (0x180), ASID and
 * global matching, probes, user mode, duplicates and large pages. Both
 * handlers log vector, Cause, EPC, BadVAddr, EntryHi, Context (6 words at
 * s5) and resume at s6 in kernel mode.
 */
#include "prog.h"
#define LOGW 24

	.set	noreorder
	.set	noat
	.text
	.globl	_start
_start:
	INSTALL_VECTOR(0x000, refill)
	INSTALL_VECTOR(0x180, general)
	mtc0	$zero, STATUS
	la	$s5, log
	li	$t0, 0x01800000		/* PTEBase field of Context */
	mtc0	$t0, CONTEXT
	li	$t0, 5
	mtc0	$t0, ENTRYHI		/* ASID 5 */
	/* 1: nothing mapped: refill */
	la	$s6, 1f
	li	$t0, 0x00400000
tlb_refill:
	lw	$t1, 0($t0)
1:	/* 2: map 0x00400000 (valid, clean) / 0x00401000 (invalid) with ASID 5 */
	li	$t0, 0x00400005
	mtc0	$t0, ENTRYHI
	la	$t0, upage
	li	$t1, 0x1fffffff
	and	$t0, $t0, $t1
	srl	$t0, $t0, 6
	ori	$t0, $t0, 0x1a		/* C=3, V */
	mtc0	$t0, ENTRYLO0
	mtc0	$zero, ENTRYLO1
	mtc0	$zero, PAGEMASK
	li	$t1, 1
	mtc0	$t1, INDEX
	tlbwi
	li	$t0, 0x00400000
	lw	$t2, 4($t0)
	la	$t3, results
	sw	$t2, 0($t3)		/* results[0]: word read through the map */
	la	$s6, 1f
tlb_invalid:
	lw	$t1, 0x1000($t0)
1:	la	$s6, 1f
tlb_mod:
	sw	$t1, 0($t0)
1:	/* 3: probes */
	tlbp
	mfc0	$t2, INDEX
	sw	$t2, 4($t3)		/* results[1]: index 1 */
	li	$t0, 0x00800005
	mtc0	$t0, ENTRYHI
	tlbp
	mfc0	$t2, INDEX
	sw	$t2, 8($t3)		/* results[2]: P set */
	/* 4: another ASID misses; the same entry made global hits */
	li	$t0, 0x00400006
	mtc0	$t0, ENTRYHI
	la	$s6, 1f
	li	$t0, 0x00400000
tlb_asid:
	lw	$t1, 0($t0)
1:	mfc0	$t0, ENTRYLO0
	li	$t1, 1
	mtc0	$t1, INDEX
	tlbr
	mfc0	$t0, ENTRYLO0
	ori	$t0, $t0, 1
	mtc0	$t0, ENTRYLO0
	li	$t0, 1
	mtc0	$t0, ENTRYLO1
	li	$t0, 0x00400006
	mtc0	$t0, ENTRYHI
	tlbwi
	li	$t0, 0x00400000
	lw	$t2, 4($t0)
	sw	$t2, 12($t3)		/* results[3]: read through the global entry */
	/* 5: a refill while EXL is set goes to 0x180 */
	li	$t0, 2
	mtc0	$t0, STATUS
	la	$s6, 1f
	li	$t0, 0x00c00000
tlb_exl:
	lw	$t1, 0($t0)
1:	mtc0	$zero, STATUS
	/* 6: user mode: a kernel address is an address error */
	li	$t0, 0x00800000
	mtc0	$t0, ENTRYHI
	la	$t0, ucode
	li	$t1, 0x1fffffff
	and	$t0, $t0, $t1
	srl	$t0, $t0, 6
	ori	$t0, $t0, 0x1b		/* C=3, V, G */
	mtc0	$t0, ENTRYLO0
	li	$t0, 1
	mtc0	$t0, ENTRYLO1
	li	$t1, 2
	mtc0	$t1, INDEX
	tlbwi
	la	$s6, 1f
	li	$t0, 0x12		/* KSU user, EXL */
	mtc0	$t0, STATUS
	li	$t0, 0x00800000
	mtc0	$t0, EPC
	nop
	eret
1:	/* 7: two entries matching one address: machine check */
	li	$t0, 0x00c00000
	mtc0	$t0, ENTRYHI
	li	$t0, 0x1b
	mtc0	$t0, ENTRYLO0
	mtc0	$t0, ENTRYLO1
	li	$t1, 3
	mtc0	$t1, INDEX
	tlbwi
	li	$t1, 4
	mtc0	$t1, INDEX
	tlbwi
	la	$s6, 1f
	li	$t0, 0x00c00000
tlb_dup:
	lw	$t1, 0($t0)
1:	li	$t0, 0x80000000
	mtc0	$t0, ENTRYHI
	tlbwi				/* entry 4 back to an unused address */
	/* 8: a 16 MB page at 0x20000000 onto physical 0 */
	li	$t0, 0x01ffe000
	mtc0	$t0, PAGEMASK
	li	$t0, 0x20000000
	mtc0	$t0, ENTRYHI
	li	$t0, 0x1f		/* pfn 0, C=3, D, V, G */
	mtc0	$t0, ENTRYLO0
	li	$t0, 1
	mtc0	$t0, ENTRYLO1
	li	$t1, 5
	mtc0	$t1, INDEX
	tlbwi
	mtc0	$zero, PAGEMASK
	la	$t0, upage
	li	$t1, 0x1fffffff
	and	$t0, $t0, $t1
	lui	$t1, 0x2000
	or	$t0, $t0, $t1
	lw	$t2, 4($t0)
	sw	$t2, 16($t3)		/* results[4]: upage word 1 through the big page */
	HALT

refill:
	li	$k0, 0
	b	log_it
	nop
general:
	li	$k0, 1
log_it:
	sw	$k0, 0($s5)
	mfc0	$k0, CAUSE
	sw	$k0, 4($s5)
	mfc0	$k0, EPC
	sw	$k0, 8($s5)
	mfc0	$k0, BADVADDR
	sw	$k0, 12($s5)
	mfc0	$k0, ENTRYHI
	sw	$k0, 16($s5)
	mfc0	$k0, CONTEXT
	sw	$k0, 20($s5)
	addiu	$s5, $s5, LOGW
	mtc0	$s6, EPC
	li	$k0, 2			/* kernel mode, EXL */
	mtc0	$k0, STATUS
	li	$k0, 0x00400005		/* ASID 5 again */
	mtc0	$k0, ENTRYHI
	nop
	eret

	.align	12
ucode:
	lui	$t0, 0x8000
user_kaddr:
	lw	$t1, 0x1000($t0)
	b	.
	nop

	.data
	.align	12
upage:	.word	0x11111111, 0x22222222
	.align	4
	.globl	log
log:	.space	24 * 16
	.globl	results
results:	.space	4 * 8
