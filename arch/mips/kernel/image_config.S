/*
 * What each image carries of its own: the built-in command line (4096
 * bytes) and the built-in initial archive, both chosen by the build.
 */
	.section .rodata
	.globl	builtin_cmdline
	.balign	4
builtin_cmdline:
	.asciz	VEXLO_CMDLINE
	.fill	4096 - (. - builtin_cmdline), 1, 0
	.size	builtin_cmdline, 4096

	.section .init.ramfs, "a"
	.globl	__initramfs_start
	.balign	4
__initramfs_start:
#if defined(VEXLO_HAVE_INITRAMFS)
	.incbin	VEXLO_INITRAMFS
#endif
__initramfs_end:
	.section .init.rodata, "a"
	.globl	__initramfs_size
	.balign	4
__initramfs_size:
	.long	__initramfs_end - __initramfs_start
