// SMBus transactions on any adapter: passed to a controller that speaks
// SMBus, or emulated with one or two I2C messages, with packet error codes.
#include <vexlo/i2c.h>
#include <vexlo/jiffies.h>
#include <vexlo/string.h>

namespace {

// CRC-8, polynomial x^8 + x^2 + x + 1, most significant bit first.
constexpr u8 crc8_entry(u8 v)
{
    for (int i = 0; i < 8; i++)
        v = (v & 0x80) ? (u8)((v << 1) ^ 0x07) : (u8)(v << 1);
    return v;
}

struct crc8_table_t {
    u8 v[256];
};

constexpr crc8_table_t make_crc8_table()
{
    crc8_table_t t = {};
    for (int i = 0; i < 256; i++)
        t.v[i] = crc8_entry((u8)i);
    return t;
}

constexpr crc8_table_t crc8_table = make_crc8_table();

u8 i2c_smbus_pec(u8 crc, const u8 *p, size_t count)
{
    for (size_t i = 0; i < count; i++)
        crc = crc8_table.v[crc ^ p[i]];
    return crc;
}

u8 i2c_smbus_msg_pec(u8 pec, struct i2c_message *msg)
{
    u8 addr = (u8)((msg->addr << 1) | !!(msg->flags & I2C_M_RD));
    pec = i2c_smbus_pec(pec, &addr, 1);
    return i2c_smbus_pec(pec, msg->buf, msg->len);
}

void i2c_smbus_add_pec(struct i2c_message *msg)
{
    msg->buf[msg->len] = i2c_smbus_msg_pec(0, msg);
    msg->len++;
}

int i2c_smbus_check_pec(u8 cpec, struct i2c_message *msg)
{
    u8 rpec = msg->buf[--msg->len];
    cpec = i2c_smbus_msg_pec(cpec, msg);
    if (rpec != cpec)
        return -EBADMSG;
    return 0;
}

s32 i2c_smbus_xfer_emulated(struct i2c_adapter *adapter, u16 addr, unsigned short flags, char read_write,
                            u8 command, int size, union i2c_smbus_buffer *data)
{
    // The second message's buffer has room for the largest block, its count
    // and a PEC byte; the first one for a block write with its PEC.
    u8 msgbuf0[I2C_SMBUS_BLOCK_MAX + 3];
    u8 msgbuf1[I2C_SMBUS_BLOCK_MAX + 2];
    int num = read_write == I2C_SMBUS_READ ? 2 : 1;
    struct i2c_message msg[2] = {{addr, flags, 1, msgbuf0}, {addr, (u16)(flags | I2C_M_RD), 0, msgbuf1}};
    msgbuf0[0] = command;
    bool partial_pec = false;

    switch (size) {
    case I2C_SMBUS_QUICK:
        msg[0].len = 0;
        msg[0].flags = flags | (read_write == I2C_SMBUS_READ ? I2C_M_RD : 0);
        num = 1;
        break;
    case I2C_SMBUS_BYTE:
        if (read_write == I2C_SMBUS_READ) {
            msg[0].flags = I2C_M_RD | flags;
            num = 1;
        }
        break;
    case I2C_SMBUS_BYTE_DATA:
        if (read_write == I2C_SMBUS_READ)
            msg[1].len = 1;
        else {
            msg[0].len = 2;
            msgbuf0[1] = data->byte;
        }
        break;
    case I2C_SMBUS_WORD_DATA:
        if (read_write == I2C_SMBUS_READ)
            msg[1].len = 2;
        else {
            msg[0].len = 3;
            msgbuf0[1] = data->word & 0xff;
            msgbuf0[2] = data->word >> 8;
        }
        break;
    case I2C_SMBUS_PROC_CALL:
        num = 2;
        read_write = I2C_SMBUS_READ;
        msg[0].len = 3;
        msg[1].len = 2;
        msgbuf0[1] = data->word & 0xff;
        msgbuf0[2] = data->word >> 8;
        break;
    case I2C_SMBUS_BLOCK_DATA:
        if (read_write == I2C_SMBUS_READ) {
            msg[1].flags |= I2C_M_RECV_LEN;
            msg[1].len = 1;
        } else {
            msg[0].len = data->block[0] + 2;
            if (msg[0].len > I2C_SMBUS_BLOCK_MAX + 2) {
                dev_err(&adapter->dev, "Invalid block write size %d\n", data->block[0]);
                return -EINVAL;
            }
            for (int i = 1; i < msg[0].len; i++)
                msgbuf0[i] = data->block[i - 1];
        }
        break;
    case I2C_SMBUS_BLOCK_PROC_CALL:
        num = 2;
        read_write = I2C_SMBUS_READ;
        if (data->block[0] > I2C_SMBUS_BLOCK_MAX) {
            dev_err(&adapter->dev, "Invalid block write size %d\n", data->block[0]);
            return -EINVAL;
        }
        msg[0].len = data->block[0] + 2;
        for (int i = 1; i < msg[0].len; i++)
            msgbuf0[i] = data->block[i - 1];
        msg[1].flags |= I2C_M_RECV_LEN;
        msg[1].len = 1;
        break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
        if (read_write == I2C_SMBUS_READ) {
            // A count from a user beyond a block would overrun the buffer.
            if (data->block[0] > I2C_SMBUS_BLOCK_MAX)
                return -EINVAL;
            msg[1].len = data->block[0];
        } else {
            msg[0].len = data->block[0] + 1;
            if (msg[0].len > I2C_SMBUS_BLOCK_MAX + 1) {
                dev_err(&adapter->dev, "Invalid block write size %d\n", data->block[0]);
                return -EINVAL;
            }
            for (int i = 1; i <= data->block[0]; i++)
                msgbuf0[i] = data->block[i];
        }
        break;
    default:
        dev_err(&adapter->dev, "Unsupported transaction %d\n", size);
        return -EOPNOTSUPP;
    }

    bool pec = (flags & I2C_CLIENT_PEC) && size != I2C_SMBUS_QUICK && size != I2C_SMBUS_I2C_BLOCK_DATA;
    if (pec) {
        if (!(msg[0].flags & I2C_M_RD)) {
            if (num == 1)
                i2c_smbus_add_pec(&msg[0]);
            else
                partial_pec = true;
        }
        if (msg[num - 1].flags & I2C_M_RD)
            msg[num - 1].len++;
    }
    u8 partial = partial_pec ? i2c_smbus_msg_pec(0, &msg[0]) : 0;

    int status = i2c_transfer(adapter, msg, num);
    if (status < 0)
        return status;

    // A controller must report no more than a whole block; a larger count
    // would run past the block, so the transaction fails instead.
    struct i2c_message *last = &msg[num - 1];
    if ((last->flags & I2C_M_RECV_LEN) && last->buf[0] > I2C_SMBUS_BLOCK_MAX)
        return -EPROTO;

    if (pec && (last->flags & I2C_M_RD)) {
        status = i2c_smbus_check_pec(partial, last);
        if (status < 0)
            return status;
    }

    if (read_write == I2C_SMBUS_READ) {
        switch (size) {
        case I2C_SMBUS_BYTE:
            data->byte = msgbuf0[0];
            break;
        case I2C_SMBUS_BYTE_DATA:
            data->byte = msgbuf1[0];
            break;
        case I2C_SMBUS_WORD_DATA:
        case I2C_SMBUS_PROC_CALL:
            data->word = (u16)(msgbuf1[0] | (msgbuf1[1] << 8));
            break;
        case I2C_SMBUS_I2C_BLOCK_DATA:
            for (int i = 0; i < data->block[0]; i++)
                data->block[i + 1] = msgbuf1[i];
            break;
        case I2C_SMBUS_BLOCK_DATA:
        case I2C_SMBUS_BLOCK_PROC_CALL:
            for (int i = 0; i < msgbuf1[0] + 1; i++)
                data->block[i] = msgbuf1[i];
            break;
        }
    }
    return 0;
}

struct i2c_adapter *root_of(struct i2c_adapter *adapter)
{
    struct i2c_adapter *parent;
    while ((parent = i2c_parent_is_i2c_adapter(adapter)))
        adapter = parent;
    return adapter;
}

}  // namespace

extern "C" {

s32 i2c_smbus_xfer(struct i2c_adapter *adapter, u16 addr, unsigned short flags, char read_write, u8 command,
                   int protocol, union i2c_smbus_buffer *data)
{
    flags &= I2C_M_TEN | I2C_CLIENT_PEC | I2C_CLIENT_SCCB;
    if (adapter->algo->smbus_xfer) {
        rt_mutex_lock(&root_of(adapter)->bus_lock);
        unsigned long orig_jiffies = jiffies;
        s32 res = 0;
        for (int tries = 0; tries <= adapter->retries; tries++) {
            res = adapter->algo->smbus_xfer(adapter, addr, flags, read_write, command, protocol, data);
            if (res != -EAGAIN)
                break;
            if (time_after(jiffies, orig_jiffies + adapter->timeout))
                break;
        }
        rt_mutex_unlock(&root_of(adapter)->bus_lock);
        if (res != -EOPNOTSUPP || !adapter->algo->master_xfer)
            return res;
    }
    return i2c_smbus_xfer_emulated(adapter, addr, flags, read_write, command, protocol, data);
}

s32 i2c_smbus_read_byte(const struct i2c_client *client)
{
    union i2c_smbus_buffer data;
    int status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data);
    return status < 0 ? status : data.byte;
}

s32 i2c_smbus_write_byte(const struct i2c_client *client, u8 value)
{
    return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, value, I2C_SMBUS_BYTE,
                          nullptr);
}

s32 i2c_smbus_read_byte_data(const struct i2c_client *client, u8 command)
{
    union i2c_smbus_buffer data;
    int status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command,
                                I2C_SMBUS_BYTE_DATA, &data);
    return status < 0 ? status : data.byte;
}

s32 i2c_smbus_write_byte_data(const struct i2c_client *client, u8 command, u8 value)
{
    union i2c_smbus_buffer data;
    data.byte = value;
    return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, command,
                          I2C_SMBUS_BYTE_DATA, &data);
}

s32 i2c_smbus_read_word_data(const struct i2c_client *client, u8 command)
{
    union i2c_smbus_buffer data;
    int status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command,
                                I2C_SMBUS_WORD_DATA, &data);
    return status < 0 ? status : data.word;
}

s32 i2c_smbus_write_word_data(const struct i2c_client *client, u8 command, u16 value)
{
    union i2c_smbus_buffer data;
    data.word = value;
    return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, command,
                          I2C_SMBUS_WORD_DATA, &data);
}

s32 i2c_smbus_read_block_data(const struct i2c_client *client, u8 command, u8 *values)
{
    union i2c_smbus_buffer data;
    int status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command,
                                I2C_SMBUS_BLOCK_DATA, &data);
    if (status)
        return status;
    memcpy(values, &data.block[1], data.block[0]);
    return data.block[0];
}

s32 i2c_smbus_write_block_data(const struct i2c_client *client, u8 command, u8 length, const u8 *values)
{
    union i2c_smbus_buffer data;
    if (length > I2C_SMBUS_BLOCK_MAX)
        length = I2C_SMBUS_BLOCK_MAX;
    data.block[0] = length;
    memcpy(&data.block[1], values, length);
    return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, command,
                          I2C_SMBUS_BLOCK_DATA, &data);
}

s32 i2c_smbus_read_i2c_block_data(const struct i2c_client *client, u8 command, u8 length, u8 *values)
{
    union i2c_smbus_buffer data;
    if (length > I2C_SMBUS_BLOCK_MAX)
        length = I2C_SMBUS_BLOCK_MAX;
    data.block[0] = length;
    int status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command,
                                I2C_SMBUS_I2C_BLOCK_DATA, &data);
    if (status < 0)
        return status;
    memcpy(values, &data.block[1], data.block[0]);
    return data.block[0];
}

s32 i2c_smbus_write_i2c_block_data(const struct i2c_client *client, u8 command, u8 length, const u8 *values)
{
    union i2c_smbus_buffer data;
    if (length > I2C_SMBUS_BLOCK_MAX)
        length = I2C_SMBUS_BLOCK_MAX;
    data.block[0] = length;
    memcpy(data.block + 1, values, length);
    return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, command,
                          I2C_SMBUS_I2C_BLOCK_DATA, &data);
}

}  // extern "C"
