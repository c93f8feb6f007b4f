/* Console drivers taking over and giving back consoles, and the blank
 * timer: a quiet interval blanks the display, activity unblanks it. */
#include <vexlo/console_struct.h>
#include <vexlo/input.h>
#include <vexlo/ktest.h>
#include <vexlo/timer.h>
#include "../tty_ktest_util.h"

namespace {

using namespace tty_ktest_util;

struct console_switch test_con;

const char *test_con_startup(void) { return "test display"; }

}  // namespace

KTEST(vtcon, take_over_and_give_back)
{
    test_con = dummy_con;
    test_con.startup = test_con_startup;
    {
        console_guard guard;
        KT_EXPECT_EQ(t, vc_allocate(1), 0);
        KT_EXPECT_EQ(t, do_unregister_con_driver(&test_con), -ENODEV);
        KT_EXPECT_EQ(t, do_take_over_console(&test_con, 1, 1, 0), 0);
        KT_EXPECT_EQ(t, con_is_bound(&test_con), 1);
        KT_EXPECT_TRUE(t, vc_cons[1].d->driver == &test_con);
        KT_EXPECT_TRUE(t, vc_cons[0].d->driver == &dummy_con);
        KT_EXPECT_EQ(t, do_unregister_con_driver(&test_con), -EBUSY);
        KT_EXPECT_EQ(t, do_unregister_con_driver(&dummy_con), -EBUSY);
        KT_EXPECT_EQ(t, do_take_over_console(&dummy_con, 1, 1, 0), 0);
        KT_EXPECT_TRUE(t, vc_cons[1].d->driver == &dummy_con);
        KT_EXPECT_EQ(t, con_is_bound(&test_con), 0);
        KT_EXPECT_EQ(t, do_unregister_con_driver(&test_con), 0);
        KT_EXPECT_EQ(t, do_unregister_con_driver(&test_con), -ENODEV);
    }
    give_up_console(&test_con);
}

KTEST(vtcon, blank_timer_and_poke)
{
    struct vfsmount *dev = mount_type("devtmpfs");
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev)
        return;
    struct file *f = open_in(dev, "tty1", O_RDWR | O_NOCTTY);
    KT_EXPECT_TRUE(t, !IS_ERR(f));
    if (!IS_ERR(f)) {
        // One minute of quiet blanks the screen.
        const char one_minute[] = "\033[9;1]";
        KT_EXPECT_EQ(t, kwrite(f, one_minute, sizeof(one_minute) - 1), static_cast<ssize_t>(sizeof(one_minute) - 1));
        KT_EXPECT_EQ(t, console_blanked, 0);
        msleep(30 * 1000);
        KT_EXPECT_EQ(t, console_blanked, 0);
        msleep(31 * 1000);
        KT_EXPECT_EQ(t, console_blanked, fg_console + 1);
        // Activity unblanks and re-arms the timer.
        do_poke_blanked_console = 1;
        schedule_console_callback();
        msleep(10);
        KT_EXPECT_EQ(t, console_blanked, 0);
        const char ten_minutes[] = "\033[9;10]";
        (void)kwrite(f, ten_minutes, sizeof(ten_minutes) - 1);
        fput(f);
    }
    kern_unmount(dev);
}
