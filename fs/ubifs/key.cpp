/* The two name hashes of directory and extended-attribute entry keys. */
#include "ubifs.h"

extern "C" {

/* Hash values 0 to 2 are kept for the "." and ".." positions and the end
 * marker of readdir, so entry hashes start at 3. */
static u32 fix_hash(u32 a)
{
    a &= UBIFS_S_KEY_HASH_MASK;
    return a <= 2 ? a + 3 : a;
}

u32 key_r5_hash(const char *s, int len)
{
    (void)len; /* the name ends at its zero byte */
    u32 a = 0;
    const signed char *str = reinterpret_cast<const signed char *>(s);
    while (*str != 0) {
        int c = *str++;
        a += (static_cast<u32>(c) << 4) + static_cast<u32>(c >> 4);
        a *= 11;
    }
    return fix_hash(a);
}

u32 key_test_hash(const char *s, int len)
{
    u32 a = 0;
    int n = len < 4 ? len : 4;
    memcpy(&a, s, n);
    return fix_hash(a);
}
}
