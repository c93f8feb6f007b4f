// Steps of start-up and the library containers that start-up calls before
// they exist. Stand-ins; the library ones are weak so
// the real ones replace them without an edit here.
#include <vexlo/compiler.h>
#include <vexlo/interrupt.h>
#include <vexlo/mm.h>

extern "C" {

__weak void idr_init_cache(void) {}
__weak void radix_tree_init(void) {}
// Gives the initial RAM disk's pages back to the page allocator.
__weak void free_initrd_mem(unsigned long start, unsigned long end)
{
    free_reserved_area((void *)start, (void *)end, -1, "initrd");
}

}  // extern "C"
