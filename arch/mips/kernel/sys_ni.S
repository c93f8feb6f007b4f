/*
 * sys_ni_syscall answers every number the system does not provide with
 * -89 (the unimplemented-call error). Each handler named in the call table
 * also gets a weak alias here, so until its subsystem defines it the slot
 * behaves exactly like an empty one; the real definition overrides it.
 */
#include <asm/asm.h>

LEAF(sys_ni_syscall)
	li	$v0, -89
	jr	$ra
END(sys_ni_syscall)

#define SYSCALL(nr, entry)	.weak entry; .set entry, sys_ni_syscall;
#define SYSCALL_NONE(nr)
#include <asm/syscall_table.h>
