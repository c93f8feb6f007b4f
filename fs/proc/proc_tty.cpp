/* /proc/tty: the line disciplines, the list of terminal drivers with their
 * device numbers, and a status file per driver under /proc/tty/driver. */
#include <vexlo/kdev_t.h>
#include <vexlo/seq_file.h>
#include <vexlo/tty.h>
#include <vexlo/tty_proc.h>
#include "internal.h"

extern "C" {

extern const struct file_operations tty_ldiscs_proc_fops;

// The directory of the per-driver files; null when /proc/tty could not be
// made, and the files then go to the /proc root.
static struct proc_dir_entry *proc_tty_driver;

static void show_tty_range(struct seq_file *m, struct tty_driver *p, dev_t from, int num)
{
    seq_printf(m, "%-20s ", p->driver_name ? p->driver_name : "unknown");
    seq_printf(m, "/dev/%-8s ", p->name);
    if (num < 2)
        seq_printf(m, "%3d %7d ", MAJOR(from), MINOR(from));
    else
        seq_printf(m, "%3d %d-%d ", MAJOR(from), MINOR(from), MINOR(from) + num - 1);
    switch (p->type) {
    case TTY_DRIVER_TYPE_SYSTEM:
        seq_puts(m, "system");
        if (p->subtype == 1)
            seq_puts(m, ":/dev/tty");
        else if (p->subtype == 2)
            seq_puts(m, ":vtmaster");
        else if (p->subtype == 3)
            seq_puts(m, ":console");
        break;
    case TTY_DRIVER_TYPE_CONSOLE:
        seq_puts(m, "console");
        break;
    case TTY_DRIVER_TYPE_SERIAL:
        seq_puts(m, "serial");
        break;
    case TTY_DRIVER_TYPE_PTY:
        if (p->subtype == PTY_TYPE_MASTER)
            seq_puts(m, "pty:master");
        else if (p->subtype == PTY_TYPE_SLAVE)
            seq_puts(m, "pty:slave");
        else
            seq_puts(m, "pty");
        break;
    default:
        seq_printf(m, "type:%d.%d", p->type, p->subtype);
    }
    seq_putc(m, '\n');
}

static void show_fixed_line(struct seq_file *m, const char *path, const char *name, int major, int minor,
                            const char *type)
{
    seq_printf(m, "%-20s /dev/%-8s ", path, name);
    seq_printf(m, "%3d %7d ", major, minor);
    seq_printf(m, "%s\n", type);
}

static int show_tty_driver(struct seq_file *m, void *v)
{
    struct tty_driver *p = list_entry(static_cast<struct list_head *>(v), struct tty_driver, tty_drivers);
    dev_t from = MKDEV(p->major, p->minor_start);
    dev_t to = from + p->num;

    // The system devices come first; they belong to no driver of the list.
    if (&p->tty_drivers == static_cast<struct list_head *>(m->private_)->next) {
        show_fixed_line(m, "/dev/tty", "tty", TTYAUX_MAJOR, 0, "system:/dev/tty");
        show_fixed_line(m, "/dev/console", "console", TTYAUX_MAJOR, 1, "system:console");
        show_fixed_line(m, "/dev/ptmx", "ptmx", TTYAUX_MAJOR, 2, "system");
        show_fixed_line(m, "/dev/vc/0", "vc/0", TTY_MAJOR, 0, "system:vtmaster");
    }
    // One line per major number the range touches.
    while (MAJOR(from) < MAJOR(to)) {
        dev_t next = MKDEV(MAJOR(from) + 1, 0);
        show_tty_range(m, p, from, static_cast<int>(next - from));
        from = next;
    }
    if (from != to)
        show_tty_range(m, p, from, static_cast<int>(to - from));
    return 0;
}

static void *t_start(struct seq_file *m, loff_t *pos)
{
    struct list_head *head = tty_drivers_list_lock();
    m->private_ = head;
    return seq_list_start(head, *pos);
}

static void *t_next(struct seq_file *m, void *v, loff_t *pos)
{
    return seq_list_next(v, static_cast<struct list_head *>(m->private_), pos);
}

static void t_stop(struct seq_file *m, void *v) { tty_drivers_list_unlock(); }

static const struct seq_operations tty_drivers_op = {
    .start = t_start,
    .stop = t_stop,
    .next = t_next,
    .show = show_tty_driver,
};

static int tty_drivers_open(struct inode *inode, struct file *file) { return seq_open(file, &tty_drivers_op); }

extern const struct file_operations proc_tty_drivers_operations;
const struct file_operations proc_tty_drivers_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tty_drivers_open,
    .release = seq_release,
};

void proc_tty_register_driver(struct tty_driver *driver)
{
    if (!driver->driver_name || driver->proc_entry || !driver->ops || !driver->ops->proc_fops)
        return;
    driver->proc_entry = proc_create_data(driver->driver_name, 0, proc_tty_driver,
                                          static_cast<const struct file_operations *>(driver->ops->proc_fops),
                                          driver);
}

void proc_tty_unregister_driver(struct tty_driver *driver)
{
    if (!driver->proc_entry)
        return;
    remove_proc_entry(driver->driver_name, proc_tty_driver);
    driver->proc_entry = nullptr;
}

void proc_tty_init(void)
{
    if (!proc_mkdir("tty", nullptr))
        return;
    proc_mkdir("tty/ldisc", nullptr);
    // The per-driver files may show port addresses: the owner only.
    proc_tty_driver = proc_mkdir_mode("tty/driver", S_IRUSR | S_IXUSR, nullptr);
    proc_create("tty/ldiscs", 0, nullptr, &tty_ldiscs_proc_fops);
    proc_create("tty/drivers", 0, nullptr, &proc_tty_drivers_operations);
}

}  // extern "C"
