/*
 * TLB writes over pages already used: a rewritten entry, one replaced by
 * TLBWR, a change of ASID, a large page turned into small ones and an entry
 * moved to other pages must each reach the new frames (or refill) at once,
 * for loads and stores alike. Wired is 31, so
 * Random (and every refill) is entry 31. The refill handler counts, keeps
 * BadVAddr and maps the pair onto pa/pb.
 */
#include "prog.h"

	.set	noreorder
	.set	noat
	.text
	.globl	_start
_start:
	INSTALL_VECTOR(0x000, refill)
	mtc0	$zero, STATUS
	mtc0	$zero, PAGEMASK
	li	$t0, 31
	mtc0	$t0, WIRED
	la	$s7, results
	la	$t0, big
	li	$t1, 0xb16b5000
	sw	$t1, 0x5000($t0)
	/* s0, s1: EntryLo of pa and pb (C=3, D, V) */
	la	$t0, pa
	li	$t1, 0x1fffffff
	and	$t0, $t0, $t1
	srl	$t0, $t0, 6
	ori	$s0, $t0, 0x1e
	la	$t0, pb
	and	$t0, $t0, $t1
	srl	$t0, $t0, 6
	ori	$s1, $t0, 0x1e

	/* 1: entry 1 maps 0x00400000 onto pa, 0x00401000 onto pb (ASID 5) */
	li	$t0, 0x00400005
	mtc0	$t0, ENTRYHI
	mtc0	$s0, ENTRYLO0
	mtc0	$s1, ENTRYLO1
	li	$t1, 1
	mtc0	$t1, INDEX
	nop
	tlbwi
	li	$t2, 0x00400000
	lw	$t3, 0($t2)
	sw	$t3, 0($s7)		/* [0] pa[0] */
	lw	$t3, 0x1000($t2)
	sw	$t3, 4($s7)		/* [1] pb[0] */
	sw	$zero, 4($t2)		/* a write slot for the page too */

	/* 2: the same entry with its halves swapped */
	mtc0	$s1, ENTRYLO0
	mtc0	$s0, ENTRYLO1
	nop
	tlbwi
	lw	$t3, 0($t2)
	sw	$t3, 8($s7)		/* [2] pb[0] */
	lw	$t3, 0x1000($t2)
	sw	$t3, 12($s7)		/* [3] pa[0] */
	li	$t3, 0x12345678
	sw	$t3, 4($t2)		/* lands in pb[1] */

	/* 3: entry 31 maps 0x00800000, then TLBWR puts 0x00c00000 there */
	li	$t0, 0x00800005
	mtc0	$t0, ENTRYHI
	mtc0	$s0, ENTRYLO0
	mtc0	$s1, ENTRYLO1
	li	$t1, 31
	mtc0	$t1, INDEX
	nop
	tlbwi
	li	$t2, 0x00800000
	lw	$t3, 0($t2)
	sw	$t3, 16($s7)		/* [4] pa[0] */
	li	$t0, 0x00c00005
	mtc0	$t0, ENTRYHI
	mtc0	$s1, ENTRYLO0
	mtc0	$s0, ENTRYLO1
	nop
	tlbwr
	lw	$t3, 0($t2)		/* refills: the old pointer is gone */
	sw	$t3, 20($s7)		/* [5] pa[0] */
	la	$t0, count
	lw	$t3, 0($t0)
	sw	$t3, 24($s7)		/* [6] 1 */

	/* 4: ASID 6 does not see entry 1; back in ASID 5 it does */
	li	$t0, 0x00400006
	mtc0	$t0, ENTRYHI
	li	$t2, 0x00400000
	lw	$t3, 0($t2)		/* refills under ASID 6: pa */
	sw	$t3, 28($s7)		/* [7] pa[0] */
	li	$t0, 0x00400005
	mtc0	$t0, ENTRYHI
	lw	$t3, 0($t2)
	sw	$t3, 32($s7)		/* [8] pb[0] through entry 1 */
	la	$t0, count
	lw	$t3, 0($t0)
	sw	$t3, 36($s7)		/* [9] 2 */

	/* 5: entry 2, a pair of 16 KB pages over big, becomes 4 KB pages */
	la	$t0, big
	li	$t1, 0x1fffffff
	and	$t0, $t0, $t1
	srl	$t0, $t0, 6
	ori	$t4, $t0, 0x1e
	addiu	$t5, $t4, 0x100		/* the odd half 16 KB further */
	li	$t0, 0x6000
	mtc0	$t0, PAGEMASK
	li	$t0, 0x01000005
	mtc0	$t0, ENTRYHI
	mtc0	$t4, ENTRYLO0
	mtc0	$t5, ENTRYLO1
	li	$t1, 2
	mtc0	$t1, INDEX
	nop
	tlbwi
	mtc0	$zero, PAGEMASK
	li	$t2, 0x01005000
	lw	$t3, 0($t2)
	sw	$t3, 40($s7)		/* [10] big word at 0x5000 */
	li	$t0, 0x01004005
	mtc0	$t0, ENTRYHI
	mtc0	$s0, ENTRYLO0
	mtc0	$s1, ENTRYLO1
	nop
	tlbwi
	lw	$t3, 0($t2)
	sw	$t3, 44($s7)		/* [11] pb[0]: the odd 4 KB page */
	la	$t0, count
	lw	$t3, 0($t0)
	sw	$t3, 48($s7)		/* [12] still 2 */

	/* 6: entry 1 (0x00400000: pb, pa) moves to 0x00402000 */
	li	$t2, 0x00400000
	lw	$t3, 0x1000($t2)
	sw	$t3, 52($s7)		/* [13] pa[0] */
	li	$t0, 0x00402005
	mtc0	$t0, ENTRYHI
	li	$t1, 1
	mtc0	$t1, INDEX
	mtc0	$s1, ENTRYLO0
	mtc0	$s0, ENTRYLO1
	nop
	tlbwi
	li	$t0, 0x00400005
	mtc0	$t0, ENTRYHI
	lw	$t3, 0x1000($t2)	/* refills: pb */
	sw	$t3, 56($s7)		/* [14] pb[0] */
	la	$t0, count
	lw	$t3, 0($t0)
	sw	$t3, 60($s7)		/* [15] 3 */
	HALT

refill:
	la	$k1, count
	lw	$k0, 0($k1)
	addiu	$k0, $k0, 1
	sw	$k0, 0($k1)
	mfc0	$k0, BADVADDR
	sw	$k0, 4($k1)
	mtc0	$s0, ENTRYLO0
	mtc0	$s1, ENTRYLO1
	nop
	tlbwr
	eret

	.data
	.align	15
big:	.space	0x8000
	.align	12
	.globl	pa
pa:	.word	0xaaaa0000, 0xaaaa0001
	.align	12
	.globl	pb
pb:	.word	0xbbbb0000, 0xbbbb0001
	.align	4
	.globl	results
results:	.space	4 * 16
	.globl	count
count:	.word	0, 0
