// The ABI headers compiled as the kernel compiles them (C++, kernel flags).
#include "uapi_check.c"
