// Multiplexed I2C segments: each channel of a multiplexer is an adapter
// whose parent device is the parent adapter, so the core locks the root
// adapter around a whole transfer, the channel selection included.
#include <vexlo/i2c-mux.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/sysfs.h>

namespace {

struct i2c_mux_channel {
    struct i2c_adapter adap;
    struct i2c_bus_algorithm algo;
    struct i2c_adapter *parent;
    struct device *mux_dev;
    void *mux_priv;
    u32 chan_id;
    int (*select)(struct i2c_adapter *, void *mux_priv, u32 chan_id);
    int (*deselect)(struct i2c_adapter *, void *mux_priv, u32 chan_id);
};

// The root bus lock is already held: the parent's routines are called
// without taking it again.
int i2c_mux_master_xfer(struct i2c_adapter *adap, struct i2c_message msgs[], int num)
{
    auto *priv = static_cast<struct i2c_mux_channel *>(adap->algo_data);
    struct i2c_adapter *parent = priv->parent;
    int ret = priv->select(parent, priv->mux_priv, priv->chan_id);
    if (ret >= 0)
        ret = __i2c_transfer(parent, msgs, num);
    if (priv->deselect)
        priv->deselect(parent, priv->mux_priv, priv->chan_id);
    return ret;
}

int i2c_mux_smbus_xfer(struct i2c_adapter *adap, u16 addr, unsigned short flags, char read_write, u8 command,
                       int size, union i2c_smbus_buffer *data)
{
    auto *priv = static_cast<struct i2c_mux_channel *>(adap->algo_data);
    struct i2c_adapter *parent = priv->parent;
    int ret = priv->select(parent, priv->mux_priv, priv->chan_id);
    if (ret >= 0)
        ret = parent->algo->smbus_xfer(parent, addr, flags, read_write, command, size, data);
    if (priv->deselect)
        priv->deselect(parent, priv->mux_priv, priv->chan_id);
    return ret;
}

u32 i2c_mux_functionality(struct i2c_adapter *adap)
{
    auto *priv = static_cast<struct i2c_mux_channel *>(adap->algo_data);
    struct i2c_adapter *parent = priv->parent;
    return parent->algo->functionality(parent);
}

unsigned int i2c_mux_parent_classes(struct i2c_adapter *parent)
{
    unsigned int class_ = 0;
    do {
        class_ |= parent->class_;
        parent = i2c_parent_is_i2c_adapter(parent);
    } while (parent);
    return class_;
}

}  // namespace

extern "C" {

struct i2c_adapter *i2c_add_mux_adapter(struct i2c_adapter *parent, struct device *mux_dev, void *mux_priv,
                                        u32 force_nr, u32 chan_id, unsigned int class_,
                                        int (*select)(struct i2c_adapter *, void *, u32),
                                        int (*deselect)(struct i2c_adapter *, void *, u32))
{
    auto *priv = static_cast<struct i2c_mux_channel *>(kzalloc(sizeof(struct i2c_mux_channel), GFP_KERNEL));
    if (!priv)
        return nullptr;
    priv->parent = parent;
    priv->mux_dev = mux_dev;
    priv->mux_priv = mux_priv;
    priv->chan_id = chan_id;
    priv->select = select;
    priv->deselect = deselect;

    if (parent->algo->master_xfer)
        priv->algo.master_xfer = i2c_mux_master_xfer;
    if (parent->algo->smbus_xfer)
        priv->algo.smbus_xfer = i2c_mux_smbus_xfer;
    priv->algo.functionality = i2c_mux_functionality;

    snprintf(priv->adap.name, sizeof(priv->adap.name), "i2c-%d-mux (chan_id %d)", i2c_adapter_id(parent),
             chan_id);
    priv->adap.owner = nullptr;
    priv->adap.algo = &priv->algo;
    priv->adap.algo_data = priv;
    priv->adap.dev.parent = &parent->dev;
    priv->adap.retries = parent->retries;
    priv->adap.timeout = parent->timeout;
    priv->adap.limits = parent->limits;

    if (class_) {
        unsigned int parent_classes = i2c_mux_parent_classes(parent);
        if (parent_classes & class_)
            dev_err(&parent->dev, "Segment %d behind mux can't share classes with ancestors\n", chan_id);
        else
            priv->adap.class_ = class_;
    }

    int ret;
    if (force_nr) {
        priv->adap.nr = force_nr;
        ret = i2c_add_numbered_adapter(&priv->adap);
    } else {
        ret = i2c_add_adapter(&priv->adap);
    }
    if (ret < 0) {
        dev_err(&parent->dev, "failed to add mux-adapter (error=%d)\n", ret);
        kfree(priv);
        return nullptr;
    }

    WARN(sysfs_create_link(&priv->adap.dev.kobj, &mux_dev->kobj, "mux_device"),
         "can't create symlink to mux device\n");
    char symlink_name[20];
    snprintf(symlink_name, sizeof(symlink_name), "channel-%u", chan_id);
    WARN(sysfs_create_link(&mux_dev->kobj, &priv->adap.dev.kobj, symlink_name),
         "can't create symlink for channel %u\n", chan_id);
    dev_info(&parent->dev, "Added multiplexed i2c bus %d\n", i2c_adapter_id(&priv->adap));
    return &priv->adap;
}

void i2c_del_mux_adapter(struct i2c_adapter *adap)
{
    auto *priv = static_cast<struct i2c_mux_channel *>(adap->algo_data);
    char symlink_name[20];
    snprintf(symlink_name, sizeof(symlink_name), "channel-%u", priv->chan_id);
    sysfs_remove_link(&priv->mux_dev->kobj, symlink_name);
    sysfs_remove_link(&priv->adap.dev.kobj, "mux_device");
    i2c_del_adapter(adap);
    kfree(priv);
}

}  // extern "C"
