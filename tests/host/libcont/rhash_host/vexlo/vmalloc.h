/* Host virtual allocation for the hash table's host tests. */
#pragma once
#include <stdlib.h>
static inline void *vmalloc(unsigned long n) { return malloc(n); }
static inline void *vzalloc(unsigned long n) { return calloc(1, n); }
