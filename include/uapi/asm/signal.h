/* Signals of the o32 ABI: numbers, action records and flags, the signal
 * information record and the alternate stack. */
#ifndef _UAPI_ASM_SIGNAL_H
#define _UAPI_ASM_SIGNAL_H

#include <uapi/asm/types.h>

#define _NSIG       128
#define _NSIG_WORDS 4

#define SIGHUP    1
#define SIGINT    2
#define SIGQUIT   3
#define SIGILL    4
#define SIGTRAP   5
#define SIGABRT   6
#define SIGIOT    SIGABRT
#define SIGEMT    7
#define SIGFPE    8
#define SIGKILL   9
#define SIGBUS    10
#define SIGSEGV   11
#define SIGSYS    12
#define SIGPIPE   13
#define SIGALRM   14
#define SIGTERM   15
#define SIGUSR1   16
#define SIGUSR2   17
#define SIGCHLD   18
#define SIGPWR    19
#define SIGWINCH  20
#define SIGURG    21
#define SIGIO     22
#define SIGPOLL   SIGIO
#define SIGSTOP   23
#define SIGTSTP   24
#define SIGCONT   25
#define SIGTTIN   26
#define SIGTTOU   27
#define SIGVTALRM 28
#define SIGPROF   29
#define SIGXCPU   30
#define SIGXFSZ   31
#define SIGRTMIN  32
#define SIGRTMAX  _NSIG

/* Action flags. */
#define SA_NOCLDSTOP 0x00000001
#define SA_SIGINFO   0x00000008
#define SA_NOCLDWAIT 0x00010000
#define SA_ONSTACK   0x08000000
#define SA_RESTART   0x10000000
#define SA_NODEFER   0x40000000
#define SA_RESETHAND 0x80000000

/* how of the mask calls. */
#define SIG_BLOCK   1
#define SIG_UNBLOCK 2
#define SIG_SETMASK 3

#define SIG_DFL ((__sighandler_t)0)
#define SIG_IGN ((__sighandler_t)1)
#define SIG_ERR ((__sighandler_t)-1)

/* Alternate stack flags and sizes. */
#define SS_ONSTACK  1
#define SS_DISABLE  2
#define MINSIGSTKSZ 2048

/* si_code values as user space sees them. */
#define SI_USER    0
#define SI_KERNEL  0x80
#define SI_QUEUE   (-1)
#define SI_TIMER   (-3)
#define SI_MESGQ   (-4)
#define SI_TKILL   (-6)
#define FPE_INTDIV 1
#define FPE_INTOVF 2
#define FPE_FLTDIV 3
#define FPE_FLTOVF 4
#define FPE_FLTUND 5
#define FPE_FLTRES 6
#define FPE_FLTINV 7
#define SEGV_MAPERR 1
#define SEGV_ACCERR 2
#define BUS_ADRERR 2
#define CLD_EXITED    1
#define CLD_KILLED    2
#define CLD_DUMPED    3
#define CLD_TRAPPED   4
#define CLD_STOPPED   5
#define CLD_CONTINUED 6
#define POLL_IN  1
#define POLL_OUT 2
#define POLL_MSG 3
#define POLL_ERR 4
#define POLL_PRI 5
#define POLL_HUP 6

#ifndef __ASSEMBLY__
__uapi_begin

typedef void (*__sighandler_t)(int);

/* A 128-signal set: signal n is bit (n - 1) % 32 of word (n - 1) / 32. */
typedef struct {
    __u32 sig[_NSIG_WORDS];
} sigset_t;
__uapi_size(sigset_t, 16);

union sigval {
    __s32 sival_int;
    void *sival_ptr;
};

/* The signal information record: 128 bytes, number, code, error number
 * (in that order on this processor), then the class's fields from 12. */
typedef struct siginfo {
    __s32 si_signo;
    __s32 si_code;
    __s32 si_errno;
    union {
        __s32 _pad[29];
        struct { /* kill, and any class without its own fields */
            __s32 pid;
            __u32 uid;
        } kill;
        struct { /* POSIX timers */
            __s32 tid;
            __s32 overrun;
            union sigval sigval;
        } timer;
        struct { /* real-time signals and message queues */
            __s32 pid;
            __u32 uid;
            union sigval sigval;
        } rt;
        struct { /* SIGCHLD */
            __s32 pid;
            __u32 uid;
            __s32 status;
            __s32 utime;
            __s32 stime;
        } child;
        struct { /* SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP */
            void *addr;
            __s16 addr_lsb;
            __s16 _pad0;
            void *lower;
            void *upper;
        } fault;
        struct { /* SIGIO */
            __s32 band;
            __s32 fd;
        } poll;
        struct { /* SIGSYS */
            void *call_addr;
            __s32 syscall;
            __u32 arch;
        } sys;
    } fields;
} siginfo_t;
__uapi_ptr_check(sizeof(siginfo_t) == 128);
__uapi_ptr_check(offsetof(siginfo_t, fields) == 12);
__uapi_ptr_check(offsetof(siginfo_t, fields.child.status) == 20);
__uapi_ptr_check(offsetof(siginfo_t, fields.fault.lower) == 20);
__uapi_ptr_check(offsetof(siginfo_t, fields.poll.fd) == 16);
#define si_pid     fields.kill.pid
#define si_uid     fields.kill.uid
#define si_status  fields.child.status
#define si_utime   fields.child.utime
#define si_stime   fields.child.stime
#define si_value   fields.rt.sigval
#define si_int     fields.rt.sigval.sival_int
#define si_ptr     fields.rt.sigval.sival_ptr
#define si_timerid fields.timer.tid
#define si_overrun fields.timer.overrun
#define si_addr    fields.fault.addr
#define si_addr_lsb fields.fault.addr_lsb
#define si_lower   fields.fault.lower
#define si_upper   fields.fault.upper
#define si_band    fields.poll.band
#define si_fd      fields.poll.fd
#define si_call_addr fields.sys.call_addr
#define si_syscall fields.sys.syscall
#define si_arch    fields.sys.arch

/* The action record of rt_sigaction and sigaction (24 bytes; sigaction uses
 * only the first mask word). No restorer: handlers return through the
 * trampoline page the kernel maps into every program. */
struct sigaction {
    __u32 sa_flags;
    union {
        __sighandler_t sa_handler;
        void (*sa_sigaction)(int, struct siginfo *, void *);
    };
    sigset_t sa_mask;
};
__uapi_ptr_check(sizeof(struct sigaction) == 24);
__uapi_ptr_check(offsetof(struct sigaction, sa_mask) == 8);

/* Alternate signal stack (12 bytes). */
typedef struct sigaltstack {
    void *ss_sp;
    __SIZE_TYPE__ ss_size;
    __s32 ss_flags;
} stack_t;
__uapi_ptr_check(sizeof(stack_t) == 12);


__uapi_end
#endif /* __ASSEMBLY__ */

#endif
