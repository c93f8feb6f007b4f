/* I2C adapters, clients and drivers, transfers and SMBus transactions. */
#pragma once

#include <uapi/asm/i2c.h>
#include <vexlo/completion.h>
#include <vexlo/device.h>
#include <vexlo/list.h>
#include <vexlo/mutex.h>
#include <vexlo/rtmutex.h>

#define I2C_NAME_SIZE 20

/* Client flags. */
#define I2C_CLIENT_PEC 0x04
#define I2C_CLIENT_TEN 0x10
#define I2C_CLIENT_WAKE 0x80
#define I2C_CLIENT_SCCB 0x9000

/* Adapter classes. */
#define I2C_CLASS_HWMON (1 << 0)
#define I2C_CLASS_DDC (1 << 3)
#define I2C_CLASS_SPD (1 << 7)
#define I2C_CLASS_DEPRECATED (1 << 8)

#define I2C_CLIENT_END 0xfffeU

struct i2c_adapter;
struct i2c_client;
struct i2c_board_info;
struct module;

struct i2c_bus_algorithm {
    int (*master_xfer)(struct i2c_adapter *adap, struct i2c_message *msgs, int num);
    int (*smbus_xfer)(struct i2c_adapter *adap, u16 addr, unsigned short flags, char read_write, u8 command,
                      int size, union i2c_smbus_buffer *data);
    u32 (*functionality)(struct i2c_adapter *adap);
};

#define I2C_AQ_COMB (1 << 0)
#define I2C_AQ_COMB_WRITE_FIRST (1 << 1)
#define I2C_AQ_COMB_READ_SECOND (1 << 2)
#define I2C_AQ_COMB_SAME_ADDR (1 << 3)
#define I2C_AQ_COMB_WRITE_THEN_READ \
    (I2C_AQ_COMB | I2C_AQ_COMB_WRITE_FIRST | I2C_AQ_COMB_READ_SECOND | I2C_AQ_COMB_SAME_ADDR)

struct i2c_adapter_limits {
    u64 flags;
    int max_num_msgs;
    u16 max_write_len;
    u16 max_read_len;
    u16 max_comb_1st_msg_len;
    u16 max_comb_2nd_msg_len;
};

struct i2c_bus_recovery_info {
    int (*recover_bus)(struct i2c_adapter *adap);
    int (*get_scl)(struct i2c_adapter *adap);
    void (*set_scl)(struct i2c_adapter *adap, int val);
    int (*get_sda)(struct i2c_adapter *adap);
    void (*prepare_recovery)(struct i2c_adapter *adap);
    void (*unprepare_recovery)(struct i2c_adapter *adap);
    int scl_gpio;
    int sda_gpio;
};

struct i2c_adapter {
    struct module *owner;
    unsigned int class_;
    const struct i2c_bus_algorithm *algo;
    void *algo_data;
    struct rt_mutex bus_lock;  // taken only on the root adapter of a tree
    int timeout;               // jiffies
    int retries;
    struct device dev;
    int nr;
    char name[48];
    struct completion dev_released;
    struct mutex userspace_clients_lock;  // guards userspace_clients
    struct list_head userspace_clients;
    struct i2c_bus_recovery_info *bus_recovery_info;
    const struct i2c_adapter_limits *limits;
};

struct i2c_client {
    unsigned short flags;
    unsigned short addr;
    char name[I2C_NAME_SIZE];
    struct i2c_adapter *adapter;
    struct device dev;
    int irq;
    struct list_head detected;
};

struct i2c_id_entry {
    char name[I2C_NAME_SIZE];
    unsigned long driver_data;
};

struct i2c_driver {
    unsigned int class_;
    int (*attach_adapter)(struct i2c_adapter *adap);
    int (*probe)(struct i2c_client *client, const struct i2c_id_entry *id);
    int (*remove)(struct i2c_client *client);
    void (*shutdown)(struct i2c_client *client);
    void (*alert)(struct i2c_client *client, unsigned int data);
    int (*command)(struct i2c_client *client, unsigned int cmd, void *arg);
    struct device_driver driver;
    const struct i2c_id_entry *id_table;
    int (*detect)(struct i2c_client *client, struct i2c_board_info *info);
    const unsigned short *address_list;
    struct list_head clients;
};

struct i2c_board_info {
    char type[I2C_NAME_SIZE];
    unsigned short flags;
    unsigned short addr;
    void *platform_data;
    void *archdata;
    struct device_node *of_node;
    struct fwnode_handle *fwnode;
    int irq;
};

__BEGIN_C
extern struct bus_type i2c_bus_type;
extern struct device_type i2c_adapter_type;
extern struct device_type i2c_client_type;

int i2c_add_adapter(struct i2c_adapter *adap);
int i2c_add_numbered_adapter(struct i2c_adapter *adap);
void i2c_del_adapter(struct i2c_adapter *adap);
struct i2c_adapter *i2c_get_adapter(int nr);
void i2c_put_adapter(struct i2c_adapter *adap);
struct i2c_adapter *i2c_verify_adapter(struct device *dev);
struct i2c_client *i2c_verify_client(struct device *dev);
void i2c_lock_adapter(struct i2c_adapter *adap);
void i2c_unlock_adapter(struct i2c_adapter *adap);
int i2c_for_each_dev(void *data, int (*fn)(struct device *, void *));
int i2c_recover_bus(struct i2c_adapter *adap);
int i2c_generic_scl_recovery(struct i2c_adapter *adap);
int i2c_generic_gpio_recovery(struct i2c_adapter *adap);
int i2c_register_board_info(int busnum, struct i2c_board_info const *info, unsigned n);

struct i2c_client *i2c_new_device(struct i2c_adapter *adap, struct i2c_board_info const *info);
struct i2c_client *i2c_new_dummy(struct i2c_adapter *adap, u16 address);
struct i2c_client *i2c_new_probed_device(struct i2c_adapter *adap, struct i2c_board_info *info,
                                         unsigned short const *addr_list,
                                         int (*probe)(struct i2c_adapter *, unsigned short addr));
int i2c_probe_func_quick_read(struct i2c_adapter *adap, unsigned short addr);
void i2c_unregister_device(struct i2c_client *client);
struct i2c_client *i2c_use_client(struct i2c_client *client);
void i2c_release_client(struct i2c_client *client);
void i2c_clients_command(struct i2c_adapter *adap, unsigned int cmd, void *arg);
const struct i2c_id_entry *i2c_match_id(const struct i2c_id_entry *id, const struct i2c_client *client);

int i2c_register_driver(struct module *owner, struct i2c_driver *driver);
void i2c_del_driver(struct i2c_driver *driver);

int i2c_transfer(struct i2c_adapter *adap, struct i2c_message *msgs, int num);
int __i2c_transfer(struct i2c_adapter *adap, struct i2c_message *msgs, int num);
int i2c_master_send(const struct i2c_client *client, const char *buf, int count);
int i2c_master_recv(const struct i2c_client *client, char *buf, int count);

s32 i2c_smbus_xfer(struct i2c_adapter *adapter, u16 addr, unsigned short flags, char read_write, u8 command,
                   int protocol, union i2c_smbus_buffer *data);
s32 i2c_smbus_read_byte(const struct i2c_client *client);
s32 i2c_smbus_write_byte(const struct i2c_client *client, u8 value);
s32 i2c_smbus_read_byte_data(const struct i2c_client *client, u8 command);
s32 i2c_smbus_write_byte_data(const struct i2c_client *client, u8 command, u8 value);
s32 i2c_smbus_read_word_data(const struct i2c_client *client, u8 command);
s32 i2c_smbus_write_word_data(const struct i2c_client *client, u8 command, u16 value);
s32 i2c_smbus_read_block_data(const struct i2c_client *client, u8 command, u8 *values);
s32 i2c_smbus_write_block_data(const struct i2c_client *client, u8 command, u8 length, const u8 *values);
s32 i2c_smbus_read_i2c_block_data(const struct i2c_client *client, u8 command, u8 length, u8 *values);
s32 i2c_smbus_write_i2c_block_data(const struct i2c_client *client, u8 command, u8 length, const u8 *values);
__END_C

#define i2c_add_driver(driver) i2c_register_driver(THIS_MODULE, driver)

static inline struct i2c_client *to_i2c_client(struct device *dev) { return container_of(dev, struct i2c_client, dev); }
static inline struct i2c_adapter *to_i2c_adapter(struct device *dev) { return container_of(dev, struct i2c_adapter, dev); }
static inline struct i2c_driver *to_i2c_driver(struct device_driver *drv)
{
    return container_of(drv, struct i2c_driver, driver);
}
static inline void *i2c_get_clientdata(const struct i2c_client *client) { return dev_get_drvdata(&client->dev); }
static inline void i2c_set_clientdata(struct i2c_client *client, void *data) { dev_set_drvdata(&client->dev, data); }
static inline void *i2c_get_adapdata(const struct i2c_adapter *adap) { return dev_get_drvdata(&adap->dev); }
static inline void i2c_set_adapdata(struct i2c_adapter *adap, void *data) { dev_set_drvdata(&adap->dev, data); }
static inline u32 i2c_get_functionality(struct i2c_adapter *adap) { return adap->algo->functionality(adap); }
static inline int i2c_check_functionality(struct i2c_adapter *adap, u32 func)
{
    return (func & i2c_get_functionality(adap)) == func;
}
static inline struct i2c_adapter *i2c_parent_is_i2c_adapter(const struct i2c_adapter *adapter)
{
    struct device *parent = adapter->dev.parent;
    if (parent && parent->type == &i2c_adapter_type)
        return to_i2c_adapter(parent);
    return nullptr;
}
static inline int i2c_adapter_id(struct i2c_adapter *adap) { return adap->nr; }
