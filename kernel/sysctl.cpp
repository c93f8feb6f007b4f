/* The value handlers of tunables under /proc/sys: the text a program reads
 * or writes turned into kernel variables (integer vectors in plain units,
 * seconds, 1/100 seconds or milliseconds, bounded unsigned longs, strings,
 * large bitmaps) and the handlers with rules of their own (taint mask,
 * Ctrl-Alt-Del receiver, administrator-only integers). */
#include <asm/page.h>
#include <asm/uaccess.h>
#include <vexlo/bitmap.h>
#include <vexlo/bug.h>
#include <vexlo/cred.h>
#include <vexlo/ctype.h>
#include <vexlo/errno.h>
#include <vexlo/gfp.h>
#include <vexlo/jiffies.h>
#include <vexlo/kernel.h>
#include <vexlo/pid.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/sysctl.h>
#include <vexlo/time.h>

namespace
{

constexpr int writes_legacy = -1;
constexpr int writes_warn = 0;
constexpr int writes_strict = 1;

// The unit of times shown in 1/100 seconds.
constexpr unsigned long user_hz = 100;

// A number and its trailing character must fit here; one that fills it is refused.
constexpr size_t number_buflen = 22;
constexpr char wspace_sep[] = {' ', '\t', '\n'};

void warn_nonzero_position(const struct ctl_table *table)
{
    static bool warned;
    if (warned)
        return;
    warned = true;
    pr_warn("%s wrote to %s when file position was not 0!\n"
            "This will not be supported in the future. To silence this\n"
            "warning, set kernel.sysctl_writes_strict = -1\n",
            current->comm, table->procname);
}

/* The text of a write, copied once into a page so the parser never touches
 * user memory twice. */
struct write_text {
    char *page = nullptr;
    ~write_text()
    {
        if (page)
            free_page(reinterpret_cast<unsigned long>(page));
    }
    int fetch(const void *buffer, size_t *left)
    {
        page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
        if (!page)
            return -ENOMEM;
        if (*left > PAGE_SIZE - 1)
            *left = PAGE_SIZE - 1;
        if (copy_from_user(page, buffer, *left))
            return -EFAULT;
        page[*left] = 0;
        return 0;
    }
};

size_t skip_spaces(char **p, size_t *left)
{
    size_t n = 0;
    while (*left && isspace(**p)) {
        (*p)++;
        (*left)--;
        n++;
    }
    return n;
}

void skip_char(char **p, size_t *left, char c)
{
    while (*left && **p == c) {
        (*p)++;
        (*left)--;
    }
}

/* One number at *buf: an optional '-' (only with more to follow), then
 * digits in an automatic base. The character after it, if any remains,
 * must be one of perm_tr; it is stored in *tr but not consumed. */
int get_long(char **buf, size_t *size, unsigned long *val, bool *neg, const char *perm_tr,
             size_t perm_tr_len, char *tr)
{
    if (!*size)
        return -EINVAL;
    char tmp[number_buflen];
    size_t len = *size < number_buflen - 1 ? *size : number_buflen - 1;
    memcpy(tmp, *buf, len);
    tmp[len] = 0;
    char *p = tmp;
    *neg = false;
    if (*p == '-' && *size > 1) {
        *neg = true;
        p++;
    }
    if (!isdigit(*p))
        return -EINVAL;
    *val = simple_strtoul(p, &p, 0);
    len = static_cast<size_t>(p - tmp);
    if (len == number_buflen - 1)
        return -EINVAL;
    if (len < *size && perm_tr && !memchr(perm_tr, *p, perm_tr_len))
        return -EINVAL;
    if (tr && len < *size)
        *tr = *p;
    *buf += len;
    *size -= len;
    return 0;
}

/* Output of a read, built in a page and cut silently at the reader's length. */
struct read_text {
    char *page = nullptr;
    size_t len = 0;
    size_t room = 0;
    ~read_text()
    {
        if (page)
            free_page(reinterpret_cast<unsigned long>(page));
    }
    int init(size_t want)
    {
        page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
        if (!page)
            return -ENOMEM;
        room = want < PAGE_SIZE ? want : PAGE_SIZE;
        return 0;
    }
    bool full() const { return len >= room; }
    void put_char(char c)
    {
        if (len < room)
            page[len++] = c;
    }
    void put_long(unsigned long val, bool neg)
    {
        char tmp[number_buflen];
        int n = snprintf(tmp, sizeof(tmp), "%s%lu", neg ? "-" : "", val);
        for (int i = 0; i < n; i++)
            put_char(tmp[i]);
    }
    int flush(void *buffer, size_t *lenp, loff_t *ppos)
    {
        if (len && copy_to_user(buffer, page, len))
            return -EFAULT;
        *lenp = len;
        *ppos += static_cast<loff_t>(len);
        return 0;
    }
};

using int_conv = int (*)(bool *neg, unsigned long *lval, int *valp, int write, void *data);

int conv_int(bool *neg, unsigned long *lval, int *valp, int write, void *)
{
    if (write) {
        if (*neg) {
            if (*lval > 2147483648UL)
                return -EINVAL;
            *valp = static_cast<int>(0U - static_cast<unsigned int>(*lval));
        } else {
            if (*lval > 2147483647UL)
                return -EINVAL;
            *valp = static_cast<int>(*lval);
        }
        return 0;
    }
    int val = *valp;
    *neg = val < 0;
    *lval = *neg ? 0UL - static_cast<unsigned long>(val) : static_cast<unsigned long>(val);
    return 0;
}

struct int_bounds {
    const int *min;
    const int *max;
};

int conv_int_minmax(bool *neg, unsigned long *lval, int *valp, int write, void *data)
{
    if (write) {
        // The written number wraps to a 32-bit signed value before the bounds apply.
        int val = static_cast<int>(*neg ? 0UL - *lval : *lval);
        const int_bounds *b = static_cast<const int_bounds *>(data);
        if ((b->min && val < *b->min) || (b->max && val > *b->max))
            return -EINVAL;
        *valp = val;
        return 0;
    }
    return conv_int(neg, lval, valp, 0, nullptr);
}

int conv_jiffies(bool *neg, unsigned long *lval, int *valp, int write, void *)
{
    if (write) {
        if (*lval > 2147483647UL / HZ)
            return -EINVAL;
        unsigned long ticks = *lval * HZ;
        *valp = static_cast<int>(*neg ? 0UL - ticks : ticks);
        return 0;
    }
    int val = *valp;
    *neg = val < 0;
    unsigned long mag =
        *neg ? 0UL - static_cast<unsigned long>(val) : static_cast<unsigned long>(val);
    *lval = mag / HZ;
    return 0;
}

int conv_userhz_jiffies(bool *neg, unsigned long *lval, int *valp, int write, void *)
{
    if (write) {
        if (*lval > (2147483647UL / HZ) * user_hz)
            return -EINVAL;
        *valp = static_cast<int>(clock_t_to_jiffies(*neg ? 0UL - *lval : *lval));
        return 0;
    }
    int val = *valp;
    *neg = val < 0;
    unsigned long mag =
        *neg ? 0UL - static_cast<unsigned long>(val) : static_cast<unsigned long>(val);
    *lval = static_cast<unsigned long>(jiffies_to_clock_t(mag));
    return 0;
}

int conv_ms_jiffies(bool *neg, unsigned long *lval, int *valp, int write, void *)
{
    if (write) {
        unsigned long jif = msecs_to_jiffies(static_cast<unsigned int>(*neg ? 0UL - *lval : *lval));
        if (jif > 2147483647UL)
            return -EINVAL;
        *valp = static_cast<int>(jif);
        return 0;
    }
    int val = *valp;
    *neg = val < 0;
    unsigned long mag =
        *neg ? 0UL - static_cast<unsigned long>(val) : static_cast<unsigned long>(val);
    *lval = jiffies_to_msecs(mag);
    return 0;
}

/* True when the call has nothing to do: no data, no room, or a read past
 * the start (numbers are read whole, from position 0). */
bool nothing_to_do(const struct ctl_table *table, int write, size_t *lenp, const loff_t *ppos)
{
    if (!table->data || !table->maxlen || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return true;
    }
    return false;
}

/* A number write at a non-zero position: true when the policy swallows it. */
bool swallow_positioned_write(const struct ctl_table *table, size_t *lenp, loff_t *ppos)
{
    if (!*ppos)
        return false;
    switch (sysctl_writes_strict) {
    case writes_strict:
        *ppos += static_cast<loff_t>(*lenp);
        return true;
    case writes_warn:
        warn_nonzero_position(table);
        return false;
    case writes_legacy:
    default:
        return false;
    }
}

int do_intvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
              int_conv conv, void *data)
{
    int *vals = static_cast<int *>(table->data);
    if (nothing_to_do(table, write, lenp, ppos))
        return 0;
    size_t vleft = static_cast<size_t>(table->maxlen) / sizeof(int);
    bool first = true;
    int err = 0;

    if (!write) {
        read_text out;
        if (int e = out.init(*lenp))
            return e;
        for (; !out.full() && vleft--; vals++, first = false) {
            unsigned long lval;
            bool neg;
            conv(&neg, &lval, vals, 0, data);
            if (!first)
                out.put_char('\t');
            out.put_long(lval, neg);
        }
        if (!first && !out.full())
            out.put_char('\n');
        return out.flush(buffer, lenp, ppos);
    }

    if (swallow_positioned_write(table, lenp, ppos))
        return 0;
    write_text in;
    size_t left = *lenp;
    if (int e = in.fetch(buffer, &left))
        return e;
    size_t copied = left;
    char *p = in.page;
    for (; left && vleft--; vals++, first = false) {
        skip_spaces(&p, &left);
        if (!left)
            break;
        unsigned long lval;
        bool neg;
        err = get_long(&p, &left, &lval, &neg, wspace_sep, sizeof(wspace_sep), nullptr);
        if (err)
            break;
        if (conv(&neg, &lval, vals, 1, data)) {
            err = -EINVAL;
            break;
        }
    }
    if (!err)
        skip_spaces(&p, &left);
    if (first)
        return err ? err : -EINVAL;
    *lenp = copied - left;
    *ppos += static_cast<loff_t>(*lenp);
    return err;
}

int do_ulongvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
                unsigned long convmul, unsigned long convdiv)
{
    unsigned long *vals = static_cast<unsigned long *>(table->data);
    if (nothing_to_do(table, write, lenp, ppos))
        return 0;
    const unsigned long *min = static_cast<const unsigned long *>(table->extra1);
    const unsigned long *max = static_cast<const unsigned long *>(table->extra2);
    size_t vleft = static_cast<size_t>(table->maxlen) / sizeof(unsigned long);
    bool first = true;
    int err = 0;

    if (!write) {
        read_text out;
        if (int e = out.init(*lenp))
            return e;
        for (; !out.full() && vleft--; vals++, first = false) {
            if (!first)
                out.put_char('\t');
            out.put_long(convdiv * *vals / convmul, false);
        }
        if (!first && !out.full())
            out.put_char('\n');
        return out.flush(buffer, lenp, ppos);
    }

    if (swallow_positioned_write(table, lenp, ppos))
        return 0;
    write_text in;
    size_t left = *lenp;
    if (int e = in.fetch(buffer, &left))
        return e;
    size_t copied = left;
    char *p = in.page;
    for (; left && vleft--; vals++, first = false) {
        skip_spaces(&p, &left);
        if (!left)
            break;
        unsigned long lval;
        bool neg;
        err = get_long(&p, &left, &lval, &neg, wspace_sep, sizeof(wspace_sep), nullptr);
        if (err)
            break;
        // Values this variable cannot hold are passed over, keeping the old one.
        if (neg)
            continue;
        unsigned long val = lval * convmul / convdiv;
        if ((min && val < *min) || (max && val > *max))
            continue;
        *vals = val;
    }
    if (!err)
        skip_spaces(&p, &left);
    if (first)
        return err ? err : -EINVAL;
    *lenp = copied - left;
    *ppos += static_cast<loff_t>(*lenp);
    return err;
}

} // namespace

extern "C" {

int sysctl_writes_strict = writes_warn;

int proc_dostring(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    char *data = static_cast<char *>(table->data);
    size_t maxlen = static_cast<size_t>(table->maxlen);
    if (!data || !maxlen || !*lenp) {
        *lenp = 0;
        return 0;
    }

    if (write) {
        size_t len = 0;
        if (sysctl_writes_strict == writes_strict) {
            len = strnlen(data, maxlen);
            if (len > maxlen - 1)
                len = maxlen - 1;
            if (*ppos > static_cast<loff_t>(len))
                return 0;
            len = static_cast<size_t>(*ppos);
        } else if (*ppos && sysctl_writes_strict == writes_warn) {
            warn_nonzero_position(table);
        }
        *ppos += static_cast<loff_t>(*lenp);
        const char *p = static_cast<const char *>(buffer);
        size_t done = 0;
        while (done < *lenp && len < maxlen - 1) {
            char chunk[64];
            size_t n = *lenp - done;
            if (n > sizeof(chunk))
                n = sizeof(chunk);
            if (n > maxlen - 1 - len)
                n = maxlen - 1 - len;
            size_t missed = copy_from_user(chunk, p + done, n);
            size_t got = n - missed;
            size_t i = 0;
            for (; i < got; i++) {
                if (chunk[i] == 0 || chunk[i] == '\n')
                    break;
                data[len++] = chunk[i];
            }
            if (i < got)
                break;
            if (missed) {
                // The bytes before the fault stay, and the string stays terminated.
                data[len] = 0;
                return -EFAULT;
            }
            done += got;
        }
        data[len] = 0;
        return 0;
    }

    size_t len = strnlen(data, maxlen);
    if (*ppos > static_cast<loff_t>(len)) {
        *lenp = 0;
        return 0;
    }
    data += *ppos;
    len -= static_cast<size_t>(*ppos);
    if (len > *lenp)
        len = *lenp;
    if (len && copy_to_user(buffer, data, len))
        return -EFAULT;
    if (len < *lenp) {
        char nl = '\n';
        if (copy_to_user(static_cast<char *>(buffer) + len, &nl, 1))
            return -EFAULT;
        len++;
    }
    *lenp = len;
    *ppos += static_cast<loff_t>(len);
    return 0;
}

int proc_dointvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return do_intvec(table, write, buffer, lenp, ppos, conv_int, nullptr);
}

int proc_dointvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp,
                         loff_t *ppos)
{
    int_bounds b = {static_cast<const int *>(table->extra1),
                    static_cast<const int *>(table->extra2)};
    return do_intvec(table, write, buffer, lenp, ppos, conv_int_minmax, &b);
}

int proc_dointvec_jiffies(struct ctl_table *table, int write, void *buffer, size_t *lenp,
                          loff_t *ppos)
{
    return do_intvec(table, write, buffer, lenp, ppos, conv_jiffies, nullptr);
}

int proc_dointvec_userhz_jiffies(struct ctl_table *table, int write, void *buffer, size_t *lenp,
                                 loff_t *ppos)
{
    return do_intvec(table, write, buffer, lenp, ppos, conv_userhz_jiffies, nullptr);
}

int proc_dointvec_ms_jiffies(struct ctl_table *table, int write, void *buffer, size_t *lenp,
                             loff_t *ppos)
{
    return do_intvec(table, write, buffer, lenp, ppos, conv_ms_jiffies, nullptr);
}

int proc_dointvec_minmax_sysadmin(struct ctl_table *table, int write, void *buffer, size_t *lenp,
                                  loff_t *ppos)
{
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

int proc_dointvec_minmax_coredump(struct ctl_table *table, int write, void *buffer, size_t *lenp,
                                  loff_t *ppos)
{
    return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

int proc_doulongvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp,
                           loff_t *ppos)
{
    return do_ulongvec(table, write, buffer, lenp, ppos, 1, 1);
}

int proc_doulongvec_ms_jiffies_minmax(struct ctl_table *table, int write, void *buffer,
                                      size_t *lenp, loff_t *ppos)
{
    return do_ulongvec(table, write, buffer, lenp, ppos, HZ, 1000);
}

int proc_do_large_bitmap(struct ctl_table *table, int write, void *buffer, size_t *lenp,
                         loff_t *ppos)
{
    unsigned long **mapp = static_cast<unsigned long **>(table->data);
    unsigned long nbits = static_cast<unsigned long>(table->maxlen);
    if (!mapp || !*mapp || !nbits || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    unsigned long *bitmap = *mapp;

    if (!write) {
        read_text out;
        if (int e = out.init(*lenp))
            return e;
        bool first = true;
        unsigned long b = 0;
        while (!out.full()) {
            unsigned long a = find_next_bit(bitmap, nbits, b);
            if (a >= nbits)
                break;
            b = find_next_zero_bit(bitmap, nbits, a + 1) - 1;
            if (!first)
                out.put_char(',');
            out.put_long(a, false);
            if (a != b) {
                out.put_char('-');
                out.put_long(b, false);
            }
            first = false;
            b++;
        }
        if (!out.full())
            out.put_char('\n');
        return out.flush(buffer, lenp, ppos);
    }

    write_text in;
    size_t left = *lenp;
    if (int e = in.fetch(buffer, &left))
        return e;
    size_t copied = left;
    size_t words = BITS_TO_LONGS(nbits);
    unsigned long *fresh =
        static_cast<unsigned long *>(kzalloc(words * sizeof(unsigned long), GFP_KERNEL));
    if (!fresh)
        return -ENOMEM;
    static const char tr_a[] = {'-', ',', '\n'};
    static const char tr_b[] = {',', '\n'};
    char *p = in.page;
    int err = 0;
    skip_char(&p, &left, '\n');
    while (!err && left) {
        unsigned long a, b;
        bool neg;
        char c = 0;
        err = get_long(&p, &left, &a, &neg, tr_a, sizeof(tr_a), &c);
        if (err)
            break;
        if (a >= nbits || neg) {
            err = -EINVAL;
            break;
        }
        b = a;
        if (left) {
            p++;
            left--;
        }
        if (c == '-') {
            c = 0;
            err = get_long(&p, &left, &b, &neg, tr_b, sizeof(tr_b), &c);
            if (err)
                break;
            if (b >= nbits || neg || a > b) {
                err = -EINVAL;
                break;
            }
            if (left) {
                p++;
                left--;
            }
        }
        bitmap_set(fresh, static_cast<unsigned int>(a), static_cast<int>(b - a + 1));
        skip_char(&p, &left, '\n');
    }
    if (!err) {
        for (size_t i = 0; i < words; i++)
            bitmap[i] = *ppos ? bitmap[i] | fresh[i] : fresh[i];
        *lenp = copied - left;
        *ppos += static_cast<loff_t>(*lenp);
    }
    kfree(fresh);
    return err;
}

int proc_taint(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    unsigned long tmptaint = get_taint();
    struct ctl_table t = *table;
    t.data = &tmptaint;
    t.maxlen = sizeof(tmptaint);
    t.extra1 = t.extra2 = nullptr;
    int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
    if (err < 0 || !write)
        return err;
    // Taint bits are only ever added: a write cannot clear one.
    for (unsigned int i = 0; i < 32; i++)
        if (tmptaint & (1UL << i))
            add_taint(i, LOCKDEP_STILL_OK);
    return err;
}

int proc_do_cad_pid(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int tmp = cad_pid;
    struct ctl_table t = *table;
    t.data = &tmp;
    t.maxlen = sizeof(tmp);
    int r = proc_dointvec(&t, write, buffer, lenp, ppos);
    if (r || !write)
        return r;
    struct pid *new_pid = find_get_pid(tmp);
    if (!new_pid)
        return -ESRCH;
    xchg(&cad_pid, pid_nr(new_pid));
    put_pid(new_pid);
    return 0;
}

} // extern "C"
