/* Process tracing: request numbers, options, event numbers and the records
 * the requests read and write (o32 layout). */
#ifndef _UAPI_ASM_PTRACE_H
#define _UAPI_ASM_PTRACE_H

#define PTRACE_TRACEME        0
#define PTRACE_PEEKTEXT       1
#define PTRACE_PEEKDATA       2
#define PTRACE_PEEKUSR        3
#define PTRACE_POKETEXT       4
#define PTRACE_POKEDATA       5
#define PTRACE_POKEUSR        6
#define PTRACE_CONT           7
#define PTRACE_KILL           8
#define PTRACE_SINGLESTEP     9
#define PTRACE_GETREGS        12
#define PTRACE_SETREGS        13
#define PTRACE_GETFPREGS      14
#define PTRACE_SETFPREGS      15
#define PTRACE_ATTACH         16
#define PTRACE_DETACH         17
#define PTRACE_OLDSETOPTIONS  21
#define PTRACE_SYSCALL        24
#define PTRACE_GET_THREAD_AREA 25
#define PTRACE_GET_WATCH_REGS 208
#define PTRACE_SET_WATCH_REGS 209
#define PTRACE_SETOPTIONS     0x4200
#define PTRACE_GETEVENTMSG    0x4201
#define PTRACE_GETSIGINFO     0x4202
#define PTRACE_SETSIGINFO     0x4203
#define PTRACE_GETREGSET      0x4204
#define PTRACE_SETREGSET      0x4205
#define PTRACE_SEIZE          0x4206
#define PTRACE_INTERRUPT      0x4207
#define PTRACE_LISTEN         0x4208
#define PTRACE_PEEKSIGINFO    0x4209
#define PTRACE_GETSIGMASK     0x420A
#define PTRACE_SETSIGMASK     0x420B

/* Options (PTRACE_SETOPTIONS data, PTRACE_SEIZE data). */
#define PTRACE_O_TRACESYSGOOD    0x00000001
#define PTRACE_O_TRACEFORK       0x00000002
#define PTRACE_O_TRACEVFORK      0x00000004
#define PTRACE_O_TRACECLONE      0x00000008
#define PTRACE_O_TRACEEXEC       0x00000010
#define PTRACE_O_TRACEVFORKDONE  0x00000020
#define PTRACE_O_TRACEEXIT       0x00000040
#define PTRACE_O_TRACESECCOMP    0x00000080
#define PTRACE_O_EXITKILL        0x00100000
#define PTRACE_O_MASK            0x001000FF

/* Events, reported as SIGTRAP | event << 8 in the stop status. */
#define PTRACE_EVENT_FORK       1
#define PTRACE_EVENT_VFORK      2
#define PTRACE_EVENT_CLONE      3
#define PTRACE_EVENT_EXEC       4
#define PTRACE_EVENT_VFORK_DONE 5
#define PTRACE_EVENT_EXIT       6
#define PTRACE_EVENT_SECCOMP    7
#define PTRACE_EVENT_STOP       128

/* PTRACE_PEEKSIGINFO argument. */
#define PTRACE_PEEKSIGINFO_SHARED 1
struct ptrace_peeksiginfo_args {
    unsigned long long off;
    unsigned int flags;
    int nr;
};

/* Register-set note types (PTRACE_GETREGSET / PTRACE_SETREGSET addr). */
#define NT_PRSTATUS 1
#define NT_PRFPREG  2

/* The general register set: 45 words (see the table in the tracer docs):
 * six words of padding, r0..r31, lo, hi, EPC, BadVAddr, Status, Cause, a
 * final zero word. */
#define MIPS_GPR32_WORDS 45
#define MIPS_GPR32_R0    6
#define MIPS_GPR32_LO    38
#define MIPS_GPR32_HI    39
#define MIPS_GPR32_EPC   40
#define MIPS_GPR32_BADVADDR 41
#define MIPS_GPR32_STATUS 42
#define MIPS_GPR32_CAUSE 43

/* PTRACE_GETREGS / PTRACE_SETREGS block: each register sign-extended to
 * 64 bits. */
struct user_pt_regs {
    unsigned long long regs[32];
    unsigned long long lo, hi, cp0_epc, cp0_badvaddr, cp0_status, cp0_cause;
};

/* PTRACE_PEEKUSR / PTRACE_POKEUSR register numbers. */
#define FPR_BASE    32
#define PC          64
#define CAUSE       65
#define BADVADDR    66
#define MMHI        67
#define MMLO        68
#define FPC_CSR     69
#define FPC_EIR     70
#define DSP_BASE    71
#define DSP_CONTROL 77

/* PTRACE_GET_WATCH_REGS / PTRACE_SET_WATCH_REGS block. */
struct pt_watch_regs {
    unsigned int style; /* 0: 32-bit registers */
    unsigned int pad0;
    unsigned int watchlo[8];
    unsigned short watchhi[8];
    unsigned short watch_masks[8];
    unsigned int num_valid;
    unsigned int pad1[9];
};

#ifdef __cplusplus
static_assert(sizeof(struct ptrace_peeksiginfo_args) == 16);
static_assert(__builtin_offsetof(struct ptrace_peeksiginfo_args, flags) == 8);
static_assert(__builtin_offsetof(struct ptrace_peeksiginfo_args, nr) == 12);
static_assert(sizeof(struct user_pt_regs) == 304);
static_assert(__builtin_offsetof(struct user_pt_regs, cp0_epc) == 272);
static_assert(sizeof(struct pt_watch_regs) == 112);
static_assert(__builtin_offsetof(struct pt_watch_regs, watchlo) == 8);
static_assert(__builtin_offsetof(struct pt_watch_regs, watchhi) == 40);
static_assert(__builtin_offsetof(struct pt_watch_regs, watch_masks) == 56);
static_assert(__builtin_offsetof(struct pt_watch_regs, num_valid) == 72);
#else
_Static_assert(sizeof(struct ptrace_peeksiginfo_args) == 16, "peeksiginfo args");
_Static_assert(sizeof(struct user_pt_regs) == 304, "regs block");
_Static_assert(sizeof(struct pt_watch_regs) == 112, "watch block");
#endif

#endif
