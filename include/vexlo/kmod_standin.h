/* What the module-request stand-in was last asked for: the formatted name,
 * and the number of requests so far in *count. */
#pragma once

#include <vexlo/compiler.h>

__BEGIN_C
const char *request_module_last(unsigned int *count);
__END_C
