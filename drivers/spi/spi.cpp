// The SPI bus: masters (controllers) and the chips wired to them as devices
// on the bus "spi", protocol drivers bound by id table or name, board tables
// that outlive their masters, and the per-master message queue run by a
// pump worker thread (or, for synchronous messages, by the caller itself).
#include <vexlo/atomic.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/math64.h>
#include <vexlo/pm.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/spi.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>
#include <vexlo/vmalloc.h>

extern "C" void __udelay(unsigned long us);
extern "C" int spi_dma_map_sg(struct device *dev, struct scatterlist *sg, int nents, int dir);
extern "C" void spi_dma_unmap_sg(struct device *dev, struct scatterlist *sg, int nents, int dir);

namespace {

constexpr size_t SPI_BUFSIZ = 64;
enum dma_data_direction { DMA_TO_DEVICE = 1, DMA_FROM_DEVICE = 2 };

struct boardinfo {
    struct list_head list;
    struct spi_board_info board_info;
};

DEFINE_MUTEX(board_lock);  // guards board_list and spi_master_list
LIST_HEAD(board_list);
LIST_HEAD(spi_master_list);
atomic_t dyn_bus_id = ATOMIC_INIT(32767);

DEFINE_MUTEX(spi_add_lock);  // the chip-select check and the addition, as one step

// The shared buffer of small write-then-read exchanges.
u8 *buf;
DEFINE_MUTEX(lock);  // guards buf

const struct spi_device_id *spi_match_id(const struct spi_device_id *id, const struct spi_device *sdev)
{
    for (; id->name[0]; id++)
        if (!strcmp(sdev->modalias, id->name))
            return id;
    return nullptr;
}

}  // namespace

extern "C" {

int spi_queued_transfer(struct spi_device *spi, struct spi_message *msg);
int spi_transfer_one_message(struct spi_master *master, struct spi_message *msg);

void spi_master_release(struct device *dev) { kfree(to_spi_master(dev)); }

struct class_ spi_master_class = {
    .name = "spi_master",
    .dev_release = spi_master_release,
};

int spi_match_device(struct device *dev, struct device_driver *drv)
{
    const struct spi_device *spi = to_spi_device(dev);
    const struct spi_driver *sdrv = to_spi_driver(drv);
    if (sdrv->id_table)
        return spi_match_id(sdrv->id_table, spi) != nullptr;
    return strcmp(spi->modalias, drv->name) == 0;
}

int spi_uevent(struct device *dev, struct kobj_uevent_env *env)
{
    (void)add_uevent_var(env, "MODALIAS=%s%s", "spi:", to_spi_device(dev)->modalias);
    return 0;
}

ssize_t spi_modalias_show(struct device *dev, struct device_attribute *attr, char *out)
{
    return sprintf(out, "%s%s\n", "spi:", to_spi_device(dev)->modalias);
}

struct device_attribute spi_dev_attr_modalias = __ATTR(modalias, 0444, spi_modalias_show, nullptr);
struct attribute *spi_dev_attrs[] = {&spi_dev_attr_modalias.attr, nullptr};
const struct attribute_group spi_dev_group = {.attrs = spi_dev_attrs};
const struct attribute_group *spi_dev_groups[] = {&spi_dev_group, nullptr};

struct bus_type spi_bus_type = {
    .name = "spi",
    .dev_groups = spi_dev_groups,
    .match = spi_match_device,
    .uevent = spi_uevent,
};

int spi_drv_probe(struct device *dev)
{
    const struct spi_driver *sdrv = to_spi_driver(dev->driver);
    int ret = dev_pm_domain_attach(dev, true);
    if (ret == -EPROBE_DEFER)
        return ret;
    ret = sdrv->probe(to_spi_device(dev));
    if (ret)
        dev_pm_domain_detach(dev, true);
    return ret;
}

int spi_drv_remove(struct device *dev)
{
    const struct spi_driver *sdrv = to_spi_driver(dev->driver);
    int ret = sdrv->remove(to_spi_device(dev));
    dev_pm_domain_detach(dev, true);
    return ret;
}

void spi_drv_shutdown(struct device *dev) { to_spi_driver(dev->driver)->shutdown(to_spi_device(dev)); }

int spi_register_driver(struct spi_driver *sdrv)
{
    sdrv->driver.bus = &spi_bus_type;
    if (sdrv->probe)
        sdrv->driver.probe = spi_drv_probe;
    if (sdrv->remove)
        sdrv->driver.remove = spi_drv_remove;
    if (sdrv->shutdown)
        sdrv->driver.shutdown = spi_drv_shutdown;
    return driver_register(&sdrv->driver);
}

const struct spi_device_id *spi_get_device_id(const struct spi_device *sdev)
{
    const struct spi_driver *sdrv = to_spi_driver(sdev->dev.driver);
    return sdrv && sdrv->id_table ? spi_match_id(sdrv->id_table, sdev) : nullptr;
}

/* ---- devices ---- */

void spidev_release(struct device *dev)
{
    struct spi_device *spi = to_spi_device(dev);
    if (spi->master->cleanup)
        spi->master->cleanup(spi);
    spi_master_put(spi->master);
    kfree(spi);
}

struct spi_device *spi_alloc_device(struct spi_master *master)
{
    if (!master || !get_device(&master->dev))
        return nullptr;
    auto *spi = static_cast<struct spi_device *>(kzalloc(sizeof(struct spi_device), GFP_KERNEL));
    if (!spi) {
        spi_master_put(master);
        return nullptr;
    }
    spi->master = master;
    spi->dev.parent = &master->dev;
    spi->dev.bus = &spi_bus_type;
    spi->dev.release = spidev_release;
    spi->cs_gpio = -ENOENT;
    device_initialize(&spi->dev);
    return spi;
}

// Drives the chip select: the line level is the inverse of "selected" for an
// active-low chip select, as is.
void spi_set_cs(struct spi_device *spi, bool enable)
{
    bool level = (spi->mode & SPI_CS_HIGH) ? enable : !enable;
    if (spi->cs_gpio >= 0) {
        WARN(1, "SPI chip select %d wants GPIO %d, and there is no GPIO support\n", spi->chip_select,
             spi->cs_gpio);
        return;
    }
    if (spi->master->set_cs)
        spi->master->set_cs(spi, level);
}

int spi_setup(struct spi_device *spi)
{
    if (((spi->mode & SPI_TX_DUAL) && (spi->mode & SPI_TX_QUAD)) ||
        ((spi->mode & SPI_RX_DUAL) && (spi->mode & SPI_RX_QUAD))) {
        dev_err(&spi->dev, "setup: can not select dual and quad at the same time\n");
        return -EINVAL;
    }
    if ((spi->mode & SPI_3WIRE) && (spi->mode & (SPI_TX_DUAL | SPI_TX_QUAD | SPI_RX_DUAL | SPI_RX_QUAD)))
        return -EINVAL;
    unsigned bad_bits = spi->mode & ~spi->master->mode_bits;
    unsigned ugly_bits = bad_bits & (SPI_TX_DUAL | SPI_TX_QUAD | SPI_RX_DUAL | SPI_RX_QUAD);
    if (ugly_bits) {
        dev_warn(&spi->dev, "setup: ignoring unsupported mode bits %x\n", ugly_bits);
        spi->mode &= ~ugly_bits;
        bad_bits &= ~ugly_bits;
    }
    if (bad_bits) {
        dev_err(&spi->dev, "setup: unsupported mode bits %x\n", bad_bits);
        return -EINVAL;
    }
    if (!spi->bits_per_word)
        spi->bits_per_word = 8;
    if (!spi->max_speed_hz)
        spi->max_speed_hz = spi->master->max_speed_hz;
    spi_set_cs(spi, false);
    return spi->master->setup ? spi->master->setup(spi) : 0;
}

int spi_dev_check(struct device *dev, void *data)
{
    struct spi_device *spi = to_spi_device(dev);
    struct spi_device *new_spi = static_cast<struct spi_device *>(data);
    if (spi != new_spi && spi->master == new_spi->master && spi->chip_select == new_spi->chip_select)
        return -EBUSY;
    return 0;
}

int spi_add_device(struct spi_device *spi)
{
    struct spi_master *master = spi->master;
    struct device *dev = master->dev.parent;
    if (spi->chip_select >= master->num_chipselect) {
        dev_err(dev, "cs%d >= max %d\n", spi->chip_select, master->num_chipselect);
        return -EINVAL;
    }
    (void)dev_set_name(&spi->dev, "%s.%u", dev_name(&master->dev), spi->chip_select);

    vx::mutex_guard g(spi_add_lock);
    if (bus_for_each_dev(&spi_bus_type, nullptr, spi, spi_dev_check)) {
        dev_err(dev, "chipselect %d already in use\n", spi->chip_select);
        return -EBUSY;
    }
    if (master->cs_gpios)
        spi->cs_gpio = master->cs_gpios[spi->chip_select];
    int status = spi_setup(spi);
    if (status < 0) {
        dev_err(dev, "can't setup %s, status %d\n", dev_name(&spi->dev), status);
        return status;
    }
    status = device_add(&spi->dev);
    if (status < 0)
        dev_err(dev, "can't add %s, status %d\n", dev_name(&spi->dev), status);
    return status;
}

struct spi_device *spi_new_device(struct spi_master *master, struct spi_board_info *chip)
{
    struct spi_device *proxy = spi_alloc_device(master);
    if (!proxy)
        return nullptr;
    WARN_ON(strnlen(chip->modalias, sizeof(chip->modalias)) >= sizeof(proxy->modalias));
    proxy->chip_select = chip->chip_select;
    proxy->max_speed_hz = chip->max_speed_hz;
    proxy->mode = chip->mode;
    proxy->irq = chip->irq;
    memcpy(proxy->modalias, chip->modalias, sizeof(proxy->modalias) - 1);
    proxy->modalias[sizeof(proxy->modalias) - 1] = 0;
    proxy->dev.platform_data = const_cast<void *>(chip->platform_data);
    proxy->controller_data = chip->controller_data;
    proxy->controller_state = nullptr;
    if (spi_add_device(proxy) < 0) {
        put_device(&proxy->dev);
        return nullptr;
    }
    return proxy;
}

// Called under board_lock.
void spi_match_master_to_boardinfo(struct spi_master *master, struct spi_board_info *bi)
{
    if (master->bus_num != bi->bus_num)
        return;
    if (!spi_new_device(master, bi))
        dev_err(master->dev.parent, "can't create new device for %s\n", bi->modalias);
}

int spi_register_board_info(const struct spi_board_info *info, unsigned n)
{
    if (!n)
        return -EINVAL;
    auto *bi = static_cast<struct boardinfo *>(kzalloc(n * sizeof(struct boardinfo), GFP_KERNEL));
    if (!bi)
        return -ENOMEM;
    for (unsigned i = 0; i < n; i++, bi++, info++) {
        memcpy(&bi->board_info, info, sizeof(*info));
        vx::mutex_guard g(board_lock);
        list_add_tail(&bi->list, &board_list);
        struct spi_master *master;
        list_for_each_entry(master, &spi_master_list, list) spi_match_master_to_boardinfo(master, &bi->board_info);
    }
    return 0;
}

/* ---- masters ---- */

struct spi_master *spi_alloc_master(struct device *dev, unsigned size)
{
    if (!dev)
        return nullptr;
    auto *master = static_cast<struct spi_master *>(kzalloc(size + sizeof(struct spi_master), GFP_KERNEL));
    if (!master)
        return nullptr;
    device_initialize(&master->dev);
    master->bus_num = -1;
    master->num_chipselect = 1;
    master->dev.class_ = &spi_master_class;
    master->dev.parent = get_device(dev);
    dev_set_drvdata(&master->dev, &master[1]);
    return master;
}

int spi_start_queue(struct spi_master *master)
{
    {
        vx::spin_guard_irqsave g(master->queue_lock);
        if (master->running || master->busy)
            return -EBUSY;
        master->running = true;
        master->cur_msg = nullptr;
    }
    queue_kthread_work(&master->kworker, &master->pump_messages);
    return 0;
}

int spi_stop_queue(struct spi_master *master)
{
    unsigned long flags;
    spin_lock_irqsave(&master->queue_lock, flags);
    // Let the queue drain: a stopped queue must not hold messages nobody
    // will ever complete.
    for (unsigned limit = 500; (!list_empty(&master->queue) || master->busy) && limit--;) {
        spin_unlock_irqrestore(&master->queue_lock, flags);
        usleep_range(10000, 11000);
        spin_lock_irqsave(&master->queue_lock, flags);
    }
    int ret = 0;
    if (!list_empty(&master->queue) || master->busy)
        ret = -EBUSY;
    else
        master->running = false;
    spin_unlock_irqrestore(&master->queue_lock, flags);
    if (ret)
        dev_warn(&master->dev, "could not stop message queue\n");
    return ret;
}

int spi_destroy_queue(struct spi_master *master)
{
    int ret = spi_stop_queue(master);
    if (ret) {
        dev_err(&master->dev, "problem destroying queue\n");
        return ret;
    }
    flush_kthread_worker(&master->kworker);
    (void)kthread_stop(master->kworker_task);
    return 0;
}

void spi_pump_messages(struct kthread_work *work);

int spi_init_queue(struct spi_master *master)
{
    master->running = false;
    master->busy = false;
    init_kthread_worker(&master->kworker);
    master->kworker_task = kthread_run(kthread_worker_fn, &master->kworker, "%s", dev_name(&master->dev));
    if (IS_ERR(master->kworker_task)) {
        dev_err(&master->dev, "failed to create message pump task\n");
        return PTR_ERR(master->kworker_task);
    }
    init_kthread_work(&master->pump_messages, spi_pump_messages);
    if (master->rt) {
        dev_info(&master->dev, "will run message pump with realtime priority\n");
        struct sched_param param = {.sched_priority = MAX_RT_PRIO - 1};
        (void)sched_setscheduler_nocheck(master->kworker_task, SCHED_FIFO, &param);
    }
    return 0;
}

int spi_master_initialize_queue(struct spi_master *master)
{
    master->transfer = spi_queued_transfer;
    if (!master->transfer_one_message)
        master->transfer_one_message = spi_transfer_one_message;
    int ret = spi_init_queue(master);
    if (ret) {
        dev_err(&master->dev, "problem initializing queue\n");
        return ret;
    }
    master->queued = true;
    ret = spi_start_queue(master);
    if (ret) {
        dev_err(&master->dev, "problem starting queue\n");
        (void)spi_destroy_queue(master);
        return ret;
    }
    return 0;
}

int spi_register_master(struct spi_master *master)
{
    struct device *dev = master->dev.parent;
    if (!dev)
        return -ENODEV;
    if (master->num_chipselect == 0)
        return -EINVAL;
    if (master->bus_num < 0)
        master->bus_num = (s16)atomic_dec_return(&dyn_bus_id);

    INIT_LIST_HEAD(&master->queue);
    spin_lock_init(&master->queue_lock);
    spin_lock_init(&master->bus_lock_spinlock);
    mutex_init(&master->bus_lock_mutex);
    master->bus_lock_flag = false;
    init_completion(&master->xfer_completion);
    if (!master->max_dma_len)
        master->max_dma_len = 2147483647;

    (void)dev_set_name(&master->dev, "spi%u", (unsigned)master->bus_num);
    int status = device_add(&master->dev);
    if (status < 0)
        return status;

    if (master->transfer) {
        dev_info(dev, "master is unqueued, this is deprecated\n");
    } else {
        status = spi_master_initialize_queue(master);
        if (status) {
            device_del(&master->dev);
            return status;
        }
    }

    vx::mutex_guard g(board_lock);
    list_add_tail(&master->list, &spi_master_list);
    struct boardinfo *bi;
    list_for_each_entry(bi, &board_list, list) spi_match_master_to_boardinfo(master, &bi->board_info);
    return 0;
}

void devm_spi_unregister(struct device *dev, void *res)
{
    spi_unregister_master(*static_cast<struct spi_master **>(res));
}

int devm_spi_register_master(struct device *dev, struct spi_master *master)
{
    auto **ptr = static_cast<struct spi_master **>(devres_alloc(devm_spi_unregister, sizeof(struct spi_master *), GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    int ret = spi_register_master(master);
    if (ret) {
        devres_free(ptr);
        return ret;
    }
    *ptr = master;
    devres_add(dev, ptr);
    return 0;
}

int __unregister(struct device *dev, void *null)
{
    spi_unregister_device(to_spi_device(dev));
    return 0;
}

void spi_unregister_master(struct spi_master *master)
{
    if (master->queued && spi_destroy_queue(master))
        dev_err(&master->dev, "queue remove failed\n");
    {
        vx::mutex_guard g(board_lock);
        list_del(&master->list);
    }
    (void)device_for_each_child(&master->dev, nullptr, __unregister);
    device_unregister(&master->dev);
}

int spi_master_suspend(struct spi_master *master)
{
    if (!master->queued)
        return 0;
    if (spi_stop_queue(master)) {
        dev_err(&master->dev, "queue stop failed\n");
        return -EBUSY;
    }
    return 0;
}

int spi_master_resume(struct spi_master *master)
{
    if (!master->queued)
        return 0;
    if (spi_start_queue(master)) {
        dev_err(&master->dev, "queue restart failed\n");
        return -EBUSY;
    }
    return 0;
}

int __spi_master_match(struct device *dev, const void *data)
{
    return to_spi_master(dev)->bus_num == *static_cast<const u16 *>(data);
}

struct spi_master *spi_busnum_to_master(u16 bus_num)
{
    struct device *dev = class_find_device(&spi_master_class, nullptr, &bus_num, __spi_master_match);
    return dev ? to_spi_master(dev) : nullptr;
}

int spi_bus_lock(struct spi_master *master)
{
    mutex_lock(&master->bus_lock_mutex);
    vx::spin_guard_irqsave g(master->bus_lock_spinlock);
    master->bus_lock_flag = true;
    return 0;
}

int spi_bus_unlock(struct spi_master *master)
{
    master->bus_lock_flag = false;
    mutex_unlock(&master->bus_lock_mutex);
    return 0;
}

/* ---- messages ---- */

int __spi_validate(struct spi_device *spi, struct spi_message *message)
{
    struct spi_master *master = spi->master;
    struct spi_transfer *xfer;
    if (list_empty(&message->transfers))
        return -EINVAL;
    if ((master->flags & SPI_MASTER_HALF_DUPLEX) || (spi->mode & SPI_3WIRE)) {
        unsigned flags = master->flags;
        list_for_each_entry(xfer, &message->transfers, transfer_list)
        {
            if (xfer->rx_buf && xfer->tx_buf)
                return -EINVAL;
            if ((flags & SPI_MASTER_NO_TX) && xfer->tx_buf)
                return -EINVAL;
            if ((flags & SPI_MASTER_NO_RX) && xfer->rx_buf)
                return -EINVAL;
        }
    }
    message->frame_length = 0;
    list_for_each_entry(xfer, &message->transfers, transfer_list)
    {
        message->frame_length += xfer->len;
        if (!xfer->bits_per_word)
            xfer->bits_per_word = spi->bits_per_word;
        if (!xfer->speed_hz)
            xfer->speed_hz = spi->max_speed_hz;
        if (master->max_speed_hz && xfer->speed_hz > master->max_speed_hz)
            xfer->speed_hz = master->max_speed_hz;
        if (master->bits_per_word_mask) {
            if (xfer->bits_per_word > 32)
                return -EINVAL;
            if (!(master->bits_per_word_mask & SPI_BPW_MASK(xfer->bits_per_word)))
                return -EINVAL;
        }
        unsigned w_size = xfer->bits_per_word <= 8 ? 1 : xfer->bits_per_word <= 16 ? 2 : 4;
        if (xfer->len % w_size)
            return -EINVAL;
        if (xfer->speed_hz && master->min_speed_hz && xfer->speed_hz < master->min_speed_hz)
            return -EINVAL;
        if (xfer->tx_buf && !xfer->tx_nbits)
            xfer->tx_nbits = SPI_NBITS_SINGLE;
        if (xfer->rx_buf && !xfer->rx_nbits)
            xfer->rx_nbits = SPI_NBITS_SINGLE;
        auto bad_lines = [](unsigned n) { return n != SPI_NBITS_SINGLE && n != SPI_NBITS_DUAL && n != SPI_NBITS_QUAD; };
        if (xfer->tx_buf) {
            if (bad_lines(xfer->tx_nbits))
                return -EINVAL;
            if (xfer->tx_nbits == SPI_NBITS_DUAL && !(spi->mode & (SPI_TX_DUAL | SPI_TX_QUAD)))
                return -EINVAL;
            if (xfer->tx_nbits == SPI_NBITS_QUAD && !(spi->mode & SPI_TX_QUAD))
                return -EINVAL;
        }
        if (xfer->rx_buf) {
            if (bad_lines(xfer->rx_nbits))
                return -EINVAL;
            if (xfer->rx_nbits == SPI_NBITS_DUAL && !(spi->mode & (SPI_RX_DUAL | SPI_RX_QUAD)))
                return -EINVAL;
            if (xfer->rx_nbits == SPI_NBITS_QUAD && !(spi->mode & SPI_RX_QUAD))
                return -EINVAL;
        }
    }
    message->status = -EINPROGRESS;
    return 0;
}

int __spi_queued_transfer(struct spi_device *spi, struct spi_message *msg, bool need_pump)
{
    struct spi_master *master = spi->master;
    vx::spin_guard_irqsave g(master->queue_lock);
    if (!master->running)
        return -ESHUTDOWN;
    msg->actual_length = 0;
    msg->status = -EINPROGRESS;
    list_add_tail(&msg->queue, &master->queue);
    if (!master->busy && need_pump)
        queue_kthread_work(&master->kworker, &master->pump_messages);
    return 0;
}

int spi_queued_transfer(struct spi_device *spi, struct spi_message *msg)
{
    return __spi_queued_transfer(spi, msg, true);
}

int __spi_async(struct spi_device *spi, struct spi_message *message)
{
    message->spi = spi;
    return spi->master->transfer(spi, message);
}

int spi_async(struct spi_device *spi, struct spi_message *message)
{
    int ret = __spi_validate(spi, message);
    if (ret)
        return ret;
    vx::spin_guard_irqsave g(spi->master->bus_lock_spinlock);
    if (spi->master->bus_lock_flag)
        return -EBUSY;
    return __spi_async(spi, message);
}

int spi_async_locked(struct spi_device *spi, struct spi_message *message)
{
    int ret = __spi_validate(spi, message);
    if (ret)
        return ret;
    vx::spin_guard_irqsave g(spi->master->bus_lock_spinlock);
    return __spi_async(spi, message);
}

int spi_map_buf(struct spi_master *master, struct device *dev, struct sg_table *sgt, void *buf, size_t len,
                enum dma_data_direction dir)
{
    const bool vmalloced_buf = is_vmalloc_addr(buf);
    size_t desc_len = vmalloced_buf ? PAGE_SIZE : master->max_dma_len;
    int sgs = DIV_ROUND_UP(len, desc_len);
    int ret = sg_alloc_table(sgt, sgs, GFP_KERNEL);
    if (ret)
        return ret;
    struct scatterlist *sg;
    int i;
    for_each_sg(sgt->sgl, sg, sgs, i)
    {
        size_t min = len < desc_len ? len : desc_len;
        struct page *vm_page;
        if (vmalloced_buf) {
            vm_page = vmalloc_to_page(buf);
            if (!vm_page) {
                sg_free_table(sgt);
                return -ENOMEM;
            }
        } else {
            vm_page = virt_to_page(buf);
        }
        sg_set_page(sg, vm_page, min, offset_in_page(buf));
        buf = static_cast<u8 *>(buf) + min;
        len -= min;
    }
    ret = spi_dma_map_sg(dev, sgt->sgl, sgt->nents, dir);
    if (!ret)
        ret = -ENOMEM;
    if (ret < 0) {
        sg_free_table(sgt);
        return ret;
    }
    sgt->nents = ret;
    return 0;
}

void spi_unmap_buf(struct spi_master *master, struct device *dev, struct sg_table *sgt,
                   enum dma_data_direction dir)
{
    if (sgt->orig_nents) {
        spi_dma_unmap_sg(dev, sgt->sgl, sgt->orig_nents, dir);
        sg_free_table(sgt);
    }
}

struct device *spi_chan_dev(struct spi_master *master, struct dma_chan *chan)
{
    return chan && chan->dev ? chan->dev : master->dev.parent;
}

int __spi_map_msg(struct spi_master *master, struct spi_message *msg)
{
    if (!master->can_dma)
        return 0;
    struct device *tx_dev = spi_chan_dev(master, master->dma_tx);
    struct device *rx_dev = spi_chan_dev(master, master->dma_rx);
    struct spi_transfer *xfer;
    list_for_each_entry(xfer, &msg->transfers, transfer_list)
    {
        if (!master->can_dma(master, msg->spi, xfer))
            continue;
        if (xfer->tx_buf) {
            int ret = spi_map_buf(master, tx_dev, &xfer->tx_sg, const_cast<void *>(xfer->tx_buf), xfer->len,
                                  DMA_TO_DEVICE);
            if (ret)
                return ret;
        }
        if (xfer->rx_buf) {
            int ret = spi_map_buf(master, rx_dev, &xfer->rx_sg, xfer->rx_buf, xfer->len, DMA_FROM_DEVICE);
            if (ret) {
                spi_unmap_buf(master, tx_dev, &xfer->tx_sg, DMA_TO_DEVICE);
                return ret;
            }
        }
    }
    master->cur_msg_mapped = true;
    return 0;
}

int spi_map_msg(struct spi_master *master, struct spi_message *msg)
{
    struct spi_transfer *xfer;
    if (master->flags & (SPI_MASTER_MUST_RX | SPI_MASTER_MUST_TX)) {
        unsigned max_tx = 0, max_rx = 0;
        list_for_each_entry(xfer, &msg->transfers, transfer_list)
        {
            if ((master->flags & SPI_MASTER_MUST_TX) && !xfer->tx_buf && xfer->len > max_tx)
                max_tx = xfer->len;
            if ((master->flags & SPI_MASTER_MUST_RX) && !xfer->rx_buf && xfer->len > max_rx)
                max_rx = xfer->len;
        }
        if (max_tx) {
            void *tmp = krealloc(master->dummy_tx, max_tx, GFP_KERNEL | __GFP_DMA);
            if (!tmp)
                return -ENOMEM;
            master->dummy_tx = tmp;
            memset(tmp, 0, max_tx);
        }
        if (max_rx) {
            void *tmp = krealloc(master->dummy_rx, max_rx, GFP_KERNEL | __GFP_DMA);
            if (!tmp)
                return -ENOMEM;
            master->dummy_rx = tmp;
        }
        if (max_tx || max_rx) {
            list_for_each_entry(xfer, &msg->transfers, transfer_list)
            {
                if (!xfer->tx_buf)
                    xfer->tx_buf = master->dummy_tx;
                if (!xfer->rx_buf)
                    xfer->rx_buf = master->dummy_rx;
            }
        }
    }
    return __spi_map_msg(master, msg);
}

// Puts back the empty buffer pointers the dummy buffers stood in for, for
// every message: the dummies are freed when the queue idles, and a caller
// reusing the message must not hand freed memory to the controller.
void spi_unmap_msg(struct spi_master *master, struct spi_message *msg)
{
    struct spi_transfer *xfer;
    const bool unmap = master->cur_msg_mapped && master->can_dma;
    list_for_each_entry(xfer, &msg->transfers, transfer_list)
    {
        if (xfer->tx_buf && xfer->tx_buf == master->dummy_tx)
            xfer->tx_buf = nullptr;
        if (xfer->rx_buf && xfer->rx_buf == master->dummy_rx)
            xfer->rx_buf = nullptr;
        if (unmap && master->can_dma(master, msg->spi, xfer)) {
            spi_unmap_buf(master, spi_chan_dev(master, master->dma_rx), &xfer->rx_sg, DMA_FROM_DEVICE);
            spi_unmap_buf(master, spi_chan_dev(master, master->dma_tx), &xfer->tx_sg, DMA_TO_DEVICE);
        }
    }
}

void spi_finalize_current_message(struct spi_master *master)
{
    struct spi_message *mesg;
    {
        vx::spin_guard_irqsave g(master->queue_lock);
        mesg = master->cur_msg;
    }
    spi_unmap_msg(master, mesg);
    if (master->cur_msg_prepared && master->unprepare_message) {
        int ret = master->unprepare_message(master, mesg);
        if (ret)
            dev_err(&master->dev, "failed to unprepare message: %d\n", ret);
    }
    {
        vx::spin_guard_irqsave g(master->queue_lock);
        master->cur_msg = nullptr;
        master->cur_msg_prepared = false;
        master->cur_msg_mapped = false;
        queue_kthread_work(&master->kworker, &master->pump_messages);
    }
    mesg->state = nullptr;
    if (mesg->complete)
        mesg->complete(mesg->context);
}

void spi_finalize_current_transfer(struct spi_master *master) { complete(&master->xfer_completion); }

struct spi_message *spi_get_next_queued_message(struct spi_master *master)
{
    vx::spin_guard_irqsave g(master->queue_lock);
    return list_first_entry_or_null(&master->queue, struct spi_message, queue);
}

// Ends the current message with an error before it reached the controller.
// The hardware was never brought up for it, so the master is not busy.
void spi_fail_current_message(struct spi_master *master, int err)
{
    {
        vx::spin_guard_irqsave g(master->queue_lock);
        master->busy = false;
    }
    master->cur_msg->status = err;
    spi_finalize_current_message(master);
}

void __spi_pump_messages(struct spi_master *master, bool in_kthread)
{
    unsigned long flags;
    spin_lock_irqsave(&master->queue_lock, flags);
    if (master->cur_msg) {
        spin_unlock_irqrestore(&master->queue_lock, flags);
        return;
    }
    if (master->idling) {
        queue_kthread_work(&master->kworker, &master->pump_messages);
        spin_unlock_irqrestore(&master->queue_lock, flags);
        return;
    }
    if (list_empty(&master->queue) || !master->running) {
        if (!master->busy || !in_kthread) {
            if (master->busy)
                queue_kthread_work(&master->kworker, &master->pump_messages);
            spin_unlock_irqrestore(&master->queue_lock, flags);
            return;
        }
        master->busy = false;
        master->idling = true;
        spin_unlock_irqrestore(&master->queue_lock, flags);

        kfree(master->dummy_rx);
        master->dummy_rx = nullptr;
        kfree(master->dummy_tx);
        master->dummy_tx = nullptr;
        if (master->unprepare_transfer_hardware && master->unprepare_transfer_hardware(master))
            dev_err(&master->dev, "failed to unprepare transfer hardware\n");
        if (master->auto_runtime_pm) {
            pm_runtime_mark_last_busy(master->dev.parent);
            (void)pm_runtime_put_autosuspend(master->dev.parent);
        }
        spin_lock_irqsave(&master->queue_lock, flags);
        master->idling = false;
        spin_unlock_irqrestore(&master->queue_lock, flags);
        return;
    }

    master->cur_msg = list_first_entry(&master->queue, struct spi_message, queue);
    list_del_init(&master->cur_msg->queue);
    const bool was_busy = master->busy;
    master->busy = true;
    spin_unlock_irqrestore(&master->queue_lock, flags);

    int ret;
    if (!was_busy && master->auto_runtime_pm) {
        ret = pm_runtime_get_sync(master->dev.parent);
        if (ret < 0) {
            dev_err(&master->dev, "Failed to power device: %d\n", ret);
            // The sender is told, rather than left waiting on a stalled queue.
            pm_runtime_put_noidle(master->dev.parent);
            spi_fail_current_message(master, ret);
            return;
        }
    }
    if (!was_busy && master->prepare_transfer_hardware) {
        ret = master->prepare_transfer_hardware(master);
        if (ret) {
            dev_err(&master->dev, "failed to prepare transfer hardware\n");
            if (master->auto_runtime_pm)
                (void)pm_runtime_put(master->dev.parent);
            spi_fail_current_message(master, ret);
            return;
        }
    }
    if (master->prepare_message) {
        ret = master->prepare_message(master, master->cur_msg);
        if (ret) {
            dev_err(&master->dev, "failed to prepare message: %d\n", ret);
            master->cur_msg->status = ret;
            spi_finalize_current_message(master);
            return;
        }
        master->cur_msg_prepared = true;
    }
    ret = spi_map_msg(master, master->cur_msg);
    if (ret) {
        master->cur_msg->status = ret;
        spi_finalize_current_message(master);
        return;
    }
    ret = master->transfer_one_message(master, master->cur_msg);
    if (ret)
        dev_err(&master->dev, "failed to transfer one message from queue\n");
}

void spi_pump_messages(struct kthread_work *work)
{
    __spi_pump_messages(container_of(work, struct spi_master, pump_messages), true);
}

int spi_transfer_one_message(struct spi_master *master, struct spi_message *msg)
{
    struct spi_transfer *xfer;
    bool keep_cs = false;
    int ret = 0;
    spi_set_cs(msg->spi, true);
    list_for_each_entry(xfer, &msg->transfers, transfer_list)
    {
        if (xfer->tx_buf || xfer->rx_buf) {
            reinit_completion(&master->xfer_completion);
            ret = master->transfer_one(master, msg->spi, xfer);
            if (ret < 0) {
                dev_err(&msg->spi->dev, "SPI transfer failed: %d\n", ret);
                goto out;
            }
            if (ret > 0) {
                ret = 0;
                // A transfer with no clock cannot be timed; it gets the margin only.
                u64 ms = xfer->speed_hz ? div_u64(u64(xfer->len) * 8000, xfer->speed_hz) : 0;
                ms = 2 * ms + 100;
                if (!wait_for_completion_timeout(&master->xfer_completion, msecs_to_jiffies((unsigned)ms))) {
                    dev_err(&msg->spi->dev, "SPI transfer timed out\n");
                    msg->status = -ETIMEDOUT;
                }
            }
        } else if (xfer->len) {
            dev_err(&msg->spi->dev, "Bufferless transfer has length %u\n", xfer->len);
        }
        if (msg->status != -EINPROGRESS)
            goto out;
        if (xfer->delay_usecs)
            __udelay(xfer->delay_usecs);
        if (xfer->cs_change) {
            if (list_is_last(&xfer->transfer_list, &msg->transfers)) {
                keep_cs = true;
            } else {
                spi_set_cs(msg->spi, false);
                __udelay(10);
                spi_set_cs(msg->spi, true);
            }
        }
        msg->actual_length += xfer->len;
    }
out:
    if (ret != 0 || !keep_cs)
        spi_set_cs(msg->spi, false);
    if (msg->status == -EINPROGRESS)
        msg->status = ret;
    if (msg->status && master->handle_err)
        master->handle_err(master, msg);
    spi_finalize_current_message(master);
    return ret;
}

void spi_complete(void *arg) { complete(static_cast<struct completion *>(arg)); }

int __spi_sync(struct spi_device *spi, struct spi_message *message, bool bus_locked)
{
    struct spi_master *master = spi->master;
    DECLARE_COMPLETION(done);
    int status = __spi_validate(spi, message);
    if (status)
        return status;
    message->complete = spi_complete;
    message->context = &done;
    message->spi = spi;
    if (!bus_locked)
        mutex_lock(&master->bus_lock_mutex);
    if (master->transfer == spi_queued_transfer) {
        vx::spin_guard_irqsave g(master->bus_lock_spinlock);
        status = __spi_queued_transfer(spi, message, false);
    } else {
        status = spi_async_locked(spi, message);
    }
    if (!bus_locked)
        mutex_unlock(&master->bus_lock_mutex);
    if (status == 0) {
        // Push the message in this task: no thread switch per message.
        if (master->transfer == spi_queued_transfer)
            __spi_pump_messages(master, false);
        wait_for_completion(&done);
        status = message->status;
    }
    message->context = nullptr;
    return status;
}

int spi_sync(struct spi_device *spi, struct spi_message *message) { return __spi_sync(spi, message, false); }

int spi_sync_locked(struct spi_device *spi, struct spi_message *message) { return __spi_sync(spi, message, true); }

int spi_write_then_read(struct spi_device *spi, const void *txbuf, unsigned n_tx, void *rxbuf, unsigned n_rx)
{
    u8 *local_buf;
    const bool shared = n_tx + n_rx <= SPI_BUFSIZ && mutex_trylock(&lock);
    if (shared) {
        local_buf = buf;
    } else {
        size_t size = n_tx + n_rx > SPI_BUFSIZ ? n_tx + n_rx : SPI_BUFSIZ;
        local_buf = static_cast<u8 *>(kmalloc(size, GFP_KERNEL | __GFP_DMA));
        if (!local_buf)
            return -ENOMEM;
    }
    struct spi_message message;
    struct spi_transfer x[2] = {};
    spi_message_init(&message);
    if (n_tx) {
        x[0].len = n_tx;
        spi_message_add_tail(&x[0], &message);
    }
    if (n_rx) {
        x[1].len = n_rx;
        spi_message_add_tail(&x[1], &message);
    }
    memcpy(local_buf, txbuf, n_tx);
    x[0].tx_buf = local_buf;
    x[1].rx_buf = local_buf + n_tx;
    int status = spi_sync(spi, &message);
    if (status == 0)
        memcpy(rxbuf, x[1].rx_buf, n_rx);
    if (shared)
        mutex_unlock(&lock);
    else
        kfree(local_buf);
    return status;
}

int spi_init(void)
{
    buf = static_cast<u8 *>(kmalloc(SPI_BUFSIZ, GFP_KERNEL | __GFP_DMA));
    if (!buf)
        return -ENOMEM;
    int status = bus_register(&spi_bus_type);
    if (status < 0)
        goto err1;
    status = class_register(&spi_master_class);
    if (status < 0)
        goto err2;
    return 0;
err2:
    bus_unregister(&spi_bus_type);
err1:
    kfree(buf);
    buf = nullptr;
    return status;
}

}  // extern "C"

postcore_initcall(spi_init);
