// /proc/timer_list: for every online processor its high-resolution timer
// bases with the queued timers, the interrupt counters and the tickless
// state, then every processor's tick device. A diagnostic text: each
// timer is copied under its processor's lock one at a time and printed
// from the copy, so the report is a snapshot of no single instant.
#include <vexlo/clockchips.h>
#include <vexlo/cpumask.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/printk.h>
#include <vexlo/proc_fs.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/tick_sched.h>

#include "hrtimer_bases.h"

extern "C" __attribute__((weak)) int lookup_symbol_name(unsigned long addr, char *symname);

namespace {

struct timer_list_iter {
    int cpu;
    bool second_pass;
    u64 now;
};

// Prints to the file, or to the kernel log when there is none.
__printf(2, 3) void SEQ_printf(struct seq_file *m, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    if (m)
        seq_vprintf(m, fmt, args);
    else
        vprintk(fmt, args);
    va_end(args);
}

void print_name_offset(struct seq_file *m, const void *sym)
{
    char symname[128];
    if (!lookup_symbol_name || lookup_symbol_name((unsigned long)sym, symname) < 0)
        SEQ_printf(m, "<%pK>", sym);
    else
        SEQ_printf(m, "%s", symname);
}

void print_timer(struct seq_file *m, struct hrtimer *taddr, struct hrtimer *timer, int idx, u64 now)
{
    SEQ_printf(m, " #%d: ", idx);
    print_name_offset(m, taddr);
    SEQ_printf(m, ", ");
    print_name_offset(m, reinterpret_cast<const void *>(timer->function));
    SEQ_printf(m, ", S:%02lx", timer->state);
    SEQ_printf(m, "\n");
    SEQ_printf(m, " # expires at %Lu-%Lu nsecs [in %Ld to %Ld nsecs]\n",
               (unsigned long long)hrtimer_get_softexpires(timer), (unsigned long long)hrtimer_get_expires(timer),
               (long long)(hrtimer_get_softexpires(timer) - (s64)now),
               (long long)(hrtimer_get_expires(timer) - (s64)now));
}

// The i-th timer is found afresh under the lock each time and printed
// from a copy with the lock released.
void print_active_timers(struct seq_file *m, struct hrtimer_clock_base *base, u64 now)
{
    for (int i = 0;; i++) {
        struct hrtimer tmp, *timer = nullptr;
        unsigned long flags;
        raw_spin_lock_irqsave(&base->cpu_base->lock, flags);
        struct timerqueue_node *curr = timerqueue_getnext(&base->active);
        for (int j = 0; curr && j < i; j++)
            curr = timerqueue_iterate_next(curr);
        if (curr) {
            timer = container_of(curr, struct hrtimer, node);
            tmp = *timer;
        }
        raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
        if (!timer)
            return;
        print_timer(m, timer, &tmp, i, now);
    }
}

void print_base(struct seq_file *m, struct hrtimer_clock_base *base, u64 now)
{
    SEQ_printf(m, "  .base:       %pK\n", base);
    SEQ_printf(m, "  .index:      %d\n", base->index);
    SEQ_printf(m, "  .resolution: %Lu nsecs\n", (unsigned long long)base->resolution);
    SEQ_printf(m, "  .get_time:   ");
    print_name_offset(m, reinterpret_cast<const void *>(base->get_time));
    SEQ_printf(m, "\n");
    SEQ_printf(m, "  .offset:     %Lu nsecs\n", (unsigned long long)base->offset);
    SEQ_printf(m, "active timers:\n");
    print_active_timers(m, base, now + (u64)base->offset);
}

void print_cpu(struct seq_file *m, int cpu, u64 now)
{
    struct hrtimer_cpu_base *cpu_base = hrtimer_cpu_base_of(cpu);
    SEQ_printf(m, "cpu: %d\n", cpu);
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        SEQ_printf(m, " clock %d:\n", i);
        print_base(m, &cpu_base->clock_base[i], now);
    }
    auto time = [m](const char *name, s64 v) { SEQ_printf(m, "  .%-15s: %Lu nsecs\n", name, (unsigned long long)v); };
    auto count = [m](const char *name, unsigned long long v) { SEQ_printf(m, "  .%-15s: %Lu\n", name, v); };
    time("expires_next", cpu_base->expires_next);
    count("hres_active", cpu_base->hres_active);
    count("nr_events", cpu_base->nr_events);
    count("nr_retries", cpu_base->nr_retries);
    count("nr_hangs", cpu_base->nr_hangs);
    time("max_hang_time", cpu_base->max_hang_time);
    struct tick_sched *ts = tick_get_tick_sched(cpu);
    count("nohz_mode", ts->nohz_mode);
    time("last_tick", ts->last_tick);
    count("tick_stopped", ts->tick_stopped);
    count("idle_jiffies", ts->idle_jiffies);
    count("idle_calls", ts->idle_calls);
    count("idle_sleeps", ts->idle_sleeps);
    time("idle_entrytime", ts->idle_entrytime);
    time("idle_waketime", ts->idle_waketime);
    time("idle_exittime", ts->idle_exittime);
    time("idle_sleeptime", ts->idle_sleeptime);
    time("iowait_sleeptime", ts->iowait_sleeptime);
    count("last_jiffies", ts->last_jiffies);
    count("next_jiffies", ts->next_jiffies);
    time("idle_expires", ts->idle_expires);
    SEQ_printf(m, "jiffies: %Lu\n", (unsigned long long)jiffies);
    SEQ_printf(m, "\n");
}

void print_fn(struct seq_file *m, const char *label, const void *fn)
{
    SEQ_printf(m, "%s", label);
    print_name_offset(m, fn);
    SEQ_printf(m, "\n");
}

void print_tickdevice(struct seq_file *m, struct tick_device *td, int cpu)
{
    struct clock_event_device *dev = td->evtdev;
    SEQ_printf(m, "Tick Device: mode:     %d\n", td->mode);
    if (cpu < 0)
        SEQ_printf(m, "Broadcast device\n");
    else
        SEQ_printf(m, "Per CPU device: %d\n", cpu);
    SEQ_printf(m, "Clock Event Device: ");
    if (!dev) {
        SEQ_printf(m, "<NULL>\n");
        return;
    }
    SEQ_printf(m, "%s\n", dev->name);
    SEQ_printf(m, " max_delta_ns:   %llu\n", (unsigned long long)dev->max_delta_ns);
    SEQ_printf(m, " min_delta_ns:   %llu\n", (unsigned long long)dev->min_delta_ns);
    SEQ_printf(m, " mult:           %u\n", dev->mult);
    SEQ_printf(m, " shift:          %u\n", dev->shift);
    SEQ_printf(m, " mode:           %d\n", dev->mode);
    SEQ_printf(m, " next_event:     %Ld nsecs\n", (long long)dev->next_event);
    print_fn(m, " set_next_event: ", reinterpret_cast<const void *>(dev->set_next_event));
    if (dev->set_mode) {
        print_fn(m, " set_mode:       ", reinterpret_cast<const void *>(dev->set_mode));
    } else {
        if (dev->set_state_shutdown)
            print_fn(m, " shutdown: ", reinterpret_cast<const void *>(dev->set_state_shutdown));
        if (dev->set_state_periodic)
            print_fn(m, " periodic: ", reinterpret_cast<const void *>(dev->set_state_periodic));
        if (dev->set_state_oneshot)
            print_fn(m, " oneshot:  ", reinterpret_cast<const void *>(dev->set_state_oneshot));
        if (dev->tick_resume)
            print_fn(m, " resume:   ", reinterpret_cast<const void *>(dev->tick_resume));
    }
    print_fn(m, " event_handler:  ", reinterpret_cast<const void *>(dev->event_handler));
    SEQ_printf(m, " retries:        %lu\n", dev->retries);
    SEQ_printf(m, "\n");
}

void timer_list_header(struct seq_file *m, u64 now)
{
    SEQ_printf(m, "Timer List Version: v0.7\n");
    SEQ_printf(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
    SEQ_printf(m, "now at %Ld nsecs\n", (long long)now);
    SEQ_printf(m, "\n");
}

int timer_list_show(struct seq_file *m, void *v)
{
    auto *iter = static_cast<timer_list_iter *>(v);
    if (iter->cpu == -1 && !iter->second_pass)
        timer_list_header(m, iter->now);
    else if (!iter->second_pass)
        print_cpu(m, iter->cpu, iter->now);
    else if (iter->cpu != -1)
        print_tickdevice(m, tick_get_device(iter->cpu), iter->cpu);
    return 0;
}

timer_list_iter *move_iter(timer_list_iter *iter, loff_t offset)
{
    for (; offset; offset--) {
        iter->cpu = (int)cpumask_next_and(iter->cpu, cpu_online_mask, cpu_all_mask);
        if (iter->cpu >= nr_cpu_ids) {
            if (!iter->second_pass) {
                iter->cpu = -1;
                iter->second_pass = true;
            } else {
                return nullptr;
            }
        }
    }
    return iter;
}

void *timer_list_start(struct seq_file *file, loff_t *offset)
{
    auto *iter = static_cast<timer_list_iter *>(file->private_);
    if (!*offset)
        iter->now = (u64)ktime_get();
    iter->cpu = -1;
    iter->second_pass = false;
    return move_iter(iter, *offset);
}

void *timer_list_next(struct seq_file *file, void *v, loff_t *offset)
{
    ++*offset;
    return move_iter(static_cast<timer_list_iter *>(file->private_), 1);
}

void timer_list_stop(struct seq_file *, void *) {}

const struct seq_operations timer_list_sops = {
    .start = timer_list_start,
    .stop = timer_list_stop,
    .next = timer_list_next,
    .show = timer_list_show,
};

int timer_list_open(struct inode *, struct file *filp)
{
    return seq_open_private(filp, &timer_list_sops, sizeof(timer_list_iter));
}

const struct file_operations timer_list_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = timer_list_open,
    .release = seq_release_private,
};

int __init init_timer_list_procfs(void)
{
    if (!proc_create("timer_list", 0444, nullptr, &timer_list_fops))
        return -ENOMEM;
    return 0;
}
__initcall(init_timer_list_procfs);

}  // namespace

extern "C" void sysrq_timer_list_show(void)
{
    u64 now = (u64)ktime_get();
    timer_list_header(nullptr, now);
    int cpu;
    for_each_online_cpu(cpu) print_cpu(nullptr, cpu, now);
    for_each_online_cpu(cpu) print_tickdevice(nullptr, tick_get_device(cpu), cpu);
}
