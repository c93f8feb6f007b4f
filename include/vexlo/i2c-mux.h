/* Bus segments behind an I2C multiplexer, each an adapter of its own. */
#pragma once

#include <vexlo/i2c.h>

__BEGIN_C
struct i2c_adapter *i2c_add_mux_adapter(struct i2c_adapter *parent, struct device *mux_dev, void *mux_priv,
                                        u32 force_nr, u32 chan_id, unsigned int class_,
                                        int (*select)(struct i2c_adapter *, void *mux_priv, u32 chan_id),
                                        int (*deselect)(struct i2c_adapter *, void *mux_priv, u32 chan_id));
void i2c_del_mux_adapter(struct i2c_adapter *adap);
__END_C
