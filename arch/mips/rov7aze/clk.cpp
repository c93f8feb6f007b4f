// The board's clocks: a fixed table of named clocks with parents, counted
// enable and disable that switch the blocks' power (only while power
// management is on), rates, and a per-clock hook through which a driver
// takes part in power transitions.
#include <asm/rov7aze.h>
#include <vexlo/bug.h>
#include <vexlo/clk.h>
#include <vexlo/device.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/module.h>
#include <vexlo/platform_device.h>
#include <vexlo/printk.h>
#include <vexlo/spinlock.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" {
extern int rzd_pm_flags;
void viv7552_pm_genet_disable(u32 flags);
void viv7552_pm_genet_enable(u32 flags);
void rzd_pm_usb_disable(u32 flags);
void rzd_pm_usb_enable(u32 flags);
}

// A clock of the board. The generic calls hand out `struct clk` handles,
// which are these records under another name.
struct rzd_clk {
    char name[16];
    int refcnt;
    struct rzd_clk *parent;
    int (*cb)(int, void *);
    void *cb_arg;
    void (*disable)(u32 flags);
    void (*enable)(u32 flags);
    int (*set_rate)(unsigned long rate);
    u32 rate;
    u32 flags;
    struct list_head list;
};

namespace {

inline struct rzd_clk *to_rzd(struct clk *c) { return reinterpret_cast<struct rzd_clk *>(c); }
inline struct clk *to_clk(struct rzd_clk *c) { return reinterpret_cast<struct clk *>(c); }

}  // namespace

extern "C" {

DEFINE_SPINLOCK(rzd_pm_clk_lock);  // guards counts, parents, rates and hooks
LIST_HEAD(rzd_dyn_clk_list);

// Blocks without a power control of their own on this chip.
void rzd_pm_sata_disable(u32) {}
void rzd_pm_sata_enable(u32) {}
void rzd_pm_moca_disable(u32) {}
void rzd_pm_moca_enable(u32) {}
void rzd_pm_genet1_disable(u32) {}
void rzd_pm_genet1_enable(u32) {}
void rzd_pm_network_disable(u32) {}
void rzd_pm_network_enable(u32) {}
void rzd_pm_genet_enable_wol(u32) { rzd_pm_flags |= 2; }
void rzd_pm_genet_disable_wol(u32) { rzd_pm_flags &= ~2; }
void rzd_pm_moca_enable_wol(u32) { rzd_pm_flags |= 4; }
void rzd_pm_moca_disable_wol(u32) { rzd_pm_flags &= ~4; }
// The GENET power routines see whether wake-on-LAN is armed.
void rzd_pm_genet_disable(u32 f) { viv7552_pm_genet_disable(f | rzd_pm_flags); }
void rzd_pm_genet_enable(u32 f) { viv7552_pm_genet_enable(f | rzd_pm_flags); }
int rzd_pm_moca_phy_set_rate(unsigned long) { return -ENOENT; }
int rzd_pm_moca_cpu_set_rate(unsigned long) { return -ENOENT; }

}  // extern "C"

namespace {
enum { SATA, ENET, MOCA, USB, MOCA_GENET, NETWORK, ENET_WOL, MOCA_WOL, MOCA_PHY, MOCA_CPU, NCLK };
}

extern "C" {

struct rzd_clk rzd_clk_table[NCLK] = {
    {"sata", 0, nullptr, nullptr, nullptr, rzd_pm_sata_disable, rzd_pm_sata_enable, nullptr, 0, 0, {}},
    {"enet", 0, &rzd_clk_table[NETWORK], nullptr, nullptr, rzd_pm_genet_disable, rzd_pm_genet_enable, nullptr, 0, 0,
     {}},
    {"moca", 0, &rzd_clk_table[MOCA_GENET], nullptr, nullptr, rzd_pm_moca_disable, rzd_pm_moca_enable, nullptr, 0, 0,
     {}},
    {"usb", 0, nullptr, nullptr, nullptr, rzd_pm_usb_disable, rzd_pm_usb_enable, nullptr, 0, 0, {}},
    {"moca_genet", 0, &rzd_clk_table[NETWORK], nullptr, nullptr, rzd_pm_genet1_disable, rzd_pm_genet1_enable, nullptr,
     0, 0, {}},
    {"network", 0, nullptr, nullptr, nullptr, rzd_pm_network_disable, rzd_pm_network_enable, nullptr, 0, 0, {}},
    {"enet-wol", 0, nullptr, nullptr, nullptr, rzd_pm_genet_disable_wol, rzd_pm_genet_enable_wol, nullptr, 0, 0, {}},
    {"moca-wol", 0, nullptr, nullptr, nullptr, rzd_pm_moca_disable_wol, rzd_pm_moca_enable_wol, nullptr, 0, 0, {}},
    {"moca-phy", 0, nullptr, nullptr, nullptr, nullptr, nullptr, rzd_pm_moca_phy_set_rate, 0, 0, {}},
    {"moca-cpu", 0, nullptr, nullptr, nullptr, nullptr, nullptr, rzd_pm_moca_cpu_set_rate, 0, 0, {}},
};

}  // extern "C"

namespace {
bool refused(struct clk *c) { return IS_ERR_OR_NULL(c); }
}

extern "C" {

struct rzd_clk *rzd_pm_clk_find(const char *name)
{
    BUG_ON(!name);
    size_t len = strlen(name);
    for (auto &c : rzd_clk_table)
        if (!strncmp(c.name, name, len))
            return &c;
    struct rzd_clk *c;
    list_for_each_entry(c, &rzd_dyn_clk_list, list) if (!strncmp(c->name, name, len)) return c;
    return nullptr;
}

// The Ethernet clocks of port 1 (the port on MoCA) are the MoCA ones.
struct rzd_clk *rzd_pm_clk_get(struct device *dev, const char *id)
{
    if (!strncmp(id, "enet", 4) && dev) {
        switch (to_platform_device(dev)->id) {
        case 0:
            return rzd_pm_clk_find(id);
        case 1:
            return rzd_pm_clk_find(strstr(id, "-wol") ? "moca-wol" : "moca");
        default:
            return nullptr;
        }
    }
    return rzd_pm_clk_find(id);
}

void __clk_enable(struct rzd_clk *c, u32 flags)
{
    BUG_ON(c->refcnt < 0);
    if (++c->refcnt == 1 && rzd_pm_enabled) {
        if (c->parent)
            __clk_enable(c->parent, flags | c->flags);
        printk(KERN_DEBUG "%s: %s [%d]\n", "__clk_enable", c->name, c->refcnt);
        if (c->enable)
            c->enable(flags | c->flags);
    }
}

void __clk_disable(struct rzd_clk *c, u32 flags)
{
    if (--c->refcnt == 0 && rzd_pm_enabled) {
        printk(KERN_DEBUG "%s: %s [%d]\n", "__clk_disable", c->name, 0);
        if (c->disable)
            c->disable(flags | c->flags);
        if (c->parent)
            __clk_disable(c->parent, flags | c->flags);
    }
    BUG_ON(c->refcnt < 0);
}

void devm_clk_release(struct device *dev, void *res) { clk_put(*static_cast<struct clk **>(res)); }

int devm_clk_match(struct device *dev, void *res, void *data)
{
    auto **c = static_cast<struct clk **>(res);
    if (!c || !*c) {
        warn_slowpath_null("drivers/clk/clk-devres", 41);
        return 0;
    }
    return *c == data;
}

}  // extern "C"

extern "C" {

struct clk *clk_get(struct device *dev, const char *id)
{
    if (!id)
        return static_cast<struct clk *>(ERR_PTR(-ENOENT));
    // A port without a mapping of its own looks the name up as it is.
    struct rzd_clk *c = rzd_pm_clk_get(dev, id);
    if (!c)
        c = rzd_pm_clk_find(id);
    return c ? to_clk(c) : static_cast<struct clk *>(ERR_PTR(-ENOENT));
}

void clk_put(struct clk *clk) {}

int clk_enable(struct clk *clk)
{
    if (refused(clk))
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&rzd_pm_clk_lock, flags);
    __clk_enable(to_rzd(clk), 0);
    spin_unlock_irqrestore(&rzd_pm_clk_lock, flags);
    return 0;
}

void clk_disable(struct clk *clk)
{
    if (refused(clk))
        return;
    unsigned long flags;
    spin_lock_irqsave(&rzd_pm_clk_lock, flags);
    __clk_disable(to_rzd(clk), 0);
    spin_unlock_irqrestore(&rzd_pm_clk_lock, flags);
}

unsigned long clk_get_rate(struct clk *clk) { return refused(clk) ? 0 : to_rzd(clk)->rate; }

int clk_set_rate(struct clk *clk, unsigned long rate)
{
    if (refused(clk) || !to_rzd(clk)->set_rate)
        return -EINVAL;
    struct rzd_clk *c = to_rzd(clk);
    unsigned long flags;
    spin_lock_irqsave(&rzd_pm_clk_lock, flags);
    int ret = c->set_rate(rate);
    if (!ret)
        c->rate = rate;
    spin_unlock_irqrestore(&rzd_pm_clk_lock, flags);
    return ret;
}

long clk_round_rate(struct clk *clk, unsigned long rate) { return 0; }

int clk_set_parent(struct clk *clk, struct clk *parent)
{
    if (refused(clk))
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&rzd_pm_clk_lock, flags);
    to_rzd(clk)->parent = to_rzd(parent);
    spin_unlock_irqrestore(&rzd_pm_clk_lock, flags);
    return 0;
}

struct clk *clk_get_parent(struct clk *clk) { return refused(clk) ? nullptr : to_clk(to_rzd(clk)->parent); }

int rzd_pm_register_cb(const char *name, int (*fn)(int, void *), void *arg)
{
    struct rzd_clk *c = rzd_pm_clk_find(name);
    if (!c)
        return -ENOENT;
    unsigned long flags;
    spin_lock_irqsave(&rzd_pm_clk_lock, flags);
    BUG_ON(fn && c->cb);
    c->cb = fn;
    c->cb_arg = arg;
    spin_unlock_irqrestore(&rzd_pm_clk_lock, flags);
    return 0;
}

int rzd_pm_unregister_cb(const char *name)
{
    struct rzd_clk *c = rzd_pm_clk_find(name);
    if (!c)
        return -ENOENT;
    unsigned long flags;
    spin_lock_irqsave(&rzd_pm_clk_lock, flags);
    c->cb = nullptr;
    c->cb_arg = nullptr;
    spin_unlock_irqrestore(&rzd_pm_clk_lock, flags);
    return 0;
}

struct clk *devm_clk_get(struct device *dev, const char *id)
{
    auto **ptr = static_cast<struct clk **>(devres_alloc(devm_clk_release, sizeof(struct clk *), GFP_KERNEL));
    if (!ptr)
        return static_cast<struct clk *>(ERR_PTR(-ENOMEM));
    struct clk *c = clk_get(dev, id);
    if (IS_ERR(c)) {
        devres_free(ptr);
        return c;
    }
    *ptr = c;
    devres_add(dev, ptr);
    return c;
}

void devm_clk_put(struct device *dev, struct clk *clk)
{
    if (devres_release(dev, devm_clk_release, devm_clk_match, clk))
        warn_slowpath_null("drivers/clk/clk-devres", 53);
}

// The "sata_power" tunable: the "sata" clock's hook takes the power event.
ssize_t rzd_pm_show_sata_power(void *dev, void *attr, char *buf)
{
    return sprintf(buf, "%d\n", rzd_clk_table[SATA].refcnt != 0);
}

ssize_t rzd_pm_store_sata_power(void *dev, void *attr, const char *buf, size_t count)
{
    int val;
    if (sscanf(buf, "%d", &val) != 1)
        return -EINVAL;
    struct rzd_clk *c = &rzd_clk_table[SATA];
    if (!c->cb)
        return -EINVAL;
    int ret = c->cb(val ? 0x10 : 2, c->cb_arg);
    return ret ? ret : (ssize_t)count;
}

void rzd_pm_sata3(int enable)
{
    unsigned long flags;
    spin_lock_irqsave(&rzd_pm_clk_lock, flags);
    if (enable)
        __clk_enable(&rzd_clk_table[SATA], 0);
    else
        __clk_disable(&rzd_clk_table[SATA], 0);
    spin_unlock_irqrestore(&rzd_pm_clk_lock, flags);
}

EXPORT_SYMBOL(clk_get);
EXPORT_SYMBOL(clk_put);
EXPORT_SYMBOL(clk_enable);
EXPORT_SYMBOL(clk_disable);
EXPORT_SYMBOL(clk_get_rate);
EXPORT_SYMBOL(clk_set_rate);
EXPORT_SYMBOL(clk_round_rate);
EXPORT_SYMBOL(clk_set_parent);
EXPORT_SYMBOL(clk_get_parent);
EXPORT_SYMBOL(rzd_pm_register_cb);
EXPORT_SYMBOL(rzd_pm_unregister_cb);
EXPORT_SYMBOL(devm_clk_get);
EXPORT_SYMBOL(devm_clk_put);

}  // extern "C"
