/*
 * A small program for the debugger test: writes one line through UART0 and
 * resets the chip; its instruction addresses are fixed by prog.lds.
 * Registers: t0 = UART0 (kseg1), t1 = string cursor, t2/t3 scratch.
 */
#define UART0	0xb0406800	/* chip offset 0x406800, uncached */
#define UART_LSR	0x14
#define LSR_THRE	0x20
#define RESET_A	0xb0404304
#define RESET_B	0xb0404308

	.set	noreorder
	.text
	.globl	_start
_start:
	li	$t0, UART0
	la	$t1, greeting
1:	lbu	$t2, 0($t1)
	beqz	$t2, 3f
	nop
2:	lw	$t3, UART_LSR($t0)
	andi	$t3, $t3, LSR_THRE
	beqz	$t3, 2b
	nop
	sw	$t2, 0($t0)
	b	1b
	addiu	$t1, $t1, 1

3:	li	$t0, RESET_A
	li	$t2, 1
	sw	$t2, 0($t0)
	lw	$zero, 0($t0)
	li	$t0, RESET_B
	sw	$t2, 0($t0)
	lw	$zero, 0($t0)
4:	b	4b
	nop

	.section .rodata
greeting:
	.asciz	"Vexlo stub: hello from the ROV7aze model\r\n"
