#define __ASSEMBLY__
#include "../../../arch/mips/lib/strncpy_user.S"
