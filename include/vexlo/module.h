/* Loadable modules: the record each module file carries (its layout is
 * shared with every module and guarded by the checksum of `module_layout`),
 * the exported-symbol tables, references, and what a module's source uses
 * to declare its init and exit functions, parameters, exports and
 * information strings. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/compiler.h>
#include <vexlo/list.h>
#include <vexlo/moduleparam.h>
#include <vexlo/types.h>

#define MODULE_NAME_LEN (64 - sizeof(unsigned long))

struct exception_table_entry;
struct jump_entry;
struct notifier_block;
struct module_sect_attrs;
struct module_notes_attrs;

enum module_state {
    MODULE_STATE_LIVE = 0,
    MODULE_STATE_COMING = 1,
    MODULE_STATE_GOING = 2,
    MODULE_STATE_UNFORMED = 3,
};

/* An exported symbol: its address and its name. */
struct kernel_symbol {
    unsigned long value;
    const char *name;
};

struct elf32_sym {
    u32 st_name;
    u32 st_value;
    u32 st_size;
    u8 st_info;
    u8 st_other;
    u16 st_shndx;
};
static_assert(sizeof(struct elf32_sym) == 16);

/* A module's symbol-table view: symbols, count, strings. */
struct mod_kallsyms {
    struct elf32_sym *symtab;
    unsigned int num_symtab;
    char *strtab;
};

/* The processor's per-module data: the module's bus-error table on the
 * global list, and the pending high halves of paired HI16/LO16
 * relocations. */
struct mips_hi16;
struct mod_arch_specific {
    struct list_head dbe_list;
    const struct exception_table_entry *dbe_start;
    const struct exception_table_entry *dbe_end;
    struct mips_hi16 *r_mips_hi16_list;
};

struct module {
    int state;
    struct list_head list;
    char name[MODULE_NAME_LEN];
    struct module_kobject mkobj;
    struct module_attribute *modinfo_attrs;
    const char *version;
    const char *srcversion;
    struct kobject *holders_dir;
    const struct kernel_symbol *syms;
    const unsigned long *crcs;
    unsigned int num_syms;
    struct kernel_param *kp;
    unsigned int num_kp;
    unsigned int num_exentries;
    struct exception_table_entry *extable;
    int (*init)(void);
    void *module_init;
    void *module_core;
    unsigned int init_size, core_size;
    unsigned int init_text_size, core_text_size;
    unsigned int init_ro_size, core_ro_size;
    struct mod_arch_specific arch;
    unsigned int taints;
    struct mod_kallsyms *kallsyms;
    struct mod_kallsyms core_kallsyms;
    struct module_sect_attrs *sect_attrs;
    struct module_notes_attrs *notes_attrs;
    char *args;
    void *percpu;
    unsigned int percpu_size;
    struct jump_entry *jump_entries;
    unsigned int num_jump_entries;
    struct list_head source_list;
    struct list_head target_list;
    void (*exit)(void);
    atomic_t refcnt;
};

/* One module using another: on the used module's source list and on the
 * user's target list. */
struct module_usage {
    struct list_head source_list;
    struct list_head target_list;
    struct module *source, *target;
};

/* The checksum that guards the record's layout: a hash of its size and of
 * the offsets the loader and the modules both rely on, the same in the
 * kernel and in every module built against these headers. */
constexpr u32 vexlo_crc_step(u32 crc, u32 byte)
{
    crc ^= byte;
    for (int k = 0; k < 8; k++)
        crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    return crc;
}
constexpr u32 vexlo_symbol_crc(const char *name)
{
    u32 crc = 0xffffffffu;
    while (*name)
        crc = vexlo_crc_step(crc, (u8)*name++);
    return ~crc;
}
#define VEXLO_MODULE_LAYOUT_CRC                                                                  \
    (vexlo_symbol_crc("module_layout") ^ (u32)sizeof(struct module) ^                           \
     ((u32)__builtin_offsetof(struct module, init) << 8) ^                                      \
     ((u32)__builtin_offsetof(struct module, exit) << 16) ^                                     \
     ((u32)__builtin_offsetof(struct module, refcnt) << 20))

/* The version magic every module must carry. */
#define VERMAGIC_STRING "4.1.24 SMP mod_unload modversions RMIPS 32BIT "

__BEGIN_C
extern struct list_head modules;
extern struct mutex module_mutex;

struct module *find_module(const char *name);
struct module *__module_address(unsigned long addr);
struct module *__module_text_address(unsigned long addr);
bool is_module_address(unsigned long addr);
bool is_module_text_address(unsigned long addr);
bool is_module_percpu_address(unsigned long addr);
const struct exception_table_entry *search_module_extables(unsigned long addr);

bool try_module_get(struct module *module);
void __module_get(struct module *module);
void module_put(struct module *module);
unsigned long module_refcount(struct module *mod);
void __module_put_and_exit(struct module *mod, long code) __attribute__((noreturn));
int ref_module(struct module *a, struct module *b);
void *__symbol_get(const char *symbol);
void __symbol_put(const char *symbol);
void symbol_put_addr(void *addr);
const struct kernel_symbol *find_symbol(const char *name, struct module **owner, const unsigned long **crc,
                                        bool gplok, bool warn);
int register_module_notifier(struct notifier_block *nb);
int unregister_module_notifier(struct notifier_block *nb);
void print_modules(void);
const char *module_name(const struct module *mod);

const char *module_address_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
                                  char **modname, char *namebuf);
int lookup_module_symbol_name(unsigned long addr, char *symname);
int lookup_module_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname,
                               char *name);
int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name, char *module_name,
                       int *exported);
unsigned long module_kallsyms_lookup_name(const char *name);
int module_kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long), void *data);

/* The processor's module routines. */
void *module_alloc(unsigned long size);
void module_memfree(void *area);
struct elf32_shdr;
int apply_relocate(struct elf32_shdr *sechdrs, const char *strtab, unsigned int symindex, unsigned int relsec,
                   struct module *me);
int module_finalize(const void *hdr, const struct elf32_shdr *sechdrs, struct module *me);
void module_arch_cleanup(struct module *mod);
struct elf32_hdr;
int module_frob_arch_sections(struct elf32_hdr *hdr, struct elf32_shdr *sechdrs, char *secstrings,
                              struct module *mod);
unsigned int arch_mod_section_prepend(struct module *mod, unsigned int section);
void module_arch_freeing_init(struct module *mod);
__END_C

/* The module a piece of code belongs to: its own record in a module, none
 * for code built into the image. */
#ifdef MODULE
extern "C" struct module __this_module __section(".gnu.linkonce.this_module");
#define THIS_MODULE (&__this_module)
#else
#define THIS_MODULE ((struct module *)0)
#endif

/* Exported symbols: an entry in "__ksymtab" with its name in
 * "__ksymtab_strings" and its checksum in "__kcrctab". The sections are
 * named after the symbol so that the link sorts the image's tables by name. */
#define __EXPORT_SYMBOL_CRC(sym, crc)                                                             \
    extern "C" const char __kstrtab_##sym[] __section("__ksymtab_strings") __used = #sym;         \
    extern "C" const unsigned long __kcrctab_##sym __section("___kcrctab+" #sym) __used = (crc);  \
    extern "C" const struct kernel_symbol __ksymtab_##sym __section("___ksymtab+" #sym) __used = \
        {(unsigned long)&sym, __kstrtab_##sym}
#define EXPORT_SYMBOL(sym) __EXPORT_SYMBOL_CRC(sym, vexlo_symbol_crc(#sym))
#define EXPORT_SYMBOL_GPL(sym) EXPORT_SYMBOL(sym)

/* In a module's source the init and exit functions are the entry points
 * the module record names; built into the image they are start-up
 * functions. */
#ifdef MODULE
#define module_init(fn) \
    extern "C" int init_module(void) { return fn(); }
#define module_exit(fn) \
    extern "C" void cleanup_module(void) { fn(); }
#else
#define module_init(fn) device_initcall(fn)
#define module_exit(fn)
#endif
#define __MODULE_INFO(tag, name, info) \
    static const char __mod_##name[] __used __section(".modinfo") __aligned(1) = #tag "=" info
#define __MODULE_INFO_ID2(tag, n, info) __MODULE_INFO(tag, tag##n, info)
#define __MODULE_INFO_ID(tag, n, info) __MODULE_INFO_ID2(tag, n, info)
#define MODULE_INFO(tag, info) __MODULE_INFO_ID(tag, __COUNTER__, info)
#define MODULE_LICENSE(l) __MODULE_INFO(license, license, l)
#define MODULE_VERSION(v) __MODULE_INFO(version, version, v)
#define MODULE_DESCRIPTION(d) __MODULE_INFO(description, description, d)
#define module_param_named(pname, var, type, perm)                                              \
    static const char __param_str_##pname[] = #pname;                                           \
    static const struct kernel_param __param_##pname __used __section("__param") __aligned(4) = \
        {__param_str_##pname, &param_ops_##type, perm, -1, 0, {(void *)&(var)}}
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
