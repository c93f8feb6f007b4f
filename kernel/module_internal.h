/* What the loader's parts share while one module file is loaded. */
#pragma once

#include <vexlo/module.h>
#include <vexlo/rcupdate.h>
#include <vexlo/types.h>

#define EM_MIPS 8
#define ET_REL 1
#define SHT_SYMTAB 2
#define SHT_RELA 4
#define SHT_NOBITS 8
#define SHT_REL 9
#define SHT_NOTE 7
#define SHF_WRITE 0x1u
#define SHF_ALLOC 0x2u
#define SHF_EXECINSTR 0x4u
#define SHN_UNDEF 0
#define SHN_LORESERVE 0xff00
#define SHN_ABS 0xfff1
#define SHN_COMMON 0xfff2
#define STB_WEAK 2
#define STT_OBJECT 1
#define ELF32_ST_BIND(i) ((i) >> 4)
#define ELF32_ST_TYPE(i) ((i) & 0xf)

/* finit_module flags */
#define MODULE_INIT_IGNORE_MODVERSIONS 1
#define MODULE_INIT_IGNORE_VERMAGIC 2

struct elf32_hdr {
    u8 e_ident[16];
    u16 e_type, e_machine;
    u32 e_version, e_entry, e_phoff, e_shoff, e_flags;
    u16 e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
static_assert(sizeof(struct elf32_hdr) == 52);

struct elf32_shdr {
    u32 sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, sh_info, sh_addralign, sh_entsize;
};
static_assert(sizeof(struct elf32_shdr) == 40);

struct load_info {
    struct elf32_hdr *hdr;
    unsigned long len;
    struct elf32_shdr *sechdrs;
    char *secstrings, *strtab;
    unsigned long symoffs, stroffs;
    unsigned long mod_kallsyms_init_off;
    struct {
        unsigned int sym, str, mod, vers, info, pcpu;
    } index;
};

struct module_init_free {
    struct rcu_head rcu;
    void *module_init;
};

__BEGIN_C
long resolve_symbol_wait(struct module *mod, const struct load_info *info, const char *name, u32 *value);
void free_module(struct module *mod);
void module_unload_free(struct module *mod);
int module_flags_taint(struct module *mod, char *buf);
void mod_setup_modinfo(struct module *mod, const struct load_info *info);
void mod_free_modinfo(struct module *mod);
int mod_sysfs_setup(struct module *mod, const struct load_info *info, struct kernel_param *kparam,
                    unsigned int num_params);
void mod_sysfs_teardown(struct module *mod);
void trim_init_extable(struct module *m);
const char *get_modinfo(const struct load_info *info, const char *tag);
__END_C
