// Prologue analysis on hand-made instruction sequences, and the saved
// context of a sleeping task.
#include <asm/ptrace.h>
#include <vexlo/completion.h>
#include <vexlo/ktest.h>
#include <vexlo/sched.h>
#include <vexlo/string.h>

struct mips_frame_info {
    void *func;
    unsigned long func_size;
    int frame_size;
    int pc_offset;
};

extern "C" int get_frame_info(struct mips_frame_info *info);
extern "C" unsigned long thread_saved_pc(struct task_struct *tsk);
extern "C" unsigned long get_wchan(struct task_struct *task);

namespace {
constexpr u32 ADDIU_SP_M32 = 0x27bdffe0, SW_RA_28 = 0xafbf001c, SW_S0_24 = 0xafb00018, NOP = 0,
              JR_RA = 0x03e00008, JAL = 0x0c000000;

struct completion parked, release;
int parker(void *arg)
{
    complete(&parked);
    wait_for_completion(&release);
    return 0;
}
}  // namespace

KTEST(process, frame_info_from_prologue)
{
    static const struct {
        u32 code[5];
        int result, frame_size, pc_offset;
    } cases[] = {
        {{ADDIU_SP_M32, SW_S0_24, SW_RA_28, NOP, JR_RA}, 0, 32, 7},  // frame, ra saved
        {{ADDIU_SP_M32, NOP, JR_RA, SW_RA_28, NOP}, 1, 32, -1},       // ends before the save
        {{NOP, NOP, JAL, ADDIU_SP_M32, SW_RA_28}, 1, 0, -1},           // a call ends the scan
        {{SW_RA_28, NOP, NOP, NOP, JR_RA}, 1, 0, -1},                   // save without a frame
    };
    for (const auto &c : cases) {
        struct mips_frame_info info = {const_cast<u32 *>(c.code), sizeof(c.code), 99, 99};
        KT_EXPECT_EQ(t, get_frame_info(&info), c.result);
        KT_EXPECT_EQ(t, info.frame_size, c.frame_size);
        KT_EXPECT_EQ(t, info.pc_offset, c.pc_offset);
    }
    struct mips_frame_info none = {nullptr, 0, 0, 0};
    KT_EXPECT_EQ(t, get_frame_info(&none), -1);
}

// A task asleep in the scheduler saved its stack and return address; the
// return address saved by the scheduler's frame lies in the kernel text.
KTEST(process, sleeping_task_context)
{
    init_completion(&parked);
    init_completion(&release);
    int pid = kernel_thread(parker, nullptr, 0);
    wait_for_completion(&parked);
    struct task_struct *p = find_task_by_pid_ns(pid, nullptr);
    KT_EXPECT_TRUE(t, p != nullptr);
    if (p) {
        KT_EXPECT_EQ(t, p->state, TASK_UNINTERRUPTIBLE);
        unsigned long sp = p->thread.reg29;
        KT_EXPECT_TRUE(t, sp > (unsigned long)p->stack && sp < (unsigned long)p->stack + THREAD_SIZE);
        unsigned long pc = thread_saved_pc(p);
        KT_EXPECT_TRUE(t, pc >= 0x80001000 && pc < 0x80800000);
        KT_EXPECT_EQ(t, get_wchan(current), 0);
    }
    complete(&release);
}

extern "C" unsigned long unwind_stack_by_address(unsigned long stack_page, unsigned long *sp,
                                                 unsigned long pc, unsigned long *ra);
extern "C" void ret_from_exception(void);
extern "C" void ret_from_irq(void);

// Unwinding through an exception's return path goes on in the interrupted
// kernel code, from the register frame at sp; a frame that came from user
// mode, that runs past the stack top or whose EPC is not kernel text ends it.
KTEST(process, unwind_through_exception_frame)
{
    static u8 stack[THREAD_SIZE] __aligned(8);
    const unsigned long page = (unsigned long)stack;
    const unsigned long text = (unsigned long)&get_frame_info + 8;
    const unsigned long fit = THREAD_SIZE - 32 - sizeof(struct pt_regs);
    static const struct {
        const char *what;
        unsigned long at, status, epc;
        bool through;
    } cases[] = {
        {"kernel code", 256, 0x1, 1, true},
        {"frame just fits", fit, 0x3, 1, true},
        {"past the stack top", fit + 4, 0x3, 1, false},
        {"from user mode", 256, 0x13, 1, false},
        {"EPC outside the text", 256, 0x3, 0, false},
    };
    for (const auto &c : cases) {
        void (*const entries[])(void) = {ret_from_exception, ret_from_irq};
        for (void (*entry)(void) : entries) {
            memset(stack, 0, sizeof stack);
            auto *regs = reinterpret_cast<struct pt_regs *>(stack + c.at);
            regs->cp0_status = c.status;
            regs->cp0_epc = c.epc ? text : 0x1000;
            regs->regs[29] = page + 2048;
            regs->regs[31] = text + 4;
            unsigned long sp = page + c.at, ra = 0;
            unsigned long pc = unwind_stack_by_address(page, &sp, (unsigned long)entry, &ra);
            bool ok = c.through ? pc == text && sp == page + 2048 && ra == text + 4 : pc == 0;
            if (!ok)
                ktest_fail(t, __FILE__, __LINE__, "%s: pc %lx sp %lx ra %lx", c.what, pc, sp, ra);
        }
    }
}

extern "C" void mips_set_machine_name(const char *name);
extern "C" char *mips_get_machine_name(void);

// The board name keeps at most 63 characters; a null name changes nothing.
KTEST(process, machine_name)
{
    char saved[64];
    strlcpy(saved, mips_get_machine_name(), sizeof(saved));
    mips_set_machine_name("rov7aze test board");
    KT_EXPECT_STREQ(t, mips_get_machine_name(), "rov7aze test board");
    mips_set_machine_name(nullptr);
    KT_EXPECT_STREQ(t, mips_get_machine_name(), "rov7aze test board");
    char longname[80];
    memset(longname, 'x', sizeof(longname) - 1);
    longname[79] = 0;
    mips_set_machine_name(longname);
    KT_EXPECT_EQ(t, strlen(mips_get_machine_name()), 63u);
    mips_set_machine_name(saved);
}
