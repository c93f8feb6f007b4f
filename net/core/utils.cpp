// The network message limiter shared by the data-path warnings, address
// parsing, and incremental updates of transport checksums.
#include <net/checksum.h>
#include <vexlo/netdevice.h>
#include <vexlo/skbuff.h>
#include <vexlo/ratelimit.h>
#include <vexlo/jump_label.h>
#include <vexlo/random.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>
#include <vexlo/string.h>
#include <vexlo/workqueue.h>

extern "C" {

// 10 messages per 5 seconds.
DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * HZ, 10);

int net_ratelimit(void) { return __ratelimit(&net_ratelimit_state); }

// A dotted-decimal IPv4 address, in network order: up to four numbers
// separated by dots; parsing stops at anything else.
u32 in_aton(const char *str)
{
    u32 l = 0;
    for (int i = 0; i < 4; i++) {
        l <<= 8;
        if (*str != '\0') {
            unsigned val = 0;
            while (*str >= '0' && *str <= '9')
                val = val * 10 + unsigned(*str++ - '0');
            l |= val & 0xff;
            if (*str != '\0')
                str++;
        }
    }
    return __builtin_bswap32(l);
}

// A field of the packet changed from `from` to `to` (RFC 1624). A checksum
// the device completes holds the uncomplemented pseudo-header sum, which
// changes only for pseudo-header fields.
void inet_proto_csum_replace4(u16 *sum, struct sk_buff *skb, u32 from, u32 to, bool pseudohdr)
{
    u32 diff = csum_add(~from, to);
    if (skb->ip_summed != CHECKSUM_PARTIAL) {
        *sum = csum_fold(csum_add(~csum_unfold(*sum), diff));
        if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr)
            skb->csum = ~csum_add(~skb->csum, diff);
    } else if (pseudohdr) {
        *sum = (u16)~csum_fold(csum_add(csum_unfold(*sum), diff));
    }
}

void inet_proto_csum_replace16(u16 *sum, struct sk_buff *skb, const u32 *from, const u32 *to, bool pseudohdr)
{
    u32 block[8] = {~from[0], ~from[1], ~from[2], ~from[3], to[0], to[1], to[2], to[3]};
    if (skb->ip_summed != CHECKSUM_PARTIAL) {
        *sum = csum_fold(csum_partial(block, sizeof(block), ~csum_unfold(*sum)));
        if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr)
            skb->csum = ~csum_partial(block, sizeof(block), ~skb->csum);
    } else if (pseudohdr) {
        *sum = (u16)~csum_fold(csum_partial(block, sizeof(block), csum_unfold(*sum)));
    }
}

}  // extern "C"

// ---- Address parsing ----

namespace {

enum : unsigned {
    IN6PTON_XDIGIT = 0x00010000,
    IN6PTON_DIGIT = 0x00020000,
    IN6PTON_COLON_MASK = 0x00700000,
    IN6PTON_COLON_1 = 0x00100000,     // a colon after a word
    IN6PTON_COLON_2 = 0x00200000,     // the second colon of ::
    IN6PTON_COLON_1_2 = 0x00400000,   // a colon that may start ::
    IN6PTON_DOT = 0x00800000,
    IN6PTON_DELIM = 0x10000000,
    IN6PTON_NULL = 0x20000000,        // no word pending
    IN6PTON_UNKNOWN = 0x40000000,
};

// The class of character c; the low bits carry a hexadecimal digit's value.
unsigned int xdigit2bin(char c, int delim)
{
    if (c == delim || c == '\0')
        return IN6PTON_DELIM;
    if (c == ':')
        return IN6PTON_COLON_MASK;
    if (c == '.')
        return IN6PTON_DOT;
    int val;
    if (c >= '0' && c <= '9')
        val = c - '0';
    else if (c >= 'a' && c <= 'f')
        val = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        val = c - 'A' + 10;
    else
        return delim == -1 ? IN6PTON_DELIM : IN6PTON_UNKNOWN;
    return IN6PTON_XDIGIT | (unsigned)val | (val < 10 ? IN6PTON_DIGIT : 0);
}

}  // namespace

extern "C" {

int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
    const char *s = src;
    u8 dbuf[4], *d = dbuf;
    int ret = 0, w = 0;
    bool have_digit = false;
    if (srclen < 0)
        srclen = (int)strlen(src);
    while (true) {
        unsigned int c = xdigit2bin(srclen > 0 ? *s : '\0', delim);
        if (!(c & (IN6PTON_DIGIT | IN6PTON_DOT | IN6PTON_DELIM | IN6PTON_COLON_MASK)))
            goto out;
        if (c & (IN6PTON_DOT | IN6PTON_DELIM | IN6PTON_COLON_MASK)) {
            if (!have_digit)
                goto out;
            *d++ = (u8)w;
            w = 0;
            have_digit = false;
            if (c & (IN6PTON_DELIM | IN6PTON_COLON_MASK)) {
                if (d - dbuf != 4)
                    goto out;
                break;
            }
            goto cont;
        }
        w = w * 10 + (int)(c & 0xff);
        if (w > 255)
            goto out;
        have_digit = true;
    cont:
        if (d - dbuf >= 4)
            goto out;
        s++;
        srclen--;
    }
    ret = 1;
    memcpy(dst, dbuf, sizeof(dbuf));
out:
    if (end)
        *end = s;
    return ret;
}

int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
    const char *s = src, *tok = nullptr;
    u8 dbuf[16], *d = dbuf, *dc = nullptr;
    int ret = 0, w = 0;
    memset(dbuf, 0, sizeof(dbuf));
    unsigned int state = IN6PTON_COLON_1_2 | IN6PTON_XDIGIT | IN6PTON_NULL;
    if (srclen < 0)
        srclen = (int)strlen(src);
    while (true) {
        unsigned int c = xdigit2bin(srclen > 0 ? *s : '\0', delim);
        if (!(c & state))
            goto out;
        if (c & (IN6PTON_DELIM | IN6PTON_COLON_MASK)) {
            if (!(state & IN6PTON_NULL)) {
                *d++ = (u8)((w >> 8) & 0xff);
                *d++ = (u8)(w & 0xff);
            }
            w = 0;
            if (c & IN6PTON_DELIM)
                break;
            switch (state & IN6PTON_COLON_MASK) {
            case IN6PTON_COLON_2:
                dc = d;
                state = IN6PTON_XDIGIT | IN6PTON_DELIM;
                if (dc - dbuf >= (int)sizeof(dbuf))
                    state |= IN6PTON_NULL;
                break;
            case IN6PTON_COLON_1 | IN6PTON_COLON_1_2:
                state = IN6PTON_XDIGIT | IN6PTON_COLON_2;
                break;
            case IN6PTON_COLON_1:
                state = IN6PTON_XDIGIT;
                break;
            case IN6PTON_COLON_1_2:
                state = IN6PTON_COLON_2;
                break;
            default:
                state = 0;
            }
            tok = s + 1;
            goto cont;
        }
        if (c & IN6PTON_DOT) {
            // A dotted IPv4 tail fills the last four bytes.
            ret = in4_pton(tok ? tok : s, srclen + (int)(s - (tok ? tok : s)), d, delim, &s);
            if (ret > 0) {
                d += 4;
                break;
            }
            goto out;
        }
        w = (w << 4) | (int)(0xff & c);
        state = IN6PTON_COLON_1 | IN6PTON_DELIM;
        if (!(w & 0xf000))
            state |= IN6PTON_XDIGIT;
        if (!dc && d + 2 < dbuf + sizeof(dbuf)) {
            state |= IN6PTON_COLON_1_2;
            state &= ~IN6PTON_DELIM;
        }
        if (d + 2 >= dbuf + sizeof(dbuf))
            state &= ~(IN6PTON_COLON_1 | IN6PTON_COLON_1_2);
    cont:
        if ((dc && d + 4 < dbuf + sizeof(dbuf)) || d + 4 == dbuf + sizeof(dbuf))
            state |= IN6PTON_DOT;
        if (d >= dbuf + sizeof(dbuf))
            state &= ~(IN6PTON_XDIGIT | IN6PTON_COLON_MASK);
        s++;
        srclen--;
    }
    {
        int i = 15;
        d--;
        if (dc) {
            while (d >= dc)
                dst[i--] = *d--;
            while (i >= dc - dbuf)
                dst[i--] = 0;
            while (i >= 0)
                dst[i--] = *d--;
        } else {
            memcpy(dst, dbuf, sizeof(dbuf));
        }
    }
    ret = 1;
out:
    if (end)
        *end = s;
    return ret;
}

}  // extern "C"

// ---- One-time random values ----

namespace {

DEFINE_SPINLOCK(net_random_once_lock);

struct random_once_work {
    struct work_struct work;
    struct static_key *key;
};

void net_random_once_deferred(struct work_struct *w)
{
    auto *work = container_of(w, struct random_once_work, work);
    BUG_ON(!static_key_enabled(work->key));
    static_key_slow_dec(work->key);
    kfree(work);
}

}  // namespace

extern "C" {

bool __net_get_random_once(void *buf, int nbytes, bool *done, struct static_key *once_key)
{
    {
        vx::spin_guard_irqsave g(net_random_once_lock);
        if (*done)
            return false;
        get_random_bytes(buf, nbytes);
        *done = true;
    }
    // The fast path stops calling in once the key is off; turning it off
    // patches code, which cannot happen here.
    auto *w = static_cast<struct random_once_work *>(kmalloc(sizeof(struct random_once_work), GFP_ATOMIC));
    if (!w)
        return true;
    INIT_WORK(&w->work, net_random_once_deferred);
    w->key = once_key;
    schedule_work(&w->work);
    return true;
}

}  // extern "C"
