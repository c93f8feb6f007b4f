/*
 * Code slots in the kernel text that the start-up generators fill: the TLB
 * load, store and modified handlers, the page-directory set-up routine and
 * the page clear and copy routines. A slot called before its code is written
 * spins on a jump to itself instead of running zeros.
 * No register contract: nothing here runs as written.
 */
	.set	noreorder
	.text

	.balign	4
	.globl	tlbmiss_handler_setup_pgd
	.type	tlbmiss_handler_setup_pgd, @function
tlbmiss_handler_setup_pgd:
1:	j	1b
	nop
	.space	72 - 8
	.globl	tlbmiss_handler_setup_pgd_end
tlbmiss_handler_setup_pgd_end:

	.globl	handle_tlbm
	.type	handle_tlbm, @function
handle_tlbm:
	.space	512
	.globl	handle_tlbm_end
handle_tlbm_end:

	.globl	handle_tlbs
	.type	handle_tlbs, @function
handle_tlbs:
	.space	512
	.globl	handle_tlbs_end
handle_tlbs_end:

	.globl	handle_tlbl
	.type	handle_tlbl, @function
handle_tlbl:
	.space	512
	.globl	handle_tlbl_end
handle_tlbl_end:

	.balign	4
	.globl	clear_page
	.globl	__clear_page_start
	.type	clear_page, @function
clear_page:
__clear_page_start:
1:	j	1b
	nop
	.space	296 - 8
	.globl	__clear_page_end
__clear_page_end:

	.globl	copy_page
	.globl	__copy_page_start
	.type	copy_page, @function
copy_page:
__copy_page_start:
1:	j	1b
	nop
	.space	1352 - 8
	.globl	__copy_page_end
__copy_page_end:
