// The board's sleep states: "standby" (passive: memory in self-refresh,
// the processor waits for the wake-up interrupt) and "mem" (deep: the chip
// is off but for its always-on block and the boot firmware re-enters the
// kernel at s3_reentry). Around both: interrupt narrowing, PLL power-down,
// the registered wake-up sources and the wake-up timer, and the retry when
// no source claims a wake-up.
#include <asm/addrspace.h>
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/rov7aze.h>
#include <asm/tlbflush.h>
#include <crypto/hash.h>
#include <vexlo/cpumask.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/irqflags.h>
#include <vexlo/list.h>
#include <vexlo/pm.h>
#include <vexlo/printk.h>
#include <vexlo/random.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" {
void udelay(unsigned long usecs);
void __mdelay(unsigned long msecs);
void rzd_irq_standby_enter(unsigned int wake_irq);
void rzd_irq_standby_exit(void);
int rzd_pm_standby_asm(int icache_linesz, unsigned long ebase, unsigned int ebase_len, unsigned long flags);
int rzd_pm_s3_standby_asm(void (*fn)(void), int dcache_linesz);
extern char s3_reentry[], s3_reentry_end[];
void rmips_clear_booted_mask(void);
}

namespace {

constexpr u32 AON_CTRL = 0x408004, AON_PREP = 0x408010, AON_HS_A = 0x408088, AON_HS_B = 0x40808c;
constexpr u32 AON_WAKE_SECS = 0x408200, AON_WAKE_TICKS = 0x408204;
constexpr u32 AON_WAKE_STATUS = 0x408440, AON_WAKE_CLEAR = 0x408448, AON_WAKE_MASK_STATUS = 0x40844c,
              AON_WAKE_MASK_SET = 0x408450, AON_WAKE_MASK_CLEAR = 0x408454, AON_WAKE_CLEAR2 = 0x408460,
              AON_WAKE_MASK_SET2 = 0x408468, AON_WAKE_MASK_CLEAR2 = 0x40846c;
constexpr u32 WKTMR_CTRL = 0x408e80, WKTMR_COUNTER = 0x408e84, WKTMR_ALARM = 0x408e88;
constexpr u32 CLKGEN_STANDBY = 0x420298;
constexpr u32 MEMC_DDR_PHY_CTRL = 0x3b2020, MEMC_DDR_PHY_STATUS = 0x3b2028, MEMC_S3_PREP = 0x3b60a4;
constexpr u32 MEMC_RTS_BASE = 0x3b1000;
// The boot firmware's resume check, in the always-on block.
constexpr u32 AON_AUTH_CTRL = 0x408300, AON_AUTH_REGIONS = 0x408304, AON_AUTH_KEY = 0x408320,
              AON_AUTH_MAC = 0x408340;
constexpr unsigned int WAKE_IRQ = 51;
constexpr u32 WAKE_TIMER_BIT = 1u << 3;

enum standby_mode { PASSIVE, DEEP };

u32 pm_wake_mask_status;

struct rzd_wakeup_source {
    const struct rzd_wakeup_ops *ops;
    void *ref;
    struct list_head list;
    unsigned int count;
    char name[16];
};

struct {
    spinlock_t lock;  // guards list
    struct list_head list;
} bwc;

// The context the deep standby keeps in memory across the power-down.
struct cp0_slot {
    u32 value;
    unsigned int reg, sel;
};

}  // namespace

extern "C" {

struct s3_context {
    u32 saved[13];  // ra, s0-s7, gp, sp, fp, Status: written and read by the assembly
    struct cp0_slot cp0[9];
    int n_regs;
    u32 rts[128];
    u32 core[2];
} s3_context;
static_assert(__builtin_offsetof(struct s3_context, saved) == 0, "the assembly saves at the start");

int suspend_state;  // the sleep state being entered, between begin and end
int rzd_pm_flags;
unsigned long rzd_pm_standby_flags;
unsigned long rzd_pm_standby_timeout;
int rzd_pm_ddr_timeout;
int rzd_pm_halt_mode;
u32 rzd_pm_time_at_wakeup[2];
// The wake-up timer just before the last standby entry: with the wake-up
// time it splits a suspend cycle into its work and its sleep.
struct wktmr_time rzd_pm_time_at_sleep;

}  // extern "C"

extern "C" {

static inline u32 core_base(void) { return (read_c0_rmips_cbr() & 0xfffc0000u) | 0x80000000u; }

#define CP0_SAVE(i, r, s)                                                    \
    s3_context.cp0[i] = (struct cp0_slot){__read_32bit_c0_register(r, s), r, s}
#define CP0_RESTORE(i, r, s) __write_32bit_c0_register(r, s, s3_context.cp0[i].value)

static void save_cp0(void)
{
    CP0_SAVE(0, 4, 0);
    CP0_SAVE(1, 4, 2);
    CP0_SAVE(2, 5, 0);
    CP0_SAVE(3, 7, 0);
    CP0_SAVE(4, 11, 0);
    CP0_SAVE(5, 12, 0);
    CP0_SAVE(6, 22, 0);
    CP0_SAVE(7, 22, 1);
    CP0_SAVE(8, 22, 3);
    s3_context.n_regs = 9;
}

static void restore_cp0(void)
{
    CP0_RESTORE(8, 22, 3);
    CP0_RESTORE(7, 22, 1);
    CP0_RESTORE(6, 22, 0);
    CP0_RESTORE(5, 12, 0);
    CP0_RESTORE(4, 11, 0);
    CP0_RESTORE(3, 7, 0);
    CP0_RESTORE(2, 5, 0);
    CP0_RESTORE(1, 4, 2);
    CP0_RESTORE(0, 4, 0);
}

void rzd_pm_save_restore_rts(u32 base, u32 *area, bool restore)
{
    for (int i = 0; i < 128; i++) {
        u32 reg = base + 4 + 4 * i;
        if (restore)
            rzd_writel(area[i], reg);
        else
            area[i] = rzd_readl(reg);
    }
}

static constexpr u32 PLL_A[] = {0x420130, 0x420134, 0x420138};
static constexpr u32 PLL_B[] = {0x4200bc, 0x4200c4, 0x4200c8};

static void set_then(u32 reg, u32 first, u32 second)
{
    rzd_setbits(reg, first);
    rzd_setbits(reg, second);
}

static void clear_then(u32 reg, u32 first, u32 second)
{
    rzd_clearbits(reg, first);
    rzd_clearbits(reg, second);
}

static void wait_bit(u32 reg, u32 bit)
{
    while (!(rzd_readl(reg) & bit))
        __mdelay(1);
}

// PLL channel power of the chip's blocks.
void viv7552_pm_suspend(int flags)
{
    for (u32 r : PLL_A)
        set_then(r, 1u << 12, 1u << 0);
    set_then(0x420158, 1u << 1, 1u << 0);
    rzd_setbits(0x420154, 1u << 0);
    if (!(flags & 2)) {
        set_then(0x420120, 1u << 1, 1u << 0);
        rzd_setbits(0x42011c, 1u << 0);
    }
    for (u32 r : PLL_B)
        set_then(r, 1u << 12, 1u << 0);
}

void viv7552_pm_resume(int flags)
{
    for (u32 r : PLL_B)
        clear_then(r, 1u << 0, 1u << 12);
    if (!(flags & 2)) {
        rzd_clearbits(0x42011c, 1u << 0);
        clear_then(0x420120, 1u << 0, 1u << 1);
        wait_bit(0x420114, 1u << 0);
    }
    rzd_clearbits(0x420154, 1u << 0);
    clear_then(0x420158, 1u << 0, 1u << 1);
    wait_bit(0x42014c, 1u << 0);
    for (u32 r : PLL_A)
        clear_then(r, 1u << 0, 1u << 12);
}

void rzd_pm_handshake(void)
{
    rzd_clearbits(AON_HS_B, 1);
    rzd_clearbits(AON_HS_A, 1);
    rzd_setbits(AON_HS_A, 1);
    for (int i = 0; i < 10; i++)
        __mdelay(1);
}

// Arms the wake-up timer t seconds ahead; a second or less first waits for
// the next second boundary so that the alarm is at least a second away.
static void arm_wake_timer(unsigned long t)
{
    rzd_setbits(WKTMR_CTRL, 1);
    if (t < 2) {
        u32 now = rzd_readl(WKTMR_COUNTER);
        while (rzd_readl(WKTMR_COUNTER) == now)
            ;
    }
    rzd_writel(rzd_readl(WKTMR_COUNTER) + t, WKTMR_ALARM);
}

static void wakeup_for_each(int (*const rzd_wakeup_ops::*fn)(void *), int *result)
{
    unsigned long flags;
    spin_lock_irqsave(&bwc.lock, flags);
    struct rzd_wakeup_source *bws;
    list_for_each_entry(bws, &bwc.list, list)
    {
        int (*op)(void *) = bws->ops->*fn;
        if (op) {
            int r = op(bws->ref);
            if (result)
                *result |= r;
        }
    }
    spin_unlock_irqrestore(&bwc.lock, flags);
}

// Deep-standby memory authentication. Memory sits in self-refresh while the
// chip is off, within reach of anything on the board, and the boot firmware
// resumes the kernel by jumping into it. So before the power goes the
// kernel hands the firmware a one-time key and the HMAC-SHA-256 of what the
// resume runs on first (the re-entry code and the saved context with its
// stack pointer and return address); the firmware checks them before it
// jumps and cold-boots on a mismatch. The key lives only in the always-on
// block: nothing in memory could forge a digest over altered memory.
struct crypto_shash *rzd_pm_auth_tfm;  // allocated for the first deep standby

static int rzd_pm_auth_prepare(void)
{
    if (rzd_pm_auth_tfm)
        return 0;
    struct crypto_shash *tfm = crypto_alloc_shash("hmac(sha256)", 0, 0);
    if (IS_ERR(tfm))
        return PTR_ERR(tfm);
    rzd_pm_auth_tfm = tfm;
    return 0;
}

static void rzd_pm_auth_write(u32 reg, const u8 *bytes)
{
    for (int i = 0; i < 8; i++)
        rzd_writel(bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 | (u32)bytes[4 * i + 3] << 24,
                   reg + 4 * i);
}

// Run by the deep-standby routine once the registers it resumes with are
// in s3_context, just before the chip goes down.
static void rzd_pm_s3_auth(void)
{
    struct crypto_shash *tfm = rzd_pm_auth_tfm;
    const u32 region[2][2] = {
        {CPHYSADDR(s3_reentry), (u32)(s3_reentry_end - s3_reentry)},
        {CPHYSADDR(&s3_context), (u32)sizeof(s3_context)},
    };
    u8 key[32], mac[32];
    SHASH_DESC_ON_STACK(desc, tfm);
    desc->tfm = tfm;
    desc->flags = 0;
    get_random_bytes(key, sizeof(key));
    int err = crypto_shash_setkey(tfm, key, sizeof(key));
    if (!err)
        err = crypto_shash_init(desc);
    if (!err)
        err = crypto_shash_update(desc, reinterpret_cast<const u8 *>(s3_reentry), region[0][1]);
    if (!err)
        err = crypto_shash_update(desc, reinterpret_cast<const u8 *>(&s3_context), region[1][1]);
    if (!err)
        err = crypto_shash_final(desc, mac);
    if (!err) {
        for (int i = 0; i < 2; i++) {
            rzd_writel(region[i][0], AON_AUTH_REGIONS + 8 * i);
            rzd_writel(region[i][1], AON_AUTH_REGIONS + 8 * i + 4);
        }
        rzd_pm_auth_write(AON_AUTH_KEY, key);
        rzd_pm_auth_write(AON_AUTH_MAC, mac);
        rzd_writel(1, AON_AUTH_CTRL);
    }
    // The keyed state left in the transform and on the stack would let
    // whoever reads memory during the standby forge a digest: replace it.
    get_random_bytes(key, sizeof(key));
    (void)crypto_shash_setkey(tfm, key, sizeof(key));
    memzero_explicit(key, sizeof(key));
    memzero_explicit(mac, sizeof(mac));
    memzero_explicit(desc, sizeof(struct shash_desc) + crypto_shash_descsize(tfm));
}

int rzd_pm_s3_standby(int dcache_linesz, unsigned long flags)
{
    unsigned long irqflags;
    // The digest is taken by the low-level routine, over the context it
    // saves; a transform that could not be set up keeps the state out of
    // reach (begin refuses it).
    void (*auth)(void) = rzd_pm_auth_tfm ? rzd_pm_s3_auth : nullptr;
    local_irq_save(irqflags);
    save_cp0();
    u32 core = core_base();
    s3_context.core[0] = *reinterpret_cast<volatile u32 *>(core + 0x30000);
    s3_context.core[1] = *reinterpret_cast<volatile u32 *>(core + 0x38000);
    rzd_clearbits(MEMC_S3_PREP, 0xf);
    rzd_setbits(MEMC_S3_PREP, 0x25);
    rzd_pm_save_restore_rts(MEMC_RTS_BASE, s3_context.rts, false);
    local_flush_tlb_all();
    _dma_cache_wback_inv(0, 0xffffffffu);

    int retval = rzd_pm_s3_standby_asm(auth, dcache_linesz);

    // Back through the boot firmware, which found memory as it was left:
    // the check is done, and its key is erased.
    rzd_writel(0, AON_AUTH_CTRL);
    // The chip lost its set-up.
    local_flush_tlb_all();
    rzdstb_cpu_setup();
    rmips_clear_booted_mask();
    rzd_pm_save_restore_rts(MEMC_RTS_BASE, s3_context.rts, true);
    board_pinmux_setup();
    ebi_restore_settings();
    *reinterpret_cast<volatile u32 *>(core + 0x30000) = s3_context.core[0];
    *reinterpret_cast<volatile u32 *>(core + 0x38000) = s3_context.core[1];
    restore_cp0();
    // The counter ran on while the chip was off: a timer event now in the
    // past fires at once rather than after the counter wraps.
    if ((int)(read_c0_compare() - read_c0_count()) < 0)
        write_c0_compare(read_c0_count() + 64);
    rzd_writel(0x70000, 0x406600);
    local_irq_restore(irqflags);
    return retval;
}

void rzd_pm_standby(int mode)
{
    unsigned long flags = rzd_pm_standby_flags;
    if (flags & 1)
        printk(KERN_INFO "%s: timeout %ld\n", "rzd_pm_standby", rzd_pm_standby_timeout);
    for (;;) {
        int retval = 0, valid_event = 0;
        rzd_irq_standby_enter(WAKE_IRQ);
        clear_c0_cause(1u << 23);
        set_c0_status(1u << 22);
        viv7552_pm_suspend(rzd_pm_flags);
        pm_wake_mask_status = rzd_readl(AON_WAKE_MASK_STATUS);
        wakeup_for_each(&rzd_wakeup_ops::enable, nullptr);

        if (flags & 8) {
            // Simulation: the blocks go down and come back, nothing sleeps.
            unsigned int ms = (flags & 2) ? 120000 : 5000;
            for (unsigned int i = 0; i < ms; i++)
                __mdelay(1);
            valid_event = 1;
        } else {
            if (flags & 1)
                arm_wake_timer(rzd_pm_standby_timeout ? rzd_pm_standby_timeout : 1);
            if (flags & 0x10)
                rzd_setbits(CLKGEN_STANDBY, 1u << 0);
            else
                rzd_clearbits(CLKGEN_STANDBY, 1u << 0);
            if (flags & 0x20)
                rzd_setbits(CLKGEN_STANDBY, 1u << 2);
            else
                rzd_clearbits(CLKGEN_STANDBY, 1u << 2);
            rzd_pm_handshake();
            wktmr_read(&rzd_pm_time_at_sleep);
            if (mode == PASSIVE)
                retval = rzd_pm_standby_asm(current_cpu_data.icache.linesz, 0x80000380, 32, flags);
            else
                retval = rzd_pm_s3_standby(current_cpu_data.dcache.linesz, flags);
            rzd_setbits(WKTMR_CTRL, 1);
            wakeup_for_each(&rzd_wakeup_ops::poll, &valid_event);
            if (!valid_event) {
                u32 pending = rzd_readl(AON_WAKE_STATUS) & ~rzd_readl(AON_WAKE_MASK_STATUS) & ~pm_wake_mask_status;
                valid_event = pending != 0;
            }
        }
        wakeup_for_each(&rzd_wakeup_ops::disable, nullptr);
        viv7552_pm_resume(rzd_pm_flags);
        clear_c0_status(1u << 22);
        write_c0_cause(read_c0_cause() | (1u << 23));
        rzd_irq_standby_exit();
        if (!valid_event)
            continue;
        if (retval && mode == PASSIVE)
            printk(KERN_WARNING "%s: standby failed with code %d\n", "rzd_pm_standby", retval);
        break;
    }
    rzd_pm_time_at_wakeup[0] = rzd_readl(AON_WAKE_SECS);
    rzd_pm_time_at_wakeup[1] = rzd_readl(AON_WAKE_TICKS);
}

// The wake-up timer as a wake-up source.
int rzd_pm_timer_wakeup_enable(void *ref)
{
    if (!(rzd_pm_standby_flags & 1))
        return 0;
    rzd_writel(WAKE_TIMER_BIT, AON_WAKE_CLEAR);
    rzd_writel(WAKE_TIMER_BIT, AON_WAKE_CLEAR2);
    rzd_writel(WAKE_TIMER_BIT, AON_WAKE_MASK_CLEAR);
    rzd_writel(WAKE_TIMER_BIT, AON_WAKE_MASK_CLEAR2);
    return 0;
}

int rzd_pm_timer_wakeup_disable(void *ref)
{
    rzd_writel(WAKE_TIMER_BIT, AON_WAKE_MASK_SET);
    rzd_writel(WAKE_TIMER_BIT, AON_WAKE_MASK_SET2);
    return 0;
}

int rzd_pm_timer_wakeup_poll(void *ref)
{
    int retval = !!(rzd_readl(AON_WAKE_STATUS) & ~rzd_readl(AON_WAKE_MASK_STATUS) & WAKE_TIMER_BIT);
    printk(KERN_DEBUG "%s:  %d\n", "rzd_pm_timer_wakeup_poll", retval);
    return retval;
}

extern const struct rzd_wakeup_ops rzd_timer_wakeup_ops;
const struct rzd_wakeup_ops rzd_timer_wakeup_ops = {
    .enable = rzd_pm_timer_wakeup_enable,
    .disable = rzd_pm_timer_wakeup_disable,
    .poll = rzd_pm_timer_wakeup_poll,
};

int rzd_pm_valid(suspend_state_t state) { return state == PM_SUSPEND_STANDBY || state == PM_SUSPEND_MEM; }

int rzd_pm_begin(suspend_state_t state)
{
    // Deep standby is entered only with its memory authentication ready.
    if (state == PM_SUSPEND_MEM) {
        int err = rzd_pm_auth_prepare();
        if (err)
            return err;
    }
    suspend_state = state;
    if (state == PM_SUSPEND_MEM)
        rzd_pm_flags |= 1;
    else
        rzd_pm_flags &= ~1;
    return 0;
}

int rzd_pm_prepare(void) { return 0; }

int rzd_pm_enter(suspend_state_t unused)
{
    if (suspend_state != PM_SUSPEND_STANDBY && suspend_state != PM_SUSPEND_MEM)
        return -EINVAL;
    rzd_pm_standby(suspend_state == PM_SUSPEND_MEM ? DEEP : PASSIVE);
    return 0;
}

void rzd_pm_finish(void) { rzd_writel(0, AON_WAKE_SECS); }

void rzd_pm_end(void) { suspend_state = 0; }

extern const struct platform_suspend_ops rzd_pm_ops;
const struct platform_suspend_ops rzd_pm_ops = {
    .valid = rzd_pm_valid,
    .begin = rzd_pm_begin,
    .prepare = rzd_pm_prepare,
    .prepare_late = nullptr,
    .enter = rzd_pm_enter,
    .wake = nullptr,
    .finish = rzd_pm_finish,
    .suspend_again = nullptr,
    .end = rzd_pm_end,
    .recover = nullptr,
};

void rzd_ddr_phy_initialize(void)
{
    if (rzd_pm_ddr_timeout) {
        rzd_writel((rzd_readl(MEMC_DDR_PHY_CTRL) & ~0xffffu) | 0x0dff, MEMC_DDR_PHY_CTRL);
        rzd_setbits(MEMC_DDR_PHY_CTRL, 1u << 16);
        return;
    }
    unsigned long flags;
    local_irq_save(flags);
    rzd_setbits(MEMC_DDR_PHY_CTRL, 0xffff);
    do
        (void)*reinterpret_cast<volatile u32 *>(0x80000000u);
    while (rzd_readl(MEMC_DDR_PHY_STATUS) & 2);
    rzd_clearbits(MEMC_DDR_PHY_CTRL, 1u << 16);
    local_irq_restore(flags);
}

int rzd_pm_wakeup_init(void)
{
    spin_lock_init(&bwc.lock);
    INIT_LIST_HEAD(&bwc.list);
    return 0;
}

int rzd_pm_init(void)
{
    if (rzd_pm_enabled)
        rzd_ddr_phy_initialize();
    return 0;
}

int rzd_suspend_init(void);

int nopm_setup(char *str)
{
    rzd_pm_enabled = 0;
    return 0;
}

}  // extern "C"

early_initcall(rzd_pm_wakeup_init);
early_initcall(rzd_pm_init);
__setup("nopm", nopm_setup);

extern "C" {

int rzd_pm_wakeup_register(const struct rzd_wakeup_ops *ops, void *ref, const char *name)
{
    struct rzd_wakeup_source *bws;
    unsigned long flags;
    list_for_each_entry(bws, &bwc.list, list)
    {
        if (bws->ops == ops && bws->ref == ref) {
            spin_lock_irqsave(&bwc.lock, flags);
            bws->count++;
            spin_unlock_irqrestore(&bwc.lock, flags);
            return 0;
        }
    }
    bws = static_cast<struct rzd_wakeup_source *>(kmalloc(sizeof(struct rzd_wakeup_source), GFP_ATOMIC));
    if (!bws)
        return -1;
    bws->ops = ops;
    bws->ref = ref;
    strncpy(bws->name, name, sizeof(bws->name));
    // A new entry counts its registration twice: one unregistration
    // leaves it registered.
    bws->count = 1;
    bws->count++;
    spin_lock_irqsave(&bwc.lock, flags);
    list_add_tail(&bws->list, &bwc.list);
    spin_unlock_irqrestore(&bwc.lock, flags);
    return 0;
}

int rzd_pm_wakeup_unregister(const struct rzd_wakeup_ops *ops, void *ref)
{
    unsigned long flags;
    spin_lock_irqsave(&bwc.lock, flags);
    struct rzd_wakeup_source *bws, *tmp;
    list_for_each_entry_safe(bws, tmp, &bwc.list, list)
    {
        if (bws->ops == ops && bws->ref == ref) {
            if (--bws->count == 0) {
                list_del(&bws->list);
                kfree(bws);
            }
            break;
        }
    }
    spin_unlock_irqrestore(&bwc.lock, flags);
    return 0;
}

void rzd_pm_wakeup_source_enable(u32 mask, int enable)
{
    if (enable) {
        rzd_writel(mask, AON_WAKE_CLEAR);
        rzd_writel(mask, AON_WAKE_CLEAR2);
        rzd_writel(mask, AON_WAKE_MASK_CLEAR);
        rzd_writel(mask, AON_WAKE_MASK_CLEAR2);
    } else {
        rzd_writel(mask, AON_WAKE_MASK_SET);
        rzd_writel(mask, AON_WAKE_MASK_SET2);
    }
}

int rzd_pm_wakeup_get_status(u32 mask)
{
    return (rzd_readl(AON_WAKE_STATUS) & ~rzd_readl(AON_WAKE_MASK_STATUS) & mask) ? 1 : 0;
}

bool rzd_pm_deep_sleep(void) { return suspend_state == PM_SUSPEND_MEM; }

// GENET block power; bit 1 of the flag word keeps wake-on-LAN paths alive.
void viv7552_pm_genet_disable(u32 flags)
{
    printk(KERN_DEBUG "%s %02x\n", "viv7552_pm_genet_disable", flags & 0xff);
    if (flags & 2) {
        set_then(0x420218, 1u << 1, 1u << 0);
        rzd_setbits(0x420210, 0xb);
        rzd_clearbits(0x420214, 0x1c7);
        set_then(0x4200f8, 1u << 12, 1u << 0);
    } else {
        rzd_clearbits(0x420214, 1u << 8);
        rzd_clearbits(0x420214, 1u << 7);
        rzd_setbits(0x420210, 0xf);
        set_then(0x4200f8, 1u << 12, 1u << 0);
        set_then(0x4200fc, 1u << 12, 1u << 0);
    }
}

void viv7552_pm_genet_enable(u32 flags)
{
    printk(KERN_DEBUG "%s %02x\n", "viv7552_pm_genet_enable", flags & 0xff);
    if (flags & 2) {
        clear_then(0x4200f8, 1u << 0, 1u << 12);
        rzd_setbits(0x420214, 0x1c7);
        rzd_clearbits(0x420210, 0xb);
        clear_then(0x420218, 1u << 1, 1u << 0);
    } else {
        clear_then(0x4200f8, 1u << 0, 1u << 12);
        clear_then(0x4200fc, 1u << 0, 1u << 12);
        rzd_clearbits(0x420210, 0xf);
        set_then(0x420214, 1u << 8, 1u << 7);
    }
}

u32 usb_cfg[2];

// USB block power, reached through the "usb" clock.
void rzd_pm_usb_disable(u32 flags)
{
    flags |= rzd_pm_flags;
    printk(KERN_DEBUG "%s %02x\n", "rzd_pm_usb_disable", flags & 0xff);
    if (suspend_state == PM_SUSPEND_MEM) {
        usb_cfg[0] = rzd_readl(0x480200);
        usb_cfg[1] = rzd_readl(0x48020c);
    }
    rzd_clearbits(0x480204, 1u << 28);
    rzd_setbits(0x480204, 1u << 31);
    rzd_setbits(0x420348, 3);
    rzd_setbits(0x420338, 1);
    clear_then(0x42033c, 1u << 1, 1u << 0);
}

void rzd_pm_usb_enable(u32 flags)
{
    flags |= rzd_pm_flags;
    printk(KERN_DEBUG "%s %02x\n", "rzd_pm_usb_enable", flags & 0xff);
    set_then(0x42033c, 1u << 1, 1u << 0);
    rzd_clearbits(0x420338, 1);
    rzd_writel((rzd_readl(0x420348) & ~3u) | 2, 0x420348);
    udelay(10);
    rzd_clearbits(0x420348, 3);
    rzd_clearbits(0x480204, 1u << 31);
    rzd_setbits(0x480204, 1u << 28);
    if (suspend_state == PM_SUSPEND_MEM) {
        printk(KERN_DEBUG "Restoring USB HC state from S3 suspend\n");
        rzd_writel(usb_cfg[0], 0x480200);
        rzd_writel(usb_cfg[1], 0x48020c);
        __mdelay(500);
        bchip_usb_init();
    }
}


// Halt: with halt mode 1 the chip goes into cold-boot standby and the next
// wake-up is a cold boot; otherwise the caller stops the processor.
void rzd_pm_s3_cold_boot(void)
{
    if (!rzd_pm_halt_mode)
        return;
    rzd_irq_standby_enter(WAKE_IRQ);
    wakeup_for_each(&rzd_wakeup_ops::enable, nullptr);
    if (rzd_pm_standby_flags & 1) {
        unsigned long t = rzd_pm_standby_timeout ? rzd_pm_standby_timeout : 3;
        rzd_setbits(WKTMR_CTRL, 1);
        if (t == 1) {
            u32 now = rzd_readl(WKTMR_COUNTER);
            while (rzd_readl(WKTMR_COUNTER) == now)
                ;
        }
        rzd_writel(rzd_readl(WKTMR_COUNTER) + t, WKTMR_ALARM);
    }
    rzd_pm_handshake();
    rzd_writel(0, AON_WAKE_SECS);
    rzd_writel(0xffff, AON_PREP);
    rzd_writel(0, AON_CTRL);
    rzd_writel(0x1a, AON_CTRL);
    rzd_writel(0x1b, AON_CTRL);
    __asm__ __volatile__("wait");
}

// The tunables on the board's sysfs device.
ssize_t rzd_pm_show_ddr_timeout(void *dev, void *attr, char *buf) { return sprintf(buf, "%d\n", rzd_pm_ddr_timeout); }
ssize_t rzd_pm_store_ddr_timeout(void *dev, void *attr, const char *buf, size_t count)
{
    int val;
    if (sscanf(buf, "%d", &val) != 1)
        return -EINVAL;
    rzd_pm_ddr_timeout = val;
    if (rzd_pm_enabled)
        rzd_ddr_phy_initialize();
    return count;
}

ssize_t rzd_pm_show_standby_flags(void *dev, void *attr, char *buf)
{
    return sprintf(buf, "0x%lx\n", rzd_pm_standby_flags);
}
ssize_t rzd_pm_store_standby_flags(void *dev, void *attr, const char *buf, size_t count)
{
    unsigned long val;
    if (sscanf(buf, "%lx", &val) != 1)
        return -EINVAL;
    rzd_pm_standby_flags = val;
    return count;
}

ssize_t rzd_pm_show_standby_timeout(void *dev, void *attr, char *buf)
{
    return sprintf(buf, "%lu\n", rzd_pm_standby_timeout);
}
ssize_t rzd_pm_store_standby_timeout(void *dev, void *attr, const char *buf, size_t count)
{
    unsigned long val;
    if (sscanf(buf, "%lu", &val) != 1)
        return -EINVAL;
    rzd_pm_standby_timeout = val;
    return count;
}

ssize_t rzd_pm_show_time_at_wakeup(void *dev, void *attr, char *buf)
{
    return sprintf(buf, "0x%x 0x%x\n", rzd_pm_time_at_wakeup[0], rzd_pm_time_at_wakeup[1]);
}

ssize_t rzd_pm_show_halt_mode(void *dev, void *attr, char *buf) { return sprintf(buf, "%d\n", rzd_pm_halt_mode); }
ssize_t rzd_pm_store_halt_mode(void *dev, void *attr, const char *buf, size_t count)
{
    int val;
    if (sscanf(buf, "%d", &val) != 1)
        return -EINVAL;
    rzd_pm_halt_mode = !!val;
    return count;
}

}  // extern "C"

extern "C" int rzd_suspend_init(void)
{
    suspend_set_ops(&rzd_pm_ops);
    rzd_pm_wakeup_register(&rzd_timer_wakeup_ops, nullptr, "WKTMR");
    return 0;
}

late_initcall(rzd_suspend_init);
