#define __ASSEMBLY__
#include "../../../arch/mips/kernel/sys_ni.S"
