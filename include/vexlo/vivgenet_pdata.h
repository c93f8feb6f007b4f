/* The record the board passes the GENET driver as platform data. */
#pragma once

#include <vexlo/types.h>

struct vivgenet_platform_data {
    u8 mdio_enabled;
    u32 phy_interface; /* PHY-library interface mode; 0: the internal PHY */
    s32 phy_address;   /* 0-31; anything else: scan the bus */
    u32 phy_speed;     /* Mb/s, for a fixed link */
    u32 phy_duplex;    /* 1 full */
    u8 macaddr[6];
    u32 genet_version;
};
static_assert(sizeof(struct vivgenet_platform_data) == 32);
static_assert(__builtin_offsetof(struct vivgenet_platform_data, macaddr) == 20);
static_assert(__builtin_offsetof(struct vivgenet_platform_data, genet_version) == 28);
