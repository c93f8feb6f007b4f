/* Early platform drivers: the boot-option value forms, and the probe order
 * of a user-chosen device before the others. */
#include <vexlo/ktest.h>
#include <vexlo/platform_device.h>
#include <vexlo/string.h>

namespace {

int order[4], norder;
int kt_probe(struct platform_device *pdev)
{
    if (norder < 4)
        order[norder++] = pdev->id;
    return 0;
}

}  // namespace

KTEST(platform_early, option_values_and_probe_order)
{
    static struct platform_driver pdrv = {.probe = kt_probe, .driver = {.name = "ktearly"}};
    static char buffer[16];
    struct {
        const char *opt;
        int id;
        const char *buf;
    } cases[] = {
        {"ktearly", -1, ""},
        {"ktearly.2,more", 2, "more"},
        {"ktearly.x", EARLY_PLATFORM_ID_ERROR, "ktearly.x"},
        {"ktearlyfoo", EARLY_PLATFORM_ID_ERROR, "ktearlyfoo"},
    };
    for (auto &c : cases) {
        static struct early_platform_driver ep;
        memset(&ep, 0, sizeof(ep));
        ep.class_str = "kt";
        ep.pdrv = &pdrv;
        ep.requested_id = EARLY_PLATFORM_ID_UNSET;
        ep.buffer = buffer;
        ep.bufsize = sizeof(buffer);
        memset(buffer, 0x55, sizeof(buffer));
        char opt[32];
        strcpy(opt, c.opt);
        KT_EXPECT_EQ(t, early_platform_driver_register(&ep, opt), 0);
        KT_EXPECT_EQ(t, ep.requested_id, c.id);
        KT_EXPECT_STREQ(t, buffer, c.buf);
        list_del(&ep.list);
    }

    // The user asked for device 1: it is probed first, then 0; 1 is not
    // probed twice.
    static struct platform_device d0 = {.name = "ktearly", .id = 0}, d1 = {.name = "ktearly", .id = 1};
    struct platform_device *devs[] = {&d0, &d1};
    early_platform_add_devices(devs, 2);
    static struct early_platform_driver ep = {.class_str = "kt", .pdrv = &pdrv, .requested_id = -2};
    char opt[] = "ktearly.1";
    KT_EXPECT_EQ(t, early_platform_driver_register(&ep, opt), 0);
    norder = 0;
    KT_EXPECT_EQ(t, early_platform_driver_probe(const_cast<char *>("kt"), 5, 0), 2);
    KT_EXPECT_EQ(t, norder, 2);
    KT_EXPECT_EQ(t, order[0], 1);
    KT_EXPECT_EQ(t, order[1], 0);
    KT_EXPECT_STREQ(t, d1.dev.init_name, "ktearly.1");
    list_del(&ep.list);
    early_platform_cleanup();
    KT_EXPECT_TRUE(t, d0.dev.devres_head.next == nullptr);
}
