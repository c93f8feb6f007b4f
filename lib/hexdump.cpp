/* Hexadecimal conversion and memory dumps in the kernel log. */
#include <vexlo/ctype.h>
#include <vexlo/hexdump.h>
#include <vexlo/kernel.h>
#include <vexlo/printk.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" {

const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";

int hex_to_bin(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    ch = (char)tolower(ch);
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    return -1;
}

int hex2bin(u8 *dst, const char *src, size_t count)
{
    while (count--) {
        int hi = hex_to_bin(*src++);
        if (hi < 0)
            return -1;
        int lo = hex_to_bin(*src++);
        if (lo < 0)
            return -1;
        *dst++ = (u8)((hi << 4) | lo);
    }
    return 0;
}

char *bin2hex(char *dst, const void *src, size_t count)
{
    const unsigned char *s = static_cast<const unsigned char *>(src);
    while (count--)
        dst = hex_byte_pack(dst, *s++);
    return dst;
}

int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                       size_t linebuflen, bool ascii)
{
    const u8 *ptr = static_cast<const u8 *>(buf);
    int ngroups;
    u8 ch;
    int j, lx = 0;
    int ascii_column;
    int ret;

    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;
    if (len > (size_t)rowsize)
        len = rowsize;
    if (groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8)
        groupsize = 1;
    if ((len % groupsize) != 0)
        groupsize = 1;

    ngroups = (int)len / groupsize;
    ascii_column = rowsize * 2 + rowsize / groupsize + 1;

    if (!linebuflen)
        goto overflow1;
    if (!len)
        goto nil;

    if (groupsize == 8) {
        for (j = 0; j < ngroups; j++) {
            u64 v;
            memcpy(&v, ptr + j * 8, 8);
            ret = snprintf(linebuf + lx, linebuflen - lx, "%s%16.16llx", j ? " " : "",
                           (unsigned long long)v);
            if (ret >= (int)linebuflen - lx)
                goto overflow1;
            lx += ret;
        }
    } else if (groupsize == 4) {
        for (j = 0; j < ngroups; j++) {
            u32 v;
            memcpy(&v, ptr + j * 4, 4);
            ret = snprintf(linebuf + lx, linebuflen - lx, "%s%8.8x", j ? " " : "", v);
            if (ret >= (int)linebuflen - lx)
                goto overflow1;
            lx += ret;
        }
    } else if (groupsize == 2) {
        for (j = 0; j < ngroups; j++) {
            u16 v;
            memcpy(&v, ptr + j * 2, 2);
            ret = snprintf(linebuf + lx, linebuflen - lx, "%s%4.4x", j ? " " : "", v);
            if (ret >= (int)linebuflen - lx)
                goto overflow1;
            lx += ret;
        }
    } else {
        for (j = 0; j < (int)len; j++) {
            if (linebuflen < (size_t)lx + 2)
                goto overflow2;
            ch = ptr[j];
            linebuf[lx++] = hex_asc_hi(ch);
            if (linebuflen < (size_t)lx + 2)
                goto overflow2;
            linebuf[lx++] = hex_asc_lo(ch);
            if (linebuflen < (size_t)lx + 2)
                goto overflow2;
            linebuf[lx++] = ' ';
        }
        if (j)
            lx--;
    }
    if (!ascii)
        goto nil;

    while (lx < ascii_column) {
        if (linebuflen < (size_t)lx + 2)
            goto overflow2;
        linebuf[lx++] = ' ';
    }
    for (j = 0; j < (int)len; j++) {
        if (linebuflen < (size_t)lx + 2)
            goto overflow2;
        ch = ptr[j];
        linebuf[lx++] = (isascii(ch) && isprint(ch)) ? (char)ch : '.';
    }
nil:
    linebuf[lx] = '\0';
    return lx;
overflow2:
    linebuf[lx++] = '\0';
overflow1:
    return ascii ? ascii_column + (int)len : (groupsize * 2 + 1) * ngroups - 1;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void *buf, size_t len, bool ascii)
{
    const u8 *ptr = static_cast<const u8 *>(buf);
    unsigned char linebuf[32 * 3 + 2 + 32 + 1];

    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;

    for (size_t i = 0; i < len; i += rowsize) {
        size_t linelen = min(len - i, (size_t)rowsize);
        hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, (char *)linebuf,
                           sizeof(linebuf), ascii);
        switch (prefix_type) {
        case DUMP_PREFIX_ADDRESS:
            printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
            break;
        case DUMP_PREFIX_OFFSET:
            printk("%s%s%.8x: %s\n", level, prefix_str, (unsigned)i, linebuf);
            break;
        default:
            printk("%s%s%s\n", level, prefix_str, linebuf);
            break;
        }
    }
}

void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, size_t len)
{
    print_hex_dump(KERN_DEBUG, prefix_str, prefix_type, 16, 1, buf, len, true);
}

}  // extern "C"
