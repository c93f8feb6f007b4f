// Whole pages for their few early users. Stand-in (weak, so the page
// allocator's own definitions take over): blocks of the general allocator,
// zeroed on request.
#include <vexlo/compiler.h>
#include <vexlo/gfp.h>
#include <vexlo/slab.h>

extern "C" {

__weak unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
    return reinterpret_cast<unsigned long>(__kmalloc(4096u << order, gfp_mask));
}

__weak unsigned long get_zeroed_page(gfp_t gfp_mask)
{
    return __get_free_pages(gfp_mask | GFP_ZERO_FILL, 0);
}

__weak void free_pages(unsigned long addr, unsigned int order)
{
    if (addr)
        kfree(reinterpret_cast<void *>(addr));
}

}  // extern "C"
