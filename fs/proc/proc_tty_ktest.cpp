// /proc/tty through a mount: the fixed system lines and each driver's
// device ranges in /proc/tty/drivers, the disciplines, and the status file
// a driver gets under /proc/tty/driver while it is registered.
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/namei.h>
#include <vexlo/proc_fs.h>
#include <vexlo/seq_file.h>
#include <vexlo/string.h>
#include <vexlo/tty.h>
#include "proc_ktest_util.h"


namespace {

using namespace proc_ktest_util;

bool mounted;

void mount_proc(ktest *t) { mount_proc_at(t, "/ktproctty", &mounted); }

int status_show(struct seq_file *m, void *v)
{
    auto *driver = static_cast<struct tty_driver *>(m->private_);
    seq_printf(m, "status of %s\n", driver->driver_name);
    return 0;
}

int status_open(struct inode *inode, struct file *file) { return single_open(file, status_show, PDE_DATA(inode)); }

const struct file_operations status_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = status_open,
    .release = single_release,
};

const struct tty_operations plain_ops = {};
const struct tty_operations status_ops = {.proc_fops = &status_fops};

struct tty_driver *make_driver(const char *driver_name, const char *name, int major, int minor, unsigned lines,
                               short type, short subtype, const struct tty_operations *ops)
{
    struct tty_driver *d = __tty_alloc_driver(lines, nullptr, TTY_DRIVER_DYNAMIC_DEV);
    if (IS_ERR(d))
        return nullptr;
    d->driver_name = driver_name;
    d->name = name;
    d->major = major;
    d->minor_start = minor;
    d->type = type;
    d->subtype = subtype;
    d->init_termios = tty_std_termios;
    tty_set_operations(d, ops);
    if (tty_register_driver(d)) {
        put_tty_driver(d);
        return nullptr;
    }
    return d;
}

void drop_driver(struct tty_driver *d)
{
    if (!d)
        return;
    tty_unregister_driver(d);
    put_tty_driver(d);
}

}  // namespace

KTEST(proc_tty, drivers_listing_ranges_and_types)
{
    mount_proc(t);
    // Three lines from the last minor of one major run into the next; two
    // lines of a driver without a name; an unknown type.
    struct tty_driver *wide = make_driver("ktwide", "ktw", 230, (1 << 20) - 1, 3, TTY_DRIVER_TYPE_PTY,
                                          PTY_TYPE_SLAVE, &plain_ops);
    struct tty_driver *anon = make_driver(nullptr, "ktu", 232, 64, 2, 7, 3, &plain_ops);
    KT_EXPECT_TRUE(t, wide && anon);
    static char buf[4096];
    KT_EXPECT_TRUE(t, read_file("/ktproctty/tty/drivers", buf, sizeof(buf)) > 0);
    // The system lines come first, then the newest driver; older drivers
    // (the serial lines) follow.
    static const char expected[] =
        "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
        "/dev/console         /dev/console    5       1 system:console\n"
        "/dev/ptmx            /dev/ptmx       5       2 system\n"
        "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n"
        "unknown              /dev/ktu      232 64-65 type:7.3\n"
        "ktwide               /dev/ktw      230 1048575 pty:slave\n"
        "ktwide               /dev/ktw      231 0-1 pty:slave\n";
    KT_EXPECT_TRUE(t, !strncmp(buf, expected, sizeof(expected) - 1));
    if (strncmp(buf, expected, sizeof(expected) - 1))
        printk("drivers listing:\n%s", buf);
    drop_driver(anon);
    drop_driver(wide);
    KT_EXPECT_TRUE(t, read_file("/ktproctty/tty/drivers", buf, sizeof(buf)) > 0);
    KT_EXPECT_TRUE(t, !strstr(buf, "ktwide") && !strstr(buf, "/dev/ktu "));
}

KTEST(proc_tty, ldiscs_and_driver_status_files)
{
    mount_proc(t);
    static char buf[512];
    KT_EXPECT_TRUE(t, read_file("/ktproctty/tty/ldiscs", buf, sizeof(buf)) > 0);
    KT_EXPECT_TRUE(t, !strncmp(buf, "n_tty       0\n", 14));
    // Only drivers with a name and status operations get a file.
    struct tty_driver *plain = make_driver("ktplain", "ktp", 233, 0, 1, TTY_DRIVER_TYPE_SERIAL, 0, &plain_ops);
    struct tty_driver *st = make_driver("ktstat", "kts", 234, 0, 1, TTY_DRIVER_TYPE_SERIAL, 0, &status_ops);
    KT_EXPECT_TRUE(t, plain && st);
    KT_EXPECT_EQ(t, read_file("/ktproctty/tty/driver/ktplain", buf, sizeof(buf)), -ENOENT);
    KT_EXPECT_EQ(t, read_file("/ktproctty/tty/driver/ktstat", buf, sizeof(buf)), 17);
    KT_EXPECT_STREQ(t, buf, "status of ktstat\n");
    drop_driver(st);
    drop_driver(plain);
    KT_EXPECT_EQ(t, read_file("/ktproctty/tty/driver/ktstat", buf, sizeof(buf)), -ENOENT);
}
