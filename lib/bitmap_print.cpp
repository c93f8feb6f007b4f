/* Bitmaps printed into a sysfs page. */
#include <vexlo/bitmap.h>
#include <vexlo/sprintf.h>

extern "C" int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp,
                                       int nmaskbits)
{
    /* The room left in the page, less the newline and the NUL. */
    long len = 4096 - ((uintptr_t)buf & 4095) - 2;
    int n = 0;
    if (len > 1) {
        n = list ? scnprintf(buf, len, "%*pbl", nmaskbits, maskp)
                 : scnprintf(buf, len, "%*pb", nmaskbits, maskp);
        buf[n++] = '\n';
        buf[n] = '\0';
    }
    return n;
}
