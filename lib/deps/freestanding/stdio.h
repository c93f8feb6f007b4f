/* Freestanding <stdio.h>: the libraries are built without file I/O. */
#pragma once
#include <stddef.h>
