// The modules' half of the symbol lookups: each formed module's symbol view
// (the full one in the init area while it initialises, the reduced one in
// the core area after) answers address-to-name and name-to-address queries.
// Readers are in RCU-sched sections or hold module_mutex.
#include <vexlo/errno.h>
#include <vexlo/kallsyms.h>
#include <vexlo/module.h>
#include <vexlo/rculist.h>
#include <vexlo/rcupdate.h>
#include <vexlo/string.h>

namespace {

inline bool within(unsigned long addr, void *start, unsigned long size)
{
    return addr >= (unsigned long)start && addr < (unsigned long)start + size;
}

const char *symname(struct mod_kallsyms *k, unsigned int i) { return k->strtab + k->symtab[i].st_name; }

// Mapping symbols carry no function name: ".L..." and "$a", "$x", "$t",
// "$d" alone or followed by '.'.
bool is_arm_mapping_symbol(const char *str)
{
    if (str[0] == '.' && str[1] == 'L')
        return true;
    return str[0] == '$' && strchr("axtd", str[1]) && (str[2] == '\0' || str[2] == '.');
}

struct rcu_sched_guard {
    rcu_sched_guard() { rcu_read_lock_sched(); }
    ~rcu_sched_guard() { rcu_read_unlock_sched(); }
};

}  // namespace

extern "C" {

static const char *get_ksymbol(struct module *mod, unsigned long addr, unsigned long *size, unsigned long *offset)
{
    struct mod_kallsyms *kallsyms = READ_ONCE(mod->kallsyms);
    unsigned int best = 0;
    unsigned long nextval;
    if (within(addr, mod->module_init, mod->init_size))
        nextval = (unsigned long)mod->module_init + mod->init_text_size;
    else
        nextval = (unsigned long)mod->module_core + mod->core_text_size;
    for (unsigned int i = 1; i < kallsyms->num_symtab; i++) {
        const struct elf32_sym *s = &kallsyms->symtab[i];
        if (s->st_shndx == 0)
            continue;
        const char *n = symname(kallsyms, i);
        if (*n == '\0' || is_arm_mapping_symbol(n))
            continue;
        if (s->st_value <= addr && s->st_value > kallsyms->symtab[best].st_value)
            best = i;
        if (s->st_value > addr && s->st_value < nextval)
            nextval = s->st_value;
    }
    if (!best)
        return nullptr;
    if (size)
        *size = nextval - kallsyms->symtab[best].st_value;
    if (offset)
        *offset = addr - kallsyms->symtab[best].st_value;
    return symname(kallsyms, best);
}

const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset, char **modname,
                                  char *namebuf)
{
    const char *ret = nullptr;
    rcu_sched_guard g;
    struct module *mod = __module_address(addr);
    if (mod) {
        if (modname)
            *modname = mod->name;
        ret = get_ksymbol(mod, addr, size, offset);
    }
    // The view may be freed once we leave the read section.
    if (ret) {
        strncpy(namebuf, ret, KSYM_NAME_LEN - 1);
        ret = namebuf;
    }
    return ret;
}

int lookup_module_symbol_name(unsigned long addr, char *symname_out)
{
    rcu_sched_guard g;
    struct module *mod = __module_address(addr);
    if (!mod)
        return -ERANGE;
    const char *sym = get_ksymbol(mod, addr, nullptr, nullptr);
    if (!sym)
        return -ERANGE;
    strlcpy(symname_out, sym, KSYM_NAME_LEN);
    return 0;
}

int lookup_module_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname,
                               char *name)
{
    rcu_sched_guard g;
    struct module *mod = __module_address(addr);
    if (!mod)
        return -ERANGE;
    const char *sym = get_ksymbol(mod, addr, size, offset);
    if (!sym)
        return -ERANGE;
    if (modname)
        strlcpy(modname, mod->name, MODULE_NAME_LEN);
    if (name)
        strlcpy(name, sym, KSYM_NAME_LEN);
    return 0;
}

static bool is_exported(const char *name, unsigned long value, const struct module *mod)
{
    for (unsigned int i = 0; i < mod->num_syms; i++)
        if (strcmp(mod->syms[i].name, name) == 0)
            return mod->syms[i].value == value;
    return false;
}

int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name, char *module_name,
                       int *exported)
{
    rcu_sched_guard g;
    struct module *mod;
    list_for_each_entry_rcu(mod, &modules, list)
    {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        struct mod_kallsyms *kallsyms = READ_ONCE(mod->kallsyms);
        if (symnum < kallsyms->num_symtab) {
            *value = kallsyms->symtab[symnum].st_value;
            *type = kallsyms->symtab[symnum].st_info;
            strlcpy(name, symname(kallsyms, symnum), KSYM_NAME_LEN);
            strlcpy(module_name, mod->name, MODULE_NAME_LEN);
            *exported = is_exported(name, *value, mod);
            return 0;
        }
        symnum -= kallsyms->num_symtab;
    }
    return -ERANGE;
}

static unsigned long mod_find_symname(struct module *mod, const char *name)
{
    struct mod_kallsyms *kallsyms = READ_ONCE(mod->kallsyms);
    for (unsigned int i = 0; i < kallsyms->num_symtab; i++)
        if (strcmp(name, symname(kallsyms, i)) == 0 && kallsyms->symtab[i].st_info != 'U')
            return kallsyms->symtab[i].st_value;
    return 0;
}

unsigned long module_kallsyms_lookup_name(const char *name)
{
    rcu_sched_guard g;
    struct module *mod;
    // "module:symbol" searches that module alone.
    if (const char *colon = strchr(name, ':')) {
        size_t len = colon - name;
        list_for_each_entry_rcu(mod, &modules, list)
        {
            if (mod->state == MODULE_STATE_UNFORMED)
                continue;
            if (strlen(mod->name) == len && memcmp(mod->name, name, len) == 0)
                return mod_find_symname(mod, colon + 1);
        }
        return 0;
    }
    list_for_each_entry_rcu(mod, &modules, list)
    {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        if (unsigned long ret = mod_find_symname(mod, name))
            return ret;
    }
    return 0;
}

int module_kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long), void *data)
{
    struct module *mod;
    list_for_each_entry(mod, &modules, list)
    {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        struct mod_kallsyms *kallsyms = mod->kallsyms;
        for (unsigned int i = 0; i < kallsyms->num_symtab; i++)
            if (int ret = fn(data, symname(kallsyms, i), mod, kallsyms->symtab[i].st_value))
                return ret;
    }
    return 0;
}

}  // extern "C"
