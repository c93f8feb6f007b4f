/* The signal frames a handler finds on its stack, as the kernel writes them
 * and sigreturn/rt_sigreturn read them back. The offsets are constants so
 * that assembly can use them; the records check themselves against them.
 * 64-bit register slots hold the 32-bit register in their low word. */
#ifndef _UAPI_ASM_SIGCONTEXT_H
#define _UAPI_ASM_SIGCONTEXT_H

#include <uapi/asm/types.h>
#include <uapi/asm/signal.h>

#define SC_REGMASK   0x000
#define SC_STATUS    0x004
#define SC_PC        0x008
#define SC_GREGS     0x010
#define SC_FPREGS    0x110
#define SC_ACX       0x210
#define SC_FPC_CSR   0x214
#define SC_FPC_EIR   0x218
#define SC_USED_MATH 0x21c
#define SC_DSP       0x220
#define SC_MDHI      0x228
#define SC_MDLO      0x230
#define SC_HI1       0x238
#define SC_LO1       0x23c
#define SC_HI2       0x240
#define SC_LO2       0x244
#define SC_HI3       0x248
#define SC_LO3       0x24c
#define SC_SIZE      0x250 /* 592 */

/* Plain frame (handlers without SA_SIGINFO). */
#define SF_ASS       0x000 /* the handler's argument save area */
#define SF_SC        0x018
#define SF_MASK      0x268
#define SF_SIZE      0x278 /* 632 */

/* Real-time frame (handlers with SA_SIGINFO). */
#define RTSF_INFO    0x018
#define RTSF_UC      0x098
#define RTSF_UC_STACK 0x0a0
#define RTSF_UC_MCONTEXT 0x0b0
#define RTSF_UC_SIGMASK 0x300
#define RTSF_SIZE    0x310 /* 784 */

/* The trampoline page: sigreturn at offset 0, rt_sigreturn at 8. */
#define SIGRETURN_TRAMPOLINE_OFFSET    0
#define RT_SIGRETURN_TRAMPOLINE_OFFSET 8

#ifndef __ASSEMBLY__
__uapi_begin

struct sigcontext {
    __u32 regmask;
    __u32 status;
    __u64 pc;
    __u64 gregs[32];
    __u64 fpregs[32];
    __u32 acx;
    __u32 fpc_csr;
    __u32 fpc_eir;
    __u32 used_math;
    __u32 dsp;
    __u32 _pad0;
    __u64 mdhi;
    __u64 mdlo;
    __u32 hi1;
    __u32 lo1;
    __u32 hi2;
    __u32 lo2;
    __u32 hi3;
    __u32 lo3;
};
__uapi_size(struct sigcontext, SC_SIZE);
__uapi_off(struct sigcontext, pc, SC_PC);
__uapi_off(struct sigcontext, gregs, SC_GREGS);
__uapi_off(struct sigcontext, fpregs, SC_FPREGS);
__uapi_off(struct sigcontext, fpc_csr, SC_FPC_CSR);
__uapi_off(struct sigcontext, used_math, SC_USED_MATH);
__uapi_off(struct sigcontext, dsp, SC_DSP);
__uapi_off(struct sigcontext, mdhi, SC_MDHI);
__uapi_off(struct sigcontext, mdlo, SC_MDLO);
__uapi_off(struct sigcontext, hi1, SC_HI1);
__uapi_off(struct sigcontext, lo3, SC_LO3);

struct ucontext {
    __u32 uc_flags;
    struct ucontext *uc_link;
    stack_t uc_stack;
    struct sigcontext uc_mcontext;
    sigset_t uc_sigmask;
};
typedef struct ucontext ucontext_t;
__uapi_ptr_check(offsetof(struct ucontext, uc_stack) == RTSF_UC_STACK - RTSF_UC);
__uapi_ptr_check(offsetof(struct ucontext, uc_mcontext) == RTSF_UC_MCONTEXT - RTSF_UC);
__uapi_ptr_check(offsetof(struct ucontext, uc_sigmask) == RTSF_UC_SIGMASK - RTSF_UC);

struct sigframe {
    __u32 sf_ass[4];
    __u32 sf_pad[2];
    struct sigcontext sf_sc;
    sigset_t sf_mask;
};
__uapi_size(struct sigframe, SF_SIZE);
__uapi_off(struct sigframe, sf_sc, SF_SC);
__uapi_off(struct sigframe, sf_mask, SF_MASK);

struct rt_sigframe {
    __u32 rs_ass[4];
    __u32 rs_pad[2];
    siginfo_t rs_info;
    struct ucontext rs_uc;
};
__uapi_ptr_check(sizeof(struct rt_sigframe) == RTSF_SIZE);
__uapi_ptr_check(offsetof(struct rt_sigframe, rs_info) == RTSF_INFO);
__uapi_ptr_check(offsetof(struct rt_sigframe, rs_uc) == RTSF_UC);

__uapi_end
#endif /* __ASSEMBLY__ */

#endif
