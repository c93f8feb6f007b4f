// Kernel message dumpers: at a panic, an oops or (when asked) a shutdown
// every registered dumper whose reason limit covers the event is called
// and reads the log through its own iterator. The list is walked under
// RCU, so a panic never waits for the registration lock.
#include <vexlo/errno.h>
#include <vexlo/kmsg_dump.h>
#include <vexlo/module.h>
#include <vexlo/moduleparam.h>
#include <vexlo/rculist.h>
#include <vexlo/rcupdate.h>
#include <vexlo/spinlock.h>

#include "printk_internal.h"

extern "C" void synchronize_sched(void);

namespace {

LIST_HEAD(dump_list);
DEFINE_SPINLOCK(dump_list_lock);

// Moves an iterator whose record was overwritten to the oldest one.
void catch_up(struct kmsg_dumper *dumper, const struct printk_log_positions &pos)
{
    if (dumper->cur_seq < pos.first_seq) {
        dumper->cur_seq = pos.first_seq;
        dumper->cur_idx = pos.first_idx;
    }
}

}  // namespace

extern "C" {

bool always_kmsg_dump;

int kmsg_dump_register(struct kmsg_dumper *dumper)
{
    if (!dumper->dump)
        return -EINVAL;
    unsigned long flags;
    int err = -EBUSY;
    spin_lock_irqsave(&dump_list_lock, flags);
    if (!dumper->registered) {
        dumper->registered = true;
        list_add_tail_rcu(&dumper->list, &dump_list);
        err = 0;
    }
    spin_unlock_irqrestore(&dump_list_lock, flags);
    return err;
}

int kmsg_dump_unregister(struct kmsg_dumper *dumper)
{
    unsigned long flags;
    int err = -EINVAL;
    spin_lock_irqsave(&dump_list_lock, flags);
    if (dumper->registered) {
        dumper->registered = false;
        list_del_rcu(&dumper->list);
        err = 0;
    }
    spin_unlock_irqrestore(&dump_list_lock, flags);
    // No dump still runs it once this returns.
    if (!err)
        synchronize_sched();
    return err;
}

void kmsg_dump(enum kmsg_dump_reason reason)
{
    if (reason > KMSG_DUMP_OOPS && !always_kmsg_dump)
        return;
    rcu_read_lock();
    struct kmsg_dumper *dumper;
    list_for_each_entry_rcu(dumper, &dump_list, list) {
        if (dumper->max_reason && reason > dumper->max_reason)
            continue;
        // A dumper that oopses in its callback, or one already dumping on
        // the other processor, is left to finish the dump it is in: its
        // iterator belongs to that dump.
        if (__atomic_exchange_n(&dumper->active, true, __ATOMIC_ACQUIRE))
            continue;
        kmsg_dump_rewind(dumper);
        dumper->dump(dumper, reason);
        __atomic_store_n(&dumper->active, false, __ATOMIC_RELEASE);
    }
    rcu_read_unlock();
}

bool kmsg_dump_get_line_nolock(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size, size_t *len)
{
    size_t l = 0;
    bool ret = false;
    if (dumper->active) {
        struct printk_log_positions pos;
        printk_ring_positions_locked(&pos);
        catch_up(dumper, pos);
        if (dumper->cur_seq < pos.next_seq) {
            l = msg_print_text(printk_log_at(dumper->cur_idx), 0, syslog, line, size);
            dumper->cur_idx = printk_log_after(dumper->cur_idx);
            dumper->cur_seq++;
            ret = true;
        }
    }
    if (len)
        *len = l;
    return ret;
}

bool kmsg_dump_get_line(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size, size_t *len)
{
    unsigned long flags = printk_logbuf_lock();
    bool ret = kmsg_dump_get_line_nolock(dumper, syslog, line, size, len);
    printk_logbuf_unlock(flags);
    return ret;
}

// Fills buf with the newest records that fit; the next call returns the
// ones before them.
bool kmsg_dump_get_buffer(struct kmsg_dumper *dumper, bool syslog, char *buf, size_t size, size_t *len)
{
    size_t l = 0;
    bool ret = false;
    if (!dumper->active)
        goto out;
    {
        unsigned long flags = printk_logbuf_lock();
        struct printk_log_positions pos;
        printk_ring_positions_locked(&pos);
        catch_up(dumper, pos);
        if (dumper->cur_seq >= dumper->next_seq) {
            printk_logbuf_unlock(flags);
            goto out;
        }
        // Lengths are counted with the syslog prefix whatever is asked.
        u64 seq = dumper->cur_seq;
        u32 idx = dumper->cur_idx;
        size_t total = 0;
        while (seq < dumper->next_seq) {
            total += msg_print_text(printk_log_at(idx), 0, true, nullptr, 0);
            idx = printk_log_after(idx);
            seq++;
        }
        seq = dumper->cur_seq;
        idx = dumper->cur_idx;
        while (total > size && seq < dumper->next_seq) {
            total -= msg_print_text(printk_log_at(idx), 0, true, nullptr, 0);
            idx = printk_log_after(idx);
            seq++;
        }
        u64 next_seq = seq;
        u32 next_idx = idx;
        while (seq < dumper->next_seq) {
            l += msg_print_text(printk_log_at(idx), 0, syslog, buf + l, size - l);
            idx = printk_log_after(idx);
            seq++;
        }
        dumper->next_seq = next_seq;
        dumper->next_idx = next_idx;
        ret = true;
        printk_logbuf_unlock(flags);
    }
out:
    if (len)
        *len = l;
    return ret;
}

void kmsg_dump_rewind_nolock(struct kmsg_dumper *dumper)
{
    struct printk_log_positions pos;
    printk_ring_positions_locked(&pos);
    dumper->cur_seq = pos.clear_seq;
    dumper->cur_idx = pos.clear_idx;
    dumper->next_seq = pos.next_seq;
    dumper->next_idx = pos.next_idx;
}

void kmsg_dump_rewind(struct kmsg_dumper *dumper)
{
    unsigned long flags = printk_logbuf_lock();
    kmsg_dump_rewind_nolock(dumper);
    printk_logbuf_unlock(flags);
}

}  // extern "C"

EXPORT_SYMBOL_GPL(kmsg_dump_register);
EXPORT_SYMBOL_GPL(kmsg_dump_unregister);
EXPORT_SYMBOL_GPL(kmsg_dump);
EXPORT_SYMBOL_GPL(kmsg_dump_get_line);
EXPORT_SYMBOL_GPL(kmsg_dump_get_line_nolock);
EXPORT_SYMBOL_GPL(kmsg_dump_get_buffer);
EXPORT_SYMBOL_GPL(kmsg_dump_rewind);
EXPORT_SYMBOL_GPL(kmsg_dump_rewind_nolock);

namespace {
const char param_always_kmsg_dump_name[] = "printk.always_kmsg_dump";
}
static const struct kernel_param __param_always_kmsg_dump __used __section("__param") __aligned(4) = {
    param_always_kmsg_dump_name, &param_ops_bool, 0644, -1, 0, {&always_kmsg_dump}};
