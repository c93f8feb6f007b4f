/* Terminal settings records and mode bits (this system's numbering). */
#ifndef _UAPI_ASM_TERMIOS_H
#define _UAPI_ASM_TERMIOS_H

#include <uapi/asm/types.h>

#define NCCS 23

/* Control-character indices. */
#define VINTR    0
#define VQUIT    1
#define VERASE   2
#define VKILL    3
#define VMIN     4
#define VTIME    5
#define VEOL2    6
#define VSWTC    7
#define VSTART   8
#define VSTOP    9
#define VSUSP    10
#define VREPRINT 12
#define VDISCARD 13
#define VWERASE  14
#define VLNEXT   15
#define VEOF     16
#define VEOL     17

/* Input flags. */
#define IGNBRK  0x1
#define BRKINT  0x2
#define IGNPAR  0x4
#define PARMRK  0x8
#define INPCK   0x10
#define ISTRIP  0x20
#define INLCR   0x40
#define IGNCR   0x80
#define ICRNL   0x100
#define IUCLC   0x200
#define IXON    0x400
#define IXANY   0x800
#define IXOFF   0x1000
#define IMAXBEL 0x2000
#define IUTF8   0x4000

/* Output flags. */
#define OPOST   0x1
#define OLCUC   0x2
#define ONLCR   0x4
#define OCRNL   0x8
#define ONOCR   0x10
#define ONLRET  0x20
#define TABDLY  0x1800
#define TAB3    0x1800

/* Control flags. */
#define CBAUD   0x100f
#define CBAUDEX 0x1000
#define BOTHER  0x1000
#define CIBAUD  0x100f0000
#define CSIZE   0x30
#define CS5     0x0
#define CS6     0x10
#define CS7     0x20
#define CS8     0x30
#define CSTOPB  0x40
#define CREAD   0x80
#define PARENB  0x100
#define PARODD  0x200
#define HUPCL   0x400
#define CLOCAL  0x800
#define CMSPAR  0x40000000
#define CRTSCTS 0x80000000
#define IBSHIFT 16
#define B0       0x0
#define B50      0x1
#define B75      0x2
#define B110     0x3
#define B134     0x4
#define B150     0x5
#define B200     0x6
#define B300     0x7
#define B600     0x8
#define B1200    0x9
#define B1800    0xa
#define B2400    0xb
#define B4800    0xc
#define B9600    0xd
#define B19200   0xe
#define B38400   0xf
#define B57600   0x1001
#define B115200  0x1002
#define B230400  0x1003
#define B460800  0x1004
#define B500000  0x1005
#define B576000  0x1006
#define B921600  0x1007
#define B1000000 0x1008
#define B1152000 0x1009
#define B1500000 0x100a
#define B2000000 0x100b
#define B2500000 0x100c
#define B3000000 0x100d
#define B3500000 0x100e
#define B4000000 0x100f

/* Local flags. */
#define ISIG    0x1
#define ICANON  0x2
#define ECHO    0x8
#define ECHOE   0x10
#define ECHOK   0x20
#define ECHONL  0x40
#define NOFLSH  0x80
#define IEXTEN  0x100
#define ECHOCTL 0x200
#define ECHOPRT 0x400
#define ECHOKE  0x800
#define FLUSHO  0x2000
#define PENDIN  0x4000
#define TOSTOP  0x8000
#define EXTPROC 0x10000

/* TCFLSH and TCXONC arguments. */
#define TCIFLUSH  0
#define TCOFLUSH  1
#define TCIOFLUSH 2
#define TCOOFF    0
#define TCOON     1
#define TCIOFF    2
#define TCION     3

#ifndef __ASSEMBLY__
__uapi_begin

/* TCGETS/TCSETS: 40 bytes, no speeds. */
struct termios {
    __u32 c_iflag;
    __u32 c_oflag;
    __u32 c_cflag;
    __u32 c_lflag;
    __u8 c_line;
    __u8 c_cc[NCCS];
};
__uapi_size(struct termios, 40);
__uapi_off(struct termios, c_cc, 17);

/* TCGETS2/TCSETS2: 48 bytes. */
struct termios2 {
    __u32 c_iflag;
    __u32 c_oflag;
    __u32 c_cflag;
    __u32 c_lflag;
    __u8 c_line;
    __u8 c_cc[NCCS];
    __u32 c_ispeed;
    __u32 c_ospeed;
};
__uapi_size(struct termios2, 48);
__uapi_off(struct termios2, c_ispeed, 40);

/* TCGETA/TCSETA: 32 bytes. */
struct termio {
    __u16 c_iflag;
    __u16 c_oflag;
    __u16 c_cflag;
    __u16 c_lflag;
    __u8 c_line;
    __u8 c_cc[NCCS];
};
__uapi_size(struct termio, 32);
__uapi_off(struct termio, c_cc, 9);

struct winsize {
    __u16 ws_row;
    __u16 ws_col;
    __u16 ws_xpixel;
    __u16 ws_ypixel;
};
__uapi_size(struct winsize, 8);

struct sgttyb {
    __u8 sg_ispeed;
    __u8 sg_ospeed;
    __u8 sg_erase;
    __u8 sg_kill;
    __s32 sg_flags;
};
__uapi_size(struct sgttyb, 8);

struct ltchars {
    __u8 t_suspc;
    __u8 t_dsuspc;
    __u8 t_rprntc;
    __u8 t_flushc;
    __u8 t_werasc;
    __u8 t_lnextc;
};
__uapi_size(struct ltchars, 6);

__uapi_end
#endif

#endif
