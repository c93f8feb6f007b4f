/* The code slots of the kernel text, as host data the generators write
 * into. Their sizes are those of the image unless a test narrows one to
 * its generated length to check the space checks. */
#ifndef SETUP_BYTES
#define SETUP_BYTES 72
#endif
#ifndef TLBL_BYTES
#define TLBL_BYTES 512
#endif
#ifndef TLBS_BYTES
#define TLBS_BYTES 512
#endif
#ifndef TLBM_BYTES
#define TLBM_BYTES 512
#endif
#ifndef CLEAR_BYTES
#define CLEAR_BYTES 296
#endif
#ifndef COPY_BYTES
#define COPY_BYTES 1352
#endif

#define SLOT(name, end, bytes) \
	.globl name; .globl end; .p2align 6; name: .space bytes; end:

	.data
SLOT(tlbmiss_handler_setup_pgd, tlbmiss_handler_setup_pgd_end, SETUP_BYTES)
SLOT(handle_tlbm, handle_tlbm_end, TLBM_BYTES)
SLOT(handle_tlbs, handle_tlbs_end, TLBS_BYTES)
SLOT(handle_tlbl, handle_tlbl_end, TLBL_BYTES)
	.globl clear_page
	.globl copy_page
SLOT(__clear_page_start, __clear_page_end, CLEAR_BYTES)
	.set clear_page, __clear_page_start
SLOT(__copy_page_start, __copy_page_end, COPY_BYTES)
	.set copy_page, __copy_page_start
	/* Room past the slots, so a routine that overruns its slot writes here
	 * and the check, not the host, reports it. */
	.space 4096
	.section .note.GNU-stack,"",@progbits
