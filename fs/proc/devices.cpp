/* /proc/devices (the registered character and block majors) and
 * /proc/consoles (the registered consoles with their flags). */
#include <vexlo/cdev.h>
#include <vexlo/init.h>
#include <vexlo/printk.h>
#include <vexlo/seq_file.h>
#include <vexlo/tty.h>
#include "internal.h"

#define BLKDEV_BUCKETS 255

extern "C" {

// The block layer's listing of one bucket; absent until it is linked in.
__attribute__((weak)) void blkdev_show(struct seq_file *seqf, long offset);

static int devinfo_show(struct seq_file *f, void *v)
{
    long i = *static_cast<loff_t *>(v);
    if (i < CHRDEV_MAJOR_HASH_SIZE) {
        if (i == 0)
            seq_puts(f, "Character devices:\n");
        chrdev_show(f, i);
    } else {
        i -= CHRDEV_MAJOR_HASH_SIZE;
        if (i == 0)
            seq_puts(f, "\nBlock devices:\n");
        if (blkdev_show)
            blkdev_show(f, i);
    }
    return 0;
}

static void *devinfo_start(struct seq_file *f, loff_t *pos)
{
    return *pos < CHRDEV_MAJOR_HASH_SIZE + BLKDEV_BUCKETS ? pos : nullptr;
}

static void *devinfo_next(struct seq_file *f, void *v, loff_t *pos)
{
    (*pos)++;
    return *pos >= CHRDEV_MAJOR_HASH_SIZE + BLKDEV_BUCKETS ? nullptr : pos;
}

static void devinfo_stop(struct seq_file *f, void *v) {}

static const struct seq_operations devinfo_ops = {
    .start = devinfo_start, .stop = devinfo_stop, .next = devinfo_next, .show = devinfo_show,
};

static int devinfo_open(struct inode *inode, struct file *filp) { return seq_open(filp, &devinfo_ops); }

static const struct file_operations proc_devinfo_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = devinfo_open, .release = seq_release,
};

/* One line per console: name and index padded to 20 columns, what it can
 * do, its flags, and its terminal's device number when it has one. */
static int show_console_dev(struct seq_file *m, void *v)
{
    static const struct {
        int flag;
        char name;
    } con_flags[] = {
        {CON_ENABLED, 'E'}, {CON_CONSDEV, 'C'}, {CON_BOOT, 'B'},
        {CON_PRINTBUFFER, 'p'}, {0x20, 'b'}, {CON_ANYTIME, 'a'},
    };
    auto *con = static_cast<struct console *>(v);
    char flags[ARRAY_SIZE(con_flags) + 1];
    unsigned int a;
    dev_t dev = 0;
    if (con->device) {
        int index;
        const struct tty_driver *driver = con->device(con, &index);
        if (driver)
            dev = MKDEV(driver->major, driver->minor_start + index);
    }
    for (a = 0; a < ARRAY_SIZE(con_flags); a++)
        flags[a] = (con->flags & con_flags[a].flag) ? con_flags[a].name : ' ';
    flags[a] = 0;
    seq_setwidth(m, 21 - 1);
    seq_printf(m, "%s%d", con->name, con->index);
    seq_pad(m, ' ');
    seq_printf(m, "%c%c%c (%s)", con->read ? 'R' : '-', con->write ? 'W' : '-', con->unblank ? 'U' : '-', flags);
    if (dev)
        seq_printf(m, " %4d:%d", MAJOR(dev), MINOR(dev));
    seq_putc(m, '\n');
    return 0;
}

static void *c_start(struct seq_file *m, loff_t *pos)
{
    loff_t off = 0;
    console_lock();
    struct console *con;
    for (con = console_drivers; con; con = con->next)
        if (off++ == *pos)
            break;
    return con;
}

static void *c_next(struct seq_file *m, void *v, loff_t *pos)
{
    ++*pos;
    return static_cast<struct console *>(v)->next;
}

static void c_stop(struct seq_file *m, void *v) { console_unlock(); }

static const struct seq_operations consoles_op = {
    .start = c_start, .stop = c_stop, .next = c_next, .show = show_console_dev,
};

static int consoles_open(struct inode *inode, struct file *file) { return seq_open(file, &consoles_op); }

static const struct file_operations proc_consoles_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = consoles_open, .release = seq_release,
};

static int proc_devices_files_init(void)
{
    proc_create("devices", 0, nullptr, &proc_devinfo_operations);
    proc_create("consoles", 0, nullptr, &proc_consoles_operations);
    return 0;
}
fs_initcall(proc_devices_files_init);

}  // extern "C"
