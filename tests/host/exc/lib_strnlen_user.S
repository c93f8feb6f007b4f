#define __ASSEMBLY__
#include "../../../arch/mips/lib/strnlen_user.S"
