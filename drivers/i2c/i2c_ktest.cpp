/* The I2C core over the test bus and over adapters of the cases' own:
 * client addresses and names, bus numbers, retries on lost arbitration,
 * adapter limits, the SMBus emulation with packet error codes, detection. */
#include <vexlo/i2c.h>
#include <vexlo/ktest.h>
#include <vexlo/module.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" struct i2c_adapter *i2c_test_bus_adapter(void);

namespace {

int calls;
int fail_left;
struct i2c_message last[2];
int last_num;

int counting_xfer(struct i2c_adapter *adap, struct i2c_message *msgs, int num)
{
    calls++;
    last_num = num;
    for (int i = 0; i < num && i < 2; i++)
        last[i] = msgs[i];
    if (fail_left > 0) {
        fail_left--;
        return -EAGAIN;
    }
    return num;
}

u32 counting_func(struct i2c_adapter *adap) { return I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL; }
const struct i2c_bus_algorithm counting_algo = {.master_xfer = counting_xfer, .functionality = counting_func};

}  // namespace

KTEST(i2c, client_addresses)
{
    struct i2c_adapter *adap = i2c_test_bus_adapter();
    struct {
        unsigned short addr, flags;
        const char *name;  // null: refused
    } cases[] = {
        {0x00, 0, nullptr},
        {0x80, 0, nullptr},
        {0x50, 0, nullptr},  // taken by the EEPROM
        {0x3ff, I2C_CLIENT_TEN, "a3ff"},
        {0x400, I2C_CLIENT_TEN, nullptr},
        {0x33, 0, "0033"},
    };
    for (auto &c : cases) {
        struct i2c_board_info info = {};
        strcpy(info.type, "kt-chip");
        info.addr = c.addr;
        info.flags = c.flags;
        struct i2c_client *client = i2c_new_device(adap, &info);
        if (!c.name) {
            if (client)
                ktest_fail(t, __FILE__, __LINE__, "address 0x%x accepted", c.addr);
            continue;
        }
        char want[16];
        snprintf(want, sizeof(want), "%d-%s", adap->nr, c.name);
        KT_EXPECT_TRUE(t, client != nullptr);
        if (client) {
            KT_EXPECT_STREQ(t, dev_name(&client->dev), want);
            i2c_unregister_device(client);
        }
    }
    struct i2c_client *dummy = i2c_new_dummy(adap, 0x51);
    KT_EXPECT_TRUE(t, dummy && dummy->dev.driver != nullptr);  // the "dummy" driver binds it
    i2c_unregister_device(dummy);
}

KTEST(i2c, numbers_retries_and_limits)
{
    static struct i2c_adapter a, b;
    memset(&a, 0, sizeof(a));
    memset(&b, 0, sizeof(b));
    a.algo = b.algo = &counting_algo;
    strcpy(a.name, "kt-a");
    strcpy(b.name, "kt-b");
    a.nr = 7;
    KT_EXPECT_EQ(t, i2c_add_numbered_adapter(&a), 0);
    b.nr = 7;
    KT_EXPECT_EQ(t, i2c_add_numbered_adapter(&b), -EBUSY);
    b.nr = -1;
    KT_EXPECT_EQ(t, i2c_add_numbered_adapter(&b), 0);
    KT_EXPECT_TRUE(t, b.nr != 7 && b.nr >= 0);
    KT_EXPECT_TRUE(t, i2c_get_adapter(7) == &a);
    i2c_put_adapter(&a);

    u8 byte = 0;
    struct i2c_message msgs[3] = {{0x10, 0, 1, &byte}, {0x10, I2C_M_RD, 1, &byte}, {0x10, 0, 1, &byte}};
    a.retries = 2;
    calls = 0;
    fail_left = 3;
    KT_EXPECT_EQ(t, i2c_transfer(&a, msgs, 1), -EAGAIN);
    KT_EXPECT_EQ(t, calls, 3);
    calls = 0;
    fail_left = 1;
    KT_EXPECT_EQ(t, i2c_transfer(&a, msgs, 1), 1);
    KT_EXPECT_EQ(t, calls, 2);

    static const struct i2c_adapter_limits comb = {.flags = I2C_AQ_COMB | I2C_AQ_COMB_WRITE_FIRST,
                                                   .max_read_len = 1};
    a.limits = &comb;
    calls = 0;
    KT_EXPECT_EQ(t, i2c_transfer(&a, msgs, 3), -EOPNOTSUPP);  // too many messages
    KT_EXPECT_EQ(t, i2c_transfer(&a, msgs + 1, 2), -EOPNOTSUPP);  // first must be a write
    KT_EXPECT_EQ(t, calls, 0);
    msgs[1].len = 2;  // combined: the plain read maximum does not apply
    KT_EXPECT_EQ(t, i2c_transfer(&a, msgs, 2), 2);
    KT_EXPECT_EQ(t, i2c_transfer(&a, msgs + 1, 1), -EOPNOTSUPP);  // read too long
    a.limits = nullptr;
    a.retries = 0;

    // The emulation's messages: a byte-data write with PEC is one message
    // of command, value and code; a block write of 33 never reaches the bus.
    calls = 0;
    union i2c_smbus_buffer data;
    data.byte = 0x5a;
    KT_EXPECT_EQ(t, i2c_smbus_xfer(&a, 0x10, I2C_CLIENT_PEC, I2C_SMBUS_WRITE, 0x3, I2C_SMBUS_BYTE_DATA, &data), 0);
    KT_EXPECT_TRUE(t, last_num == 1 && last[0].len == 3);
    data.block[0] = 33;
    KT_EXPECT_EQ(t, i2c_smbus_xfer(&a, 0x10, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_BLOCK_DATA, &data), -EINVAL);
    KT_EXPECT_EQ(t, i2c_smbus_xfer(&a, 0x10, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_I2C_BLOCK_BROKEN, &data), -EOPNOTSUPP);
    data.block[0] = 32;
    KT_EXPECT_EQ(t, i2c_smbus_xfer(&a, 0x10, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_I2C_BLOCK_DATA, &data), 0);
    KT_EXPECT_EQ(t, last[0].len, 33);
    KT_EXPECT_EQ(t, calls, 2);
    // A quick command ignores the PEC flag.
    KT_EXPECT_EQ(t, i2c_smbus_xfer(&a, 0x10, I2C_CLIENT_PEC, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr), 0);
    KT_EXPECT_EQ(t, last[0].len, 0);

    i2c_del_adapter(&b);
    i2c_del_adapter(&a);
    KT_EXPECT_TRUE(t, i2c_get_adapter(7) == nullptr);
}

KTEST(i2c, smbus_over_test_bus)
{
    struct i2c_adapter *adap = i2c_test_bus_adapter();
    struct i2c_client c = {};
    c.adapter = adap;
    c.addr = 0x48;
    KT_EXPECT_EQ(t, i2c_smbus_read_byte_data(&c, 0x11), 0x11);
    KT_EXPECT_EQ(t, i2c_smbus_write_byte_data(&c, 0x90, 0x42), 0);
    KT_EXPECT_EQ(t, i2c_smbus_read_byte_data(&c, 0x90), 0x42);
    KT_EXPECT_EQ(t, i2c_smbus_read_word_data(&c, 0x12), 0x1312);
    u8 vals[40];
    KT_EXPECT_EQ(t, i2c_smbus_read_i2c_block_data(&c, 0x60, 40, vals), 32);  // cut to a block
    KT_EXPECT_TRUE(t, vals[0] == 0x60 && vals[31] == 0x7f);
    static u8 forty[40];
    for (int i = 0; i < 40; i++)
        forty[i] = (u8)(0xc0 + i);
    KT_EXPECT_EQ(t, i2c_smbus_write_i2c_block_data(&c, 0xa0, 40, forty), 0);
    KT_EXPECT_EQ(t, i2c_smbus_read_byte_data(&c, 0xa0 + 31), 0xc0 + 31);
    KT_EXPECT_EQ(t, i2c_smbus_read_byte_data(&c, 0xa0 + 32), 0xa0 + 32);  // only 32 were sent

    c.addr = 0x2c;
    c.flags = I2C_CLIENT_PEC;
    KT_EXPECT_EQ(t, i2c_smbus_read_block_data(&c, 0x10, vals), 5);
    KT_EXPECT_TRUE(t, memcmp(vals, "vexlo", 5) == 0);
    union i2c_smbus_buffer data;
    data.byte = 0x77;
    KT_EXPECT_EQ(t, i2c_smbus_xfer(adap, 0x2c, I2C_CLIENT_PEC, I2C_SMBUS_READ, 0x21, I2C_SMBUS_BYTE_DATA, &data),
                 -EBADMSG);
    KT_EXPECT_EQ(t, data.byte, 0x77);  // not updated
    // A controller's block count above 32 fails the read; the block is untouched.
    memset(&data, 0x11, sizeof(data));
    KT_EXPECT_EQ(t, i2c_smbus_xfer(adap, 0x2c, 0, I2C_SMBUS_READ, 0x20, I2C_SMBUS_BLOCK_DATA, &data), -EPROTO);
    KT_EXPECT_EQ(t, data.block[33], 0x11);
    c.addr = 0x70;
    c.flags = 0;
    KT_EXPECT_EQ(t, i2c_smbus_read_byte(&c), -ENXIO);
}

namespace {
const unsigned short kt_addrs[] = {0x48, 0x49, 0x07, 0x4a, I2C_CLIENT_END};
int detect_calls;
int kt_detect(struct i2c_client *client, struct i2c_board_info *info)
{
    detect_calls++;
    strcpy(info->type, "kt-detected");
    return 0;
}
const struct i2c_id_entry kt_ids[] = {{"kt-detected", 0}, {}};
int kt_probe(struct i2c_client *client, const struct i2c_id_entry *id) { return 0; }
}  // namespace

// Detection skips busy addresses and stops at a reserved one.
KTEST(i2c, detection)
{
    struct i2c_adapter *adap = i2c_test_bus_adapter();
    static struct i2c_driver drv;
    memset(&drv, 0, sizeof(drv));
    drv.class_ = I2C_CLASS_HWMON;
    drv.probe = kt_probe;
    drv.driver.name = "kt-detect";
    drv.id_table = kt_ids;
    drv.detect = kt_detect;
    drv.address_list = kt_addrs;
    unsigned old_class = adap->class_;
    adap->class_ = 0;
    detect_calls = 0;
    KT_EXPECT_EQ(t, i2c_add_driver(&drv), 0);
    KT_EXPECT_EQ(t, detect_calls, 0);  // no class in common
    i2c_del_driver(&drv);
    adap->class_ = I2C_CLASS_HWMON;
    memset(&drv.driver, 0, sizeof(drv.driver));
    drv.driver.name = "kt-detect";
    KT_EXPECT_EQ(t, i2c_add_driver(&drv), 0);
    // 0x48 is busy, 0x49 answers nobody, 0x07 ends the walk.
    KT_EXPECT_EQ(t, detect_calls, 0);
    i2c_del_driver(&drv);
    adap->class_ = old_class;
}
