#pragma once
// Transfer functions of loop devices: how the bytes of a bound device are
// changed between the backing file and the device.
#include <vexlo/blkdev.h>
#include <uapi/asm/blkdev.h>

struct loop_device;
struct module;

struct loop_func_table {
    int number;  // the transfer type, the slot it takes
    int (*transfer)(struct loop_device *lo, int cmd, struct page *raw_page, unsigned raw_off,
                    struct page *loop_page, unsigned loop_off, int size, sector_t real_block);
    int (*init)(struct loop_device *, const struct loop_info64 *);
    int (*release)(struct loop_device *);
    int (*ioctl)(struct loop_device *, int cmd, unsigned long arg);
    struct module *owner;  // pinned while a device is bound to the transfer
};

extern "C" {
[[nodiscard]] int loop_register_transfer(struct loop_func_table *funcs);
int loop_unregister_transfer(int number);
}
