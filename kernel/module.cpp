// The module loader: checks a module file, lays its sections out in a core
// and an init area, resolves its symbols against the exported symbols,
// relocates it, publishes it (module list, sysfs, symbol lookups), runs its
// init function and unloads it on request. Also the exported-symbol
// lookups, references and usage links, and /proc/modules.
#include <asm/cacheflush.h>
#include <asm/page.h>
#include <asm/uaccess.h>
#include <vexlo/bug.h>
#include <vexlo/completion.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/kallsyms.h>
#include <vexlo/kernel.h>
#include <vexlo/module.h>
#include <vexlo/mutex.h>
#include <vexlo/notifier.h>
#include <vexlo/cpumask.h>
#include <vexlo/percpu.h>
#include <vexlo/printk.h>
#include <vexlo/proc_fs.h>
#include <vexlo/rculist.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/jiffies.h>
#include <vexlo/mm_area.h>
#include <vexlo/string.h>
#include <vexlo/sysfs.h>
#include <vexlo/vmalloc.h>
#include <vexlo/wait.h>

#include "module_internal.h"

extern "C" {

extern const struct kernel_symbol __start___ksymtab[], __stop___ksymtab[];
extern const unsigned long __start___kcrctab[];

static DECLARE_WAIT_QUEUE_HEAD(module_wq);
static BLOCKING_NOTIFIER_HEAD(module_notify_list);
static char last_unloaded_module[MODULE_NAME_LEN + 1];
int modules_disabled;
static const char vermagic[] = VERMAGIC_STRING;
extern unsigned long module_addr_min, module_addr_max;

// Exists for the checksum that guards the module record's layout.
void module_layout(void) {}
__EXPORT_SYMBOL_CRC(module_layout, VEXLO_MODULE_LAYOUT_CRC);

int register_module_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&module_notify_list, nb);
}

int unregister_module_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&module_notify_list, nb);
}

const char *module_name(const struct module *mod) { return mod ? mod->name : "kernel"; }

/* Exported symbols */

struct symsearch {
    const struct kernel_symbol *start, *stop;
    const unsigned long *crcs;
};

struct find_symbol_arg {
    const char *name;
    struct module *owner;
    const unsigned long *crc;
    const struct kernel_symbol *sym;
};

static bool find_in_table(const struct symsearch *syms, struct module *owner, struct find_symbol_arg *fsa)
{
    size_t lo = 0, hi = syms->stop - syms->start;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int c = strcmp(fsa->name, syms->start[mid].name);
        if (c == 0) {
            fsa->owner = owner;
            fsa->crc = syms->crcs ? &syms->crcs[mid] : nullptr;
            fsa->sym = &syms->start[mid];
            return true;
        }
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return false;
}

bool each_symbol_section(bool (*fn)(const struct symsearch *, struct module *, void *), void *data)
{
    const struct symsearch kernel = {__start___ksymtab, __stop___ksymtab, __start___kcrctab};
    if (fn(&kernel, nullptr, data))
        return true;
    struct module *mod;
    list_for_each_entry_rcu(mod, &modules, list)
    {
        if (mod->state == MODULE_STATE_UNFORMED || !mod->num_syms)
            continue;
        const struct symsearch s = {mod->syms, mod->syms + mod->num_syms, mod->crcs};
        if (fn(&s, mod, data))
            return true;
    }
    return false;
}
EXPORT_SYMBOL(each_symbol_section);

const struct kernel_symbol *find_symbol(const char *name, struct module **owner, const unsigned long **crc,
                                        bool gplok, bool warn)
{
    struct find_symbol_arg fsa = {name, nullptr, nullptr, nullptr};
    auto fn = [](const struct symsearch *s, struct module *o, void *d) {
        return find_in_table(s, o, static_cast<find_symbol_arg *>(d));
    };
    if (!each_symbol_section(fn, &fsa))
        return nullptr;
    if (owner)
        *owner = fsa.owner;
    if (crc)
        *crc = fsa.crc;
    return fsa.sym;
}
EXPORT_SYMBOL(find_symbol);

/* References */

bool try_module_get(struct module *module)
{
    if (!module)
        return true;
    if (READ_ONCE(module->state) == MODULE_STATE_GOING)
        return false;
    return atomic_inc_not_zero(&module->refcnt);
}
EXPORT_SYMBOL(try_module_get);

void __module_get(struct module *module)
{
    if (module)
        atomic_inc(&module->refcnt);
}
EXPORT_SYMBOL(__module_get);

void module_put(struct module *module)
{
    if (!module)
        return;
    // Never below 0: a count of 0 means the module is being removed.
    int c = atomic_read(&module->refcnt);
    for (;;) {
        if (c <= 0) {
            WARN_ON(1);
            return;
        }
        int old = atomic_cmpxchg(&module->refcnt, c, c - 1);
        if (old == c)
            return;
        c = old;
    }
}
EXPORT_SYMBOL(module_put);

unsigned long module_refcount(struct module *mod) { return (unsigned long)(atomic_read(&mod->refcnt) - 1); }
EXPORT_SYMBOL(module_refcount);

void __module_put_and_exit(struct module *mod, long code)
{
    module_put(mod);
    do_exit(code);
}
EXPORT_SYMBOL(__module_put_and_exit);

void *__symbol_get(const char *symbol)
{
    struct module *owner;
    rcu_read_lock_sched();
    const struct kernel_symbol *sym = find_symbol(symbol, &owner, nullptr, true, true);
    if (sym && ((owner && owner->state == MODULE_STATE_COMING) || !try_module_get(owner)))
        sym = nullptr;
    rcu_read_unlock_sched();
    return sym ? (void *)sym->value : nullptr;
}
EXPORT_SYMBOL(__symbol_get);

void __symbol_put(const char *symbol)
{
    struct module *owner;
    rcu_read_lock_sched();
    if (!find_symbol(symbol, &owner, nullptr, true, false))
        BUG();
    module_put(owner);
    rcu_read_unlock_sched();
}
EXPORT_SYMBOL(__symbol_put);

int core_kernel_text(unsigned long addr);

void symbol_put_addr(void *addr)
{
    unsigned long a = (unsigned long)addr;
    if (core_kernel_text(a))
        return;
    rcu_read_lock_sched();
    struct module *modaddr = __module_text_address(a);
    BUG_ON(!modaddr);
    module_put(modaddr);
    rcu_read_unlock_sched();
}
EXPORT_SYMBOL(symbol_put_addr);

static bool already_uses(struct module *a, struct module *b)
{
    struct module_usage *use;
    list_for_each_entry(use, &b->source_list, source_list) if (use->source == a) return true;
    return false;
}

int ref_module(struct module *a, struct module *b)
{
    if (!b || already_uses(a, b))
        return 0;
    if (b->state == MODULE_STATE_COMING)
        return -EBUSY;
    if (!try_module_get(b))
        return -ENOENT;
    auto *use = static_cast<module_usage *>(kmalloc(sizeof(module_usage), GFP_ATOMIC));
    if (!use) {
        module_put(b);
        pr_warn("%s: out of memory loading\n", a->name);
        return -ENOMEM;
    }
    use->source = a;
    use->target = b;
    list_add(&use->source_list, &b->source_list);
    list_add(&use->target_list, &a->target_list);
    return 0;
}
EXPORT_SYMBOL(ref_module);

// Drops every link of MOD's target list and the references they hold.
void module_unload_free(struct module *mod)
{
    mutex_lock(&module_mutex);
    struct module_usage *use, *tmp;
    list_for_each_entry_safe(use, tmp, &mod->target_list, target_list)
    {
        module_put(use->target);
        list_del(&use->source_list);
        list_del(&use->target_list);
        kfree(use);
    }
    mutex_unlock(&module_mutex);
}

/* Loading */

static struct module *find_module_all(const char *name, size_t len, bool even_unformed)
{
    struct module *mod;
    list_for_each_entry_rcu(mod, &modules, list)
    {
        if (!even_unformed && mod->state == MODULE_STATE_UNFORMED)
            continue;
        if (strlen(mod->name) == len && !memcmp(mod->name, name, len))
            return mod;
    }
    return nullptr;
}

struct module *find_module(const char *name) { return find_module_all(name, strlen(name), false); }

static unsigned int find_sec(const struct load_info *info, const char *name)
{
    for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
        const struct elf32_shdr *s = &info->sechdrs[i];
        if ((s->sh_flags & SHF_ALLOC) && strcmp(info->secstrings + s->sh_name, name) == 0)
            return i;
    }
    return 0;
}

static void *section_objs(const struct load_info *info, const char *name, size_t object_size, unsigned int *num)
{
    unsigned int sec = find_sec(info, name);
    *num = info->sechdrs[sec].sh_size / object_size;
    return (void *)info->sechdrs[sec].sh_addr;
}

const char *get_modinfo(const struct load_info *info, const char *tag)
{
    const struct elf32_shdr *s = &info->sechdrs[info->index.info];
    if (!info->index.info)
        return nullptr;
    size_t taglen = strlen(tag);
    const char *p = (const char *)s->sh_addr, *end = p + s->sh_size;
    while (p < end) {
        const char *str = p;
        size_t n = strnlen(str, end - str);
        if (n > taglen && strncmp(str, tag, taglen) == 0 && str[taglen] == '=')
            return str + taglen + 1;
        p += n;
        while (p < end && *p == '\0')
            p++;
    }
    return nullptr;
}

static void add_taint_module(struct module *mod, unsigned flag, int lockdep_ok)
{
    add_taint(flag, lockdep_ok);
    mod->taints |= (1U << flag);
}

static int try_to_force_load(struct module *mod, const char *reason)
{
    if (!test_taint(TAINT_FORCED_MODULE))
        pr_warn("%s: %s: kernel tainted.\n", mod->name, reason);
    add_taint_module(mod, TAINT_FORCED_MODULE, LOCKDEP_NOW_UNRELIABLE);
    return 0;
}

struct modversion_info {
    unsigned long crc;
    char name[MODULE_NAME_LEN];
};
static_assert(sizeof(modversion_info) == 64);

static int check_version(const struct elf32_shdr *sechdrs, unsigned int versindex, const char *symname,
                         struct module *mod, const unsigned long *crc, const struct module *crc_owner)
{
    if (!crc)
        return 1;
    if (versindex == 0)
        return try_to_force_load(mod, symname) == 0;
    auto *versions = (const modversion_info *)sechdrs[versindex].sh_addr;
    unsigned int num_versions = sechdrs[versindex].sh_size / sizeof(modversion_info);
    for (unsigned int i = 0; i < num_versions; i++) {
        if (strcmp(versions[i].name, symname) != 0)
            continue;
        if (versions[i].crc == *crc)
            return 1;
        pr_warn("%s: disagrees about version of symbol %s\n", mod->name, symname);
        return 0;
    }
    pr_warn("%s: no symbol version for %s\n", mod->name, symname);
    return 0;
}

static int check_modstruct_version(const struct elf32_shdr *sechdrs, unsigned int versindex, struct module *mod)
{
    const unsigned long *crc;
    rcu_read_lock_sched();
    if (!find_symbol("module_layout", nullptr, &crc, true, false))
        BUG();
    rcu_read_unlock_sched();
    return check_version(sechdrs, versindex, "module_layout", mod, crc, nullptr);
}

// The version magic is compared from its first blank on when the module
// carries symbol checksums: they decide then.
static bool same_magic(const char *amagic, const char *bmagic, bool has_crcs)
{
    if (has_crcs) {
        amagic += strcspn(amagic, " ");
        bmagic += strcspn(bmagic, " ");
    }
    return strcmp(amagic, bmagic) == 0;
}

static int elf_header_check(struct load_info *info)
{
    if (info->len < sizeof(*info->hdr))
        return -ENOEXEC;
    const struct elf32_hdr *h = info->hdr;
    if (memcmp(h->e_ident, "\177ELF", 4) != 0 || h->e_type != ET_REL || (h->e_flags & 0xe020) ||
        (h->e_flags & 0x200) || h->e_machine != EM_MIPS || h->e_ident[4] != 1 ||
        h->e_shentsize != sizeof(struct elf32_shdr))
        return -ENOEXEC;
    if (h->e_shoff >= info->len || (info->len - h->e_shoff) / sizeof(struct elf32_shdr) < h->e_shnum)
        return -ENOEXEC;
    return 0;
}

static int setup_load_info(struct load_info *info, int flags, struct module **modp)
{
    info->sechdrs = (struct elf32_shdr *)((char *)info->hdr + info->hdr->e_shoff);
    if (info->hdr->e_shstrndx >= info->hdr->e_shnum)
        return -ENOEXEC;
    info->secstrings = (char *)info->hdr + info->sechdrs[info->hdr->e_shstrndx].sh_offset;
    info->sechdrs[0].sh_addr = 0;
    for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
        struct elf32_shdr *s = &info->sechdrs[i];
        if (s->sh_type != SHT_NOBITS && (s->sh_offset > info->len || info->len - s->sh_offset < s->sh_size)) {
            pr_err("Module len %lu truncated\n", info->len);
            return -ENOEXEC;
        }
        s->sh_addr = (u32)((char *)info->hdr + s->sh_offset);
        if (s->sh_type == SHT_SYMTAB && !info->index.sym) {
            info->index.sym = i;
            info->index.str = s->sh_link;
        }
    }
    if (info->index.str >= info->hdr->e_shnum)
        return -ENOEXEC;
    if (info->index.sym)
        info->strtab = (char *)info->hdr + info->sechdrs[info->index.str].sh_offset;
    info->index.vers = (flags & MODULE_INIT_IGNORE_MODVERSIONS) ? 0 : find_sec(info, "__versions");
    info->index.info = find_sec(info, ".modinfo");
    info->sechdrs[info->index.vers].sh_flags &= ~(u32)SHF_ALLOC;
    info->sechdrs[info->index.info].sh_flags &= ~(u32)SHF_ALLOC;
    info->index.mod = find_sec(info, ".gnu.linkonce.this_module");
    if (!info->index.mod || info->sechdrs[info->index.mod].sh_size < sizeof(struct module)) {
        pr_warn("No module found in object\n");
        return -ENOEXEC;
    }
    struct module *mod = (struct module *)info->sechdrs[info->index.mod].sh_addr;
    mod->name[MODULE_NAME_LEN - 1] = '\0';
    if (!info->index.sym) {
        pr_warn("%s: module has no symbols (stripped?)\n", mod->name);
        return -ENOEXEC;
    }
    info->index.pcpu = find_sec(info, ".data..percpu");
    *modp = mod;
    return 0;
}

static int check_modinfo(struct module *mod, struct load_info *info, int flags)
{
    const char *modmagic = get_modinfo(info, "vermagic");
    if (flags & MODULE_INIT_IGNORE_VERMAGIC)
        modmagic = nullptr;
    if (!modmagic) {
        int err = try_to_force_load(mod, "bad vermagic");
        if (err)
            return err;
    } else if (!same_magic(modmagic, vermagic, info->index.vers)) {
        pr_err("%s: version magic '%s' should be '%s'\n", mod->name, modmagic, vermagic);
        return -ENOEXEC;
    }
    if (!get_modinfo(info, "intree"))
        add_taint_module(mod, TAINT_OOT_MODULE, LOCKDEP_STILL_OK);
    if (get_modinfo(info, "staging")) {
        add_taint_module(mod, TAINT_CRAP, LOCKDEP_STILL_OK);
        pr_warn("%s: module is from the staging directory, the quality is unknown, you have been warned.\n",
                mod->name);
    }
    return 0;
}

static long get_offset(struct module *mod, unsigned int *size, struct elf32_shdr *sechdr, unsigned int section)
{
    unsigned long align = sechdr->sh_addralign ? sechdr->sh_addralign : 1;
    *size += arch_mod_section_prepend(mod, section);
    long ret = (long)ALIGN(*size, align);
    *size = ret + sechdr->sh_size;
    return ret;
}

#define INIT_OFFSET_MASK 0x80000000u

static bool is_init_name(const char *n) { return strncmp(n, ".init", 5) == 0; }

static void layout_sections(struct module *mod, struct load_info *info)
{
    static const u32 masks[][2] = {
        {SHF_EXECINSTR | SHF_ALLOC, 0},
        {SHF_ALLOC, SHF_WRITE},
        {SHF_WRITE | SHF_ALLOC, 0},
        {SHF_ALLOC, 0},
    };
    for (unsigned int i = 0; i < info->hdr->e_shnum; i++)
        info->sechdrs[i].sh_entsize = ~0u;
    for (int area = 0; area < 2; area++) {
        unsigned int *size = area ? &mod->init_size : &mod->core_size;
        for (unsigned int m = 0; m < 4; m++) {
            for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
                struct elf32_shdr *s = &info->sechdrs[i];
                const char *sname = info->secstrings + s->sh_name;
                if ((s->sh_flags & masks[m][0]) != masks[m][0] || (s->sh_flags & masks[m][1]) ||
                    s->sh_entsize != ~0u || is_init_name(sname) != (area == 1))
                    continue;
                s->sh_entsize = get_offset(mod, size, s, i);
                if (area)
                    s->sh_entsize |= INIT_OFFSET_MASK;
            }
            if (m == 0)
                (area ? mod->init_text_size : mod->core_text_size) = *size;
            else if (m == 1)
                (area ? mod->init_ro_size : mod->core_ro_size) = *size;
        }
    }
}

static bool is_core_symbol(const struct elf32_sym *src, const struct elf32_shdr *sechdrs, unsigned int shnum)
{
    if (src->st_shndx == SHN_UNDEF || src->st_shndx >= shnum || !src->st_name)
        return false;
    const struct elf32_shdr *sec = sechdrs + src->st_shndx;
    return (sec->sh_flags & SHF_ALLOC) && (sec->sh_flags & SHF_EXECINSTR) && !(sec->sh_entsize & INIT_OFFSET_MASK);
}

static void layout_symtab(struct module *mod, struct load_info *info)
{
    struct elf32_shdr *symsect = info->sechdrs + info->index.sym;
    struct elf32_shdr *strsect = info->sechdrs + info->index.str;
    symsect->sh_flags |= SHF_ALLOC;
    symsect->sh_entsize = get_offset(mod, &mod->init_size, symsect, info->index.sym) | INIT_OFFSET_MASK;
    auto *src = (const struct elf32_sym *)((char *)info->hdr + symsect->sh_offset);
    unsigned int nsrc = symsect->sh_size / sizeof(*src);
    unsigned int ndst = 0, strtab_size = 0;
    for (unsigned int i = 0; i < nsrc; i++)
        if (i == 0 || is_core_symbol(src + i, info->sechdrs, info->hdr->e_shnum)) {
            strtab_size += strlen(&info->strtab[src[i].st_name]) + 1;
            ndst++;
        }
    unsigned long align = symsect->sh_addralign ? symsect->sh_addralign : 1;
    info->symoffs = ALIGN(mod->core_size, align);
    info->stroffs = mod->core_size = info->symoffs + ndst * sizeof(struct elf32_sym);
    mod->core_size += strtab_size;
    strsect->sh_flags |= SHF_ALLOC;
    strsect->sh_entsize = get_offset(mod, &mod->init_size, strsect, info->index.str) | INIT_OFFSET_MASK;
    mod->init_size = ALIGN(mod->init_size, 4);
    info->mod_kallsyms_init_off = mod->init_size;
    mod->init_size += sizeof(struct mod_kallsyms);
}

static void *module_alloc_update_bounds(unsigned long size)
{
    void *ret = module_alloc(size);
    if (ret) {
        mutex_lock(&module_mutex);
        if ((unsigned long)ret < module_addr_min)
            module_addr_min = (unsigned long)ret;
        if ((unsigned long)ret + size > module_addr_max)
            module_addr_max = (unsigned long)ret + size;
        mutex_unlock(&module_mutex);
    }
    return ret;
}

static int move_module(struct module *mod, struct load_info *info)
{
    void *ptr = module_alloc_update_bounds(mod->core_size);
    if (!ptr)
        return -ENOMEM;
    memset(ptr, 0, mod->core_size);
    mod->module_core = ptr;
    if (mod->init_size) {
        ptr = module_alloc_update_bounds(mod->init_size);
        if (!ptr) {
            module_memfree(mod->module_core);
            return -ENOMEM;
        }
        memset(ptr, 0, mod->init_size);
        mod->module_init = ptr;
    } else {
        mod->module_init = nullptr;
    }
    for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
        struct elf32_shdr *s = &info->sechdrs[i];
        if (!(s->sh_flags & SHF_ALLOC))
            continue;
        void *dest = (s->sh_entsize & INIT_OFFSET_MASK)
                         ? (char *)mod->module_init + (s->sh_entsize & ~INIT_OFFSET_MASK)
                         : (char *)mod->module_core + s->sh_entsize;
        if (s->sh_type != SHT_NOBITS)
            memcpy(dest, (void *)s->sh_addr, s->sh_size);
        s->sh_addr = (u32)dest;
    }
    return 0;
}

static int percpu_modalloc(struct module *mod, struct load_info *info)
{
    struct elf32_shdr *pcpusec = &info->sechdrs[info->index.pcpu];
    unsigned long align = pcpusec->sh_addralign;
    if (!pcpusec->sh_size)
        return 0;
    if (align > PAGE_SIZE) {
        pr_warn("%s: per-cpu alignment %li > %li\n", mod->name, (long)align, (long)PAGE_SIZE);
        align = PAGE_SIZE;
    }
    mod->percpu = __alloc_reserved_percpu(pcpusec->sh_size, align);
    if (!mod->percpu) {
        pr_warn("%s: Could not allocate %lu bytes percpu data\n", mod->name, (unsigned long)pcpusec->sh_size);
        return -ENOMEM;
    }
    mod->percpu_size = pcpusec->sh_size;
    return 0;
}

static void percpu_modcopy(struct module *mod, const void *from, unsigned long size)
{
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (cpumask_test_cpu(cpu, cpu_possible_mask))
            memcpy(per_cpu_ptr(mod->percpu, cpu), from, size);
}

static int simplify_symbols(struct module *mod, const struct load_info *info)
{
    struct elf32_shdr *symsec = &info->sechdrs[info->index.sym];
    auto *sym = (struct elf32_sym *)symsec->sh_addr;
    unsigned int n = symsec->sh_size / sizeof(struct elf32_sym);
    int ret = 0;
    for (unsigned int i = 1; i < n; i++) {
        const char *name = info->strtab + sym[i].st_name;
        switch (sym[i].st_shndx) {
        case SHN_COMMON:
            if (!strncmp(name, "__gnu_lto", 9))
                break;
            pr_warn("%s: please compile with -fno-common\n", mod->name);
            ret = -ENOEXEC;
            break;
        case SHN_ABS:
            break;
        case SHN_UNDEF: {
            long err = resolve_symbol_wait(mod, info, name, &sym[i].st_value);
            if (err == 0)
                break;
            if (err == -ENOENT && ELF32_ST_BIND(sym[i].st_info) == STB_WEAK) {
                sym[i].st_value = 0;
                break;
            }
            pr_warn("%s: Unknown symbol %s (err %li)\n", mod->name, name, err == -ENOENT ? 0L : err);
            ret = err == -ENOENT ? -ENOENT : (int)err;
            break;
        }
        default: {
            unsigned long secbase = sym[i].st_shndx == info->index.pcpu && info->index.pcpu
                                        ? (unsigned long)mod->percpu
                                        : info->sechdrs[sym[i].st_shndx].sh_addr;
            sym[i].st_value += secbase;
            break;
        }
        }
    }
    return ret;
}

// One undefined symbol: its exported value, its checksum checked and its
// owner recorded. -EBUSY while the owner is still coming.
static long resolve_symbol(struct module *mod, const struct load_info *info, const char *name, u32 *value,
                           char ownername[])
{
    struct module *owner;
    const unsigned long *crc;
    long err = 0;
    mutex_lock(&module_mutex);
    const struct kernel_symbol *sym = find_symbol(name, &owner, &crc, true, true);
    if (!sym) {
        err = -ENOENT;
    } else if (!check_version(info->sechdrs, info->index.vers, name, mod, crc, owner)) {
        err = -EINVAL;
    } else {
        err = ref_module(mod, owner);
        if (err == 0)
            *value = sym->value;
    }
    if (owner && sym)
        strlcpy(ownername, owner->name, MODULE_NAME_LEN);
    mutex_unlock(&module_mutex);
    return err;
}

long resolve_symbol_wait(struct module *mod, const struct load_info *info, const char *name, u32 *value)
{
    char owner[MODULE_NAME_LEN] = "";
    long err = resolve_symbol(mod, info, name, value, owner);
    if (err != -EBUSY)
        return err;
    long t = 30 * HZ;
    long intr = ___wait_event(module_wq, (err = resolve_symbol(mod, info, name, value, owner)) != -EBUSY || !t,
                              TASK_INTERRUPTIBLE, 0, 0, t = schedule_timeout(t));
    if (intr || err == -EBUSY)
        pr_warn("%s: gave up waiting for init of module %s.\n", mod->name, owner);
    return err;
}

static int apply_relocations(struct module *mod, const struct load_info *info)
{
    for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
        unsigned int infosec = info->sechdrs[i].sh_info;
        if (infosec >= info->hdr->e_shnum || !(info->sechdrs[infosec].sh_flags & SHF_ALLOC))
            continue;
        int err = 0;
        if (info->sechdrs[i].sh_type == SHT_REL) {
            err = apply_relocate(info->sechdrs, info->strtab, info->index.sym, i, mod);
        } else if (info->sechdrs[i].sh_type == SHT_RELA) {
            // The loader applies REL sections only.
            pr_err("module %s: REL relocation unsupported\n", mod->name);
            err = -ENOEXEC;
        }
        if (err < 0)
            return err;
    }
    return 0;
}

static char elf_type(const struct elf32_sym *sym, const struct load_info *info)
{
    const struct elf32_shdr *sechdrs = info->sechdrs;
    if (ELF32_ST_BIND(sym->st_info) == STB_WEAK)
        return ELF32_ST_TYPE(sym->st_info) == STT_OBJECT ? 'v' : 'w';
    if (sym->st_shndx == SHN_UNDEF)
        return 'U';
    if (sym->st_shndx == SHN_ABS)
        return 'a';
    if (sym->st_shndx >= SHN_LORESERVE)
        return '?';
    if (sym->st_shndx >= info->hdr->e_shnum)
        return '?';
    const struct elf32_shdr *s = &sechdrs[sym->st_shndx];
    if (s->sh_flags & SHF_EXECINSTR)
        return 't';
    if (s->sh_flags & SHF_ALLOC && s->sh_type != SHT_NOBITS) {
        if (!(s->sh_flags & SHF_WRITE))
            return 'r';
        return 'd';
    }
    if (s->sh_type == SHT_NOBITS) {
        return 'b';
    }
    if (strncmp(info->secstrings + s->sh_name, ".debug", 6) == 0)
        return 'n';
    return '?';
}

static void add_kallsyms(struct module *mod, const struct load_info *info)
{
    struct elf32_shdr *symsec = &info->sechdrs[info->index.sym];
    mod->kallsyms = (struct mod_kallsyms *)((char *)mod->module_init + info->mod_kallsyms_init_off);
    mod->kallsyms->symtab = (struct elf32_sym *)symsec->sh_addr;
    mod->kallsyms->num_symtab = symsec->sh_size / sizeof(struct elf32_sym);
    mod->kallsyms->strtab = (char *)info->sechdrs[info->index.str].sh_addr;
    for (unsigned int i = 0; i < mod->kallsyms->num_symtab; i++)
        mod->kallsyms->symtab[i].st_info = elf_type(&mod->kallsyms->symtab[i], info);

    auto *dst = (struct elf32_sym *)((char *)mod->module_core + info->symoffs);
    char *s = (char *)mod->module_core + info->stroffs;
    auto *src = mod->kallsyms->symtab;
    unsigned int ndst = 0;
    mod->core_kallsyms.symtab = dst;
    mod->core_kallsyms.strtab = s;
    for (unsigned int i = 0; i < mod->kallsyms->num_symtab; i++) {
        // The full table's st_info is a type letter now, so test the
        // section, not the type.
        if (i != 0 && !is_core_symbol(src + i, info->sechdrs, info->hdr->e_shnum))
            continue;
        dst[ndst] = src[i];
        dst[ndst].st_name = s - mod->core_kallsyms.strtab;
        size_t l = strnlen(&mod->kallsyms->strtab[src[i].st_name], KSYM_NAME_LEN - 1);
        memcpy(s, &mod->kallsyms->strtab[src[i].st_name], l);
        s[l] = '\0';
        s += l + 1;
        ndst++;
    }
    mod->core_kallsyms.num_symtab = ndst;
}

void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish);

static int post_relocation(struct module *mod, const struct load_info *info)
{
    if (mod->num_exentries)
        sort_extable(mod->extable, mod->extable + mod->num_exentries);
    if (mod->percpu)
        percpu_modcopy(mod, (void *)info->sechdrs[info->index.pcpu].sh_addr,
                       info->sechdrs[info->index.pcpu].sh_size);
    add_kallsyms(mod, info);
    return module_finalize(info->hdr, info->sechdrs, mod);
}

static void flush_module_icache(const struct module *mod)
{
    if (mod->module_init)
        flush_icache_range((unsigned long)mod->module_init, (unsigned long)mod->module_init + mod->init_size);
    flush_icache_range((unsigned long)mod->module_core, (unsigned long)mod->module_core + mod->core_size);
}

static void find_module_sections(struct module *mod, struct load_info *info)
{
    unsigned int n;
    mod->kp = (struct kernel_param *)section_objs(info, "__param", sizeof(*mod->kp), &mod->num_kp);
    mod->syms = (const struct kernel_symbol *)section_objs(info, "__ksymtab", sizeof(*mod->syms), &mod->num_syms);
    mod->crcs = (const unsigned long *)section_objs(info, "__kcrctab", sizeof(*mod->crcs), &n);
    if (!n)
        mod->crcs = nullptr;
    mod->jump_entries =
        (struct jump_entry *)section_objs(info, "__jump_table", 12, &mod->num_jump_entries);
    mod->extable = (struct exception_table_entry *)section_objs(info, "__ex_table", sizeof(*mod->extable),
                                                               &mod->num_exentries);
    if (find_sec(info, "__obsparm"))
        pr_warn("%s: Ignoring obsolete parameters\n", mod->name);
}

static int verify_export_symbols(struct module *mod)
{
    for (unsigned int i = 0; i < mod->num_syms; i++) {
        struct module *owner;
        const struct kernel_symbol *s = &mod->syms[i];
        if (find_symbol(s->name, &owner, nullptr, true, false)) {
            pr_err("%s: exports duplicate symbol %s (owned by %s)\n", mod->name, s->name, module_name(owner));
            return -ENOEXEC;
        }
    }
    return 0;
}

static int add_unformed_module(struct module *mod)
{
    mod->state = MODULE_STATE_UNFORMED;
    for (;;) {
        mutex_lock(&module_mutex);
        struct module *old = find_module_all(mod->name, strlen(mod->name), true);
        if (!old) {
            list_add_rcu(&mod->list, &modules);
            mutex_unlock(&module_mutex);
            return 0;
        }
        if (old->state == MODULE_STATE_COMING || old->state == MODULE_STATE_UNFORMED) {
            char name[MODULE_NAME_LEN];
            strlcpy(name, mod->name, sizeof(name));
            mutex_unlock(&module_mutex);
            auto finished = [&] {
                mutex_lock(&module_mutex);
                struct module *m = find_module_all(name, strlen(name), true);
                bool done = !m || m->state == MODULE_STATE_LIVE || m->state == MODULE_STATE_GOING;
                mutex_unlock(&module_mutex);
                return done;
            };
            int err = wait_event_interruptible(module_wq, finished());
            if (err)
                return err;
            continue;
        }
        mutex_unlock(&module_mutex);
        return -EEXIST;
    }
}

static int complete_formation(struct module *mod)
{
    mutex_lock(&module_mutex);
    int err = verify_export_symbols(mod);
    if (!err)
        mod->state = MODULE_STATE_COMING;
    mutex_unlock(&module_mutex);
    if (!err)
        blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_COMING, mod);
    return err;
}

static int unknown_module_param_cb(char *param, char *val, const char *modname, void *arg)
{
    if (strstr(param, "dyndbg"))
        pr_warn("dyndbg param is supported only in CONFIG_DYNAMIC_DEBUG builds\n");
    else
        pr_warn("%s: unknown parameter '%s' ignored\n", modname, param);
    return 0;
}

static void free_module_image(struct module *mod)
{
    if (mod->percpu)
        free_percpu(mod->percpu);
    module_arch_freeing_init(mod);
    module_memfree(mod->module_init);
    module_memfree(mod->module_core);
}

static void do_free_init(struct rcu_head *head)
{
    auto *m = container_of(head, struct module_init_free, rcu);
    module_memfree(m->module_init);
    kfree(m);
}

void free_module(struct module *mod)
{
    mod_sysfs_teardown(mod);
    mutex_lock(&module_mutex);
    mod->state = MODULE_STATE_UNFORMED;
    mutex_unlock(&module_mutex);
    module_arch_cleanup(mod);
    module_unload_free(mod);
    destroy_params(mod->kp, mod->num_kp);
    mutex_lock(&module_mutex);
    list_del_rcu(&mod->list);
    mutex_unlock(&module_mutex);
    synchronize_sched();
    module_memfree(mod->module_init);
    kfree(mod->args);
    if (mod->percpu)
        free_percpu(mod->percpu);
    module_memfree(mod->module_core);
}

int do_one_initcall(int (*fn)(void));

static int do_init_module(struct module *mod)
{
    int ret = 0;
    auto *freeinit = static_cast<module_init_free *>(kmalloc(sizeof(module_init_free), GFP_KERNEL));
    if (!freeinit) {
        ret = -ENOMEM;
        goto fail;
    }
    freeinit->module_init = mod->module_init;
    current->flags &= ~PF_USED_ASYNC;
    if (mod->init)
        ret = do_one_initcall(mod->init);
    if (ret < 0)
        goto fail_free_freeinit;
    if (ret > 0) {
        pr_warn("%s: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n"
                "%s: loading module anyway...\n",
                __func__, mod->name, ret, __func__);
        dump_stack();
    }
    mod->state = MODULE_STATE_LIVE;
    blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_LIVE, mod);
    if (current->flags & PF_USED_ASYNC)
        async_synchronize_full();

    mutex_lock(&module_mutex);
    module_put(mod);
    trim_init_extable(mod);
    // Readers copy what they need inside their read sections; the init
    // view is freed only after a grace period.
    smp_wmb();
    WRITE_ONCE(mod->kallsyms, &mod->core_kallsyms);
    module_arch_freeing_init(mod);
    mod->module_init = nullptr;
    mod->init_size = 0;
    mod->init_ro_size = 0;
    mod->init_text_size = 0;
    call_rcu_sched(&freeinit->rcu, do_free_init);
    mutex_unlock(&module_mutex);
    wake_up_all(&module_wq);
    return 0;

fail_free_freeinit:
    kfree(freeinit);
fail:
    mod->state = MODULE_STATE_GOING;
    synchronize_sched();
    module_put(mod);
    blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
    free_module(mod);
    wake_up_all(&module_wq);
    return ret;
}

static int load_module(struct load_info *info, const char *uargs, int flags)
{
    struct module *mod = nullptr;
    long err = elf_header_check(info);
    if (err)
        goto free_copy;
    err = setup_load_info(info, flags, &mod);
    if (err)
        goto free_copy;
    if (!check_modstruct_version(info->sechdrs, info->index.vers, mod)) {
        err = -ENOEXEC;
        goto free_copy;
    }
    err = check_modinfo(mod, info, flags);
    if (err)
        goto free_copy;
    err = module_frob_arch_sections(info->hdr, info->sechdrs, info->secstrings, mod);
    if (err < 0)
        goto free_copy;
    info->sechdrs[info->index.pcpu].sh_flags &= ~(u32)SHF_ALLOC;
    layout_sections(mod, info);
    layout_symtab(mod, info);
    err = move_module(mod, info);
    if (err)
        goto free_copy;
    mod = (struct module *)info->sechdrs[info->index.mod].sh_addr;

    err = add_unformed_module(mod);
    if (err)
        goto free_module_area;
    err = percpu_modalloc(mod, info);
    if (err)
        goto unlink_mod;
    INIT_LIST_HEAD(&mod->source_list);
    INIT_LIST_HEAD(&mod->target_list);
    atomic_set(&mod->refcnt, 2);
    find_module_sections(mod, info);
    if (mod->num_syms && !mod->crcs)
        try_to_force_load(mod, "no versions for exported symbols");
    mod_setup_modinfo(mod, info);

    err = simplify_symbols(mod, info);
    if (err < 0)
        goto free_modinfo;
    err = apply_relocations(mod, info);
    if (err < 0)
        goto free_modinfo;
    err = post_relocation(mod, info);
    if (err < 0)
        goto free_modinfo;
    flush_module_icache(mod);

    mod->args = strndup_user(uargs, ~0U >> 1);
    if (IS_ERR(mod->args)) {
        err = PTR_ERR(mod->args);
        mod->args = nullptr;
        goto free_arch_cleanup;
    }
    err = complete_formation(mod);
    if (err)
        goto ddebug_cleanup;
    {
        char *after = parse_args(mod->name, mod->args, mod->kp, mod->num_kp, -32768, 32767, nullptr,
                                 unknown_module_param_cb);
        if (IS_ERR(after)) {
            err = PTR_ERR(after);
            goto bug_cleanup;
        }
        if (after)
            pr_warn("%s: parameters '%s' after `--' ignored\n", mod->name, after);
    }
    err = mod_sysfs_setup(mod, info, mod->kp, mod->num_kp);
    if (err < 0)
        goto bug_cleanup;
    vfree(info->hdr);
    return do_init_module(mod);

bug_cleanup:
    blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
ddebug_cleanup:
    synchronize_sched();
    kfree(mod->args);
free_arch_cleanup:
    module_arch_cleanup(mod);
free_modinfo:
    mod_free_modinfo(mod);
    module_unload_free(mod);
unlink_mod:
    mutex_lock(&module_mutex);
    list_del_rcu(&mod->list);
    wake_up_all(&module_wq);
    mutex_unlock(&module_mutex);
    synchronize_sched();
free_module_area:
    free_module_image(mod);
free_copy:
    vfree(info->hdr);
    return err;
}

static bool may_init_module(void) { return capable(CAP_SYS_MODULE) && !modules_disabled; }

long sys_init_module(void *umod, unsigned long len, const char *uargs)
{
    if (!may_init_module())
        return -EPERM;
    if (len < sizeof(struct elf32_hdr))
        return -ENOEXEC;
    struct load_info info = {};
    info.hdr = static_cast<struct elf32_hdr *>(__vmalloc(len, GFP_KERNEL | __GFP_NOWARN, PAGE_KERNEL));
    if (!info.hdr)
        return -ENOMEM;
    info.len = len;
    for (unsigned long done = 0; done < len;) {
        unsigned long n = min(len - done, 65536UL);
        if (copy_from_user((char *)info.hdr + done, (const char *)umod + done, n)) {
            vfree(info.hdr);
            return -EFAULT;
        }
        done += n;
        cond_resched();
    }
    return load_module(&info, uargs, 0);
}

long init_module(void *umod, unsigned long len, const char *uargs)
    __attribute__((alias("sys_init_module")));

long sys_finit_module(int fd, const char *uargs, int flags)
{
    if (!may_init_module())
        return -EPERM;
    if (flags & ~(MODULE_INIT_IGNORE_MODVERSIONS | MODULE_INIT_IGNORE_VERMAGIC))
        return -EINVAL;
    struct fd f = fdget(fd);
    if (!f.file)
        return -ENOEXEC;
    struct load_info info = {};
    long err = 0;
    loff_t size = i_size_read(file_inode(f.file));
    if (size > 0x7fffffff)
        err = -EFBIG;
    else if (size == 0)
        err = -EINVAL;
    if (!err) {
        info.hdr = static_cast<struct elf32_hdr *>(vmalloc(size));
        if (!info.hdr)
            err = -ENOMEM;
    }
    unsigned long pos = 0;
    while (!err && pos < (unsigned long)size) {
        int n = kernel_read(f.file, pos, (char *)info.hdr + pos, size - pos);
        if (n < 0) {
            err = n;
            vfree(info.hdr);
        } else if (n == 0) {
            break;
        } else {
            pos += n;
        }
    }
    fdput(f);
    if (err)
        return err;
    info.len = pos;
    if (info.len < sizeof(struct elf32_hdr)) {
        vfree(info.hdr);
        return -ENOEXEC;
    }
    return load_module(&info, uargs, flags);
}

long finit_module(int fd, const char *uargs, int flags) __attribute__((alias("sys_finit_module")));

/* Unloading */

static int try_release_module_ref(struct module *mod)
{
    // Take the bias off; if users remain, put it back unless the count
    // reached 0 meanwhile.
    int ret = atomic_sub_return(1, &mod->refcnt);
    if (ret) {
        int c = atomic_read(&mod->refcnt);
        while (c > 0) {
            int old = atomic_cmpxchg(&mod->refcnt, c, c + 1);
            if (old == c)
                break;
            c = old;
        }
        ret = atomic_read(&mod->refcnt) == 0 ? 0 : ret;
    }
    return ret;
}

long sys_delete_module(const char *name_user, unsigned int flags)
{
    char name[MODULE_NAME_LEN];
    if (!capable(CAP_SYS_MODULE) || modules_disabled)
        return -EPERM;
    if (strncpy_from_user(name, name_user, MODULE_NAME_LEN - 1) < 0)
        return -EFAULT;
    name[MODULE_NAME_LEN - 1] = '\0';
    if (mutex_lock_interruptible(&module_mutex) != 0)
        return -EINTR;
    struct module *mod = find_module(name);
    long ret = 0;
    if (!mod)
        ret = -ENOENT;
    else if (!list_empty(&mod->source_list))
        ret = -EWOULDBLOCK;
    else if (mod->state != MODULE_STATE_LIVE)
        ret = -EBUSY;
    else if (mod->init && !mod->exit)
        ret = -EBUSY;
    else if (try_release_module_ref(mod) != 0)
        ret = -EWOULDBLOCK;
    if (ret) {
        mutex_unlock(&module_mutex);
        return ret;
    }
    mod->state = MODULE_STATE_GOING;
    mutex_unlock(&module_mutex);
    if (mod->exit)
        mod->exit();
    blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
    async_synchronize_full();
    strlcpy(last_unloaded_module, mod->name, sizeof(last_unloaded_module));
    free_module(mod);
    return 0;
}

long delete_module(const char *name_user, unsigned int flags) __attribute__((alias("sys_delete_module")));

/* Reports */

static char *module_flags(struct module *mod, char *buf)
{
    int bx = 0;
    BUG_ON(mod->state == MODULE_STATE_UNFORMED);
    if (mod->taints || mod->state == MODULE_STATE_GOING || mod->state == MODULE_STATE_COMING) {
        buf[bx++] = '(';
        bx += module_flags_taint(mod, buf + bx);
        if (mod->state == MODULE_STATE_GOING)
            buf[bx++] = '-';
        if (mod->state == MODULE_STATE_COMING)
            buf[bx++] = '+';
        buf[bx++] = ')';
    }
    buf[bx] = '\0';
    return buf;
}

void print_modules(void)
{
    char buf[8];
    printk(KERN_DEFAULT "Modules linked in:");
    rcu_read_lock_sched();
    struct module *mod;
    list_for_each_entry_rcu(mod, &modules, list)
    {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        pr_cont(" %s%s", mod->name, module_flags(mod, buf));
    }
    rcu_read_unlock_sched();
    if (last_unloaded_module[0])
        pr_cont(" [last unloaded: %s]", last_unloaded_module);
    pr_cont("\n");
}

static void *m_start(struct seq_file *m, loff_t *pos)
{
    mutex_lock(&module_mutex);
    return seq_list_start(&modules, *pos);
}

static void *m_next(struct seq_file *m, void *p, loff_t *pos) { return seq_list_next(p, &modules, pos); }

static void m_stop(struct seq_file *m, void *p) { mutex_unlock(&module_mutex); }

static int m_show(struct seq_file *m, void *p)
{
    struct module *mod = list_entry(static_cast<list_head *>(p), struct module, list);
    char buf[8];
    if (mod->state == MODULE_STATE_UNFORMED)
        return 0;
    seq_printf(m, "%s %u", mod->name, mod->init_size + mod->core_size);
    seq_printf(m, " %i ", (int)module_refcount(mod));
    bool printed = false;
    struct module_usage *use;
    list_for_each_entry(use, &mod->source_list, source_list)
    {
        printed = true;
        seq_printf(m, "%s,", use->source->name);
    }
    if (mod->init && !mod->exit) {
        printed = true;
        seq_puts(m, "[permanent],");
    }
    if (!printed)
        seq_puts(m, "-");
    seq_printf(m, " %s", mod->state == MODULE_STATE_GOING    ? "Unloading"
                         : mod->state == MODULE_STATE_COMING ? "Loading"
                                                             : "Live");
    seq_printf(m, " 0x%pK", mod->module_core);
    if (mod->taints)
        seq_printf(m, " %s", module_flags(mod, buf));
    seq_puts(m, "\n");
    return 0;
}

static const struct seq_operations modules_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = m_show,
};

static int modules_open(struct inode *inode, struct file *file) { return seq_open(file, &modules_op); }

static const struct file_operations proc_modules_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = modules_open,
    .release = seq_release,
};

static int __init proc_modules_init(void)
{
    proc_create("modules", 0, nullptr, &proc_modules_operations);
    return 0;
}
module_init(proc_modules_init);

}  // extern "C"

extern "C" {

// Drops the exception-table entries that point into the init area, which
// is about to be freed. The table is sorted, so they are moved out of the
// counted prefix in place.
void trim_init_extable(struct module *m)
{
    unsigned int keep = 0;
    for (unsigned int i = 0; i < m->num_exentries; i++) {
        unsigned long insn = m->extable[i].insn;
        bool init = insn >= (unsigned long)m->module_init && insn < (unsigned long)m->module_init + m->init_size;
        if (!init)
            m->extable[keep++] = m->extable[i];
    }
    m->num_exentries = keep;
}

}  // extern "C"
