// The kernel symbol table: the image's compressed table of its text symbols
// (written by the build after a first link) and the lookups from address to
// name and back over the image and the loaded modules, the symbol printers
// behind "%pS", and /proc/kallsyms.
#include <vexlo/init.h>
#include <vexlo/kallsyms.h>
#include <vexlo/module.h>
#include <vexlo/printk.h>
#include <vexlo/proc_fs.h>
#include <vexlo/seq_file.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/ctype.h>
#include <vexlo/errno.h>

extern "C" {

// The six arrays written by the build (read-only data of the image).
extern const unsigned long kallsyms_addresses[];
extern const unsigned long kallsyms_num_syms;
extern const u8 kallsyms_names[];
extern const unsigned long kallsyms_markers[];
extern const u8 kallsyms_token_table[];
extern const u16 kallsyms_token_index[];

extern char _stext[], _etext[], _sinittext[], _einittext[];

static inline bool is_kernel_inittext(unsigned long addr)
{
    return addr >= (unsigned long)_sinittext && addr <= (unsigned long)_einittext;
}

static inline bool is_kernel_text(unsigned long addr)
{
    return addr >= (unsigned long)_stext && addr <= (unsigned long)_etext;
}

static inline bool is_ksym_addr(unsigned long addr) { return is_kernel_text(addr) || is_kernel_inittext(addr); }

// Expands the record at OFF into RESULT without its type letter (at most
// KSYM_NAME_LEN - 1 characters); returns the offset of the next record.
unsigned int kallsyms_expand_symbol(unsigned int off, char *result, size_t maxlen)
{
    const u8 *data = &kallsyms_names[off];
    int len = *data++;
    off += len + 1;
    bool skipped_first = false;
    while (len--) {
        const u8 *tptr = &kallsyms_token_table[kallsyms_token_index[*data++]];
        for (; *tptr; tptr++) {
            if (skipped_first) {
                if (maxlen <= 1)
                    goto out;
                *result++ = *tptr;
                maxlen--;
            } else {
                skipped_first = true;
            }
        }
    }
out:
    if (maxlen)
        *result = '\0';
    return off;
}

// The type letter of the record at OFF: the first character of its first
// token.
static char kallsyms_get_symbol_type(unsigned int off)
{
    return kallsyms_token_table[kallsyms_token_index[kallsyms_names[off + 1]]];
}

// The record offset of symbol number POS: from the marker of its group of
// 256, skip the records before it.
static unsigned int get_symbol_offset(unsigned long pos)
{
    const u8 *name = &kallsyms_names[kallsyms_markers[pos >> 8]];
    for (unsigned long i = 0; i < (pos & 0xff); i++)
        name += *name + 1;
    return name - kallsyms_names;
}

static unsigned long get_symbol_pos(unsigned long addr, unsigned long *symbolsize, unsigned long *offset)
{
    unsigned long low = 0, high = kallsyms_num_syms;
    // The last entry whose address is not above ADDR.
    while (high - low > 1) {
        unsigned long mid = low + (high - low) / 2;
        if (kallsyms_addresses[mid] <= addr)
            low = mid;
        else
            high = mid;
    }
    // The first of its aliases.
    while (low && kallsyms_addresses[low - 1] == kallsyms_addresses[low])
        --low;
    unsigned long start = kallsyms_addresses[low];
    unsigned long end = 0;
    for (unsigned long i = low + 1; i < kallsyms_num_syms; i++)
        if (kallsyms_addresses[i] > start) {
            end = kallsyms_addresses[i];
            break;
        }
    if (!end)
        end = is_kernel_inittext(addr) ? (unsigned long)_einittext : (unsigned long)_etext;
    if (symbolsize)
        *symbolsize = end - start;
    if (offset)
        *offset = addr - start;
    return low;
}

int kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset)
{
    char namebuf[KSYM_NAME_LEN];
    if (is_ksym_addr(addr))
        return kallsyms_num_syms && (get_symbol_pos(addr, symbolsize, offset), true);
    return !!module_address_lookup(addr, symbolsize, offset, nullptr, namebuf);
}

const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset, char **modname,
                            char *namebuf)
{
    namebuf[KSYM_NAME_LEN - 1] = 0;
    namebuf[0] = 0;
    if (is_ksym_addr(addr) && kallsyms_num_syms) {
        unsigned long pos = get_symbol_pos(addr, symbolsize, offset);
        kallsyms_expand_symbol(get_symbol_offset(pos), namebuf, KSYM_NAME_LEN);
        if (modname)
            *modname = nullptr;
        return namebuf;
    }
    return module_address_lookup(addr, symbolsize, offset, modname, namebuf);
}

int lookup_symbol_name(unsigned long addr, char *symname)
{
    symname[0] = '\0';
    symname[KSYM_NAME_LEN - 1] = '\0';
    if (is_ksym_addr(addr) && kallsyms_num_syms) {
        unsigned long pos = get_symbol_pos(addr, nullptr, nullptr);
        kallsyms_expand_symbol(get_symbol_offset(pos), symname, KSYM_NAME_LEN);
        return 0;
    }
    return lookup_module_symbol_name(addr, symname);
}

int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname, char *name)
{
    name[0] = '\0';
    name[KSYM_NAME_LEN - 1] = '\0';
    if (is_ksym_addr(addr) && kallsyms_num_syms) {
        unsigned long pos = get_symbol_pos(addr, size, offset);
        kallsyms_expand_symbol(get_symbol_offset(pos), name, KSYM_NAME_LEN);
        modname[0] = '\0';
        return 0;
    }
    return lookup_module_symbol_attrs(addr, size, offset, modname, name);
}

unsigned long kallsyms_lookup_name(const char *name)
{
    char namebuf[KSYM_NAME_LEN];
    unsigned int off = 0;
    for (unsigned long i = 0; i < kallsyms_num_syms; i++) {
        off = kallsyms_expand_symbol(off, namebuf, sizeof(namebuf));
        if (strcmp(namebuf, name) == 0)
            return kallsyms_addresses[i];
    }
    return module_kallsyms_lookup_name(name);
}

int kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long), void *data)
{
    char namebuf[KSYM_NAME_LEN];
    unsigned int off = 0;
    for (unsigned long i = 0; i < kallsyms_num_syms; i++) {
        off = kallsyms_expand_symbol(off, namebuf, sizeof(namebuf));
        if (int ret = fn(data, namebuf, nullptr, kallsyms_addresses[i]))
            return ret;
    }
    return module_kallsyms_on_each_symbol(fn, data);
}

static int __sprint_symbol(char *buffer, unsigned long address, int symbol_offset, int add_offset)
{
    char *modname;
    unsigned long offset, size;
    address += symbol_offset;
    const char *name = kallsyms_lookup(address, &size, &offset, &modname, buffer);
    if (!name)
        return sprintf(buffer, "0x%lx", address - symbol_offset);
    if (name != buffer)
        strcpy(buffer, name);
    int len = strlen(buffer);
    offset -= symbol_offset;
    if (add_offset)
        len += sprintf(buffer + len, "+%#lx/%#lx", offset, size);
    if (modname)
        len += sprintf(buffer + len, " [%s]", modname);
    return len;
}

int sprint_symbol(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, 0, 1); }

int sprint_symbol_no_offset(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, 0, 0); }

// A return address may lie just past the function that made the call.
int sprint_backtrace(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, -1, 1); }

void __print_symbol(const char *fmt, unsigned long address)
{
    char buffer[KSYM_SYMBOL_LEN];
    sprint_symbol(buffer, address);
    printk(fmt, buffer);
}

/* /proc/kallsyms */

struct kallsym_iter {
    loff_t pos;
    unsigned long value;
    unsigned int nameoff;  // the next record in kallsyms_names
    char type;
    char name[KSYM_NAME_LEN];
    char module_name[MODULE_NAME_LEN];
    int exported;
};

static int get_ksymbol_mod(struct kallsym_iter *iter)
{
    if (module_get_kallsym(iter->pos - kallsyms_num_syms, &iter->value, &iter->type, iter->name,
                           iter->module_name, &iter->exported) < 0)
        return 0;
    return 1;
}

static unsigned long get_ksymbol_core(struct kallsym_iter *iter)
{
    unsigned int off = iter->nameoff;
    iter->module_name[0] = '\0';
    iter->value = kallsyms_addresses[iter->pos];
    iter->type = kallsyms_get_symbol_type(off);
    off = kallsyms_expand_symbol(off, iter->name, sizeof(iter->name));
    return off - iter->nameoff;
}

static void reset_iter(struct kallsym_iter *iter, loff_t new_pos)
{
    iter->name[0] = '\0';
    iter->nameoff = get_symbol_offset(new_pos);
    iter->pos = new_pos;
}

static int update_iter(struct kallsym_iter *iter, loff_t pos)
{
    if (pos >= (loff_t)kallsyms_num_syms) {
        iter->pos = pos;
        return get_ksymbol_mod(iter);
    }
    if (pos != iter->pos)
        reset_iter(iter, pos);
    iter->nameoff += get_ksymbol_core(iter);
    iter->pos++;
    return 1;
}

static void *s_next(struct seq_file *m, void *p, loff_t *pos)
{
    (*pos)++;
    if (!update_iter(static_cast<kallsym_iter *>(m->private_), *pos))
        return nullptr;
    return p;
}

static void *s_start(struct seq_file *m, loff_t *pos)
{
    if (!update_iter(static_cast<kallsym_iter *>(m->private_), *pos))
        return nullptr;
    return m->private_;
}

static void s_stop(struct seq_file *m, void *p) {}

static int s_show(struct seq_file *m, void *p)
{
    auto *iter = static_cast<kallsym_iter *>(m->private_);
    if (!iter->name[0])
        return 0;
    if (iter->module_name[0]) {
        char type = iter->exported ? toupper(iter->type) : tolower(iter->type);
        seq_printf(m, "%pK %c %s\t[%s]\n", (void *)iter->value, type, iter->name, iter->module_name);
    } else {
        seq_printf(m, "%pK %c %s\n", (void *)iter->value, iter->type, iter->name);
    }
    return 0;
}

static const struct seq_operations kallsyms_op = {
    .start = s_start,
    .stop = s_stop,
    .next = s_next,
    .show = s_show,
};

static int kallsyms_open(struct inode *inode, struct file *file)
{
    auto *iter = static_cast<kallsym_iter *>(__seq_open_private(file, &kallsyms_op, sizeof(kallsym_iter)));
    if (!iter)
        return -ENOMEM;
    reset_iter(iter, 0);
    return 0;
}

static const struct file_operations kallsyms_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = kallsyms_open,
    .release = seq_release_private,
};

static int __init kallsyms_init(void)
{
    proc_create("kallsyms", 0444, nullptr, &kallsyms_operations);
    return 0;
}
device_initcall(kallsyms_init);

}  // extern "C"
