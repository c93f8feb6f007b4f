// The table of line disciplines by number and the instances terminals use.
#include <vexlo/bug.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/bitops.h>
#include <vexlo/printk.h>
#include <vexlo/proc_fs.h>
#include <vexlo/sched.h>
#include <vexlo/fs.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/tty.h>

extern "C" int __request_module(bool wait, const char *fmt, ...);

namespace {
DEFINE_RAW_SPINLOCK(tty_ldiscs_lock);  // guards tty_ldiscs and the tables' refcount
struct tty_ldisc_ops *tty_ldiscs[NR_LDISCS];

struct tty_ldisc_ops *get_ldops(int disc)
{
    unsigned long flags;
    struct tty_ldisc_ops *ldops, *ret;
    raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
    ret = static_cast<struct tty_ldisc_ops *>(ERR_PTR(-EINVAL));
    ldops = tty_ldiscs[disc];
    if (ldops) {
        // Modules are not loadable: a registered table is always usable.
        ldops->refcount++;
        ret = ldops;
    }
    raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
    return ret;
}

void put_ldops(struct tty_ldisc_ops *ldops)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
    ldops->refcount--;
    raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
}
}  // namespace

extern "C" {

int tty_register_ldisc(int disc, struct tty_ldisc_ops *new_ldisc)
{
    if (disc < N_TTY || disc >= NR_LDISCS)
        return -EINVAL;
    unsigned long flags;
    raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
    tty_ldiscs[disc] = new_ldisc;
    new_ldisc->num = disc;
    new_ldisc->refcount = 0;
    raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
    return 0;
}

int tty_unregister_ldisc(int disc)
{
    int ret = 0;
    if (disc < N_TTY || disc >= NR_LDISCS)
        return -EINVAL;
    unsigned long flags;
    raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
    if (tty_ldiscs[disc] && tty_ldiscs[disc]->refcount)
        ret = -EBUSY;
    else
        tty_ldiscs[disc] = nullptr;
    raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
    return ret;
}

struct tty_ldisc *tty_ldisc_get(struct tty_struct *tty, int disc)
{
    if (disc < N_TTY || disc >= NR_LDISCS)
        return static_cast<struct tty_ldisc *>(ERR_PTR(-EINVAL));
    struct tty_ldisc_ops *ldops = get_ldops(disc);
    if (IS_ERR(ldops)) {
        // A discipline not built in may come as a module under its alias.
        (void)__request_module(true, "tty-ldisc-%d", disc);
        ldops = get_ldops(disc);
        if (IS_ERR(ldops))
            return static_cast<struct tty_ldisc *>(static_cast<void *>(ldops));
    }
    auto *ld = static_cast<struct tty_ldisc *>(kmalloc(sizeof(struct tty_ldisc), GFP_KERNEL));
    if (!ld) {
        put_ldops(ldops);
        return static_cast<struct tty_ldisc *>(ERR_PTR(-ENOMEM));
    }
    ld->ops = ldops;
    ld->tty = tty;
    return ld;
}

void tty_ldisc_put(struct tty_ldisc *ld)
{
    if (WARN_ON_ONCE(!ld))
        return;
    put_ldops(ld->ops);
    kfree(ld);
}

void tty_ldisc_begin(void) { (void)tty_register_ldisc(N_TTY, &tty_ldisc_N_TTY); }

// Counted access to the current discipline: a read hold on ldisc_sem.
struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty)
{
    ldsem_down_read(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
    auto *ld = static_cast<struct tty_ldisc *>(tty->ldisc);
    WARN_ON(!ld);
    if (!ld)
        ldsem_up_read(&tty->ldisc_sem);
    return ld;
}

struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty)
{
    if (!ldsem_down_read_trylock(&tty->ldisc_sem))
        return nullptr;
    auto *ld = static_cast<struct tty_ldisc *>(tty->ldisc);
    if (!ld)
        ldsem_up_read(&tty->ldisc_sem);
    return ld;
}

void tty_ldisc_deref(struct tty_ldisc *ld) { ldsem_up_read(&ld->tty->ldisc_sem); }

void tty_ldisc_flush(struct tty_struct *tty)
{
    struct tty_ldisc *ld = tty_ldisc_ref(tty);
    tty_buffer_flush(tty, ld);
    if (ld)
        tty_ldisc_deref(ld);
}

}  // extern "C"

namespace {

int tty_ldisc_open(struct tty_struct *tty, struct tty_ldisc *ld)
{
    WARN_ON(test_and_set_bit(TTY_LDISC_OPEN, &tty->flags));
    if (ld->ops->open) {
        int ret = ld->ops->open(tty);
        if (ret)
            clear_bit(TTY_LDISC_OPEN, &tty->flags);
        return ret;
    }
    return 0;
}

void tty_ldisc_close(struct tty_struct *tty, struct tty_ldisc *ld)
{
    WARN_ON(!test_bit(TTY_LDISC_OPEN, &tty->flags));
    clear_bit(TTY_LDISC_OPEN, &tty->flags);
    if (ld->ops->close)
        ld->ops->close(tty);
}

void tty_set_termios_ldisc(struct tty_struct *tty, int num)
{
    mutex_lock(&tty->termios_mutex);
    tty->termios.c_line = (unsigned char)num;
    mutex_unlock(&tty->termios_mutex);
}

int tty_ldisc_lock(struct tty_struct *tty, long timeout)
{
    if (!ldsem_down_write(&tty->ldisc_sem, timeout))
        return -EBUSY;
    set_bit(TTY_LDISC_HALTED, &tty->flags);
    return 0;
}

void tty_ldisc_unlock(struct tty_struct *tty)
{
    clear_bit(TTY_LDISC_HALTED, &tty->flags);
    ldsem_up_write(&tty->ldisc_sem);
}

// Both sides of a pair, the lower address first.
void tty_ldisc_lock_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
    if (tty2 && tty2 != tty) {
        if (tty > tty2) {
            struct tty_struct *t = tty;
            tty = tty2;
            tty2 = t;
        }
        (void)tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT);
        (void)tty_ldisc_lock(tty2, MAX_SCHEDULE_TIMEOUT);
    } else {
        (void)tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT);
    }
}

// Puts the old discipline back after a failed switch; N_TTY if even that
// fails, so the terminal never stays without one.
void tty_ldisc_restore(struct tty_struct *tty, struct tty_ldisc *old)
{
    struct tty_ldisc *ld = tty_ldisc_get(tty, old->ops->num);
    if (!IS_ERR(ld)) {
        tty->ldisc = ld;
        tty_set_termios_ldisc(tty, ld->ops->num);
        if (!tty_ldisc_open(tty, ld))
            return;
        tty_ldisc_put(ld);
    } else {
        WARN_ON(1);
    }
    ld = tty_ldisc_get(tty, N_TTY);
    if (IS_ERR(ld))
        panic("n_tty: get");
    tty->ldisc = ld;
    tty_set_termios_ldisc(tty, N_TTY);
    int r = tty_ldisc_open(tty, ld);
    if (r < 0)
        panic("Couldn't open N_TTY ldisc for %s --- error %d.", tty->name, r);
}

// Replaces the instance by a fresh one of disc (not yet opened).
int tty_ldisc_reinit(struct tty_struct *tty, int disc)
{
    struct tty_ldisc *ld = tty_ldisc_get(tty, disc);
    if (IS_ERR(ld))
        return -1;
    auto *old = static_cast<struct tty_ldisc *>(tty->ldisc);
    if (old) {
        if (test_bit(TTY_LDISC_OPEN, &tty->flags))
            tty_ldisc_close(tty, old);
        tty_ldisc_put(old);
    }
    tty->ldisc = ld;
    tty_set_termios_ldisc(tty, disc);
    return 0;
}

void tty_ldisc_kill(struct tty_struct *tty)
{
    auto *ld = static_cast<struct tty_ldisc *>(tty->ldisc);
    if (!ld)
        return;
    tty_ldisc_close(tty, ld);
    tty_ldisc_put(ld);
    tty->ldisc = nullptr;
    // The next open of the line starts with N_TTY.
    tty_set_termios_ldisc(tty, N_TTY);
}

}  // namespace

extern "C" {

int tty_set_ldisc(struct tty_struct *tty, int disc)
{
    struct tty_ldisc *new_ldisc = tty_ldisc_get(tty, disc);
    if (IS_ERR(new_ldisc))
        return (int)PTR_ERR(new_ldisc);
    tty_lock(tty);
    int retval = tty_ldisc_lock(tty, 5 * HZ);
    if (retval) {
        tty_ldisc_put(new_ldisc);
        tty_unlock(tty);
        return retval;
    }
    auto *old = static_cast<struct tty_ldisc *>(tty->ldisc);
    if (old->ops->num == disc) {
        tty_ldisc_unlock(tty);
        tty_ldisc_put(new_ldisc);
        tty_unlock(tty);
        return 0;
    }
    if (test_bit(TTY_HUPPED, &tty->flags)) {
        tty_ldisc_unlock(tty);
        tty_ldisc_put(new_ldisc);
        tty_unlock(tty);
        return -EIO;
    }
    tty_ldisc_close(tty, old);
    tty->ldisc = new_ldisc;
    tty_set_termios_ldisc(tty, disc);
    retval = tty_ldisc_open(tty, new_ldisc);
    if (retval < 0) {
        tty_ldisc_put(new_ldisc);
        tty_ldisc_restore(tty, old);
    }
    auto *now = static_cast<struct tty_ldisc *>(tty->ldisc);
    if (now->ops->num != old->ops->num && tty->ops->set_ldisc) {
        mutex_lock(&tty->termios_mutex);
        tty->ops->set_ldisc(tty);
        mutex_unlock(&tty->termios_mutex);
    }
    tty_ldisc_put(old);
    tty_ldisc_unlock(tty);
    // Input that arrived while the discipline was halted is delivered now.
    if (tty->port)
        schedule_work(&tty->port->buf.work);
    tty_unlock(tty);
    return retval;
}

// After a hangup: pending input and output go, waiters wake, and the
// terminal gets a fresh discipline (the same number, or N_TTY).
void tty_ldisc_hangup(struct tty_struct *tty)
{
    bool reset = tty->driver->flags & TTY_DRIVER_RESET_TERMIOS;
    struct tty_ldisc *ld = tty_ldisc_ref(tty);
    if (ld) {
        if (ld->ops->flush_buffer)
            ld->ops->flush_buffer(tty);
        if (tty->ops->flush_buffer)
            tty->ops->flush_buffer(tty);
        if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags) && ld->ops->write_wakeup)
            ld->ops->write_wakeup(tty);
        if (ld->ops->hangup)
            ld->ops->hangup(tty);
        tty_ldisc_deref(ld);
    }
    wake_up_interruptible_all(&tty->write_wait);
    wake_up_interruptible_all(&tty->read_wait);
    (void)tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT);
    if (tty->ldisc) {
        bool done = false;
        if (!reset && !tty_ldisc_reinit(tty, tty->termios.c_line))
            done = !tty_ldisc_open(tty, static_cast<struct tty_ldisc *>(tty->ldisc));
        if (!done) {
            if (tty_ldisc_reinit(tty, N_TTY) < 0)
                panic("n_tty: init_tty");
            WARN_ON(tty_ldisc_open(tty, static_cast<struct tty_ldisc *>(tty->ldisc)));
        }
    }
    tty_ldisc_unlock(tty);
    if (reset) {
        mutex_lock(&tty->termios_mutex);
        tty->termios = tty->driver->init_termios;
        tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
        tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
        mutex_unlock(&tty->termios_mutex);
    }
}

// The final close: the disciplines of the terminal and its peer go.
void tty_ldisc_release(struct tty_struct *tty)
{
    struct tty_struct *o_tty = tty->link;
    tty_ldisc_lock_pair(tty, o_tty);
    tty_ldisc_kill(tty);
    if (o_tty && o_tty != tty)
        tty_ldisc_kill(o_tty);
    if (o_tty && o_tty != tty)
        tty_ldisc_unlock(o_tty);
    tty_ldisc_unlock(tty);
}

// The first open: the terminal's discipline and its peer's.
int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty)
{
    int retval = tty_ldisc_open(tty, static_cast<struct tty_ldisc *>(tty->ldisc));
    if (retval)
        return retval;
    if (o_tty) {
        retval = tty_ldisc_open(o_tty, static_cast<struct tty_ldisc *>(o_tty->ldisc));
        if (retval) {
            tty_ldisc_close(tty, static_cast<struct tty_ldisc *>(tty->ldisc));
            return retval;
        }
    }
    return 0;
}

void tty_ldisc_init(struct tty_struct *tty)
{
    struct tty_ldisc *ld = tty_ldisc_get(tty, N_TTY);
    if (IS_ERR(ld))
        panic("n_tty: init_tty");
    tty->ldisc = ld;
}

void tty_ldisc_deinit(struct tty_struct *tty)
{
    auto *ld = static_cast<struct tty_ldisc *>(tty->ldisc);
    WARN_ON(!ld);
    if (ld)
        tty_ldisc_put(ld);
    tty->ldisc = nullptr;
}

}  // extern "C"

// /proc/tty/ldiscs: one line per registered discipline, name and number.
namespace {

void *tty_ldiscs_seq_start(struct seq_file *m, loff_t *pos) { return (*pos < NR_LDISCS) ? pos : nullptr; }

void *tty_ldiscs_seq_next(struct seq_file *m, void *v, loff_t *pos)
{
    (*pos)++;
    return (*pos < NR_LDISCS) ? pos : nullptr;
}

void tty_ldiscs_seq_stop(struct seq_file *m, void *v) {}

int tty_ldiscs_seq_show(struct seq_file *m, void *v)
{
    int i = (int)*static_cast<loff_t *>(v);
    struct tty_ldisc_ops *ldops = get_ldops(i);
    if (IS_ERR(ldops))
        return 0;
    seq_printf(m, "%-10s %2d\n", ldops->name ? ldops->name : "???", i);
    put_ldops(ldops);
    return 0;
}

const struct seq_operations tty_ldiscs_seq_ops = {
    .start = tty_ldiscs_seq_start,
    .stop = tty_ldiscs_seq_stop,
    .next = tty_ldiscs_seq_next,
    .show = tty_ldiscs_seq_show,
};

int proc_tty_ldiscs_open(struct inode *inode, struct file *file) { return seq_open(file, &tty_ldiscs_seq_ops); }

}  // namespace

extern "C" {

extern const struct file_operations tty_ldiscs_proc_fops;
const struct file_operations tty_ldiscs_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_tty_ldiscs_open,
    .release = seq_release,
};

// The /proc/tty tree creates the listing's entry with these operations.

}  // extern "C"
