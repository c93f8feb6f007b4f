#define __ASSEMBLY__
#include "../../../arch/mips/lib/memcpy.S"
