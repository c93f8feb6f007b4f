/* Serial port parameters exchanged with TIOCGSERIAL and TIOCSSERIAL, and
 * the counters of TIOCGICOUNT (32-bit little-endian layouts). */
#pragma once

#include <uapi/asm/types.h>

#ifndef __ASSEMBLY__
__uapi_begin

struct serial_struct {
    int type;
    int line;
    unsigned int port;
    int irq;
    int flags;
    int xmit_fifo_size;
    int custom_divisor;
    int baud_base;
    unsigned short close_delay;
    char io_type;
    char reserved_char[1];
    int hub6;
    unsigned short closing_wait;
    unsigned short closing_wait2;
    unsigned int iomem_base;
    unsigned short iomem_reg_shift;
    unsigned int port_high;
    unsigned int iomap_base;
};
__uapi_size(struct serial_struct, 60);
__uapi_off(struct serial_struct, io_type, 34);
__uapi_off(struct serial_struct, hub6, 36);
__uapi_off(struct serial_struct, closing_wait, 40);
__uapi_off(struct serial_struct, iomem_base, 44);
__uapi_off(struct serial_struct, iomem_reg_shift, 48);

struct serial_icounter_struct {
    int cts, dsr, rng, dcd;
    int rx, tx;
    int frame, overrun, parity, brk;
    int buf_overrun;
    int reserved[9];
};
__uapi_size(struct serial_icounter_struct, 80);

__uapi_end
#endif
