/*
 * The TLB refill, load, store and modified handlers and the page-directory
 * set-up routine, written at start-up with the micro-assembler for the
 * processor at hand: KScratch registers, hazard barriers and the page-table
 * walker are chosen from the processor description.
 *
 * Register use of the generated code: the refill handler touches only k0
 * and k1; the load, store and modified handlers k0, k1, registers 1 and 2
 * (saved in handler_reg_save or a KScratch register and restored before
 * they leave).
 */
#include <asm/gen-env.h>
#include <asm/pgtable-bits.h>
#include <asm/pgtable.h>
#include <asm/tlbex.h>
#include <asm/uasm.h>
#include <vexlo/kernel.h>

namespace {

/* General registers the generated code names. */
enum : unsigned int {
    ZERO = 0,
    AT = 1,
    V0 = 2,
    A0 = 4,
    A1 = 5,
    A2 = 6,
    K0 = 26,
    K1 = 27,
    RA = 31,
};

enum label_id {
    label_leave = 1,
    label_nopage_tlbl,
    label_nopage_tlbs,
    label_nopage_tlbm,
    label_smp_pgtable_change,
};

/* Generation buffers, reused for each handler. */
struct uasm_label labels[128];
struct uasm_reloc relocs[128];
u32 tlb_handler[128];
u32 final_handler[64];

int run_once;

/* The refill handler's room at ebase: 64 instructions. */
constexpr int refill_slot_words = 64;

void zero_words(u32 *p, u32 *end)
{
    while (p < end)
        *p++ = 0;
}

void reset_lists()
{
    for (auto &l : labels)
        l = {};
    for (auto &r : relocs)
        r = {};
}

bool cpu_is_4kc()
{
    return (current_cpu_data.processor_id & 0xffff00) == 0x018000;
}

bool cpu_is_r6()
{
    return current_cpu_data.isa_level & (MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6);
}

bool cpu_has_htw()
{
    return current_cpu_data.options & MIPS_CPU_HTW;
}

enum tlb_write_entry { tlb_random, tlb_indexed };

void build_tlb_write_entry(u32 **p, enum tlb_write_entry wmode)
{
    /* The RMIPS4380 needs no barrier before a TLB write. */
    if (cpu_is_r6())
        uasm_i_ehb(p);
    else if (cpu_is_4kc())
        uasm_i_nop(p);
    if (wmode == tlb_random)
        uasm_i_tlbwr(p);
    else
        uasm_i_tlbwi(p);
}

/* ptr = address of the directory entry of BadVAddr; tmp is clobbered. */
void build_get_pgde32(u32 **p, unsigned int tmp, unsigned int ptr)
{
    if (pgd_reg == -1) {
        const s32 pgdc = image_addr(pgd_current);
        /* Context >> 23 is this processor's byte offset in pgd_current. */
        uasm_i_mfc0(p, ptr, C0_CONTEXT, 0);
        uasm_i_lui(p, tmp, uasm_rel_hi(pgdc));
        uasm_i_srl(p, ptr, ptr, 23);
        uasm_i_addu(p, ptr, tmp, ptr);
        uasm_i_mfc0(p, tmp, C0_BADVADDR, 0);
        uasm_i_lw(p, ptr, uasm_rel_lo(pgdc), ptr);
    } else {
        uasm_i_mfc0(p, ptr, C0_KSCRATCH, pgd_reg);
        uasm_i_mfc0(p, tmp, C0_BADVADDR, 0);
    }
    uasm_i_srl(p, tmp, tmp, 22);
    uasm_i_sll(p, tmp, tmp, 2);
    uasm_i_addu(p, ptr, ptr, tmp);
}

void build_setup_pgd()
{
    u32 *const start = reinterpret_cast<u32 *>(&tlbmiss_handler_setup_pgd);
    u32 *p = start;
    const s32 pgdc = image_addr(pgd_current);

    zero_words(start, tlbmiss_handler_setup_pgd_end);
    reset_lists();
    pgd_reg = allocate_kscratch();

    uasm_i_mfc0(&p, A1, C0_CONTEXT, 0);
    uasm_i_srl(&p, A1, A1, 23);
    uasm_i_lui(&p, A2, uasm_rel_hi(pgdc));
    uasm_i_addu(&p, A2, A2, A1);
    uasm_i_sw(&p, A0, uasm_rel_lo(pgdc), A2);
    uasm_i_jr(&p, RA);
    if (pgd_reg != -1)
        uasm_i_mtc0(&p, A0, C0_KSCRATCH, pgd_reg);
    else
        uasm_i_nop(&p);
    if (p >= tlbmiss_handler_setup_pgd_end)
        panic("tlbmiss_handler_setup_pgd space exceeded");
    uasm_resolve_relocs(relocs, labels);
}

void build_r4000_tlb_refill_handler()
{
    u32 *p = tlb_handler;

    zero_words(tlb_handler, tlb_handler + ARRAY_SIZE(tlb_handler));
    zero_words(final_handler, final_handler + ARRAY_SIZE(final_handler));
    reset_lists();

    build_get_pgde32(&p, K0, K1);
    uasm_i_mfc0(&p, K0, C0_CONTEXT, 0);
    uasm_i_lw(&p, K1, 0, K1);
    /* BadVPN2 times 8: the byte offset of the even/odd PTE pair. */
    uasm_i_srl(&p, K0, K0, 1);
    uasm_i_andi(&p, K0, K0, 0xff8);
    uasm_i_addu(&p, K1, K1, K0);
    uasm_i_lw(&p, K0, 0, K1);
    uasm_i_lw(&p, K1, 4, K1);
    uasm_i_srl(&p, K0, K0, _PAGE_GLOBAL_SHIFT);
    uasm_i_mtc0(&p, K0, C0_ENTRYLO0, 0);
    uasm_i_srl(&p, K1, K1, _PAGE_GLOBAL_SHIFT);
    uasm_i_mtc0(&p, K1, C0_ENTRYLO1, 0);
    build_tlb_write_entry(&p, tlb_random);
    uasm_i_eret(&p);

    if (p - tlb_handler > refill_slot_words)
        panic("TLB refill handler space exceeded");

    uasm_copy_handler(relocs, labels, tlb_handler, p, final_handler);
    uasm_resolve_relocs(relocs, labels);

    u32 *vec = reinterpret_cast<u32 *>(ebase);
    for (int i = 0; i < refill_slot_words; i++)
        vec[i] = final_handler[i];
    local_flush_icache_range(ebase, ebase + refill_slot_words * 4);
}

struct work_registers {
    unsigned int pte;
    unsigned int ptr;
    unsigned int scratch;
};

work_registers build_get_work_registers(u32 **p)
{
    if (scratch_reg >= 0) {
        uasm_i_mtc0(p, AT, C0_KSCRATCH, scratch_reg);
        return {K0, K1, AT};
    }
    const s32 save = image_addr(handler_reg_save);
    if (num_possible_cpus() > 1) {
        /* Context >> 25 is the processor number; records are 64 bytes. */
        uasm_i_mfc0(p, K0, C0_CONTEXT, 0);
        uasm_i_srl(p, K0, K0, 25);
        uasm_i_sll(p, K0, K0, 6);
        UASM_i_LA(p, K1, save);
        uasm_i_addu(p, K0, K0, K1);
    } else {
        UASM_i_LA(p, K0, save);
    }
    uasm_i_sw(p, AT, 0, K0);
    uasm_i_sw(p, V0, 4, K0);
    return {K1, AT, V0};
}

void build_restore_work_registers(u32 **p)
{
    if (scratch_reg >= 0) {
        uasm_i_mfc0(p, AT, C0_KSCRATCH, scratch_reg);
        return;
    }
    uasm_i_lw(p, AT, 0, K0);
    uasm_i_lw(p, V0, 4, K0);
}

void build_r4000_tlbchange_handler_head(u32 **p, struct uasm_label **l, struct uasm_reloc **r,
                                        const work_registers &wr)
{
    build_get_pgde32(p, wr.pte, wr.ptr);
    uasm_i_mfc0(p, wr.pte, C0_BADVADDR, 0);
    uasm_i_lw(p, wr.ptr, 0, wr.ptr);
    uasm_i_srl(p, wr.pte, wr.pte, PAGE_SHIFT - 2);
    uasm_i_andi(p, wr.pte, wr.pte, (PTRS_PER_PTE - 1) << 2);
    uasm_i_addu(p, wr.ptr, wr.ptr, wr.pte);

    uasm_l_label(l, *p, label_smp_pgtable_change);
    uasm_i_ll(p, wr.pte, 0, wr.ptr);
    if (!cpu_is_4kc()) {
        uasm_i_tlbp(p);
        if (cpu_has_htw()) {
            /* The walker may have replaced the entry: leave it alone. */
            uasm_i_ehb(p);
            uasm_i_mfc0(p, wr.scratch, C0_INDEX, 0);
            uasm_il_bltz(p, r, wr.scratch, label_leave);
            uasm_i_nop(p);
        }
    }
}

void build_r4000_tlbchange_handler_tail(u32 **p, struct uasm_label **l, struct uasm_reloc **r,
                                        const work_registers &wr)
{
    /* Address of the even PTE of the pair. */
    uasm_i_ori(p, wr.ptr, wr.ptr, sizeof(pte_t));
    uasm_i_xori(p, wr.ptr, wr.ptr, sizeof(pte_t));
    uasm_i_lw(p, wr.pte, 0, wr.ptr);
    uasm_i_lw(p, wr.ptr, sizeof(pte_t), wr.ptr);
    uasm_i_srl(p, wr.pte, wr.pte, _PAGE_GLOBAL_SHIFT);
    uasm_i_mtc0(p, wr.pte, C0_ENTRYLO0, 0);
    uasm_i_srl(p, wr.ptr, wr.ptr, _PAGE_GLOBAL_SHIFT);
    uasm_i_mtc0(p, wr.ptr, C0_ENTRYLO1, 0);
    build_tlb_write_entry(p, tlb_indexed);
    uasm_l_label(l, *p, label_leave);
    build_restore_work_registers(p);
    uasm_i_eret(p);
}

enum class tlb_change { load, store, modify };

struct handler_kind {
    u32 *slot;
    u32 *slot_end;
    int nopage;
    void (*fault)(void);
    const char *overflow;
};

void build_tlbchange_handler(tlb_change kind)
{
    handler_kind h;
    switch (kind) {
    case tlb_change::load:
        h = {handle_tlbl, handle_tlbl_end, label_nopage_tlbl, tlb_do_page_fault_0,
             "TLB load handler fastpath space exceeded"};
        break;
    case tlb_change::store:
        h = {handle_tlbs, handle_tlbs_end, label_nopage_tlbs, tlb_do_page_fault_1,
             "TLB store handler fastpath space exceeded"};
        break;
    case tlb_change::modify:
    default:
        h = {handle_tlbm, handle_tlbm_end, label_nopage_tlbm, tlb_do_page_fault_1,
             "TLB modify handler fastpath space exceeded"};
        break;
    }

    u32 *p = h.slot;
    struct uasm_label *l = labels;
    struct uasm_reloc *r = relocs;

    zero_words(h.slot, h.slot_end);
    reset_lists();

    const work_registers wr = build_get_work_registers(&p);
    build_r4000_tlbchange_handler_head(&p, &l, &r, wr);

    /* The test of the PTE: present and readable (load), present and
     * writable (store), writable (modify). The mark that follows sits in
     * the branch's delay slot where it can; on the slow path it is lost. */
    const u32 mark = kind == tlb_change::load ? PTE_MARK_READ : PTE_MARK_WRITE;
    if (kind == tlb_change::modify) {
        uasm_i_srl(&p, wr.scratch, wr.pte, 2);
        uasm_i_andi(&p, wr.scratch, wr.scratch, 1);
        uasm_il_beqz(&p, &r, wr.scratch, h.nopage);
    } else {
        const u32 bits = _PAGE_PRESENT | (kind == tlb_change::load ? _PAGE_READ : _PAGE_WRITE);
        uasm_i_srl(&p, wr.scratch, wr.pte, 0);
        uasm_i_andi(&p, wr.scratch, wr.scratch, bits);
        uasm_i_xori(&p, wr.scratch, wr.scratch, bits);
        uasm_il_bnez(&p, &r, wr.scratch, h.nopage);
    }
    if (cpu_is_4kc()) {
        /* The 4Kc probes here, in the delay slot of the test. */
        uasm_i_tlbp(&p);
        uasm_i_ori(&p, wr.pte, wr.pte, mark);
    } else if (kind == tlb_change::store) {
        uasm_i_nop(&p);
        uasm_i_ori(&p, wr.pte, wr.pte, mark);
    } else {
        uasm_i_ori(&p, wr.pte, wr.pte, mark);
    }

    /* Another processor changed the PTE since the linked load: retry. */
    uasm_i_sc(&p, wr.pte, 0, wr.ptr);
    uasm_il_beqz(&p, &r, wr.pte, label_smp_pgtable_change);
    uasm_i_nop(&p);

    build_r4000_tlbchange_handler_tail(&p, &l, &r, wr);

    uasm_l_label(&l, p, h.nopage);
    build_restore_work_registers(&p);
    uasm_i_j(&p, (u32)image_addr(reinterpret_cast<const void *>(h.fault)) & 0x0fffffff);
    uasm_i_nop(&p);

    if (p >= h.slot_end)
        panic("%s", h.overflow);
    uasm_resolve_relocs(relocs, labels);
}

void config_htw_params()
{
    if (!cpu_has_htw())
        return;

    /* Directory index shift 22, table index shift 12, PTE shift 5. */
    u32 pwfield = read_c0_pwfield();
    pwfield &= 0xc0fff03f;
    pwfield |= 0x16000305;
    write_c0_pwfield(pwfield);
    back_to_back_c0_hazard();
    pwfield = read_c0_pwfield();
    if ((pwfield & 0x3f) != _PAGE_GLOBAL_SHIFT) {
        printk(KERN_WARNING "Unsupported PTEI field value: 0x%lx. HTW will not be enabled",
               (unsigned long)_PAGE_GLOBAL_SHIFT);
        current_cpu_data.options &= ~MIPS_CPU_HTW;
        return;
    }

    /* Directory and table 10 bits wide, 4-byte entries. */
    u32 pwsize = 0x0a000280;
    if (read_c0_pagegrain() & (1u << 29))
        pwsize |= 1;
    write_c0_pwsize(pwsize);
    write_c0_pwctl(0x80000000);
    printk(KERN_INFO "Hardware Page Table Walker enabled\n");
}

}  // namespace

u32 pgd_current[2];
struct tlb_reg_save handler_reg_save[2];
int scratch_reg = -1;
int pgd_reg = -1;
unsigned int kscratch_used_mask;

extern "C" int allocate_kscratch(void)
{
    const unsigned int avail = current_cpu_data.kscratch_mask & ~kscratch_used_mask;
    if (!avail)
        return -1;
    const int r = __builtin_ctz(avail);
    kscratch_used_mask |= 1u << r;
    return r;
}

extern "C" int xpa_disable(char *s)
{
    return 1;
}

extern "C" void build_tlb_refill_handler(void)
{
    if (!run_once) {
        scratch_reg = allocate_kscratch();
        build_setup_pgd();
        build_tlbchange_handler(tlb_change::load);
        build_tlbchange_handler(tlb_change::store);
        build_tlbchange_handler(tlb_change::modify);

        const auto range = [](const void *start, const void *end) {
            local_flush_icache_range((unsigned long)start, (unsigned long)end);
        };
        range(handle_tlbl, handle_tlbl_end);
        range(handle_tlbs, handle_tlbs_end);
        range(handle_tlbm, handle_tlbm_end);
        range(reinterpret_cast<const void *>(&tlbmiss_handler_setup_pgd),
              tlbmiss_handler_setup_pgd_end);
        run_once++;
    }
    build_r4000_tlb_refill_handler();
    config_htw_params();
}

#ifdef VEXLO_HOST
/* The host tests generate again under other processor descriptions. */
extern "C" void tlbex_host_reset(void)
{
    run_once = 0;
}
#endif
