/* reboot: the two magic words and the commands. */
#ifndef _UAPI_ASM_REBOOT_H
#define _UAPI_ASM_REBOOT_H

#define REBOOT_MAGIC1  0xfee1dead
#define REBOOT_MAGIC2  0x28121969
#define REBOOT_MAGIC2A 0x05121996
#define REBOOT_MAGIC2B 0x16041998
#define REBOOT_MAGIC2C 0x20112000

#define REBOOT_CMD_RESTART   0x01234567
#define REBOOT_CMD_CAD_ON    0x89abcdef
#define REBOOT_CMD_CAD_OFF   0x00000000
#define REBOOT_CMD_HALT      0xcdef0123
#define REBOOT_CMD_POWER_OFF 0x4321fedc
#define REBOOT_CMD_RESTART2  0xa1b2c3d4

#endif
