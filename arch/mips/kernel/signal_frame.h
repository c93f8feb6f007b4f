/* The o32 signal ABI's frame builders, called through one constant record
 * so the loader can point every o32 task at it. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/sched/signal.h>

struct pt_regs;
struct sigcontext;

struct mips_abi {
    int (*setup_frame)(void *sig_return, struct ksignal *ksig, struct pt_regs *regs, sigset_t *set);
    unsigned int signal_return_offset;
    int (*setup_rt_frame)(void *sig_return, struct ksignal *ksig, struct pt_regs *regs, sigset_t *set);
    unsigned int rt_signal_return_offset;
    unsigned int restart;
};

__BEGIN_C
extern const struct mips_abi mips_abi;
int setup_frame(void *sig_return, struct ksignal *ksig, struct pt_regs *regs, sigset_t *set);
int setup_rt_frame(void *sig_return, struct ksignal *ksig, struct pt_regs *regs, sigset_t *set);
int setup_sigcontext(struct pt_regs *regs, struct sigcontext *sc);
int restore_sigcontext(struct pt_regs *regs, struct sigcontext *sc);
unsigned long get_sigframe(struct ksignal *ksig, struct pt_regs *regs, size_t frame_size);
void do_signal(struct pt_regs *regs);
void do_sigreturn(struct pt_regs *regs);
void do_rt_sigreturn(struct pt_regs *regs);
long sys_rt_sigsuspend(sigset_t *unewset, size_t sigsetsize);
__END_C
