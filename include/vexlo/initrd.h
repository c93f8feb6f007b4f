/* An initial RAM disk given by the boot options. */
#pragma once

#include <vexlo/compiler.h>

__BEGIN_C
extern unsigned long initrd_start, initrd_end;
extern int initrd_below_start_ok;
__END_C
