/* Input refused while N_TTY's buffer was full stays in the line's flip
 * buffer; a read that makes room hands it on at once, without waiting for
 * the next characters from the line. */
#include <asm/uaccess.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/mount.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/tty.h>
#include <vexlo/workqueue.h>
#include "tty_ktest_util.h"

using namespace tty_ktest_util;

KTEST(n_tty_restart, read_restarts_refused_input)
{
    struct vfsmount *dev = mount_type("devtmpfs");
    if (!dev)
        return ktest_fail(t, __FILE__, __LINE__, "no devtmpfs");
    struct file *f = open_in(dev, "ttyS0", O_RDWR | O_NONBLOCK);
    KT_EXPECT_TRUE(t, !IS_ERR(f));
    if (IS_ERR(f)) {
        mntput(dev);
        return;
    }
    struct termios saved, raw;
    KT_EXPECT_EQ(t, kioctl(f, TCGETS, &saved), 0);
    raw = saved;
    raw.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~(ICRNL | IXON);
    KT_EXPECT_EQ(t, kioctl(f, TCSETS, &raw), 0);

    constexpr int total = 5000;
    auto *data = static_cast<unsigned char *>(kmalloc(total, GFP_KERNEL));
    for (int i = 0; i < total; i++)
        data[i] = 'a' + i % 26;
    struct tty_port *port = tty_lookup_by_file(f)->port;
    KT_EXPECT_EQ(t, tty_insert_flip_string_fixed_flag(port, data, TTY_NORMAL, total), total);
    tty_flip_buffer_push(port);
    flush_work(&port->buf.work);

    // The buffer took what fits; the rest waits in the flip buffer.
    auto *back = static_cast<unsigned char *>(kzalloc(total, GFP_KERNEL));
    ssize_t first = kread(f, back, total);
    KT_EXPECT_TRUE(t, first > 4000 && first < total);
    flush_work(&port->buf.work);
    ssize_t second = first > 0 ? kread(f, back + first, total - first) : -1;
    KT_EXPECT_EQ(t, second, total - first);
    KT_EXPECT_MEMEQ(t, back, data, total);

    KT_EXPECT_EQ(t, kioctl(f, TCSETS, &saved), 0);
    filp_close(f, nullptr);
    mntput(dev);
    kfree(data);
    kfree(back);
}
