// Delay-slot return computation over a table of encoded branches: taken and
// not taken, likely forms, links, jumps through registers, FP conditions.
#include <vexlo/sched.h>
#include <asm/ptrace.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>

namespace {

constexpr u32 kEpc = 0x00401000;

constexpr u32 itype(u32 op, u32 rs, u32 rt, s16 off) { return op << 26 | rs << 21 | rt << 16 | (u16)off; }

}  // namespace

KTEST(branch, compute_return_epc_table)
{
    struct {
        const char *what;
        u32 insn;
        int result;
        u32 epc;
        int link_reg;  // 0: none expected
    } cases[] = {
        {"beq taken", itype(4, 8, 8, 3), 0, kEpc + 16, 0},
        {"beq not taken", itype(4, 8, 9, 3), 0, kEpc + 8, 0},
        {"bne taken", itype(5, 8, 9, -2), 0, kEpc - 4, 0},
        {"beql taken", itype(20, 8, 8, 3), 1, kEpc + 16, 0},
        {"bnel not taken", itype(21, 8, 8, 3), 0, kEpc + 8, 0},
        {"blez negative", itype(6, 10, 0, 5), 0, kEpc + 24, 0},
        {"bgtz zero", itype(7, 0, 0, 5), 0, kEpc + 8, 0},
        {"bgtzl positive", itype(23, 8, 0, 5), 1, kEpc + 24, 0},
        {"bltz negative", itype(1, 10, 0, 2), 0, kEpc + 12, 0},
        {"bgezl negative", itype(1, 10, 3, 2), 0, kEpc + 8, 0},
        {"bltzal not taken still links", itype(1, 8, 16, 2), 0, kEpc + 8, 31},
        {"bgezal $0 always", itype(1, 0, 17, 4), 0, kEpc + 20, 31},
        {"bgezall taken", itype(1, 8, 19, 4), 1, kEpc + 20, 31},
        {"j", 2u << 26 | (0x00402000 >> 2), 0, 0x00402000, 0},
        {"jal", 3u << 26 | (0x00403000 >> 2), 0, 0x00403000, 31},
        {"jr", 11u << 21 | 8, 0, 0x00405000, 0},
        {"jalr rd=7", 11u << 21 | 7u << 11 | 9, 0, 0x00405000, 7},
        {"jalr $31,$t9", 25u << 21 | 31u << 11 | 9, 0, 0x00406000, 31},
        {"bc1t cc3 set", 0x11u << 26 | 8u << 21 | (3u << 2 | 1) << 16 | 4, 0, kEpc + 20, 0},
        {"bc1f cc3 set", 0x11u << 26 | 8u << 21 | (3u << 2) << 16 | 4, 0, kEpc + 8, 0},
        {"bc1tl cc0 clear", 0x11u << 26 | 8u << 21 | 3u << 16 | 4, 0, kEpc + 8, 0},
        {"bc1fl cc0 clear", 0x11u << 26 | 8u << 21 | 2u << 16 | 4, 1, kEpc + 20, 0},
        {"addu: no branch", 8u << 21 | 9u << 16 | 10u << 11 | 0x21, 0, kEpc, 0},
        {"lw: no branch", itype(0x23, 8, 9, 0), 0, kEpc, 0},
    };
    struct pt_regs regs;
    u32 saved_fcr31 = current->thread.fpu.fcr31;
    current->thread.fpu.fcr31 = 1u << 27;  // condition code 3
    for (auto &c : cases) {
        memset(&regs, 0, sizeof(regs));
        regs.cp0_epc = kEpc;
        regs.regs[8] = 5;
        regs.regs[9] = 6;
        regs.regs[10] = (unsigned long)-1;
        regs.regs[11] = 0x00405000;
        regs.regs[25] = 0x00406000;
        int r = __compute_return_epc_for_insn(&regs, c.insn);
        if (r != c.result || regs.cp0_epc != c.epc)
            ktest_fail(t, __FILE__, __LINE__, "%s: result %d epc %#lx", c.what, r, regs.cp0_epc);
        if (c.link_reg && regs.regs[c.link_reg] != kEpc + 8)
            ktest_fail(t, __FILE__, __LINE__, "%s: link %#lx", c.what, regs.regs[c.link_reg]);
        if (!c.link_reg && regs.regs[31] != 0)
            ktest_fail(t, __FILE__, __LINE__, "%s: linked", c.what);
    }
    current->thread.fpu.fcr31 = saved_fcr31;
}
