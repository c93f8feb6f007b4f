/* The kernel's text formatter: a printf dialect with a fixed set of length
 * qualifiers, no floating point, no "%n", and "%p" extensions that print
 * kernel objects. It never writes past the buffer and always counts the
 * length the complete output would have. */
#include <vexlo/bug.h>
#include <vexlo/ctype.h>
#include <vexlo/hexdump.h>
#include <vexlo/ioport.h>
#include <vexlo/kernel.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/string_helpers.h>
#ifndef VEXLO_HOST
#include <vexlo/preempt.h>
#endif

namespace {

enum format_type : u8 {
    FORMAT_TYPE_NONE, /* literal text */
    FORMAT_TYPE_WIDTH,
    FORMAT_TYPE_PRECISION,
    FORMAT_TYPE_CHAR,
    FORMAT_TYPE_STR,
    FORMAT_TYPE_PTR,
    FORMAT_TYPE_PERCENT_CHAR,
    FORMAT_TYPE_INVALID,
    FORMAT_TYPE_LONG_LONG,
    /* Each unsigned kind is followed by its signed twin (kind + SIGN). */
    FORMAT_TYPE_ULONG,
    FORMAT_TYPE_LONG,
    FORMAT_TYPE_UBYTE,
    FORMAT_TYPE_BYTE,
    FORMAT_TYPE_USHORT,
    FORMAT_TYPE_SHORT,
    FORMAT_TYPE_UINT,
    FORMAT_TYPE_INT,
    FORMAT_TYPE_SIZE_T,
    FORMAT_TYPE_PTRDIFF,
};

enum : u8 {
    SIGN = 0x01,
    LEFT = 0x02,
    PLUS = 0x04,
    SPACE = 0x08,
    ZEROPAD = 0x10, /* '0' - ' ': added to a space it gives the pad character */
    SMALL = 0x20,   /* ORed into a digit or letter to lower it */
    SPECIAL = 0x40, /* "0x" / "0" prefix */
};

struct printf_spec {
    u8 type;
    u8 flags;
    u8 base;
    char qualifier; /* 'h', 'H' (hh), 'l', 'L' (ll), 'z', 'Z', 't'; -1 for none */
    s16 field_width;
    s16 precision;
};

constexpr int KSYM_SYMBOL_LEN = 224;

struct decpair_table {
    char v[200];
    constexpr decpair_table() : v()
    {
        for (int i = 0; i < 100; i++) {
            v[2 * i] = (char)('0' + i % 10);
            v[2 * i + 1] = (char)('0' + i / 10);
        }
    }
};
constexpr decpair_table decpair_tab;
#define decpair(i) (&decpair_tab.v[2 * (i)])

inline void put_pair(char *buf, unsigned i)
{
    buf[0] = decpair(i)[0];
    buf[1] = decpair(i)[1];
}

/* Digits of r < 10^8, least significant first; r = 0 gives "0". */
char *put_dec_trunc8(char *buf, unsigned r)
{
    unsigned q;
    while (r >= 100) {
        if (r >= 10000)
            q = (unsigned)(((u64)r * 0x28f5c29) >> 32);
        else
            q = (r * 0x147b) >> 19;
        put_pair(buf, r - 100 * q);
        buf += 2;
        r = q;
    }
    put_pair(buf, r);
    return buf + (r < 10 ? 1 : 2);
}

/* Four digits of x mod 10000; returns x / 10000 (exact below 1128869999). */
unsigned put_dec_helper4(char *buf, unsigned x)
{
    unsigned q = (unsigned)(((u64)x * 0x346dc5d7) >> 43);
    unsigned r = x - q * 10000;
    unsigned d = (r * 0x147b) >> 19;
    put_pair(buf, r - 100 * d);
    put_pair(buf + 2, d);
    return q;
}

/* A 64-bit value in base 10000 from its 16-bit parts: only 32-bit
 * multiplications, no division. */
char *put_dec(char *buf, u64 n)
{
    if (n < 100000000)
        return put_dec_trunc8(buf, (unsigned)n);
    unsigned d0 = (unsigned)n & 0xffff;
    unsigned d1 = (unsigned)(n >> 16) & 0xffff;
    unsigned d2 = (unsigned)(n >> 32) & 0xffff;
    unsigned d3 = (unsigned)(n >> 48);
    unsigned q = 656 * d3 + 7296 * d2 + 5536 * d1 + d0;
    q = put_dec_helper4(buf, q);
    q += 7671 * d3 + 9496 * d2 + 6 * d1;
    q = put_dec_helper4(buf + 4, q);
    q += 4749 * d3 + 42 * d2;
    q = put_dec_helper4(buf + 8, q);
    q += 281 * d3;
    buf += 12;
    if (q)
        buf = put_dec_trunc8(buf, q);
    else
        while (buf[-1] == '0')
            --buf;
    return buf;
}

inline void emit(char *&buf, char *end, char c)
{
    if (buf < end)
        *buf = c;
    ++buf;
}

char *number(char *buf, char *end, u64 num, struct printf_spec spec)
{
    char tmp[3 * sizeof(num) + 2];
    char sign = 0;
    const char locase = (char)(spec.flags & SMALL);
    const bool is_zero = num == 0;
    const bool need_pfx = (spec.flags & SPECIAL) && spec.base != 10;
    int field_width = spec.field_width;
    int precision = spec.precision;

    if (spec.flags & LEFT)
        spec.flags &= ~ZEROPAD;
    if (spec.flags & SIGN) {
        if ((s64)num < 0) {
            sign = '-';
            num = -(u64)num;
            field_width--;
        } else if (spec.flags & PLUS) {
            sign = '+';
            field_width--;
        } else if (spec.flags & SPACE) {
            sign = ' ';
            field_width--;
        }
    }
    if (need_pfx) {
        if (spec.base == 16)
            field_width -= 2;
        else if (!is_zero)
            field_width--;
    }

    int i = 0;
    if (num < spec.base) {
        tmp[i++] = hex_asc_upper[num] | locase;
    } else if (spec.base != 10) {
        const int mask = spec.base - 1;
        const int shift = spec.base == 16 ? 4 : 3;
        do {
            tmp[i++] = hex_asc_upper[((u8)num) & mask] | locase;
            num >>= shift;
        } while (num);
    } else {
        i = (int)(put_dec(tmp, num) - tmp);
    }

    if (i > precision)
        precision = i;
    field_width -= precision;
    if (!(spec.flags & (ZEROPAD | LEFT)))
        while (--field_width >= 0)
            emit(buf, end, ' ');
    if (sign)
        emit(buf, end, sign);
    if (need_pfx) {
        if (spec.base == 16 || !is_zero)
            emit(buf, end, '0');
        if (spec.base == 16)
            emit(buf, end, (char)('X' | locase));
    }
    if (!(spec.flags & LEFT)) {
        const char c = (char)(' ' + (spec.flags & ZEROPAD));
        while (--field_width >= 0)
            emit(buf, end, c);
    }
    while (i <= --precision)
        emit(buf, end, '0');
    while (--i >= 0)
        emit(buf, end, tmp[i]);
    while (--field_width >= 0)
        emit(buf, end, ' ');
    return buf;
}

/* "0x" and a fixed number of lower-case hexadecimal digits. */
char *special_hex_number(char *buf, char *end, u64 num, int size)
{
    struct printf_spec spec;
    spec.type = FORMAT_TYPE_PTR;
    spec.field_width = (s16)(2 + 2 * size);
    spec.flags = SPECIAL | SMALL | ZEROPAD;
    spec.base = 16;
    spec.precision = -1;
    spec.qualifier = -1;
    return number(buf, end, num, spec);
}

char *string(char *buf, char *end, const char *s, struct printf_spec spec)
{
    if ((uintptr_t)s < 4096)
        s = "(null)";
    int len = spec.precision < 0 ? (int)strlen(s) : (int)strnlen(s, spec.precision);
    int field_width = spec.field_width;
    if (!(spec.flags & LEFT))
        while (len < field_width--)
            emit(buf, end, ' ');
    for (int i = 0; i < len; ++i)
        emit(buf, end, *s++);
    while (len < field_width--)
        emit(buf, end, ' ');
    return buf;
}

inline bool zero_or_null_ptr(const void *p) { return (uintptr_t)p <= 16; }

/* Optional services of other subsystems: symbol lookup, clocks and
 * credentials. Until they are linked in, the formatter prints what it can
 * without them. */
extern "C" {
__weak int sprint_symbol(char *buffer, unsigned long address);
__weak int sprint_symbol_no_offset(char *buffer, unsigned long address);
__weak int sprint_backtrace(char *buffer, unsigned long address);
struct clk;
__weak unsigned long clk_get_rate(struct clk *clk);
/* True when the current task may see kernel addresses under "%pK" level 1. */
__weak bool kptr_restrict_may_see(void);
}

char *symbol_string(char *buf, char *end, void *ptr, struct printf_spec spec, const char *fmt)
{
    unsigned long value = (unsigned long)ptr;
    char sym[KSYM_SYMBOL_LEN];
    if (fmt[1] == 'R')
        value &= ~1UL;
    int (*fn)(char *, unsigned long);
    if (*fmt == 'B')
        fn = sprint_backtrace;
    else if (*fmt != 'f' && *fmt != 's')
        fn = sprint_symbol;
    else
        fn = sprint_symbol_no_offset;
    if (!fn)
        return special_hex_number(buf, end, value, sizeof(void *));
    fn(sym, value);
    return string(buf, end, sym, spec);
}

char *resource_string(char *buf, char *end, struct resource *res, struct printf_spec spec,
                      const char *fmt)
{
    static const struct printf_spec io_spec = {FORMAT_TYPE_NONE, SPECIAL | SMALL | ZEROPAD, 16,
                                               -1, 6, -1};
    static const struct printf_spec mem_spec = {FORMAT_TYPE_NONE, SPECIAL | SMALL | ZEROPAD, 16,
                                                -1, 10, -1};
    static const struct printf_spec bus_spec = {FORMAT_TYPE_NONE, SMALL | ZEROPAD, 16, -1, 2, -1};
    static const struct printf_spec dec_spec = {FORMAT_TYPE_NONE, 0, 10, -1, -1, -1};
    static const struct printf_spec str_spec = {FORMAT_TYPE_NONE, LEFT, 10, -1, -1, 10};
    static const struct printf_spec flag_spec = {FORMAT_TYPE_NONE, SPECIAL | SMALL, 16, -1, -1,
                                                 -1};
    /* "[" type word, values, attributes or raw flags, "]" */
    char sym[64];
    char *p = sym, *pend = sym + sizeof(sym);
    bool decode = fmt[0] == 'R';
    const struct printf_spec *specp;

    *p++ = '[';
    if (res->flags & IORESOURCE_IO) {
        p = string(p, pend, "io  ", str_spec);
        specp = &io_spec;
    } else if (res->flags & IORESOURCE_MEM) {
        p = string(p, pend, "mem ", str_spec);
        specp = &mem_spec;
    } else if (res->flags & IORESOURCE_IRQ) {
        p = string(p, pend, "irq ", str_spec);
        specp = &dec_spec;
    } else if (res->flags & IORESOURCE_DMA) {
        p = string(p, pend, "dma ", str_spec);
        specp = &dec_spec;
    } else if (res->flags & IORESOURCE_BUS) {
        p = string(p, pend, "bus ", str_spec);
        specp = &bus_spec;
    } else {
        p = string(p, pend, "??? ", str_spec);
        specp = &mem_spec;
        decode = false;
    }
    if (decode && (res->flags & IORESOURCE_UNSET)) {
        p = string(p, pend, "size ", str_spec);
        p = number(p, pend, resource_size(res), *specp);
    } else {
        p = number(p, pend, res->start, *specp);
        if (res->start != res->end) {
            emit(p, pend, '-');
            p = number(p, pend, res->end, *specp);
        }
    }
    if (decode) {
        if (res->flags & IORESOURCE_MEM_64)
            p = string(p, pend, " 64bit", str_spec);
        if (res->flags & IORESOURCE_PREFETCH)
            p = string(p, pend, " pref", str_spec);
        if (res->flags & IORESOURCE_WINDOW)
            p = string(p, pend, " window", str_spec);
        if (res->flags & IORESOURCE_DISABLED)
            p = string(p, pend, " disabled", str_spec);
    } else {
        p = string(p, pend, " flags ", str_spec);
        p = number(p, pend, res->flags, flag_spec);
    }
    emit(p, pend, ']');
    if (p >= pend)
        p = pend - 1;
    *p = '\0';
    return string(buf, end, sym, spec);
}

char *hex_string(char *buf, char *end, const u8 *addr, struct printf_spec spec, const char *fmt)
{
    if (spec.field_width == 0)
        return buf; /* nothing to print */
    if (zero_or_null_ptr(addr))
        return string(buf, end, NULL, spec);
    char separator;
    switch (fmt[1]) {
    case 'C':
        separator = ':';
        break;
    case 'D':
        separator = '-';
        break;
    case 'N':
        separator = 0;
        break;
    default:
        separator = ' ';
        break;
    }
    int len = spec.field_width > 0 ? min(spec.field_width, (s16)64) : 1;
    for (int i = 0; i < len; ++i) {
        emit(buf, end, hex_asc_hi(addr[i]));
        emit(buf, end, hex_asc_lo(addr[i]));
        if (separator && i != len - 1)
            emit(buf, end, separator);
    }
    return buf;
}

/* Bit i of a bitmap of unsigned longs. */
inline bool bitmap_bit(const unsigned long *bitmap, unsigned i)
{
    constexpr unsigned bpl = sizeof(unsigned long) * 8;
    return (bitmap[i / bpl] >> (i % bpl)) & 1;
}

char *bitmap_string(char *buf, char *end, const unsigned long *bitmap, struct printf_spec spec)
{
    const int nr_bits = max_t(int, spec.field_width, 0);
    int chunksz = nr_bits & 31;
    if (!chunksz)
        chunksz = 32;
    bool first = true;
    struct printf_spec cs = {FORMAT_TYPE_NONE, SMALL | ZEROPAD, 16, -1, 0, -1};
    /* Most significant chunk first; it holds the bits above the last
     * multiple of 32. */
    for (int i = ALIGN(nr_bits, 32) - 32; i >= 0; i -= 32) {
        u32 val = 0;
        for (int b = 0; b < chunksz; b++)
            if (bitmap_bit(bitmap, i + b))
                val |= 1u << b;
        if (!first)
            emit(buf, end, ',');
        first = false;
        cs.field_width = (s16)DIV_ROUND_UP(chunksz, 4);
        buf = number(buf, end, val, cs);
        chunksz = 32;
    }
    return buf;
}

char *bitmap_list_string(char *buf, char *end, const unsigned long *bitmap,
                         struct printf_spec spec)
{
    const int nr_bits = max_t(int, spec.field_width, 0);
    const struct printf_spec ds = {FORMAT_TYPE_NONE, 0, 10, -1, -1, -1};
    bool first = true;
    int cur = 0;
    while (cur < nr_bits) {
        while (cur < nr_bits && !bitmap_bit(bitmap, cur))
            cur++;
        if (cur >= nr_bits)
            break;
        int rbot = cur;
        while (cur + 1 < nr_bits && bitmap_bit(bitmap, cur + 1))
            cur++;
        if (!first)
            emit(buf, end, ',');
        first = false;
        buf = number(buf, end, rbot, ds);
        if (cur > rbot) {
            emit(buf, end, '-');
            buf = number(buf, end, cur, ds);
        }
        cur++;
    }
    return buf;
}

char *mac_address_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
                         const char *fmt)
{
    char mac[3 * 6];
    char *p = mac;
    char separator = fmt[1] == 'F' ? '-' : ':';
    bool reversed = fmt[1] == 'R';
    for (int i = 0; i < 6; i++) {
        p = hex_byte_pack(p, reversed ? addr[5 - i] : addr[i]);
        if (fmt[0] == 'M' && i != 5)
            *p++ = separator;
    }
    *p = '\0';
    return string(buf, end, mac, spec);
}

char *ip4_string(char *p, const u8 *addr, const char *fmt)
{
    bool leading_zeros = fmt[0] == 'i';
    int index = 0, step = 1;
    switch (fmt[2]) {
    case 'h':
    case 'l':
        /* Host order of this little-endian processor. */
        index = 3;
        step = -1;
        break;
    default:
        break;
    }
    for (int i = 0; i < 4; i++) {
        char temp[4];
        int digits = (int)(put_dec_trunc8(temp, addr[index]) - temp);
        if (leading_zeros) {
            if (digits < 3)
                *p++ = '0';
            if (digits < 2)
                *p++ = '0';
        }
        while (digits--)
            *p++ = temp[digits];
        if (i < 3)
            *p++ = '.';
        index += step;
    }
    *p = '\0';
    return p;
}

char *ip6_compressed_string(char *p, const u8 *addr)
{
    u8 zerolength[8] = {};
    int longest = 1, colonpos = -1;
    bool needcolon = false;
    int range;

    /* IPv4-mapped (::ffff:a.b.c.d) and ISATAP addresses end in a dotted
     * quad. */
    bool useIPv4 = true;
    for (int i = 0; i < 10; i++)
        if (addr[i])
            useIPv4 = false;
    if (useIPv4 && !(addr[10] == 0xff && addr[11] == 0xff))
        useIPv4 = false;
    if ((addr[8] == 0 || addr[8] == 2) && addr[9] == 0 && addr[10] == 0x5e && addr[11] == 0xfe)
        useIPv4 = true;
    range = useIPv4 ? 6 : 8;

    for (int i = 0; i < range; i++)
        for (int j = i; j < range; j++) {
            if (addr[2 * j] || addr[2 * j + 1])
                break;
            zerolength[i]++;
        }
    for (int i = 0; i < range; i++)
        if (zerolength[i] > longest) {
            longest = zerolength[i];
            colonpos = i;
        }
    if (longest == 1)
        colonpos = -1;

    for (int i = 0; i < range; i++) {
        if (i == colonpos) {
            if (needcolon || i == 0)
                *p++ = ':';
            *p++ = ':';
            needcolon = false;
            i += longest - 1;
            continue;
        }
        if (needcolon) {
            *p++ = ':';
            needcolon = false;
        }
        u16 word = (u16)((addr[2 * i] << 8) | addr[2 * i + 1]);
        u8 hi = word >> 8, lo = word & 0xff;
        if (hi) {
            if (hi > 0x0f)
                p = hex_byte_pack(p, hi);
            else
                *p++ = hex_asc_lo(hi);
            p = hex_byte_pack(p, lo);
        } else if (lo > 0x0f) {
            p = hex_byte_pack(p, lo);
        } else {
            *p++ = hex_asc_lo(lo);
        }
        needcolon = true;
    }
    if (useIPv4) {
        if (needcolon)
            *p++ = ':';
        p = ip4_string(p, &addr[12], "I4");
    }
    *p = '\0';
    return p;
}

char *ip6_string(char *p, const u8 *addr, const char *fmt)
{
    for (int i = 0; i < 8; i++) {
        p = hex_byte_pack(p, addr[2 * i]);
        p = hex_byte_pack(p, addr[2 * i + 1]);
        if (fmt[0] == 'I' && i != 7)
            *p++ = ':';
    }
    *p = '\0';
    return p;
}

char *ip6_addr_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
                      const char *fmt)
{
    char ip6_addr[8 * 5];
    if (fmt[0] == 'I' && fmt[2] == 'c')
        ip6_compressed_string(ip6_addr, addr);
    else
        ip6_string(ip6_addr, addr, fmt);
    return string(buf, end, ip6_addr, spec);
}

char *ip4_addr_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
                      const char *fmt)
{
    char ip4_addr[4 * 4];
    ip4_string(ip4_addr, addr, fmt);
    return string(buf, end, ip4_addr, spec);
}

/* Socket addresses as this system lays them out (network byte order). */
struct sockaddr_in_view {
    u16 family;
    u8 port[2];
    u8 addr[4];
};
struct sockaddr_in6_view {
    u16 family;
    u8 port[2];
    u8 flowinfo[4];
    u8 addr[16];
    u32 scope_id;
};

inline u32 be_bytes16(const u8 *b) { return (u32)(b[0] << 8 | b[1]); }
inline u32 be_bytes32(const u8 *b) { return (u32)b[0] << 24 | (u32)b[1] << 16 | b[2] << 8 | b[3]; }

char *ip6_addr_string_sa(char *buf, char *end, const sockaddr_in6_view *sa,
                         struct printf_spec spec, const char *fmt)
{
    bool have_p = false, have_s = false, have_f = false, have_c = false;
    char ip6_addr[sizeof("[xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255]") +
                  sizeof(":12345") + sizeof("/123456789") + sizeof("%1234567890")];
    char *p = ip6_addr, *pend = ip6_addr + sizeof(ip6_addr);
    char fmt6[2] = {fmt[0], '6'};

    fmt++;
    while (isalpha(*++fmt)) {
        switch (*fmt) {
        case 'p':
            have_p = true;
            break;
        case 'f':
            have_f = true;
            break;
        case 's':
            have_s = true;
            break;
        case 'c':
            have_c = true;
            break;
        }
    }
    if (have_p || have_s || have_f)
        *p++ = '[';
    if (fmt6[0] == 'I' && have_c)
        p = ip6_compressed_string(p, sa->addr);
    else
        p = ip6_string(p, sa->addr, fmt6);
    if (have_p || have_s || have_f)
        *p++ = ']';

    struct printf_spec ns = spec;
    ns.base = 10;
    ns.field_width = -1;
    ns.precision = -1;
    ns.flags = 0;
    if (have_p) {
        *p++ = ':';
        p = number(p, pend, be_bytes16(sa->port), ns);
    }
    if (have_f) {
        *p++ = '/';
        p = number(p, pend, be_bytes32(sa->flowinfo) & 0x0fffffff, ns);
    }
    if (have_s) {
        *p++ = '%';
        p = number(p, pend, sa->scope_id, ns);
    }
    *p = '\0';
    return string(buf, end, ip6_addr, spec);
}

char *ip4_addr_string_sa(char *buf, char *end, const sockaddr_in_view *sa,
                         struct printf_spec spec, const char *fmt)
{
    bool have_p = false;
    char ip4_addr[sizeof("255.255.255.255") + sizeof(":12345")];
    char *p = ip4_addr, *pend = ip4_addr + sizeof(ip4_addr);
    char fmt4[3] = {fmt[0], '4', 0};

    fmt++;
    while (isalpha(*++fmt)) {
        switch (*fmt) {
        case 'p':
            have_p = true;
            break;
        case 'h':
        case 'l':
        case 'n':
        case 'b':
            fmt4[2] = *fmt;
            break;
        }
    }
    p = ip4_string(ip4_addr, sa->addr, fmt4);
    if (have_p) {
        struct printf_spec ns = spec;
        ns.base = 10;
        ns.field_width = -1;
        ns.precision = -1;
        ns.flags = 0;
        *p++ = ':';
        p = number(p, pend, be_bytes16(sa->port), ns);
    }
    *p = '\0';
    return string(buf, end, ip4_addr, spec);
}

char *escaped_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
                     const char *fmt)
{
    bool found = true;
    int count = 1;
    unsigned int flags = 0;
    if (spec.field_width == 0)
        return buf; /* nothing to print */
    if (zero_or_null_ptr(addr))
        return string(buf, end, NULL, spec);
    do {
        switch (fmt[count++]) {
        case 'a':
            flags |= ESCAPE_ANY;
            break;
        case 'c':
            flags |= ESCAPE_SPECIAL;
            break;
        case 'h':
            flags |= ESCAPE_HEX;
            break;
        case 'n':
            flags |= ESCAPE_NULL;
            break;
        case 'o':
            flags |= ESCAPE_OCTAL;
            break;
        case 'p':
            flags |= ESCAPE_NP;
            break;
        case 's':
            flags |= ESCAPE_SPACE;
            break;
        default:
            found = false;
            break;
        }
    } while (found);
    if (!flags)
        flags = ESCAPE_ANY_NP;
    int len = spec.field_width < 0 ? 1 : spec.field_width;
    buf += string_escape_mem(reinterpret_cast<const char *>(addr), len, buf,
                             buf < end ? end - buf : 0, flags, NULL);
    return buf;
}

char *uuid_string(char *buf, char *end, const u8 *addr, struct printf_spec spec, const char *fmt)
{
    static const u8 be[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    static const u8 le[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    char uuid[16 * 2 + 4 + 1];
    char *p = uuid;
    const u8 *index = be;
    bool uc = false;
    switch (*(++fmt)) {
    case 'L':
        uc = true;
        index = le;
        break;
    case 'l':
        index = le;
        break;
    case 'B':
        uc = true;
        break;
    }
    for (int i = 0; i < 16; i++) {
        if (uc)
            p = hex_byte_pack_upper(p, addr[index[i]]);
        else
            p = hex_byte_pack(p, addr[index[i]]);
        switch (i) {
        case 3:
        case 5:
        case 7:
        case 9:
            *p++ = '-';
            break;
        }
    }
    *p = 0;
    return string(buf, end, uuid, spec);
}

/* Credentials mean something only in process context. */
bool in_irq_context()
{
#ifdef VEXLO_HOST
    return false;
#else
    return in_irq() || in_serving_softirq() || in_nmi();
#endif
}

char *restricted_pointer(char *buf, char *end, const void *ptr, struct printf_spec spec)
{
    const int default_width = 2 * sizeof(void *);
    if (kptr_restrict && in_irq_context()) {
        if (spec.field_width == -1)
            spec.field_width = (s16)default_width;
        return string(buf, end, "pK-error", spec);
    }
    switch (kptr_restrict) {
    case 0:
        break;
    case 1:
        if (!kptr_restrict_may_see || !kptr_restrict_may_see())
            ptr = NULL;
        break;
    default:
        ptr = NULL;
        break;
    }
    spec.flags |= SMALL;
    if (spec.field_width == -1) {
        spec.field_width = (s16)default_width;
        spec.flags |= ZEROPAD;
    }
    spec.base = 16;
    return number(buf, end, (uintptr_t)ptr, spec);
}

char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct printf_spec spec);

/* The second letter an extension needs, or false to print the address. */
bool extension_complete(const char *fmt)
{
    switch (fmt[0]) {
    case 'I':
    case 'i':
        return fmt[1] == '4' || fmt[1] == '6' || fmt[1] == 'S';
    case 'N':
        return fmt[1] == 'F';
    default:
        return true;
    }
}

char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct printf_spec spec)
{
    const int default_width = 2 * sizeof(void *) + (spec.flags & SPECIAL ? 2 : 0);

    if (!ptr && *fmt != 'K') {
        /* Lines up with the printed pointers around it. */
        if (spec.field_width == -1)
            spec.field_width = (s16)default_width;
        return string(buf, end, "(null)", spec);
    }

    if (extension_complete(fmt)) {
        switch (*fmt) {
        case 'F':
        case 'f':
        case 'S':
        case 's':
        case 'B':
            return symbol_string(buf, end, ptr, spec, fmt);
        case 'R':
        case 'r':
            return resource_string(buf, end, static_cast<struct resource *>(ptr), spec, fmt);
        case 'h':
            return hex_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
        case 'b':
            if (fmt[1] == 'l')
                return bitmap_list_string(buf, end, static_cast<const unsigned long *>(ptr),
                                          spec);
            return bitmap_string(buf, end, static_cast<const unsigned long *>(ptr), spec);
        case 'M':
        case 'm':
            return mac_address_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
        case 'I':
        case 'i':
            switch (fmt[1]) {
            case '6':
                return ip6_addr_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
            case '4':
                return ip4_addr_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
            case 'S': {
                const u16 family = *static_cast<const u16 *>(ptr);
                if (family == 2)
                    return ip4_addr_string_sa(buf, end,
                                              static_cast<const sockaddr_in_view *>(ptr), spec,
                                              fmt);
                if (family == 10)
                    return ip6_addr_string_sa(buf, end,
                                              static_cast<const sockaddr_in6_view *>(ptr), spec,
                                              fmt);
                return string(buf, end, "(invalid address)", spec);
            }
            }
            break;
        case 'E':
            return escaped_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
        case 'U':
            return uuid_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
        case 'V': {
            const struct va_format *vaf = static_cast<const struct va_format *>(ptr);
            va_list va;
            va_copy(va, *vaf->va);
            buf += vsnprintf(buf, end > buf ? end - buf : 0, vaf->fmt, va);
            va_end(va);
            return buf;
        }
        case 'K':
            return restricted_pointer(buf, end, ptr, spec);
        case 'N':
            spec.flags |= SPECIAL | SMALL | ZEROPAD;
            if (spec.field_width == -1)
                spec.field_width = 2 + 2 * 8;
            spec.base = 16;
            return number(buf, end, *static_cast<const u64 *>(ptr), spec);
        case 'a':
            /* Physical and DMA addresses are 32-bit on this system. */
            return special_hex_number(buf, end, *static_cast<const u32 *>(ptr), sizeof(u32));
        case 'C':
            if (fmt[1] == 'r') {
                if (!clk_get_rate)
                    break;
                spec.base = 10;
                return number(buf, end, clk_get_rate(static_cast<struct clk *>(ptr)), spec);
            }
            return special_hex_number(buf, end, (uintptr_t)ptr, sizeof(u32));
        }
    }
    spec.flags |= SMALL;
    if (spec.field_width == -1) {
        spec.field_width = (s16)default_width;
        spec.flags |= ZEROPAD;
    }
    spec.base = 16;
    return number(buf, end, (uintptr_t)ptr, spec);
}

/* Reads a run of decimal digits without overflow checks. */
int skip_atoi(const char **s)
{
    int i = 0;
    do {
        i = i * 10 + *((*s)++) - '0';
    } while (isdigit(**s));
    return i;
}

bool n_warned;

/* Decodes the next piece of the format into spec; returns the number of
 * format characters it consumed. */
int format_decode(const char *fmt, struct printf_spec *spec)
{
    const char *start = fmt;
    char qualifier;

    if (spec->type == FORMAT_TYPE_WIDTH) {
        if (spec->field_width < 0) {
            spec->field_width = (s16)-spec->field_width;
            spec->flags |= LEFT;
        }
        spec->type = FORMAT_TYPE_NONE;
        goto precision;
    }
    if (spec->type == FORMAT_TYPE_PRECISION) {
        /* A negative precision argument counts as none, as if omitted:
         * "%.*s" with -1 prints the whole string. */
        if (spec->precision < 0)
            spec->precision = -1;
        spec->type = FORMAT_TYPE_NONE;
        goto qualifier;
    }
    spec->type = FORMAT_TYPE_NONE;

    for (; *fmt; ++fmt)
        if (*fmt == '%')
            break;
    if (fmt != start || !*fmt)
        return (int)(fmt - start);

    spec->flags = 0;
    while (1) {
        bool found = true;
        ++fmt;
        switch (*fmt) {
        case '-':
            spec->flags |= LEFT;
            break;
        case '+':
            spec->flags |= PLUS;
            break;
        case ' ':
            spec->flags |= SPACE;
            break;
        case '#':
            spec->flags |= SPECIAL;
            break;
        case '0':
            spec->flags |= ZEROPAD;
            break;
        default:
            found = false;
        }
        if (!found)
            break;
    }

    spec->field_width = -1;
    if (isdigit(*fmt)) {
        spec->field_width = (s16)skip_atoi(&fmt);
    } else if (*fmt == '*') {
        spec->type = FORMAT_TYPE_WIDTH;
        return (int)(++fmt - start);
    }

precision:
    spec->precision = -1;
    if (*fmt == '.') {
        ++fmt;
        if (isdigit(*fmt)) {
            spec->precision = (s16)skip_atoi(&fmt);
            if (spec->precision < 0)
                spec->precision = 0;
        } else if (*fmt == '*') {
            spec->type = FORMAT_TYPE_PRECISION;
            return (int)(++fmt - start);
        }
    }

qualifier:
    qualifier = 0;
    if (*fmt == 'h' || _tolower(*fmt) == 'l' || _tolower(*fmt) == 'z' || *fmt == 't') {
        qualifier = *fmt++;
        if (qualifier == *fmt) {
            if (qualifier == 'l') {
                qualifier = 'L';
                ++fmt;
            } else if (qualifier == 'h') {
                qualifier = 'H';
                ++fmt;
            }
        }
    }
    spec->qualifier = qualifier ? qualifier : (char)-1;

    spec->base = 10;
    switch (*fmt) {
    case 'c':
        spec->type = FORMAT_TYPE_CHAR;
        return (int)(++fmt - start);
    case 's':
        spec->type = FORMAT_TYPE_STR;
        return (int)(++fmt - start);
    case 'p':
        spec->type = FORMAT_TYPE_PTR;
        return (int)(++fmt - start);
    case '%':
        spec->type = FORMAT_TYPE_PERCENT_CHAR;
        return (int)(++fmt - start);
    case 'o':
        spec->base = 8;
        break;
    case 'x':
        spec->flags |= SMALL;
        /* fall through */
    case 'X':
        spec->base = 16;
        break;
    case 'd':
    case 'i':
        spec->flags |= SIGN;
        break;
    case 'u':
        break;
    case 'n':
        /* Writing through a format argument is never done: warn once and
         * print the conversion as text. */
        if (!n_warned) {
            n_warned = true;
            warn_slowpath_fmt(__FILE__, __LINE__, "Please remove ignored %%n in '%s'\n",
                              fmt);
        }
        /* fall through */
    default:
        spec->type = FORMAT_TYPE_INVALID;
        return (int)(fmt - start);
    }

    switch (qualifier) {
    case 'L':
        spec->type = FORMAT_TYPE_LONG_LONG;
        break;
    case 'l':
        spec->type = FORMAT_TYPE_ULONG + (spec->flags & SIGN);
        break;
    case 'Z':
    case 'z':
        spec->type = FORMAT_TYPE_SIZE_T;
        break;
    case 't':
        spec->type = FORMAT_TYPE_PTRDIFF;
        break;
    case 'H':
        spec->type = FORMAT_TYPE_UBYTE + (spec->flags & SIGN);
        break;
    case 'h':
        spec->type = FORMAT_TYPE_USHORT + (spec->flags & SIGN);
        break;
    default:
        spec->type = FORMAT_TYPE_UINT + (spec->flags & SIGN);
        break;
    }
    return (int)(++fmt - start);
}

bool size_warned;

}  // namespace

extern "C" {

int kptr_restrict;

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    struct printf_spec spec = {};
    char *str, *end;

    if (unlikely(size > 0x7fffffffu)) {
        if (!size_warned) {
            size_warned = true;
            warn_slowpath_null(__FILE__, __LINE__);
        }
        return 0;
    }

    /* The bound is computed on addresses, not pointers: with sprintf's
     * unbounded size it wraps past the top of the address space, and then
     * ends at the highest address instead. */
    str = buf;
    uintptr_t end_addr = (uintptr_t)buf + size;
    if (end_addr < (uintptr_t)buf) {
        end_addr = ~(uintptr_t)0;
        size = end_addr - (uintptr_t)buf;
    }
    end = reinterpret_cast<char *>(end_addr);

    while (*fmt) {
        const char *old_fmt = fmt;
        int read = format_decode(fmt, &spec);
        fmt += read;

        switch (spec.type) {
        case FORMAT_TYPE_NONE: {
            int copy = read;
            if (str < end) {
                if (copy > end - str)
                    copy = (int)(end - str);
                memcpy(str, old_fmt, copy);
            }
            str += read;
            break;
        }
        case FORMAT_TYPE_WIDTH:
            spec.field_width = (s16)va_arg(args, int);
            break;
        case FORMAT_TYPE_PRECISION:
            spec.precision = (s16)va_arg(args, int);
            break;
        case FORMAT_TYPE_CHAR: {
            if (!(spec.flags & LEFT))
                while (--spec.field_width > 0)
                    emit(str, end, ' ');
            emit(str, end, (char)(unsigned char)va_arg(args, int));
            while (--spec.field_width > 0)
                emit(str, end, ' ');
            break;
        }
        case FORMAT_TYPE_STR:
            str = string(str, end, va_arg(args, char *), spec);
            break;
        case FORMAT_TYPE_PTR:
            str = pointer(fmt, str, end, va_arg(args, void *), spec);
            while (isalnum(*fmt))
                fmt++;
            break;
        case FORMAT_TYPE_PERCENT_CHAR:
        case FORMAT_TYPE_INVALID:
            emit(str, end, '%');
            break;
        default: {
            u64 num;
            switch (spec.type) {
            case FORMAT_TYPE_LONG_LONG:
                num = va_arg(args, long long);
                break;
            case FORMAT_TYPE_ULONG:
                num = va_arg(args, unsigned long);
                break;
            case FORMAT_TYPE_LONG:
                num = (s64)va_arg(args, long);
                break;
            case FORMAT_TYPE_SIZE_T:
                if (spec.flags & SIGN)
                    num = (s64)va_arg(args, ssize_t);
                else
                    num = va_arg(args, size_t);
                break;
            case FORMAT_TYPE_PTRDIFF:
                num = (s64)va_arg(args, ptrdiff_t);
                break;
            case FORMAT_TYPE_UBYTE:
                num = (unsigned char)va_arg(args, int);
                break;
            case FORMAT_TYPE_BYTE:
                num = (s64)(signed char)va_arg(args, int);
                break;
            case FORMAT_TYPE_USHORT:
                num = (unsigned short)va_arg(args, int);
                break;
            case FORMAT_TYPE_SHORT:
                num = (s64)(short)va_arg(args, int);
                break;
            case FORMAT_TYPE_INT:
                num = (s64)va_arg(args, int);
                break;
            default:
                num = va_arg(args, unsigned int);
                break;
            }
            str = number(str, end, num, spec);
        }
        }
    }

    if (size > 0) {
        if (str < end)
            *str = '\0';
        else
            end[-1] = '\0';
    }
    return (int)(str - buf);
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    int i = vsnprintf(buf, size, fmt, args);
    if (likely((size_t)i < size))
        return i;
    if (size != 0)
        return (int)(size - 1);
    return 0;
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return i;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vscnprintf(buf, size, fmt, args);
    va_end(args);
    return i;
}

int vsprintf(char *buf, const char *fmt, va_list args)
{
    return vsnprintf(buf, 0x7fffffff, fmt, args);
}

int sprintf(char *buf, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vsnprintf(buf, 0x7fffffff, fmt, args);
    va_end(args);
    return i;
}

int num_to_str(char *buf, int size, unsigned long long num)
{
    char tmp[sizeof(num) * 3];
    int idx, len;
    if (num <= 9) {
        tmp[0] = (char)('0' + num);
        len = 1;
    } else {
        len = (int)(put_dec(tmp, num) - tmp);
    }
    if (len > size)
        return 0;
    for (idx = 0; idx < len; ++idx)
        buf[idx] = tmp[len - idx - 1];
    return len;
}

}  // extern "C"
