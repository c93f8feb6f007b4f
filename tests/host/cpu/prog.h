/* Helpers for the model's test programs (assembled by clang). */
#define STATUS	$12
#define CAUSE	$13
#define EPC	$14
#define BADVADDR	$8
#define COUNT	$9
#define COMPARE	$11
#define ENTRYHI	$10
#define ENTRYLO0	$2
#define ENTRYLO1	$3
#define INDEX	$0
#define CONTEXT	$4
#define PAGEMASK	$5
#define WIRED	$6

/* Points the vector at base+off (kseg0) at `handler`: a jump and a nop. */
#define INSTALL_VECTOR(off, handler)		\
	la	$t0, handler;			\
	srl	$t0, $t0, 2;			\
	li	$t1, 0x03ffffff;		\
	and	$t0, $t0, $t1;			\
	lui	$t1, 0x0800;			\
	or	$t0, $t0, $t1;			\
	li	$t1, 0x80000000 + (off);	\
	sw	$t0, 0($t1);			\
	sw	$zero, 4($t1)

/* Stops the machine: WAIT with interrupts off is a halt. */
#define HALT					\
	mtc0	$zero, STATUS;			\
	nop;					\
99:	wait;					\
	b	99b;				\
	nop
