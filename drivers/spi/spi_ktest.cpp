/* The SPI core over a loopback master of the cases' own: bus numbers, board
 * tables, chip selects, mode checks, message checks, the queue (in the
 * caller and in the pump thread), bus locking, suspend, and a controller
 * whose hardware fails to come up. */
#include <vexlo/completion.h>
#include <vexlo/ktest.h>
#include <vexlo/slab.h>
#include <vexlo/spi.h>
#include <vexlo/string.h>

namespace {

struct loop_state {
    int cs_levels[8];  // last line level per transfer event, in order
    int ncs;
    int prepare_result;
    int prepares, unprepares;
    bool async_irq;  // complete the transfer from "the interrupt" (positive return)
    void *seen_rx;   // receive buffer handed to the controller in the last transfer
};

void loop_set_cs(struct spi_device *spi, bool level)
{
    auto *st = static_cast<loop_state *>(spi_master_get_devdata(spi->master));
    if (st->ncs < 8)
        st->cs_levels[st->ncs++] = level;
}

int loop_transfer_one(struct spi_master *master, struct spi_device *spi, struct spi_transfer *xfer)
{
    auto *st = static_cast<loop_state *>(spi_master_get_devdata(master));
    st->seen_rx = xfer->rx_buf;
    if (xfer->rx_buf) {
        if (xfer->tx_buf)
            memcpy(xfer->rx_buf, xfer->tx_buf, xfer->len);
        else
            memset(xfer->rx_buf, 0xa5, xfer->len);
    }
    if (st->async_irq) {
        spi_finalize_current_transfer(master);
        return 1;
    }
    return 0;
}

int loop_prepare(struct spi_master *master)
{
    auto *st = static_cast<loop_state *>(spi_master_get_devdata(master));
    st->prepares++;
    return st->prepare_result;
}

int loop_unprepare(struct spi_master *master)
{
    static_cast<loop_state *>(spi_master_get_devdata(master))->unprepares++;
    return 0;
}

void kt_release(struct device *dev) {}

struct device parent;

struct device *get_parent()
{
    static bool registered;
    if (!registered) {
        device_initialize(&parent);
        parent.release = kt_release;
        (void)dev_set_name(&parent, "kt-spi-host");
        registered = device_add(&parent) == 0;
    }
    return &parent;
}

struct spi_master *new_master(s16 bus, u16 mode_bits = 0)
{
    struct spi_master *m = spi_alloc_master(get_parent(), sizeof(loop_state));
    if (!m)
        return nullptr;
    m->bus_num = bus;
    m->num_chipselect = 4;
    m->mode_bits = mode_bits | SPI_CS_HIGH;
    m->max_speed_hz = 10000000;
    m->min_speed_hz = 1000;
    m->bits_per_word_mask = SPI_BPW_MASK(8) | SPI_BPW_MASK(16);
    m->set_cs = loop_set_cs;
    m->transfer_one = loop_transfer_one;
    m->prepare_transfer_hardware = loop_prepare;
    m->unprepare_transfer_hardware = loop_unprepare;
    if (spi_register_master(m)) {
        spi_master_put(m);
        return nullptr;
    }
    return m;
}

loop_state *state_of(struct spi_master *m) { return static_cast<loop_state *>(spi_master_get_devdata(m)); }

struct spi_device *new_dev(struct spi_master *m, u16 cs, u16 mode = 0)
{
    struct spi_board_info bi = {};
    strcpy(bi.modalias, "kt-chip");
    bi.chip_select = cs;
    bi.mode = mode;
    bi.max_speed_hz = 1000000;
    return spi_new_device(m, &bi);
}

int probed;
int kt_probe(struct spi_device *spi)
{
    probed++;
    return 0;
}
int kt_remove(struct spi_device *spi) { return 0; }
const struct spi_device_id kt_ids[] = {{"kt-eeprom", 7}, {}};
struct spi_driver kt_driver = {.id_table = kt_ids, .probe = kt_probe, .remove = kt_remove, .driver = {.name = "kt-spi"}};

}  // namespace

KTEST(spi, masters_boards_and_devices)
{
    // A board record that waits for its bus, and one for a bus that exists.
    static const struct spi_board_info early[] = {{"kt-eeprom", nullptr, nullptr, 0, 500000, 32766, 2, 0}};
    KT_EXPECT_EQ(t, spi_register_board_info(early, 0), -EINVAL);
    KT_EXPECT_EQ(t, spi_register_board_info(early, 1), 0);
    KT_EXPECT_EQ(t, spi_register_driver(&kt_driver), 0);
    probed = 0;

    struct spi_master *a = new_master(-1);
    struct spi_master *b = new_master(-1, SPI_RX_DUAL);
    KT_EXPECT_TRUE(t, a && b);
    if (!a || !b)
        return;
    KT_EXPECT_EQ(t, a->bus_num, 32766);
    KT_EXPECT_EQ(t, b->bus_num, 32765);
    KT_EXPECT_STREQ(t, dev_name(&a->dev), "spi32766");

    // The early record made its device on a, and the driver bound it by id.
    struct device *d = bus_find_device_by_name(&spi_bus_type, nullptr, "spi32766.2");
    KT_EXPECT_TRUE(t, d != nullptr);
    KT_EXPECT_EQ(t, probed, 1);
    if (d) {
        KT_EXPECT_EQ(t, spi_get_device_id(to_spi_device(d))->driver_data, 7);
        put_device(d);
    }
    static const struct spi_board_info late[] = {{"kt-eeprom", nullptr, nullptr, 0, 0, 32765, 0, 0}};
    KT_EXPECT_EQ(t, spi_register_board_info(late, 1), 0);
    KT_EXPECT_EQ(t, probed, 2);

    struct spi_master *found = spi_busnum_to_master(32765);
    KT_EXPECT_TRUE(t, found == b);
    spi_master_put(found);

    // Chip selects: taken, out of range.
    KT_EXPECT_TRUE(t, new_dev(a, 2) == nullptr);
    KT_EXPECT_TRUE(t, new_dev(a, 4) == nullptr);

    // Mode checks: unsupported dual/quad bits are dropped, others refused.
    struct {
        u16 mode;
        bool ok;
        u16 kept;
    } modes[] = {
        {SPI_TX_DUAL, true, 0},
        {SPI_RX_DUAL, true, SPI_RX_DUAL},
        {SPI_TX_DUAL | SPI_TX_QUAD, false, 0},
        {SPI_3WIRE | SPI_RX_DUAL, false, 0},
        {SPI_LOOP, false, 0},
    };
    for (auto &c : modes) {
        struct spi_device *s = new_dev(b, 1, c.mode);
        KT_EXPECT_EQ(t, s != nullptr, c.ok);
        if (s) {
            KT_EXPECT_EQ(t, s->mode, c.kept);
            KT_EXPECT_EQ(t, s->bits_per_word, 8);
            spi_unregister_device(s);
        }
    }

    spi_unregister_master(a);
    spi_unregister_master(b);
    KT_EXPECT_TRUE(t, bus_find_device_by_name(&spi_bus_type, nullptr, "spi32766.2") == nullptr);
    driver_unregister(&kt_driver.driver);
}

KTEST(spi, message_checks)
{
    struct spi_master *m = new_master(40, SPI_RX_DUAL);
    if (!m)
        return ktest_fail(t, __FILE__, __LINE__, "no master");
    struct spi_device *s = new_dev(m, 0, SPI_RX_DUAL);
    u8 tx[8] = {1, 2, 3, 4, 5, 6, 7, 8}, rx[8];
    struct {
        unsigned len;
        u8 bpw;
        u32 speed;
        u8 rx_nbits;
        int want;
        u32 speed_after;
    } cases[] = {
        {3, 16, 0, 0, -EINVAL, 0},
        {4, 16, 0, 0, 0, 1000000},
        {4, 32, 0, 0, -EINVAL, 0},         // not in the word mask
        {4, 8, 50000000, 0, 0, 10000000},  // lowered to the master's maximum
        {4, 8, 500, 0, -EINVAL, 0},        // below its minimum
        {4, 8, 0, 2, 0, 1000000},
        {4, 8, 0, 4, -EINVAL, 0},          // quad receive not asked by the device
        {4, 8, 0, 3, -EINVAL, 0},
    };
    for (auto &c : cases) {
        struct spi_transfer x = {};
        x.tx_buf = tx;
        x.rx_buf = rx;
        x.len = c.len;
        x.bits_per_word = c.bpw;
        x.speed_hz = c.speed;
        x.rx_nbits = c.rx_nbits;
        struct spi_message msg;
        spi_message_init(&msg);
        spi_message_add_tail(&x, &msg);
        KT_EXPECT_EQ(t, spi_sync(s, &msg), c.want);
        if (!c.want) {
            KT_EXPECT_EQ(t, x.speed_hz, c.speed_after);
            KT_EXPECT_EQ(t, msg.actual_length, c.len);
            KT_EXPECT_MEMEQ(t, rx, tx, c.len);
        }
    }
    struct spi_message empty;
    spi_message_init(&empty);
    KT_EXPECT_EQ(t, spi_sync(s, &empty), -EINVAL);
    spi_unregister_master(m);
}

KTEST(spi, queue_chip_select_and_locking)
{
    struct spi_master *m = new_master(41);
    if (!m)
        return ktest_fail(t, __FILE__, __LINE__, "no master");
    loop_state *st = state_of(m);
    struct spi_device *low = new_dev(m, 0);
    struct spi_device *high = new_dev(m, 1, SPI_CS_HIGH);

    // Active-low and active-high lines; a chip-select change on the last
    // transfer leaves the chip selected; one in the middle toggles it.
    u8 tx[4] = {9, 8, 7, 6}, rx[4];
    struct spi_transfer x[2] = {};
    x[0].tx_buf = tx;
    x[0].len = 2;
    x[0].cs_change = 1;
    x[1].rx_buf = rx;
    x[1].len = 2;
    struct {
        struct spi_device *dev;
        bool last_cs_change;
        int levels[5];
        int n;
    } cases[] = {
        {low, false, {0, 1, 0, 1}, 4},
        {high, false, {1, 0, 1, 0}, 4},
        {high, true, {1, 0, 1}, 3},
    };
    for (auto &c : cases) {
        x[1].cs_change = c.last_cs_change;
        struct spi_message msg;
        spi_message_init(&msg);
        spi_message_add_tail(&x[0], &msg);
        spi_message_add_tail(&x[1], &msg);
        st->ncs = 0;
        KT_EXPECT_EQ(t, spi_sync(c.dev, &msg), 0);
        KT_EXPECT_EQ(t, st->ncs, c.n);
        for (int i = 0; i < c.n && i < st->ncs; i++)
            KT_EXPECT_EQ(t, st->cs_levels[i], c.levels[i]);
    }
    KT_EXPECT_EQ(t, st->prepares >= 1, true);

    // Asynchronous messages go through the pump thread; completion from
    // "the interrupt" is waited for.
    st->async_irq = true;
    DECLARE_COMPLETION(done);
    struct spi_transfer ax = {};
    ax.tx_buf = tx;
    ax.rx_buf = rx;
    ax.len = 4;
    struct spi_message am;
    spi_message_init(&am);
    spi_message_add_tail(&ax, &am);
    am.complete = [](void *ctx) { complete(static_cast<struct completion *>(ctx)); };
    am.context = &done;
    memset(rx, 0, sizeof(rx));
    KT_EXPECT_EQ(t, spi_async(low, &am), 0);
    wait_for_completion(&done);
    KT_EXPECT_EQ(t, am.status, 0);
    KT_EXPECT_MEMEQ(t, rx, tx, 4);
    st->async_irq = false;

    // The bus held by one user: others' asynchronous messages are refused.
    KT_EXPECT_EQ(t, spi_bus_lock(m), 0);
    reinit_completion(&done);
    KT_EXPECT_EQ(t, spi_async(low, &am), -EBUSY);
    KT_EXPECT_EQ(t, spi_async_locked(low, &am), 0);
    wait_for_completion(&done);
    struct spi_message sm;
    spi_message_init(&sm);
    spi_message_add_tail(&ax, &sm);
    KT_EXPECT_EQ(t, spi_sync_locked(low, &sm), 0);
    KT_EXPECT_EQ(t, spi_bus_unlock(m), 0);

    // Write-then-read: a small exchange and one over the shared buffer.
    u8 out[40], in[30];
    for (unsigned i = 0; i < sizeof(out); i++)
        out[i] = u8(i);
    KT_EXPECT_EQ(t, spi_write_then_read(low, out, 2, in, 3), 0);
    KT_EXPECT_EQ(t, in[0], 0xa5);
    KT_EXPECT_EQ(t, spi_write_then_read(low, out, 40, in, 30), 0);
    KT_EXPECT_EQ(t, in[29], 0xa5);

    // A queue stopped for suspend refuses messages; resuming restarts it.
    KT_EXPECT_EQ(t, spi_master_suspend(m), 0);
    KT_EXPECT_EQ(t, st->unprepares >= 1, true);  // the pump thread took the hardware down
    KT_EXPECT_EQ(t, spi_sync(low, &sm), -ESHUTDOWN);
    KT_EXPECT_EQ(t, spi_master_resume(m), 0);
    KT_EXPECT_EQ(t, spi_sync(low, &sm), 0);
    spi_unregister_master(m);
}

KTEST(spi, failed_power_up_and_dummy_buffers)
{
    struct spi_master *m = new_master(42);
    if (!m)
        return ktest_fail(t, __FILE__, __LINE__, "no master");
    loop_state *st = state_of(m);
    struct spi_device *s = new_dev(m, 0);
    u8 tx[4] = {1, 2, 3, 4};
    struct spi_transfer x = {};
    x.tx_buf = tx;
    x.len = 4;
    struct spi_message msg;
    spi_message_init(&msg);
    spi_message_add_tail(&x, &msg);

    // Hardware that cannot be prepared: the sender gets the error instead
    // of waiting for ever, and the queue goes on with the next message.
    KT_EXPECT_EQ(t, spi_master_suspend(m), 0);  // idle, so the next message prepares again
    KT_EXPECT_EQ(t, spi_master_resume(m), 0);
    st->prepare_result = -EIO;
    KT_EXPECT_EQ(t, spi_sync(s, &msg), -EIO);
    st->prepare_result = 0;
    KT_EXPECT_EQ(t, spi_sync(s, &msg), 0);

    // A master that always needs a receive buffer gets the core's dummy;
    // the message gives it back, so a reused message never carries a
    // pointer to a freed buffer.
    m->flags = SPI_MASTER_MUST_RX;
    KT_EXPECT_EQ(t, spi_sync(s, &msg), 0);
    KT_EXPECT_TRUE(t, st->seen_rx != nullptr);
    KT_EXPECT_TRUE(t, x.rx_buf == nullptr);
    KT_EXPECT_EQ(t, spi_master_suspend(m), 0);  // idling frees the dummies
    KT_EXPECT_TRUE(t, m->dummy_rx == nullptr);
    KT_EXPECT_EQ(t, spi_master_resume(m), 0);
    KT_EXPECT_EQ(t, spi_sync(s, &msg), 0);
    m->flags = 0;
    spi_unregister_master(m);
}
