// vmalloc start-up, and a least vmalloc: blocks come from the general
// allocator (so kvfree, which assumes kmalloc memory, frees them too) until
// the vmalloc area exists.
#include <vexlo/mm.h>
#include <vexlo/slab.h>
#include <vexlo/vmalloc.h>

extern "C" {

void vmalloc_init(void) {}

void *vmalloc(unsigned long size) { return kmalloc(size, GFP_KERNEL | __GFP_NOWARN); }
void *vzalloc(unsigned long size) { return kzalloc(size, GFP_KERNEL | __GFP_NOWARN); }
void vfree(const void *addr) { kfree(addr); }

}  // extern "C"
