// The test image's I2C bus: an adapter whose transfers are served by
// emulated chips instead of wires, so that the I2C core, its SMBus layer,
// register maps and /dev/i2c-N can be exercised end to end:
//  0x50 "vexlo-eeprom": a 256-byte EEPROM (write: offset then data; read:
//       from the offset on), filled from the firmware file
//       "vexlo-test-eeprom.bin";
//  0x48 "vexlo-regs": a file of 256 byte registers with an auto-incrementing
//       register pointer, for register maps;
//  0x2c "vexlo-smbus": an SMBus chip answering block reads (register 0x10
//       the block "vexlo", register 0x20 a count of 40, more than a block
//       may hold) and appending a correct packet error code to reads the
//       master asks it for (register 0x21: a wrong one).
#include <vexlo/firmware.h>
#include <vexlo/i2c.h>
#include <vexlo/init.h>
#include <vexlo/module.h>
#include <vexlo/string.h>

namespace {

struct test_chip {
    u16 addr;
    u8 mem[256];
    u8 ptr;
};

test_chip eeprom = {0x50, {}, 0};
test_chip regs = {0x48, {}, 0};
test_chip smbus_chip = {0x2c, {}, 0};
test_chip *const chips[] = {&eeprom, &regs, &smbus_chip};

u8 crc8(u8 crc, u8 byte)
{
    crc ^= byte;
    for (int i = 0; i < 8; i++)
        crc = (crc & 0x80) ? (u8)((crc << 1) ^ 0x07) : (u8)(crc << 1);
    return crc;
}

test_chip *find_chip(u16 addr)
{
    for (test_chip *c : chips)
        if (c->addr == addr)
            return c;
    return nullptr;
}

// The SMBus chip's block replies: the count first, then the data.
int smbus_block(u8 reg, u8 *out)
{
    if (reg == 0x10) {
        out[0] = 5;
        memcpy(out + 1, "vexlo", 5);
        return 6;
    }
    if (reg == 0x20) {
        out[0] = 40;
        memset(out + 1, 0xa5, 40);
        return 41;
    }
    return -1;
}

int test_xfer(struct i2c_adapter *adap, struct i2c_message *msgs, int num)
{
    u8 pec = 0;
    for (int i = 0; i < num; i++) {
        struct i2c_message *m = &msgs[i];
        test_chip *c = find_chip(m->addr);
        if (!c || (m->flags & I2C_M_TEN))
            return -ENXIO;  // nobody acknowledges the address
        bool rd = m->flags & I2C_M_RD;
        pec = crc8(pec, (u8)((m->addr << 1) | rd));
        if (!rd) {
            if (m->len > 0)
                c->ptr = m->buf[0];
            for (int j = 1; j < m->len; j++) {
                // A trailing packet error code is not data.
                if ((m->flags & I2C_CLIENT_PEC) && j == m->len - 1)
                    break;
                c->mem[(u8)(c->ptr + j - 1)] = m->buf[j];
            }
            for (int j = 0; j < m->len; j++)
                pec = crc8(pec, m->buf[j]);
            continue;
        }
        int len = m->len;
        u8 reg = c->ptr;
        bool with_pec = m->flags & I2C_CLIENT_PEC;
        int data_len = with_pec ? len - 1 : len;
        if (m->flags & I2C_M_RECV_LEN) {
            u8 block[64];
            int n = c == &smbus_chip ? smbus_block(c->ptr, block) : -1;
            if (n < 0)
                return -EIO;
            // The bus stores what the chip sends: the master asked for a
            // count byte and reads that many bytes more.
            int extra = block[0];
            if (extra > I2C_SMBUS_BLOCK_MAX)
                extra = I2C_SMBUS_BLOCK_MAX;  // never past the buffer the master gave
            memcpy(m->buf, block, 1 + extra);
            m->buf[0] = block[0];
            data_len = 1 + extra;
            m->len = (u16)(m->len + extra);
        } else {
            for (int j = 0; j < data_len; j++)
                m->buf[j] = c->mem[(u8)(c->ptr + j)];
            c->ptr = (u8)(c->ptr + data_len);
        }
        for (int j = 0; j < data_len; j++)
            pec = crc8(pec, m->buf[j]);
        if (with_pec)
            m->buf[data_len] = c == &smbus_chip && reg == 0x21 ? (u8)~pec : pec;
    }
    return num;
}

u32 test_func(struct i2c_adapter *adap) { return I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL | I2C_FUNC_SMBUS_READ_BLOCK_DATA; }

const struct i2c_bus_algorithm test_algo = {.master_xfer = test_xfer, .functionality = test_func};

struct i2c_adapter test_adapter = {.algo = &test_algo, .name = "vexlo test bus"};

void eeprom_loaded(const struct firmware *fw, void *context)
{
    if (!fw)
        return;
    memcpy(eeprom.mem, fw->data, fw->size < sizeof(eeprom.mem) ? fw->size : sizeof(eeprom.mem));
    release_firmware(fw);
}

// The chip driver bound to the EEPROM client: it only answers to its name.
const struct i2c_id_entry eeprom_ids[] = {{"vexlo-eeprom", 0}, {}};
int eeprom_probe(struct i2c_client *client, const struct i2c_id_entry *id) { return 0; }
struct i2c_driver eeprom_driver = {
    .probe = eeprom_probe,
    .driver = {.name = "vexlo-eeprom"},
    .id_table = eeprom_ids,
};

}  // namespace

extern "C" {

static int __init i2c_test_bus_init(void)
{
    for (int i = 0; i < 256; i++)
        regs.mem[i] = (u8)i;
    int ret = i2c_add_adapter(&test_adapter);
    if (ret)
        return ret;
    (void)request_firmware_nowait(nullptr, true, "vexlo-test-eeprom.bin", &test_adapter.dev, GFP_KERNEL, nullptr,
                                  eeprom_loaded);
    ret = i2c_add_driver(&eeprom_driver);
    if (ret)
        return ret;
    static const struct i2c_board_info info[] = {
        {.type = "vexlo-eeprom", .addr = 0x50},
        {.type = "vexlo-regs", .addr = 0x48},
        {.type = "vexlo-smbus", .addr = 0x2c},
    };
    for (const auto &i : info)
        if (!i2c_new_device(&test_adapter, &i))
            return -ENODEV;
    return 0;
}
device_initcall(i2c_test_bus_init);

// The test image's adapter, for in-kernel cases.
struct i2c_adapter *i2c_test_bus_adapter(void) { return &test_adapter; }

}  // extern "C"
