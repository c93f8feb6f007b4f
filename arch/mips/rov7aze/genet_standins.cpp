// The board's clocks and standby wake-up registry as the Ethernet driver
// calls them, until the board's clock layer and standby code exist.
// Stand-ins (weak): every named clock exists and counts its enables; the
// wake-up registry remembers nothing and reports no source asserted.
#include <vexlo/atomic.h>
#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct device;

struct clk {
    atomic_t enabled;
};

namespace {
struct clk standin_clk;
}

extern "C" {

struct rzd_wakeup_ops;

__attribute__((weak)) struct clk *clk_get(struct device *, const char *) { return &standin_clk; }
__attribute__((weak)) void clk_put(struct clk *) {}
__attribute__((weak)) int clk_enable(struct clk *c)
{
    atomic_inc(&c->enabled);
    return 0;
}
__attribute__((weak)) void clk_disable(struct clk *c) { atomic_dec(&c->enabled); }

__attribute__((weak)) int rzd_pm_wakeup_register(struct rzd_wakeup_ops *, void *, char *) { return 0; }
__attribute__((weak)) int rzd_pm_wakeup_unregister(struct rzd_wakeup_ops *, void *) { return 0; }
__attribute__((weak)) void rzd_pm_wakeup_source_enable(u32, int) {}
__attribute__((weak)) int rzd_pm_wakeup_get_status(u32) { return 0; }

}  // extern "C"
