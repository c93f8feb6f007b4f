// Memory-management steps whose subsystems are later work: the swap
// statistics of the memory report.
#include <asm/page.h>
#include <vexlo/mm.h>
#include <vexlo/printk.h>
#include "internal.h"

extern "C" {

void show_swap_cache_info(void) {}

}  // extern "C"
