/* Multiplexed segments over a parent adapter of the case's own: channel
 * selection around every transfer, a failing selection, classes shared
 * with ancestors, one address per segment, and forced bus numbers. */
#include <vexlo/i2c-mux.h>
#include <vexlo/ktest.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

namespace {

int xfers, selected = -1, deselects;

int parent_xfer(struct i2c_adapter *adap, struct i2c_message *msgs, int num)
{
    xfers++;
    return num;
}
u32 parent_func(struct i2c_adapter *adap) { return I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL; }
const struct i2c_bus_algorithm parent_algo = {.master_xfer = parent_xfer, .functionality = parent_func};

int mux_select(struct i2c_adapter *parent, void *priv, u32 chan)
{
    if (chan == 2)
        return -EIO;
    selected = int(chan);
    return 0;
}
int mux_deselect(struct i2c_adapter *parent, void *priv, u32 chan)
{
    deselects++;
    selected = -1;
    return 0;
}

void kt_release(struct device *dev) {}

}  // namespace

KTEST(i2c_mux, segments)
{
    static struct i2c_adapter parent;
    memset(&parent, 0, sizeof(parent));
    parent.algo = &parent_algo;
    parent.class_ = I2C_CLASS_HWMON;
    strcpy(parent.name, "kt-mux-parent");
    KT_EXPECT_EQ(t, i2c_add_adapter(&parent), 0);
    static struct device mux;
    memset(&mux, 0, sizeof(mux));
    device_initialize(&mux);
    mux.release = kt_release;
    (void)dev_set_name(&mux, "kt-mux");
    KT_EXPECT_EQ(t, device_add(&mux), 0);

    struct i2c_adapter *s0 = i2c_add_mux_adapter(&parent, &mux, nullptr, 0, 0, I2C_CLASS_HWMON, mux_select,
                                                 mux_deselect);
    struct i2c_adapter *s1 = i2c_add_mux_adapter(&parent, &mux, nullptr, 0, 1, I2C_CLASS_SPD, mux_select,
                                                 mux_deselect);
    struct i2c_adapter *s2 = i2c_add_mux_adapter(&parent, &mux, nullptr, 0, 2, 0, mux_select, mux_deselect);
    KT_EXPECT_TRUE(t, s0 && s1 && s2);
    if (!s0 || !s1 || !s2)
        return;
    KT_EXPECT_EQ(t, s0->class_, 0);  // shared with the parent: dropped
    KT_EXPECT_EQ(t, s1->class_, I2C_CLASS_SPD);
    char want[48];
    snprintf(want, sizeof(want), "i2c-%d-mux (chan_id 1)", parent.nr);
    KT_EXPECT_STREQ(t, s1->name, want);
    KT_EXPECT_TRUE(t, i2c_add_mux_adapter(&parent, &mux, nullptr, s1->nr, 3, 0, mux_select, mux_deselect) == nullptr);

    u8 byte = 0;
    struct i2c_message msg = {0x30, 0, 1, &byte};
    xfers = deselects = 0;
    KT_EXPECT_EQ(t, i2c_transfer(s1, &msg, 1), 1);
    KT_EXPECT_EQ(t, xfers, 1);
    KT_EXPECT_EQ(t, deselects, 1);
    KT_EXPECT_EQ(t, i2c_transfer(s2, &msg, 1), -EIO);  // the bus is not touched
    KT_EXPECT_EQ(t, xfers, 1);
    KT_EXPECT_EQ(t, deselects, 2);

    // One address on each segment; the parent then cannot have it.
    struct i2c_board_info info = {};
    strcpy(info.type, "kt-chip");
    info.addr = 0x30;
    struct i2c_client *c0 = i2c_new_device(s0, &info);
    struct i2c_client *c1 = i2c_new_device(s1, &info);
    KT_EXPECT_TRUE(t, c0 && c1);
    KT_EXPECT_TRUE(t, i2c_new_device(&parent, &info) == nullptr);
    i2c_unregister_device(c0);
    i2c_unregister_device(c1);

    i2c_del_mux_adapter(s2);
    i2c_del_mux_adapter(s1);
    i2c_del_mux_adapter(s0);
    i2c_del_adapter(&parent);
    device_del(&mux);
}
