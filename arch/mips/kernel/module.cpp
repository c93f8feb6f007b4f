// The processor's module routines: executable memory for module areas and
// the o32 REL relocations (32-bit words, 26-bit jumps, 16-bit branches and
// HI16/LO16 pairs) against already resolved symbol values.
#include <asm/cacheflush.h>
#include <vexlo/errno.h>
#include <vexlo/module.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/vmalloc.h>

#include "../../../kernel/module_internal.h"

namespace {

constexpr unsigned R_MIPS_NONE = 0, R_MIPS_32 = 2, R_MIPS_26 = 4, R_MIPS_HI16 = 5, R_MIPS_LO16 = 6,
                   R_MIPS_PC16 = 10;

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

static void free_hi16_list(struct module *me)
{
    for (mips_hi16 *l = me->arch.r_mips_hi16_list, *next; l; l = next) {
        next = l->next;
        kfree(l);
    }
    me->arch.r_mips_hi16_list = nullptr;
}

static int apply_r_mips_26(struct module *me, u32 *location, u32 v)
{
    if (v % 4) {
        pr_err("module %s: dangerous R_MIPS_26 relocation\n", me->name);
        return -ENOEXEC;
    }
    u32 target = (*location & 0x03ffffff) << 2;
    target += v;
    // J and JAL reach only their own 256 MB region.
    if ((target & 0xf0000000) != (((u32)location + 4) & 0xf0000000)) {
        pr_err("module %s: relocation overflow\n", me->name);
        return -ENOEXEC;
    }
    *location = (*location & ~0x03ffffffu) | ((target >> 2) & 0x03ffffff);
    return 0;
}

static int apply_r_mips_hi16(struct module *me, u32 *location, u32 v)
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

static int apply_r_mips_lo16(struct module *me, u32 *location, u32 v)
{
    s32 vallo = (s16)(*location & 0xffff);
    int err = 0;
    for (mips_hi16 *l = me->arch.r_mips_hi16_list, *next; l; l = next) {
        next = l->next;
        if (l->value != v) {
            pr_err("module %s: dangerous R_MIPS_LO16 relocation\n", me->name);
            err = -ENOEXEC;
        } else {
            // The high half rounds up when the low half is negative.
            u32 val = ((*l->addr & 0xffff) << 16) + vallo + v;
            val = ((val >> 16) + ((val & 0x8000) != 0)) & 0xffff;
            *l->addr = (*l->addr & ~0xffffu) | val;
        }
        kfree(l);
    }
    me->arch.r_mips_hi16_list = nullptr;
    if (err)
        return err;
    *location = (*location & 0xffff0000u) | ((vallo + v) & 0xffff);
    return 0;
}

static int apply_r_mips_pc16(struct module *me, u32 *location, u32 v)
{
    s32 addend = (s32)(s16)(*location & 0xffff) << 2;
    s32 off = (s32)(v + addend - ((u32)location + 4));
    if (off & 3 || off < -0x20000 || off > 0x1fffc) {
        pr_err("module %s: relocation overflow\n", me->name);
        return -ENOEXEC;
    }
    *location = (*location & 0xffff0000u) | ((off >> 2) & 0xffff);
    return 0;
}

int apply_relocate(struct elf32_shdr *sechdrs, const char *strtab, unsigned int symindex, unsigned int relsec,
                   struct module *me)
{
    auto *rel = reinterpret_cast<elf32_rel *>(sechdrs[relsec].sh_addr);
    unsigned int n = sechdrs[relsec].sh_size / sizeof(*rel);
    auto *symtab = reinterpret_cast<elf32_sym *>(sechdrs[symindex].sh_addr);
    me->arch.r_mips_hi16_list = nullptr;
    for (unsigned int i = 0; i < n; i++) {
        u32 *location = reinterpret_cast<u32 *>(sechdrs[sechdrs[relsec].sh_info].sh_addr + rel[i].r_offset);
        unsigned symidx = rel[i].r_info >> 8;
        const elf32_sym *sym = symtab + symidx;
        unsigned type = rel[i].r_info & 0xff;
        if (type != R_MIPS_NONE && type != R_MIPS_32 && type != R_MIPS_26 && type != R_MIPS_HI16 &&
            type != R_MIPS_LO16 && type != R_MIPS_PC16) {
            pr_err("%s: Unknown relocation type %u\n", me->name, type);
            free_hi16_list(me);
            return -ENOEXEC;
        }
        if (symidx && (sym->st_value >= (u32)-4095 || (!sym->st_value && sym->st_shndx == SHN_UNDEF &&
                                                         ELF32_ST_BIND(sym->st_info) != STB_WEAK))) {
            pr_warn("%s: Unknown symbol %s\n", me->name, strtab + sym->st_name);
            free_hi16_list(me);
            return -ENOENT;
        }
        u32 v = sym->st_value;
        int err = 0;
        switch (type) {
        case R_MIPS_NONE:
            err = 0;
            break;
        case R_MIPS_32:
            *location += v;
            err = 0;
            break;
        case R_MIPS_26:
            err = apply_r_mips_26(me, location, v);
            break;
        case R_MIPS_HI16:
            err = apply_r_mips_hi16(me, location, v);
            break;
        case R_MIPS_LO16:
            err = apply_r_mips_lo16(me, location, v);
            break;
        case R_MIPS_PC16:
            err = apply_r_mips_pc16(me, location, v);
            break;
        }
        if (err) {
            free_hi16_list(me);
            return err;
        }
    }
    // A HI16 without its LO16 cannot be completed.
    if (me->arch.r_mips_hi16_list) {
        free_hi16_list(me);
        pr_err("module %s: dangerous R_MIPS_HI16 relocation\n", me->name);
        return -ENOEXEC;
    }
    return 0;
}

int module_finalize(const void *hdr, const struct elf32_shdr *sechdrs, struct module *me) { return 0; }

void module_arch_cleanup(struct module *mod) {}

}  // extern "C"
