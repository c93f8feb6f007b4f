/* SPI bus masters, the chips wired to them, their protocol drivers, and the
 * messages carried between them. */
#pragma once

#include <vexlo/completion.h>
#include <vexlo/device.h>
#include <vexlo/kthread.h>
#include <vexlo/list.h>
#include <vexlo/mutex.h>
#include <vexlo/scatterlist.h>
#include <vexlo/spinlock.h>

#define SPI_NAME_SIZE 32

/* Device mode bits. */
#define SPI_CPHA 0x01
#define SPI_CPOL 0x02
#define SPI_CS_HIGH 0x04
#define SPI_LSB_FIRST 0x08
#define SPI_3WIRE 0x10
#define SPI_LOOP 0x20
#define SPI_NO_CS 0x40
#define SPI_READY 0x80
#define SPI_TX_DUAL 0x100
#define SPI_TX_QUAD 0x200
#define SPI_RX_DUAL 0x400
#define SPI_RX_QUAD 0x800

/* Master flags. */
#define SPI_MASTER_HALF_DUPLEX 0x01
#define SPI_MASTER_NO_RX 0x02
#define SPI_MASTER_NO_TX 0x04
#define SPI_MASTER_MUST_RX 0x08
#define SPI_MASTER_MUST_TX 0x10

#define SPI_NBITS_SINGLE 0x01
#define SPI_NBITS_DUAL 0x02
#define SPI_NBITS_QUAD 0x04

#define SPI_BPW_MASK(bits) (1U << ((bits) - 1))

struct spi_device;
struct spi_message;
struct spi_transfer;

/* A DMA channel as the SPI core sees it: the device its buffers are mapped
 * for. */
struct dma_chan {
    struct device *dev;
};

struct spi_master {
    struct device dev;
    struct list_head list;  // in spi_master_list, under board_lock
    s16 bus_num;
    u16 num_chipselect;
    u16 dma_alignment;
    u16 mode_bits;
    u32 bits_per_word_mask;
    u32 min_speed_hz;
    u32 max_speed_hz;
    u16 flags;
    spinlock_t bus_lock_spinlock;
    struct mutex bus_lock_mutex;
    bool bus_lock_flag;  // under bus_lock_spinlock
    int (*setup)(struct spi_device *spi);
    int (*transfer)(struct spi_device *spi, struct spi_message *mesg);
    void (*cleanup)(struct spi_device *spi);
    bool (*can_dma)(struct spi_master *master, struct spi_device *spi, struct spi_transfer *xfer);
    bool queued;
    struct kthread_worker kworker;
    struct task_struct *kworker_task;
    struct kthread_work pump_messages;
    spinlock_t queue_lock;  // guards queue, cur_msg and the state flags below
    struct list_head queue;
    struct spi_message *cur_msg;
    bool idling;
    bool busy;
    bool running;
    bool rt;
    bool auto_runtime_pm;
    bool cur_msg_prepared;
    bool cur_msg_mapped;
    struct completion xfer_completion;
    size_t max_dma_len;
    int (*prepare_transfer_hardware)(struct spi_master *master);
    int (*transfer_one_message)(struct spi_master *master, struct spi_message *mesg);
    int (*unprepare_transfer_hardware)(struct spi_master *master);
    int (*prepare_message)(struct spi_master *master, struct spi_message *message);
    int (*unprepare_message)(struct spi_master *master, struct spi_message *message);
    void (*set_cs)(struct spi_device *spi, bool enable);
    int (*transfer_one)(struct spi_master *master, struct spi_device *spi, struct spi_transfer *transfer);
    void (*handle_err)(struct spi_master *master, struct spi_message *message);
    int *cs_gpios;
    struct dma_chan *dma_tx;
    struct dma_chan *dma_rx;
    void *dummy_rx;
    void *dummy_tx;
};

struct spi_device {
    struct device dev;
    struct spi_master *master;
    u32 max_speed_hz;
    u8 chip_select;
    u8 bits_per_word;
    u16 mode;
    int irq;
    void *controller_state;
    void *controller_data;
    char modalias[SPI_NAME_SIZE];
    int cs_gpio;
};

struct spi_board_info {
    char modalias[SPI_NAME_SIZE];
    const void *platform_data;
    void *controller_data;
    int irq;
    u32 max_speed_hz;
    u16 bus_num;
    u16 chip_select;
    u16 mode;
};

struct spi_device_id {
    char name[SPI_NAME_SIZE];
    unsigned long driver_data;
};

struct spi_driver {
    const struct spi_device_id *id_table;
    int (*probe)(struct spi_device *spi);
    int (*remove)(struct spi_device *spi);
    void (*shutdown)(struct spi_device *spi);
    struct device_driver driver;
};

struct spi_transfer {
    const void *tx_buf;
    void *rx_buf;
    unsigned len;
    dma_addr_t tx_dma;
    dma_addr_t rx_dma;
    struct sg_table tx_sg;
    struct sg_table rx_sg;
    unsigned cs_change : 1;
    unsigned tx_nbits : 3;
    unsigned rx_nbits : 3;
    u8 bits_per_word;
    u16 delay_usecs;
    u32 speed_hz;
    struct list_head transfer_list;
};

struct spi_message {
    struct list_head transfers;
    struct spi_device *spi;
    unsigned is_dma_mapped : 1;
    void (*complete)(void *context);
    void *context;
    unsigned frame_length;
    unsigned actual_length;
    int status;
    struct list_head queue;
    void *state;
};

static inline struct spi_device *to_spi_device(struct device *dev) { return container_of(dev, struct spi_device, dev); }
static inline struct spi_master *to_spi_master(struct device *dev) { return container_of(dev, struct spi_master, dev); }
static inline struct spi_driver *to_spi_driver(struct device_driver *drv)
{
    return drv ? container_of(drv, struct spi_driver, driver) : nullptr;
}
static inline void *spi_master_get_devdata(struct spi_master *master) { return dev_get_drvdata(&master->dev); }

static inline void spi_message_init(struct spi_message *m)
{
    *m = {};
    INIT_LIST_HEAD(&m->transfers);
}
static inline void spi_message_add_tail(struct spi_transfer *t, struct spi_message *m)
{
    list_add_tail(&t->transfer_list, &m->transfers);
}

__BEGIN_C
extern struct bus_type spi_bus_type;

struct spi_master *spi_alloc_master(struct device *dev, unsigned size);
[[nodiscard]] int spi_register_master(struct spi_master *master);
[[nodiscard]] int devm_spi_register_master(struct device *dev, struct spi_master *master);
void spi_unregister_master(struct spi_master *master);
int spi_master_suspend(struct spi_master *master);
int spi_master_resume(struct spi_master *master);
struct spi_master *spi_busnum_to_master(u16 bus_num);
int spi_register_board_info(const struct spi_board_info *info, unsigned n);
struct spi_device *spi_alloc_device(struct spi_master *master);
[[nodiscard]] int spi_add_device(struct spi_device *spi);
struct spi_device *spi_new_device(struct spi_master *master, struct spi_board_info *chip);
int spi_register_driver(struct spi_driver *sdrv);
int spi_setup(struct spi_device *spi);
int spi_bus_lock(struct spi_master *master);
int spi_bus_unlock(struct spi_master *master);
const struct spi_device_id *spi_get_device_id(const struct spi_device *sdev);

int spi_async(struct spi_device *spi, struct spi_message *message);
int spi_async_locked(struct spi_device *spi, struct spi_message *message);
int spi_sync(struct spi_device *spi, struct spi_message *message);
int spi_sync_locked(struct spi_device *spi, struct spi_message *message);
int spi_write_then_read(struct spi_device *spi, const void *txbuf, unsigned n_tx, void *rxbuf, unsigned n_rx);
struct spi_message *spi_get_next_queued_message(struct spi_master *master);
void spi_finalize_current_message(struct spi_master *master);
void spi_finalize_current_transfer(struct spi_master *master);
__END_C

static inline void spi_unregister_device(struct spi_device *spi)
{
    if (spi)
        device_unregister(&spi->dev);
}
static inline void spi_master_put(struct spi_master *master)
{
    if (master)
        put_device(&master->dev);
}
