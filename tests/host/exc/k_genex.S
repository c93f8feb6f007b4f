#define __ASSEMBLY__
#include "../../../arch/mips/kernel/genex.S"
