#define __ASSEMBLY__
#include "../../../arch/mips/kernel/entry.S"
