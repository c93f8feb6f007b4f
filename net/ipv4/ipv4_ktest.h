/* Helpers shared by the in-kernel IPv4 cases that drive a test device. */
#pragma once

#include "ipv4_internal.h"
#include <asm/uaccess.h>
#include <vexlo/string.h>

// Sets one of a test device's IPv4 address values (SIOCSIFADDR,
// SIOCSIFNETMASK, ...) through the address ioctl, as a program would.
static inline int ktest_devinet_set(struct net_device *dev, unsigned int cmd, u32 a)
{
    struct ifreq ir = {};
    strcpy(ir.ifr_name, dev->name);
    auto *sin = reinterpret_cast<struct sockaddr_in *>(&ir.ifr_addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = a;
    unsigned long oldfs = get_fs();
    set_fs(KERNEL_DS);
    int err = devinet_ioctl(&init_net, cmd, &ir);
    set_fs(oldfs);
    return err;
}
