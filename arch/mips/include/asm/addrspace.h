/* The processor's fixed address segments and the kernel's direct map. */
#pragma once

#define KUSEG     0x00000000
#define KSEG0     0x80000000
#define KSEG1     0xa0000000
#define KSEG2     0xc0000000
#define KSEG3     0xe0000000

#ifndef __ASSEMBLY__
#include <vexlo/types.h>
#define CPHYSADDR(a) ((u32)(a) & 0x1fffffffu)
#define CKSEG0ADDR(a) (CPHYSADDR(a) | KSEG0)
#define CKSEG1ADDR(a) (CPHYSADDR(a) | KSEG1)
#endif
