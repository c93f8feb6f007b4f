// The clock divisor attribute: accepted values, the read-back, and the
// tick fix-up while the counter does not follow the divisor.
#include <asm/cpu-info.h>
#include <asm/ptrace.h>
#include <asm/rov7aze.h>
#include <asm/uaccess.h>
#include <vexlo/atomic.h>
#include <vexlo/cpumask.h>
#include <vexlo/sched.h>
#include <vexlo/errno.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>

extern "C" int rzd_pm_show_cpu_div(void *dev, void *attr, char *buf);
extern "C" long rzd_pm_store_cpu_div(void *dev, void *attr, const char *buf, size_t count);
extern "C" unsigned long rzd_fixup_ticks(unsigned long ticks);
extern "C" unsigned long loops_per_jiffy;
extern "C" int rzd_simulate_opcode(struct pt_regs *regs, unsigned int opcode);
extern "C" int rzd_unaligned_fp(void *addr, unsigned int insn);
extern "C" atomic_t rzd_rdhwr_count, rzd_unaligned_fp_count;

KTEST(board, cpu_divisor)
{
    char buf[16];
    static const char *const refused[] = {"3", "16", "0", "x"};
    for (const char *v : refused)
        KT_EXPECT_EQ(t, rzd_pm_store_cpu_div(nullptr, nullptr, v, strlen(v)), -EINVAL);
    rzd_pm_show_cpu_div(nullptr, nullptr, buf);
    KT_EXPECT_STREQ(t, buf, "1\n");
    unsigned long lpj = loops_per_jiffy;
    u32 u0 = cpu_data[0].udelay_val, u1 = cpu_data[1].udelay_val;
    KT_EXPECT_EQ(t, rzd_pm_store_cpu_div(nullptr, nullptr, "4", 1), 1);
    // Both hardware threads rescale their own delay loop.
    KT_EXPECT_EQ(t, cpu_data[0].udelay_val, u0 / 4);
    if (cpu_online(1))
        KT_EXPECT_EQ(t, cpu_data[1].udelay_val, u1 / 4);
    rzd_pm_show_cpu_div(nullptr, nullptr, buf);
    KT_EXPECT_STREQ(t, buf, "4\n");
    KT_EXPECT_EQ(t, loops_per_jiffy, lpj / 4);
    if (fixed_counter_freq)
        KT_EXPECT_EQ(t, rzd_fixup_ticks(1000), 1000ul);
    else
        KT_EXPECT_EQ(t, rzd_fixup_ticks(1000), 250ul);
    KT_EXPECT_EQ(t, rzd_pm_store_cpu_div(nullptr, nullptr, "1", 1), 1);
    KT_EXPECT_EQ(t, loops_per_jiffy, lpj);
    KT_EXPECT_EQ(t, cpu_data[0].udelay_val, u0);
    KT_EXPECT_EQ(t, cpu_data[1].udelay_val, u1);
    KT_EXPECT_EQ(t, rzd_fixup_ticks(1000), 1000ul);
}

KTEST(board, rdhwr_emulation)
{
    static struct pt_regs regs;
    unsigned long tp = current_thread_info()->tp_value;
    current_thread_info()->tp_value = 0x2aab7470;
    static const struct {
        u32 insn;
        int result;
        unsigned int rt;
    } cases[] = {
        {0x7c03e83b, 0, 3},    // rdhwr $3, $29
        {0xec05e83b, 0, 5},    // the core's own encoding, into $5
        {0x7c03103b, -1, 3},   // rdhwr $3, $2: not emulated
        {0xec03e03b, -1, 3},   // another register in the core's encoding
        {0x0003e83b, -1, 3},   // function 0x3b under another major opcode
    };
    for (const auto &c : cases) {
        regs = {};
        int before = atomic_read(&rzd_rdhwr_count);
        KT_EXPECT_EQ(t, rzd_simulate_opcode(&regs, c.insn), c.result);
        KT_EXPECT_EQ(t, regs.regs[c.rt], c.result ? 0ul : 0x2aab7470ul);
        KT_EXPECT_EQ(t, atomic_read(&rzd_rdhwr_count) - before, c.result ? 0 : 1);
    }
    current_thread_info()->tp_value = tp;
}

KTEST(board, unaligned_fp)
{
    u64 *fpr = current->thread.fpu.fpr;
    u64 saved[4];
    for (int i = 0; i < 4; i++)
        saved[i] = fpr[i];
    static u8 mem[16];
    int before = atomic_read(&rzd_unaligned_fp_count);
    // sdc1 $f2 stores slot 2's eight bytes in memory order.
    fpr[2] = 0x8877665544332211ull;
    KT_EXPECT_EQ(t, rzd_unaligned_fp(mem + 1, 0x3d << 26 | 2 << 16), 0);
    static const u8 want[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    KT_EXPECT_MEMEQ(t, mem + 1, want, 8);
    // lwc1 $f3 replaces only the upper word of slot 2; lwc1 $f2 the lower.
    static const u8 word[4] = {0xaa, 0xbb, 0xcc, 0xdd};
    memcpy(mem + 9, word, 4);
    KT_EXPECT_EQ(t, rzd_unaligned_fp(mem + 9, 0x31u << 26 | 3 << 16), 0);
    KT_EXPECT_EQ(t, fpr[2], 0xddccbbaa44332211ull);
    KT_EXPECT_EQ(t, rzd_unaligned_fp(mem + 9, 0x31u << 26 | 2 << 16), 0);
    KT_EXPECT_EQ(t, fpr[2], 0xddccbbaaddccbbaaull);
    KT_EXPECT_EQ(t, atomic_read(&rzd_unaligned_fp_count) - before, 3);
    // Under the user limit a kernel address is refused, and an unmapped
    // user address faults; neither counts.
    unsigned long old_fs = get_fs();
    set_fs(USER_DS);
    KT_EXPECT_EQ(t, rzd_unaligned_fp(mem + 1, 0x35u << 26 | 2 << 16), -EINVAL);
    KT_EXPECT_EQ(t, rzd_unaligned_fp(reinterpret_cast<void *>(0x7fff0001), 0x39u << 26 | 2 << 16), -EFAULT);
    set_fs(old_fs);
    KT_EXPECT_EQ(t, atomic_read(&rzd_unaligned_fp_count) - before, 3);
    for (int i = 0; i < 4; i++)
        fpr[i] = saved[i];
}
