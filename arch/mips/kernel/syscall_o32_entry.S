/* pipe(): its handler reads the caller's frame, which lies at sp. */
#include <asm/asm.h>

LEAF(sysm_pipe)
	move	$a0, $sp
	j	mips_pipe_frame
END(sysm_pipe)
