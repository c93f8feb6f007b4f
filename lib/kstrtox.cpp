/* Strict text-to-number conversions, and the two core routines that the
 * lenient parsers share. */
#include <vexlo/ctype.h>
#include <vexlo/errno.h>
#include <vexlo/kernel.h>
#include <vexlo/kstrtox.h>
#include <vexlo/math64.h>
#include <vexlo/string.h>

/* The checked user-memory copy: bytes not copied, 0 on success. The
 * kernel's is an inline of the architecture; host builds of this file may
 * provide one or not. */
#ifdef __KERNEL__
#include <asm/uaccess.h>
static inline bool have_user_copy() { return true; }
#else
extern "C" __weak unsigned long copy_from_user(void *to, const void *from, unsigned long n);
static inline bool have_user_copy() { return copy_from_user != nullptr; }
#endif

extern "C" {

const char *_parse_integer_fixup_radix(const char *s, unsigned int *base)
{
    if (*base == 0) {
        if (s[0] == '0') {
            if (_tolower(s[1]) == 'x' && isxdigit(s[2]))
                *base = 16;
            else
                *base = 8;
        } else {
            *base = 10;
        }
    }
    if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x')
        s += 2;
    return s;
}

unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *p)
{
    unsigned long long res = 0;
    unsigned int rv = 0;

    for (;;) {
        unsigned int c = *s;
        unsigned int lc = c | 0x20; /* don't tolower() this line */
        unsigned int val;

        if ('0' <= c && c <= '9')
            val = c - '0';
        else if ('a' <= lc && lc <= 'f')
            val = lc - 'a' + 10;
        else
            break;
        if (val >= base)
            break;
        /* Only values of 2^60 or more can overflow with one more digit. */
        if (unlikely(res & (~0ull << 60))) {
            u64 lim = ULLONG_MAX - val;
            __div64_32_fast(&lim, base);
            if (res > lim)
                rv |= KSTRTOX_OVERFLOW;
        }
        res = res * base + val;
        rv++;
        s++;
    }
    *p = res;
    return rv;
}

static int _kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
    unsigned long long _res;
    unsigned int rv;

    s = _parse_integer_fixup_radix(s, &base);
    rv = _parse_integer(s, base, &_res);
    if (rv & KSTRTOX_OVERFLOW)
        return -ERANGE;
    if (rv == 0)
        return -EINVAL;
    s += rv;
    if (*s == '\n')
        s++;
    if (*s)
        return -EINVAL;
    *res = _res;
    return 0;
}

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
    if (s[0] == '+')
        s++;
    return _kstrtoull(s, base, res);
}

int kstrtoll(const char *s, unsigned int base, long long *res)
{
    unsigned long long tmp;
    int rv;

    if (s[0] == '-') {
        rv = _kstrtoull(s + 1, base, &tmp);
        if (rv < 0)
            return rv;
        /* A magnitude of 0 negates to 0, which is not negative: "-0" is
         * out of range like any magnitude above 2^63. */
        if ((long long)-tmp >= 0)
            return -ERANGE;
        *res = -tmp;
    } else {
        rv = kstrtoull(s, base, &tmp);
        if (rv < 0)
            return rv;
        if ((long long)tmp < 0)
            return -ERANGE;
        *res = tmp;
    }
    return 0;
}

int _kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
    unsigned long long tmp;
    int rv = kstrtoull(s, base, &tmp);
    if (rv < 0)
        return rv;
    if (tmp != (unsigned long long)(unsigned long)tmp)
        return -ERANGE;
    *res = (unsigned long)tmp;
    return 0;
}

int _kstrtol(const char *s, unsigned int base, long *res)
{
    long long tmp;
    int rv = kstrtoll(s, base, &tmp);
    if (rv < 0)
        return rv;
    if (tmp != (long long)(long)tmp)
        return -ERANGE;
    *res = (long)tmp;
    return 0;
}

}  // extern "C"

namespace {

/* Converts with the 64-bit form of the signedness, then checks that
 * narrowing leaves the value unchanged. */
template <typename T> int kstrto_narrow(const char *s, unsigned int base, T *res)
{
    if constexpr (T(-1) < T(0)) {
        long long tmp;
        int rv = kstrtoll(s, base, &tmp);
        if (rv < 0)
            return rv;
        if (tmp != (long long)(T)tmp)
            return -ERANGE;
        *res = (T)tmp;
    } else {
        unsigned long long tmp;
        int rv = kstrtoull(s, base, &tmp);
        if (rv < 0)
            return rv;
        if (tmp != (unsigned long long)(T)tmp)
            return -ERANGE;
        *res = (T)tmp;
    }
    return 0;
}

/* Copies the user text into a buffer of limit + 1 bytes and converts it.
 * Input that does not fit is rejected rather than cut: converting only a
 * prefix would accept a different number than the one written. */
template <size_t Limit, typename T, typename Fn>
int kstrto_from_user(const char *s, size_t count, unsigned int base, T *res, Fn fn)
{
    char buf[Limit + 1];
    if (count > Limit)
        return -EINVAL;
    if (!have_user_copy() || copy_from_user(buf, s, count))
        return -EFAULT;
    buf[count] = '\0';
    return fn(buf, base, res);
}

}  // namespace

extern "C" {

int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
    return kstrto_narrow(s, base, res);
}
int kstrtoint(const char *s, unsigned int base, int *res) { return kstrto_narrow(s, base, res); }
int kstrtou16(const char *s, unsigned int base, u16 *res) { return kstrto_narrow(s, base, res); }
int kstrtos16(const char *s, unsigned int base, s16 *res) { return kstrto_narrow(s, base, res); }
int kstrtou8(const char *s, unsigned int base, u8 *res) { return kstrto_narrow(s, base, res); }
int kstrtos8(const char *s, unsigned int base, s8 *res) { return kstrto_narrow(s, base, res); }

int kstrtoull_from_user(const char *s, size_t count, unsigned int base, unsigned long long *res)
{
    return kstrto_from_user<66>(s, count, base, res, kstrtoull);
}
int kstrtoll_from_user(const char *s, size_t count, unsigned int base, long long *res)
{
    return kstrto_from_user<66>(s, count, base, res, kstrtoll);
}
int kstrtoul_from_user(const char *s, size_t count, unsigned int base, unsigned long *res)
{
    return kstrto_from_user<34>(s, count, base, res, _kstrtoul);
}
int kstrtol_from_user(const char *s, size_t count, unsigned int base, long *res)
{
    return kstrto_from_user<34>(s, count, base, res, _kstrtol);
}
int kstrtouint_from_user(const char *s, size_t count, unsigned int base, unsigned int *res)
{
    return kstrto_from_user<34>(s, count, base, res, kstrtouint);
}
int kstrtoint_from_user(const char *s, size_t count, unsigned int base, int *res)
{
    return kstrto_from_user<34>(s, count, base, res, kstrtoint);
}
int kstrtou16_from_user(const char *s, size_t count, unsigned int base, u16 *res)
{
    return kstrto_from_user<18>(s, count, base, res, kstrtou16);
}
int kstrtos16_from_user(const char *s, size_t count, unsigned int base, s16 *res)
{
    return kstrto_from_user<18>(s, count, base, res, kstrtos16);
}
int kstrtou8_from_user(const char *s, size_t count, unsigned int base, u8 *res)
{
    return kstrto_from_user<10>(s, count, base, res, kstrtou8);
}
int kstrtos8_from_user(const char *s, size_t count, unsigned int base, s8 *res)
{
    return kstrto_from_user<10>(s, count, base, res, kstrtos8);
}

}  // extern "C"
