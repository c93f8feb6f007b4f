/* The value handlers of tunables and the base tables under /proc/sys, in
 * their least form: whole values read from position 0, integers written as
 * decimal text separated by white space. */
#include <vexlo/ctype.h>
#include <vexlo/errno.h>
#include <vexlo/kernel.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/sysctl.h>
#include <asm/uaccess.h>

extern "C" {

/* Copies out text for a read; a read from a later position ends the file. */
static int emit_text(const char *text, size_t len, void *buffer, size_t *lenp, loff_t *ppos)
{
    if (*ppos) {
        *lenp = 0;
        return 0;
    }
    if (len > *lenp)
        len = *lenp;
    if (copy_to_user(buffer, text, len))
        return -EFAULT;
    *lenp = len;
    *ppos += static_cast<loff_t>(len);
    return 0;
}

static int fetch_text(char *kbuf, size_t size, const void *buffer, size_t *lenp)
{
    size_t n = *lenp < size - 1 ? *lenp : size - 1;
    if (copy_from_user(kbuf, buffer, n))
        return -EFAULT;
    kbuf[n] = 0;
    return 0;
}

int proc_dostring(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    char *data = static_cast<char *>(table->data);
    if (!data || !table->maxlen) {
        *lenp = 0;
        return 0;
    }
    if (write) {
        size_t n = *lenp < static_cast<size_t>(table->maxlen) - 1 ? *lenp : table->maxlen - 1;
        if (copy_from_user(data, buffer, n))
            return -EFAULT;
        while (n && (data[n - 1] == '\n' || data[n - 1] == 0))
            n--;
        data[n] = 0;
        *ppos += static_cast<loff_t>(*lenp);
        return 0;
    }
    char text[256];
    size_t len = strnlen(data, table->maxlen);
    if (len > sizeof(text) - 2)
        len = sizeof(text) - 2;
    memcpy(text, data, len);
    text[len++] = '\n';
    return emit_text(text, len, buffer, lenp, ppos);
}

}  // extern "C"

template <typename T>
static int do_vec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
                  bool bounded)
{
    T *vals = static_cast<T *>(table->data);
    size_t count = vals ? table->maxlen / sizeof(T) : 0;
    if (!count || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    const T *minp = bounded ? static_cast<const T *>(table->extra1) : nullptr;
    const T *maxp = bounded ? static_cast<const T *>(table->extra2) : nullptr;
    if (write) {
        char kbuf[256];
        int err = fetch_text(kbuf, sizeof(kbuf), buffer, lenp);
        if (err)
            return err;
        char *p = kbuf;
        size_t i = 0;
        for (; i < count; i++) {
            while (isspace(*p))
                p++;
            if (!*p)
                break;
            bool neg = *p == '-';
            if (neg)
                p++;
            if (!isdigit(*p))
                return -EINVAL;
            char *end;
            unsigned long long v = simple_strtoull(p, &end, 10);
            if (*end && !isspace(*end))
                return -EINVAL;
            T val = neg ? static_cast<T>(-static_cast<long long>(v)) : static_cast<T>(v);
            if ((minp && val < minp[i]) || (maxp && val > maxp[i]))
                return -EINVAL;
            vals[i] = val;
            p = end;
        }
        if (i == 0)
            return -EINVAL;
        *ppos += static_cast<loff_t>(*lenp);
        return 0;
    }
    char text[256];
    size_t len = 0;
    for (size_t i = 0; i < count && len < sizeof(text) - 24; i++) {
        if (i)
            text[len++] = '\t';
        if constexpr (static_cast<T>(-1) < 0)
            len += snprintf(text + len, sizeof(text) - len, "%ld", static_cast<long>(vals[i]));
        else
            len += snprintf(text + len, sizeof(text) - len, "%lu", static_cast<unsigned long>(vals[i]));
    }
    text[len++] = '\n';
    return emit_text(text, len, buffer, lenp, ppos);
}

extern "C" {

int proc_dointvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return do_vec<int>(table, write, buffer, lenp, ppos, false);
}

int proc_dointvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return do_vec<int>(table, write, buffer, lenp, ppos, true);
}

int proc_doulongvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return do_vec<unsigned long>(table, write, buffer, lenp, ppos, true);
}

int proc_nr_files(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
extern unsigned long files_stat[3];

// Writeback tunables until the writeback code owns them.
int vm_dirty_ratio = 20;
int dirty_background_ratio = 10;
static int zero = 0, one_hundred = 100;

static struct ctl_table vm_table[] = {
    {.procname = "dirty_ratio", .data = &vm_dirty_ratio, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &one_hundred},
    {.procname = "dirty_background_ratio", .data = &dirty_background_ratio, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &one_hundred},
    {},
};

static struct ctl_table fs_table[] = {
    {.procname = "file-nr", .data = files_stat, .maxlen = 3 * sizeof(unsigned long), .mode = 0444,
     .proc_handler = proc_nr_files},
    {.procname = "file-max", .data = &files_stat[2], .maxlen = sizeof(unsigned long), .mode = 0644,
     .proc_handler = proc_doulongvec_minmax},
    {},
};

static struct ctl_table kernel_table[] = {{}};

static struct ctl_table sysctl_base_table[] = {
    {.procname = "kernel", .mode = 0555, .child = kernel_table},
    {.procname = "vm", .mode = 0555, .child = vm_table},
    {.procname = "fs", .mode = 0555, .child = fs_table},
    {},
};

int sysctl_init(void)
{
    return register_sysctl_table(sysctl_base_table) ? 0 : -ENOMEM;
}

}  // extern "C"
