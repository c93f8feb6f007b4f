// Copies into fresh kernel memory.
#include <vexlo/slab.h>

extern "C" {

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
    char *p = static_cast<char *>(__kmalloc_track_caller(len, gfp, (unsigned long)__builtin_return_address(0)));
    if (!p)
        return nullptr;
    const char *s = static_cast<const char *>(src);
    for (size_t i = 0; i < len; i++)
        p[i] = s[i];
    return p;
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t len = 0;
    while (len < max && s[len])
        len++;
    char *p = static_cast<char *>(__kmalloc_track_caller(len + 1, gfp, (unsigned long)__builtin_return_address(0)));
    if (!p)
        return nullptr;
    for (size_t i = 0; i < len; i++)
        p[i] = s[i];
    p[len] = '\0';
    return p;
}

char *kstrdup(const char *s, gfp_t gfp) { return kstrndup(s, (size_t)-1, gfp); }

void kvfree(const void *p) { kfree(p); }

}  // extern "C"
