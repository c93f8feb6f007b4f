// The board's clock table: look-up by name and prefix, the port mapping of
// the Ethernet clocks, counted enable/disable, rates and their refusals,
// parents and the power hook behind "sata_power".
#include <vexlo/clk.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/ktest.h>
#include <vexlo/platform_device.h>
#include <vexlo/string.h>

extern "C" {
extern int rzd_pm_flags;
ssize_t rzd_pm_show_sata_power(void *, void *, char *);
ssize_t rzd_pm_store_sata_power(void *, void *, const char *, size_t);
}

namespace {
int hook_event;
void *hook_arg;
int sata_hook(int event, void *arg)
{
    hook_event = event;
    hook_arg = arg;
    return 0;
}
}  // namespace

KTEST(board, clock_table)
{
    struct clk *moca = clk_get(nullptr, "moca");
    KT_EXPECT_TRUE(t, !IS_ERR(moca));
    KT_EXPECT_TRUE(t, clk_get(nullptr, "mo") == moca);
    KT_EXPECT_EQ(t, PTR_ERR(clk_get(nullptr, "nosuch")), (long)-ENOENT);
    KT_EXPECT_EQ(t, PTR_ERR(clk_get(nullptr, nullptr)), (long)-ENOENT);

    // Port 1 of the Ethernet clocks is the MoCA port.
    static struct platform_device port0, port1;
    port0.id = 0;
    port1.id = 1;
    static const struct {
        struct device *dev;
        const char *name, *want;
    } map[] = {
        {&port1.dev, "enet-wol", "moca-wol"}, {&port1.dev, "enet", "moca"},
        {&port0.dev, "enet-wol", "enet-wol"}, {nullptr, "enet-wol", "enet-wol"},
    };
    for (const auto &m : map)
        KT_EXPECT_TRUE(t, clk_get(m.dev, m.name) == clk_get(nullptr, m.want));

    // Rates: the MoCA clocks refuse and keep 0; clocks without a set-rate
    // routine and error handles give -22.
    struct clk *phy = clk_get(nullptr, "moca-phy");
    KT_EXPECT_EQ(t, clk_set_rate(phy, 100000000), -ENOENT);
    KT_EXPECT_EQ(t, clk_get_rate(phy), 0ul);
    KT_EXPECT_EQ(t, clk_set_rate(moca, 1), -EINVAL);
    KT_EXPECT_EQ(t, clk_set_rate(clk_get(nullptr, "nosuch"), 1), -EINVAL);
    KT_EXPECT_EQ(t, clk_round_rate(phy, 12345), 0l);
    KT_EXPECT_EQ(t, clk_enable(static_cast<struct clk *>(ERR_PTR(-ENOENT))), -EINVAL);
    KT_EXPECT_TRUE(t, clk_get_parent(clk_get(nullptr, "enet")) == clk_get(nullptr, "network"));

    // Wake-on-LAN clocks switch their flag bit once per first enable and
    // last disable.
    struct clk *wol = clk_get(nullptr, "enet-wol");
    int flags = rzd_pm_flags;
    clk_enable(wol);
    clk_enable(wol);
    KT_EXPECT_EQ(t, rzd_pm_flags & 2, 2);
    clk_disable(wol);
    KT_EXPECT_EQ(t, rzd_pm_flags & 2, 2);
    clk_disable(wol);
    KT_EXPECT_EQ(t, rzd_pm_flags, flags & ~2);

    // "sata_power": the count, and the hook with resume or suspend.
    char buf[8];
    struct clk *sata = clk_get(nullptr, "sata");
    clk_enable(sata);
    rzd_pm_show_sata_power(nullptr, nullptr, buf);
    KT_EXPECT_STREQ(t, buf, "1\n");
    clk_disable(sata);
    rzd_pm_show_sata_power(nullptr, nullptr, buf);
    KT_EXPECT_STREQ(t, buf, "0\n");
    KT_EXPECT_EQ(t, rzd_pm_store_sata_power(nullptr, nullptr, "1", 1), -EINVAL);
    KT_EXPECT_EQ(t, rzd_pm_register_cb("nosuch", sata_hook, nullptr), -ENOENT);
    KT_EXPECT_EQ(t, rzd_pm_register_cb("sata", sata_hook, &hook_event), 0);
    KT_EXPECT_EQ(t, rzd_pm_store_sata_power(nullptr, nullptr, "1", 1), 1);
    KT_EXPECT_EQ(t, hook_event, 0x10);
    KT_EXPECT_TRUE(t, hook_arg == &hook_event);
    KT_EXPECT_EQ(t, rzd_pm_store_sata_power(nullptr, nullptr, "0", 1), 1);
    KT_EXPECT_EQ(t, hook_event, 2);
    KT_EXPECT_EQ(t, rzd_pm_unregister_cb("sata"), 0);
}
