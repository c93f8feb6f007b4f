// Where execution continues after an instruction in a branch delay slot:
// the branch at EPC is decoded and evaluated against the saved registers.
// Also the program loader's hooks that read an executable's FP ABI.
#include <asm/branch.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>


namespace {

constexpr int kSigBus = 10, kSigSegv = 11;

// The FCSR a branch on an FP condition tests: this processor has no FPU, so
// always the thread's saved one.
u32 saved_fcr31() { return current->thread.fpu.fcr31; }

const char *current_comm() { return current->comm; }

}  // namespace

extern "C" {

int __compute_return_epc_for_insn(struct pt_regs *regs, u32 insn)
{
    switch (mips_branch::evaluate(regs, insn, saved_fcr31())) {
    case mips_branch::kLikelyTaken:
        return 1;
    case mips_branch::kNoDsp:
        printk(KERN_WARNING "%s: DSP branch but not DSP ASE - sending SIGBUS.\n", current_comm());
        force_sig_plain(kSigBus);
        return -EFAULT;
    default:
        return 0;
    }
}

int __compute_return_epc(struct pt_regs *regs)
{
    unsigned long epc = regs->cp0_epc;
    u32 insn;
    if (epc & 3) {
        printk(KERN_WARNING "%s: unaligned epc - sending SIGBUS.\n", current_comm());
        force_sig_plain(kSigBus);
        return -EFAULT;
    }
    unsigned long old = get_addr_limit();
    if (!user_mode(regs))
        set_addr_limit(KERNEL_ADDR_LIMIT);
    long err = __get_user(insn, (const u32 *)epc);
    set_addr_limit(old);
    if (err) {
        force_sig_plain(kSigSegv);
        return -EFAULT;
    }
    return __compute_return_epc_for_insn(regs, insn);
}

// No compressed instruction set on this processor: these never run, and
// answer as for a plain 32-bit instruction.
unsigned long __isa_exception_epc(struct pt_regs *regs) { return regs->cp0_epc + 4; }
int __microMIPS_compute_return_epc(struct pt_regs *regs) { return 0; }
int __MIPS16e_compute_return_epc(struct pt_regs *regs) { return 0; }
int __mm_isBranchInstr(struct pt_regs *regs, void *dec_insn, unsigned long *contpc) { return 0; }

}  // extern "C"

// The FP ABI of an executable and of its interpreter, as the loader keeps it.
struct arch_elf_state {
    int fp_abi;
    int interp_fp_abi;
    int overall_fp_mode;
};

namespace {

constexpr u32 kPtMipsAbiflags = 0x70000003;
constexpr u32 kEfMipsFp64 = 0x200;
constexpr int kFpAbiOldFp64 = 4;
constexpr unsigned kAbiflagsSize = 24, kAbiflagsFpAbi = 7;

struct elf32_ehdr_head {
    unsigned char e_ident[16];
    u16 e_type, e_machine;
    u32 e_version, e_entry, e_phoff, e_shoff, e_flags;
};
struct elf32_phdr_rec {
    u32 p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
};
struct elf64_phdr_rec {
    u32 p_type, p_flags;
    u64 p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_align;
};

}  // namespace

extern "C" {

int arch_elf_pt_proc(void *ehdr, void *phdr, struct file *f, bool is_interp, void *state_p)
{
    auto *eh = static_cast<const elf32_ehdr_head *>(ehdr);
    auto *state = static_cast<arch_elf_state *>(state_p);
    int *abi = is_interp ? &state->interp_fp_abi : &state->fp_abi;
    u32 type;
    u64 offset, filesz;
    if (eh->e_ident[4] == 2) {  // 64-bit file
        auto *ph = static_cast<const elf64_phdr_rec *>(phdr);
        type = ph->p_type;
        offset = ph->p_offset;
        filesz = ph->p_filesz;
    } else {
        if (eh->e_flags & kEfMipsFp64)
            *abi = kFpAbiOldFp64;
        auto *ph = static_cast<const elf32_phdr_rec *>(phdr);
        type = ph->p_type;
        offset = ph->p_offset;
        filesz = ph->p_filesz;
    }
    if (type != kPtMipsAbiflags)
        return 0;
    if (filesz < kAbiflagsSize)
        return -EINVAL;
    unsigned char flags[kAbiflagsSize];
    int ret = kernel_read(f, (loff_t)offset, reinterpret_cast<char *>(flags), sizeof(flags));
    if (ret < 0)
        return ret;
    if (ret != (int)sizeof(flags))
        return -EIO;
    *abi = flags[kAbiflagsFpAbi];
    return 0;
}

int arch_check_elf(void *ehdr, bool has_interp, void *state) { return 0; }
void mips_set_personality_fp(void *state) {}

}  // extern "C"
