/* Freestanding <assert.h>: the libraries' internal checks are compiled out,
 * as in their release builds. */
#pragma once
#define assert(x) ((void)0)
