#define __ASSEMBLY__
#include "../../../arch/mips/kernel/scall32-o32.S"
