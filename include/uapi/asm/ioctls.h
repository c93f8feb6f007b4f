/* ioctl numbers of terminals and of every file (this processor's
 * encodings). */
#ifndef _UAPI_ASM_IOCTLS_H
#define _UAPI_ASM_IOCTLS_H

#define TCGETA         0x5401
#define TCSETA         0x5402
#define TCSETAW        0x5403
#define TCSETAF        0x5404
#define TCXONC         0x5406
#define TCFLSH         0x5407
#define TCSBRK         0x5405
#define TCSBRKP        0x5486
#define TCGETS         0x540d
#define TCSETS         0x540e
#define TCSETSW        0x540f
#define TCSETSF        0x5410
#define TCGETS2        0x4030542a
#define TCSETS2        0x8030542b
#define TCSETSW2       0x8030542c
#define TCSETSF2       0x8030542d
#define TIOCSBRK       0x5427
#define TIOCCBRK       0x5428
#define TIOCGDEV       0x40045432
#define TIOCVHANGUP    0x5437
#define TIOCGEXCL      0x40045440
#define TIOCNOTTY      0x5471
#define TIOCSTI        0x5472
#define TIOCSCTTY      0x5480
#define TIOCGSOFTCAR   0x5481
#define TIOCSSOFTCAR   0x5482
#define TIOCGSERIAL    0x5484
#define TIOCSSERIAL    0x5485
#define TIOCGLCKTRMIOS 0x548b
#define TIOCSLCKTRMIOS 0x548c
#define TIOCGICOUNT    0x5492
#define TIOCGETD       0x7400
#define TIOCSETD       0x7401
#define TIOCGETP       0x7408
#define TIOCSETP       0x7409
#define TIOCSETN       0x740a
#define TIOCEXCL       0x740d
#define TIOCNXCL       0x740e
#define TIOCGSID       0x7416
#define TIOCMSET       0x741a
#define TIOCMBIS       0x741b
#define TIOCMBIC       0x741c
#define TIOCMGET       0x741d
#define TIOCSWINSZ     0x80087467
#define TIOCGWINSZ     0x40087468
#define TIOCOUTQ       0x7472
#define TIOCGLTC       0x7474
#define TIOCSLTC       0x7475
#define TIOCSPGRP      0x80047476
#define TIOCGPGRP      0x40047477
#define TIOCCONS       0x80047478

/* Pseudo-terminal masters. */
#define TIOCPKT        0x5470
#define TIOCGPKT       0x40045438
#define TIOCSPTLCK     0x80045431
#define TIOCGPTLCK     0x40045439
#define TIOCGPTN       0x40045430
#define TIOCSIG        0x80045436

/* The status byte a packet-mode master reads. */
#define TIOCPKT_DATA       0x00
#define TIOCPKT_FLUSHREAD  0x01
#define TIOCPKT_FLUSHWRITE 0x02
#define TIOCPKT_STOP       0x04
#define TIOCPKT_START      0x08
#define TIOCPKT_NOSTOP     0x10
#define TIOCPKT_DOSTOP     0x20
#define TIOCPKT_IOCTL      0x40

#define FIOCLEX   0x6601
#define FIONCLEX  0x6602
#define FIOASYNC  0x667d
#define FIONBIO   0x667e
#define FIOQSIZE  0x667f
#define FIONREAD  0x467f
#define TIOCINQ   FIONREAD
#define FIBMAP    0x20000001
#define FIGETBSZ  0x20000002
#define FIFREEZE  0xc0045877
#define FITHAW    0xc0045878
#define FS_IOC_FIEMAP 0xc020660b
#define FS_IOC_RESVSP 0x80305828
#define FS_IOC_RESVSP64 0x8030582a

/* Modem-control lines (TIOCMGET and friends) and the transmitter-empty
 * answer of TIOCSERGETLSR. */
#define TIOCM_LE   0x001
#define TIOCM_DTR  0x002
#define TIOCM_RTS  0x004
#define TIOCM_ST   0x010
#define TIOCM_SR   0x020
#define TIOCM_CTS  0x040
#define TIOCM_CAR  0x100
#define TIOCM_CD   TIOCM_CAR
#define TIOCM_RNG  0x200
#define TIOCM_RI   TIOCM_RNG
#define TIOCM_DSR  0x400
#define TIOCM_OUT1 0x2000
#define TIOCM_OUT2 0x4000
#define TIOCM_LOOP 0x8000
#define TIOCSER_TEMT 0x01

#endif
