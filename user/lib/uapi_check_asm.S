/* The ABI headers as assembly sees them: constants only. */
#include "uapi_check.c"

	.text
	li	$t0, SC_PC
	li	$t0, RTSF_UC_MCONTEXT + SC_GREGS + 29 * 8
	li	$t0, __NR_rt_sigreturn
	li	$t0, EFAULT
