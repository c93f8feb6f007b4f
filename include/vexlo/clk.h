/* Clocks of the chip's blocks: look-up by name, counted enable and
 * disable, rates. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct clk;
struct device;

__BEGIN_C
struct clk *clk_get(struct device *dev, const char *id);
void clk_put(struct clk *clk);
int clk_enable(struct clk *clk);
void clk_disable(struct clk *clk);
unsigned long clk_get_rate(struct clk *clk);
int clk_set_rate(struct clk *clk, unsigned long rate);
long clk_round_rate(struct clk *clk, unsigned long rate);
int clk_set_parent(struct clk *clk, struct clk *parent);
struct clk *clk_get_parent(struct clk *clk);
struct clk *devm_clk_get(struct device *dev, const char *id);
void devm_clk_put(struct device *dev, struct clk *clk);
int rzd_pm_register_cb(const char *name, int (*fn)(int, void *), void *arg);
int rzd_pm_unregister_cb(const char *name);
__END_C
