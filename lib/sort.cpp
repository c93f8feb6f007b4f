/* Heapsort over fixed-size elements: no memory, bounded worst case, not
 * stable. Binary search over sorted arrays. */
#include <vexlo/sort.h>

namespace {

void u32_swap(void *a, void *b, int size)
{
    u32 t = *static_cast<u32 *>(a);
    *static_cast<u32 *>(a) = *static_cast<u32 *>(b);
    *static_cast<u32 *>(b) = t;
}

void generic_swap(void *a, void *b, int size)
{
    char *x = static_cast<char *>(a), *y = static_cast<char *>(b);
    do {
        char t = *x;
        *x++ = *y;
        *y++ = t;
    } while (--size > 0);
}

}  // namespace

extern "C" {

void sort(void *base, size_t num, size_t size, int (*cmp_func)(const void *, const void *),
          void (*swap_func)(void *, void *, int))
{
    char *b = static_cast<char *>(base);
    /* Byte offsets throughout. */
    int i = (int)((num / 2 - 1) * size), n = (int)(num * size), c, r;

    if (num < 2)
        return;
    if (!swap_func)
        swap_func = size == 4 ? u32_swap : generic_swap;

    /* heapify */
    for (; i >= 0; i -= (int)size) {
        for (r = i; r * 2 + (int)size < n; r = c) {
            c = r * 2 + (int)size;
            if (c < n - (int)size && cmp_func(b + c, b + c + size) < 0)
                c += (int)size;
            if (cmp_func(b + r, b + c) >= 0)
                break;
            swap_func(b + r, b + c, (int)size);
        }
    }

    /* sort */
    for (i = n - (int)size; i > 0; i -= (int)size) {
        swap_func(b, b + i, (int)size);
        for (r = 0; r * 2 + (int)size < i; r = c) {
            c = r * 2 + (int)size;
            if (c < i - (int)size && cmp_func(b + c, b + c + size) < 0)
                c += (int)size;
            if (cmp_func(b + r, b + c) >= 0)
                break;
            swap_func(b + r, b + c, (int)size);
        }
    }
}

void *bsearch(const void *key, const void *base, size_t num, size_t size,
              int (*cmp)(const void *key, const void *elt))
{
    size_t start = 0, end = num;
    while (start < end) {
        size_t mid = start + (end - start) / 2;
        const char *elt = static_cast<const char *>(base) + mid * size;
        int result = cmp(key, elt);
        if (result < 0)
            end = mid;
        else if (result > 0)
            start = mid + 1;
        else
            return const_cast<char *>(elt);
    }
    return NULL;
}

}  // extern "C"
