/* The allocator's memory: the program break, grown on demand and kept
 * 8-byte aligned. */
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

void *__morecore(size_t size);

void *__morecore(size_t size)
{
    uintptr_t cur = (uintptr_t)sbrk(0);
    size_t pad = (0 - cur) & 7u;
    if (size > SIZE_MAX - pad)
        return NULL;
    void *p = sbrk((long)(size + pad));
    return p == (void *)-1 ? NULL : (char *)p + pad;
}
