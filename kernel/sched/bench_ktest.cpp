// Costs of the hot paths in guest instructions, printed as "bench:" lines
// for `make bench`. The count/compare counter runs at half the
// instruction rate, so instructions = 2 x counter ticks.
#include "sched.h"

#include <asm/mipsregs.h>
#include <vexlo/ktest.h>
#include <vexlo/math64.h>
#include <vexlo/printk.h>
#include <vexlo/timer.h>

extern "C" void __delay(unsigned long loops);

namespace {

// Two tasks hand the processor to each other: each sets the other's turn,
// wakes it and sleeps until its own turn comes back. One hand-over is one
// wake-up and one switch.
volatile int turn;  // 0 the measuring task, 1 its peer, 2 stop
struct task_struct *bench_main;

int peer_task(void *arg)
{
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        while (READ_ONCE(turn) == 0) {
            schedule();
            set_current_state(TASK_UNINTERRUPTIBLE);
        }
        __set_current_state(TASK_RUNNING);
        if (turn == 2)
            return 0;
        turn = 0;
        wake_up_process(bench_main);
    }
}

void hand_over(int to)
{
    turn = to;
}

}  // namespace

KTEST(bench, context_switch)
{
    bench_main = current;
    turn = 0;
    int pid = kernel_thread(peer_task, nullptr, 0);
    struct task_struct *peer = find_task_by_pid_ns(pid, nullptr);
    constexpr int rounds = 1000;
    u64 sw0 = nr_context_switches();
    u32 c0 = read_c0_count();
    for (int i = 0; i < rounds; i++) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        hand_over(1);
        wake_up_process(peer);
        while (READ_ONCE(turn) == 1) {
            schedule();
            set_current_state(TASK_UNINTERRUPTIBLE);
        }
        __set_current_state(TASK_RUNNING);
    }
    u32 c1 = read_c0_count();
    u64 switches = nr_context_switches() - sw0;
    turn = 2;
    wake_up_process(peer);
    msleep(1);
    KT_EXPECT_TRUE(t, switches >= 2 * rounds);
    u64 insns = 2ull * (c1 - c0);
    printk(KERN_NOTICE "bench: context_switch_insns=%llu\n", div64_u64(insns, switches));
}

// A busy loop of known length across many ticks: what it did not account
// for went to the tick.
KTEST(bench, tick)
{
    constexpr unsigned long chunk = 20000;  // 40000 instructions a chunk
    unsigned long j0 = jiffies;
    u32 c0 = read_c0_count();
    unsigned long chunks = 0;
    while (jiffies - j0 < 200) {
        __delay(chunk);
        chunks++;
    }
    u32 c1 = read_c0_count();
    unsigned long ticks = jiffies - j0;
    u64 total = 2ull * (c1 - c0);
    u64 loop = (u64)chunks * (2 * chunk + 8);
    KT_EXPECT_TRUE(t, total > loop);
    printk(KERN_NOTICE "bench: tick_insns=%llu\n", div64_u64(total - loop, ticks));
}
