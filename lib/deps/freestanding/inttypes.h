/* Freestanding <inttypes.h>: the fixed-width types and the few format
 * macros the libraries name. */
#pragma once
#include <stdint.h>
#define PRIu32 "u"
#define PRIx32 "x"
#define PRIu64 "llu"
#define PRIx64 "llx"
