/* The clock-adjustment record of adjtimex and clock_adjtime (128 bytes). */
#ifndef _UAPI_ASM_TIMEX_H
#define _UAPI_ASM_TIMEX_H

#include <uapi/asm/types.h>

/* modes */
#define ADJ_OFFSET            0x0001
#define ADJ_FREQUENCY         0x0002
#define ADJ_MAXERROR          0x0004
#define ADJ_ESTERROR          0x0008
#define ADJ_STATUS            0x0010
#define ADJ_TIMECONST         0x0020
#define ADJ_TAI               0x0080
#define ADJ_SETOFFSET         0x0100
#define ADJ_MICRO             0x1000
#define ADJ_NANO              0x2000
#define ADJ_TICK              0x4000
#define ADJ_ADJTIME           0x8000
#define ADJ_OFFSET_SINGLESHOT 0x8001
#define ADJ_OFFSET_SS_READ    0xa001

/* status */
#define STA_PLL       0x0001
#define STA_PPSFREQ   0x0002
#define STA_PPSTIME   0x0004
#define STA_FLL       0x0008
#define STA_INS       0x0010
#define STA_DEL       0x0020
#define STA_UNSYNC    0x0040
#define STA_FREQHOLD  0x0080
#define STA_PPSSIGNAL 0x0100
#define STA_PPSJITTER 0x0200
#define STA_PPSWANDER 0x0400
#define STA_PPSERROR  0x0800
#define STA_CLOCKERR  0x1000
#define STA_NANO      0x2000
#define STA_MODE      0x4000
#define STA_CLK       0x8000
#define STA_RONLY     0xff00

/* leap states (the result) */
#define TIME_OK    0
#define TIME_INS   1
#define TIME_DEL   2
#define TIME_OOP   3
#define TIME_WAIT  4
#define TIME_ERROR 5

#ifndef __ASSEMBLY__
__uapi_begin

struct timex {
    __u32 modes;
    __s32 offset;
    __s32 freq;
    __s32 maxerror;
    __s32 esterror;
    __s32 status;
    __s32 constant;
    __s32 precision;
    __s32 tolerance;
    __s32 time_sec;
    __s32 time_usec; /* or nanoseconds with STA_NANO */
    __s32 tick;
    __s32 ppsfreq;
    __s32 jitter;
    __s32 shift;
    __s32 stabil;
    __s32 jitcnt;
    __s32 calcnt;
    __s32 errcnt;
    __s32 stbcnt;
    __s32 tai;
    __s32 _reserved[11];
};
__uapi_size(struct timex, 128);
__uapi_off(struct timex, time_sec, 36);
__uapi_off(struct timex, tick, 44);
__uapi_off(struct timex, tai, 80);

__uapi_end
#endif

#endif
