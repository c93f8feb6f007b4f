// The processor's module routines: executable memory for module areas and
// the o32 REL relocations (32-bit words, 26-bit jumps, 16-bit branches and
// HI16/LO16 pairs) against already resolved symbol values.
#include <asm/cacheflush.h>
#include <vexlo/errno.h>
#include <vexlo/jump_label.h>
#include <vexlo/module.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>
#include <vexlo/string.h>
#include <asm/uaccess.h>
#include <vexlo/vmalloc.h>

#include "../../../kernel/module_internal.h"

namespace {

constexpr unsigned R_MIPS_NONE = 0, R_MIPS_32 = 2, R_MIPS_26 = 4, R_MIPS_HI16 = 5, R_MIPS_LO16 = 6;

struct elf32_rel {
    u32 r_offset;
    u32 r_info;
};
static_assert(sizeof(elf32_rel) == 8);

}  // namespace

// A HI16 site waiting for the LO16 that completes its addend.
struct mips_hi16 {
    struct mips_hi16 *next;
    u32 *addr;
    u32 value;
};

extern "C" {

void *module_alloc(unsigned long size) { return size ? vmalloc_exec(size) : nullptr; }

void module_memfree(void *area)
{
    if (area)
        vfree(area);
}

// This processor needs no extra sections, no room in front of a section and
// keeps nothing of its own in a module's init area.
int module_frob_arch_sections(struct elf32_hdr *hdr, struct elf32_shdr *sechdrs, char *secstrings,
                              struct module *mod)
{
    return 0;
}

unsigned int arch_mod_section_prepend(struct module *mod, unsigned int section) { return 0; }

void module_arch_freeing_init(struct module *mod) {}

static void free_hi16_list(struct module *me)
{
    for (mips_hi16 *l = me->arch.r_mips_hi16_list, *next; l; l = next) {
        next = l->next;
        kfree(l);
    }
    me->arch.r_mips_hi16_list = nullptr;
}

static int apply_r_mips_26_rel(struct module *me, u32 *location, u32 v)
{
    if (v % 4) {
        pr_err("module %s: dangerous R_MIPS_26 REL relocation\n", me->name);
        return -ENOEXEC;
    }
    // J and JAL reach only their own 256 MB region.
    if ((v & 0xf0000000) != (((u32)location + 4) & 0xf0000000)) {
        pr_err("module %s: relocation overflow\n", me->name);
        return -ENOEXEC;
    }
    *location = (*location & ~0x03ffffffu) | ((*location + (v >> 2)) & 0x03ffffff);
    return 0;
}

static int apply_r_mips_hi16_rel(struct module *me, u32 *location, u32 v)
{
    auto *n = static_cast<mips_hi16 *>(kmalloc(sizeof(mips_hi16), GFP_KERNEL));
    if (!n)
        return -ENOMEM;
    n->addr = location;
    n->value = v;
    n->next = me->arch.r_mips_hi16_list;
    me->arch.r_mips_hi16_list = n;
    return 0;
}

static int apply_r_mips_lo16_rel(struct module *me, u32 *location, u32 v)
{
    u32 vallo = v + (u32)(s32)(s16)(*location & 0xffff);
    for (mips_hi16 *l = me->arch.r_mips_hi16_list, *next; l; l = next) {
        next = l->next;
        if (l->value != v) {
            free_hi16_list(me);
            pr_err("module %s: dangerous R_MIPS_LO16 REL relocation\n", me->name);
            return -ENOEXEC;
        }
        // The high half rounds up when the low half is negative.
        u32 val = ((*l->addr & 0xffff) << 16) + vallo;
        val = ((val >> 16) + ((val & 0x8000) != 0)) & 0xffff;
        *l->addr = (*l->addr & ~0xffffu) | val;
        me->arch.r_mips_hi16_list = next;
        kfree(l);
    }
    *location = (*location & 0xffff0000u) | (vallo & 0xffff);
    return 0;
}

static int apply_r_mips_none(struct module *, u32 *, u32) { return 0; }

static int apply_r_mips_32_rel(struct module *, u32 *location, u32 v)
{
    *location += v;
    return 0;
}

// Indexed by relocation type (NONE, -, 32, -, 26, HI16, LO16); types 1 and
// 3 have no handler, and nothing follows LO16.
static int (*const reloc_handlers_rel[])(struct module *, u32 *, u32) = {
    apply_r_mips_none, nullptr, apply_r_mips_32_rel, nullptr, apply_r_mips_26_rel, apply_r_mips_hi16_rel,
    apply_r_mips_lo16_rel,
};
static_assert(R_MIPS_NONE == 0 && R_MIPS_32 == 2 && R_MIPS_26 == 4 && R_MIPS_HI16 == 5 && R_MIPS_LO16 == 6);

int apply_relocate(struct elf32_shdr *sechdrs, const char *strtab, unsigned int symindex, unsigned int relsec,
                   struct module *me)
{
    auto *rel = reinterpret_cast<elf32_rel *>(sechdrs[relsec].sh_addr);
    unsigned int n = sechdrs[relsec].sh_size / sizeof(*rel);
    auto *symtab = reinterpret_cast<elf32_sym *>(sechdrs[symindex].sh_addr);
    me->arch.r_mips_hi16_list = nullptr;
    for (unsigned int i = 0; i < n; i++) {
        u32 *location = reinterpret_cast<u32 *>(sechdrs[sechdrs[relsec].sh_info].sh_addr + rel[i].r_offset);
        const elf32_sym *sym = symtab + (rel[i].r_info >> 8);
        unsigned type = rel[i].r_info & 0xff;
        if (sym->st_value >= 0xfffff001u) {
            // An unresolved weak symbol leaves its locations alone.
            if (ELF32_ST_BIND(sym->st_info) == STB_WEAK)
                continue;
            pr_warn("%s: Unknown symbol %s\n", me->name, strtab + sym->st_name);
            free_hi16_list(me);
            return -ENOENT;
        }
        // Types without a handler are refused, never dispatched.
        if (type >= ARRAY_SIZE(reloc_handlers_rel) || !reloc_handlers_rel[type]) {
            pr_err("%s: Unknown relocation type %u\n", me->name, type);
            free_hi16_list(me);
            return -ENOEXEC;
        }
        int err = reloc_handlers_rel[type](me, location, sym->st_value);
        if (err) {
            free_hi16_list(me);
            return err;
        }
    }
    // A HI16 without its LO16 cannot be completed.
    if (me->arch.r_mips_hi16_list) {
        free_hi16_list(me);
        return -ENOEXEC;
    }
    return 0;
}

// The modules' bus-error tables, searched from the bus-error exception.
static LIST_HEAD(dbe_list);
static DEFINE_SPINLOCK(dbe_lock);

int module_finalize(const void *hdr, const struct elf32_shdr *sechdrs, struct module *me)
{
    auto *h = static_cast<const elf32_hdr *>(hdr);
    const char *secstrings = reinterpret_cast<const char *>(h) + sechdrs[h->e_shstrndx].sh_offset;
    jump_label_apply_nops(me);
    INIT_LIST_HEAD(&me->arch.dbe_list);
    for (unsigned int i = 0; i < h->e_shnum; i++) {
        if (strcmp(secstrings + sechdrs[i].sh_name, "__dbe_table") != 0)
            continue;
        me->arch.dbe_start = reinterpret_cast<const exception_table_entry *>(sechdrs[i].sh_addr);
        me->arch.dbe_end = reinterpret_cast<const exception_table_entry *>(sechdrs[i].sh_addr + sechdrs[i].sh_size);
        unsigned long flags;
        spin_lock_irqsave(&dbe_lock, flags);
        list_add(&me->arch.dbe_list, &dbe_list);
        spin_unlock_irqrestore(&dbe_lock, flags);
    }
    return 0;
}

void module_arch_cleanup(struct module *mod)
{
    unsigned long flags;
    spin_lock_irqsave(&dbe_lock, flags);
    list_del_init(&mod->arch.dbe_list);
    spin_unlock_irqrestore(&dbe_lock, flags);
}

const struct exception_table_entry *search_extable(const struct exception_table_entry *first,
                                                   const struct exception_table_entry *last, unsigned long value);

const struct exception_table_entry *search_module_dbetables(unsigned long addr)
{
    const struct exception_table_entry *e = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&dbe_lock, flags);
    struct module *mod;
    list_for_each_entry(mod, &dbe_list, arch.dbe_list)
    {
        e = search_extable(mod->arch.dbe_start, mod->arch.dbe_end - 1, addr);
        if (e)
            break;
    }
    spin_unlock_irqrestore(&dbe_lock, flags);
    return e;
}

}  // extern "C"
