/*
 * Fall-back entries of the generated TLB load, store and modify handlers:
 * the page tables did not allow the access, so build a full frame and ask
 * do_page_fault(frame, write, BadVAddr), returning through the exception
 * path. Entered with EXL set, as a first-level handler.
 */
#include <asm/asm.h>
#include <asm/stackframe.h>

	.macro	tlb_do_page_fault write
NESTED(tlb_do_page_fault_\write, PT_SIZE, $sp)
	SAVE_ALL
	mfc0	$a2, $8
	KMODE
	move	$a0, $sp
	sw	$a2, PT_BVADDR($sp)
	li	$a1, \write
	la	$ra, ret_from_exception
	j	do_page_fault
END(tlb_do_page_fault_\write)
	.endm

	tlb_do_page_fault 0
	tlb_do_page_fault 1
