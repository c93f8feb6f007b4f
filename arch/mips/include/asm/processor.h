/* Processor helpers for busy waits. */
#pragma once

#include <vexlo/compiler.h>

#define cpu_relax() barrier()
