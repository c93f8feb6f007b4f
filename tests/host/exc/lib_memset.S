#define __ASSEMBLY__
#include "../../../arch/mips/lib/memset.S"
