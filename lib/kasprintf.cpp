/* Formatting into a new allocation of exactly the needed size. */
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>

extern "C" {

char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
    unsigned int len;
    char *p;
    va_list aq;

    va_copy(aq, ap);
    len = vsnprintf(NULL, 0, fmt, aq);
    va_end(aq);

    p = static_cast<char *>(
        __kmalloc_track_caller(len + 1, gfp, (unsigned long)__builtin_return_address(0)));
    if (!p)
        return NULL;
    vsnprintf(p, len + 1, fmt, ap);
    return p;
}

char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
    va_list ap;
    char *p;
    va_start(ap, fmt);
    p = kvasprintf(gfp, fmt, ap);
    va_end(ap);
    return p;
}

}  // extern "C"
