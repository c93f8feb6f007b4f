/* What module requests last asked for: the formatted name, and the number
 * of requests so far in *count (for the kernel's tests of their callers). */
#pragma once

#include <vexlo/compiler.h>

__BEGIN_C
const char *request_module_last(unsigned int *count);
__END_C
