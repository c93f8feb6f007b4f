/*
 * clear_page and copy_page, written at start-up. The loops store (or load and
 * store) a whole 64-byte block per iteration with the pointer advanced in the
 * middle, so that 16-bit displacements of both signs reach the block from one
 * base register and the loop branch fills the delay slot with the last store.
 * On a processor with prefetch, the destination is prepared for store a few
 * lines ahead and the source prefetched further ahead; the last loops run
 * without the prefetches so that none reaches past the end of the page.
 */
#include <asm/gen-env.h>
#include <asm/page-gen.h>
#include <asm/uasm.h>
#include <vexlo/kernel.h>

namespace {

enum : unsigned int {
    ZERO = 0,
    A0 = 4,
    A1 = 5,
    A2 = 6,
    T0 = 8,
    T1 = 9,
    T2 = 10,
    T3 = 11,
    T9 = 25,
    RA = 31,
};

enum label_id {
    label_clear_nopref = 1,
    label_clear_pref,
    label_copy_nopref,
    label_copy_pref_both,
    label_copy_pref_store,
};

/* Prefetch hints and create-dirty-exclusive cache operations. */
constexpr int Pref_LoadStreamed = 4;
constexpr int Pref_StoreStreamed = 5;
constexpr int Pref_PrepareForStore = 30;
constexpr int Create_Dirty_Excl_D = 0x0d;
constexpr int Create_Dirty_Excl_SD = 0x0f;

int clear_word_size;
int copy_word_size;
int cache_line_size;
int pref_bias_clear_store;
int pref_bias_copy_load;
int pref_bias_copy_store;
int pref_src_mode;
int pref_dst_mode;
int half_clear_loop_size;
int half_copy_loop_size;

struct uasm_label labels[5];
struct uasm_reloc relocs[5];

int clear_page_run_once;
int copy_page_run_once;

void reset_lists()
{
    for (auto &l : labels)
        l = {};
    for (auto &r : relocs)
        r = {};
}

const cpuinfo_mips &cpu()
{
    return current_cpu_data;
}

bool cpu_is_r6()
{
    return cpu().isa_level & (MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6);
}

bool cpu_has_64bit_gp_regs()
{
    return cpu().isa_level & 0x2ce;
}

/* Release 6 encodes pref and cache displacements in 9 signed bits. */
bool offset_fits(int disp)
{
    return !cpu_is_r6() || (disp >= -256 && disp <= 255);
}

/* reg1 = reg2 + off; offsets beyond 16 signed bits go through t9. */
void pg_addiu(u32 **buf, unsigned int reg1, unsigned int reg2, int off)
{
    if (off > 0x7fff) {
        UASM_i_LA(buf, T9, off);
        uasm_i_addu(buf, reg1, reg2, T9);
    } else {
        uasm_i_addiu(buf, reg1, reg2, off);
    }
}

/* a2 = a0 + 4096 - bias: the page is aligned, so an or does it. */
void set_end(u32 **buf, int bias)
{
    const int off = PAGE_SIZE - bias;
    if (off > 0xffff || !bias)
        pg_addiu(buf, A2, A0, off);
    else
        uasm_i_ori(buf, A2, A0, off);
}

bool line_start(int off)
{
    return cache_line_size && !(off & (cache_line_size - 1));
}

void build_clear_store(u32 **buf, int off)
{
    if (clear_word_size == 8)
        uasm_i_sd(buf, ZERO, off, A0);
    else
        uasm_i_sw(buf, ZERO, off, A0);
}

/* Prepares the destination line at off(a0) for stores: a prefetch bias
 * ahead, or without prefetch a create-dirty-exclusive cache operation on
 * the line itself when a line is one whole iteration. */
void build_store_pref(u32 **buf, int off, int bias, int half)
{
    if (!line_start(off))
        return;
    if (bias) {
        if (offset_fits(bias + off))
            uasm_i_pref(buf, pref_dst_mode, bias + off, A0);
    } else if (cache_line_size == (half << 1)) {
        if (!offset_fits(off))
            return;
        if (cpu().options & MIPS_CPU_CACHE_CDEX_S)
            uasm_i_cache(buf, Create_Dirty_Excl_SD, off, A0);
        else if (cpu().options & MIPS_CPU_CACHE_CDEX_P)
            uasm_i_cache(buf, Create_Dirty_Excl_D, off, A0);
    }
}

void build_clear_pref(u32 **buf, int off)
{
    build_store_pref(buf, off, pref_bias_clear_store, half_clear_loop_size);
}

void build_copy_load(u32 **buf, unsigned int reg, int off)
{
    uasm_i_lw(buf, reg, off, A1);
}

void build_copy_store(u32 **buf, unsigned int reg, int off)
{
    uasm_i_sw(buf, reg, off, A0);
}

void build_copy_load_pref(u32 **buf, int off)
{
    if (!line_start(off))
        return;
    if (pref_bias_copy_load && offset_fits(pref_bias_copy_load + off))
        uasm_i_pref(buf, pref_src_mode, pref_bias_copy_load + off, A1);
}

void build_copy_store_pref(u32 **buf, int off)
{
    build_store_pref(buf, off, pref_bias_copy_store, half_copy_loop_size);
}

/* One iteration of a clear loop: stores of zero over 2 x half bytes, the
 * pointer advanced in the middle, the branch before the last store. */
void build_clear_loop(u32 **buf, struct uasm_label **l, struct uasm_reloc **r, int lid, bool pref)
{
    int off = 0;
    uasm_l_label(l, *buf, lid);
    do {
        if (pref)
            build_clear_pref(buf, off);
        build_clear_store(buf, off);
        off += clear_word_size;
    } while (off < half_clear_loop_size);
    pg_addiu(buf, A0, A0, 2 * off);
    off = -off;
    do {
        if (pref)
            build_clear_pref(buf, off);
        if (off == -clear_word_size)
            uasm_il_bne(buf, r, A0, A2, lid);
        build_clear_store(buf, off);
        off += clear_word_size;
    } while (off < 0);
}

enum class copy_pref { both, store, none };

/* One iteration of a copy loop in groups of four words. */
void build_copy_loop(u32 **buf, struct uasm_label **l, struct uasm_reloc **r, int lid,
                     copy_pref pref)
{
    const int w = copy_word_size;
    const unsigned int regs[4] = {T0, T1, T2, T3};
    int off = 0;

    const auto group = [&](bool last) {
        for (int i = 0; i < 4; i++) {
            if (pref == copy_pref::both)
                build_copy_load_pref(buf, off + i * w);
            build_copy_load(buf, regs[i], off + i * w);
        }
        for (int i = 0; i < 4; i++) {
            if (pref != copy_pref::none)
                build_copy_store_pref(buf, off + i * w);
            if (last && i == 3)
                uasm_il_bne(buf, r, A2, A0, lid);
            build_copy_store(buf, regs[i], off + i * w);
        }
        off += 4 * w;
    };

    uasm_l_label(l, *buf, lid);
    do
        group(false);
    while (off < half_copy_loop_size);
    pg_addiu(buf, A1, A1, 2 * off);
    pg_addiu(buf, A0, A0, 2 * off);
    off = -off;
    do
        group(off == -(4 * w));
    while (off < 0);
}

bool take_run_once(int *flag)
{
    return __atomic_exchange_n(flag, 1, __ATOMIC_SEQ_CST) == 0;
}

}  // namespace

extern "C" void set_prefetch_parameters(void)
{
    int min_clear, max_clear;

    if (cpu_has_64bit_gp_regs()) {
        clear_word_size = 8;
        min_clear = 32;
        max_clear = 128;
    } else {
        clear_word_size = 4;
        min_clear = 16;
        max_clear = 64;
    }
    copy_word_size = 4;

    if (cpu().options & MIPS_CPU_PREFETCH) {
        cache_line_size = 64;
        pref_bias_clear_store = 128;
        pref_bias_copy_load = 256;
        pref_bias_copy_store = 128;
        pref_src_mode = Pref_LoadStreamed;
        pref_dst_mode = cpu_is_r6() ? Pref_StoreStreamed : Pref_PrepareForStore;
        half_copy_loop_size = 32;
        half_clear_loop_size = clamp_t(int, 32, min_clear, max_clear);
    } else if (cpu().options & MIPS_CPU_CACHE_CDEX_S) {
        cache_line_size = 0;
        half_copy_loop_size = 16;
        half_clear_loop_size = min_clear;
    } else if (cpu().options & MIPS_CPU_CACHE_CDEX_P) {
        cache_line_size = 64;
        half_copy_loop_size = 32;
        half_clear_loop_size = clamp_t(int, 32, min_clear, max_clear);
    } else {
        const int line = cpu().dcache.linesz;
        half_copy_loop_size = clamp_t(int, line / 2, 16, 64);
        half_clear_loop_size = clamp_t(int, line / 2, min_clear, max_clear);
    }
}

extern "C" void build_clear_page(void)
{
    if (!take_run_once(&clear_page_run_once))
        return;

    u32 *buf = __clear_page_start;
    struct uasm_label *l = labels;
    struct uasm_reloc *r = relocs;

    reset_lists();
    set_prefetch_parameters();

    BUG_ON(pref_bias_clear_store % (2 * clear_word_size));
    BUG_ON(pref_bias_clear_store > (int)PAGE_SIZE);

    set_end(&buf, pref_bias_clear_store);

    /* Prepare the first lines ahead of the loop. */
    if (pref_bias_clear_store && cache_line_size) {
        for (int k = min(8, pref_bias_clear_store / cache_line_size); k > 0; k--)
            build_clear_pref(&buf, -k * cache_line_size);
    }

    build_clear_loop(&buf, &l, &r, label_clear_pref, true);

    /* The last bias bytes without prefetch, which would reach the next
     * page. */
    if (pref_bias_clear_store) {
        pg_addiu(&buf, A2, A0, pref_bias_clear_store);
        build_clear_loop(&buf, &l, &r, label_clear_nopref, false);
    }

    uasm_i_jr(&buf, RA);
    uasm_i_nop(&buf);

    BUG_ON(buf > __clear_page_end);
    uasm_resolve_relocs(relocs, labels);
}

extern "C" void build_copy_page(void)
{
    if (!take_run_once(&copy_page_run_once))
        return;

    u32 *buf = __copy_page_start;
    struct uasm_label *l = labels;
    struct uasm_reloc *r = relocs;

    reset_lists();
    set_prefetch_parameters();

    BUG_ON(pref_bias_copy_load % (8 * copy_word_size));
    BUG_ON(pref_bias_copy_store % (8 * copy_word_size));
    BUG_ON(pref_bias_copy_load > (int)PAGE_SIZE);
    BUG_ON(pref_bias_copy_load < pref_bias_copy_store);

    set_end(&buf, pref_bias_copy_load);

    if (cache_line_size) {
        if (pref_bias_copy_load)
            for (int k = min(8, pref_bias_copy_load / cache_line_size); k > 0; k--)
                build_copy_load_pref(&buf, -k * cache_line_size);
        if (pref_bias_copy_store)
            for (int k = min(8, pref_bias_copy_store / cache_line_size); k > 0; k--)
                build_copy_store_pref(&buf, -k * cache_line_size);
    }

    build_copy_loop(&buf, &l, &r, label_copy_pref_both, copy_pref::both);

    /* Source prefetches would now reach past the source page. */
    if (pref_bias_copy_load - pref_bias_copy_store) {
        pg_addiu(&buf, A2, A0, pref_bias_copy_load - pref_bias_copy_store);
        build_copy_loop(&buf, &l, &r, label_copy_pref_store, copy_pref::store);
    }
    /* And now destination prefetches past the destination page. */
    if (pref_bias_copy_store) {
        pg_addiu(&buf, A2, A0, pref_bias_copy_store);
        build_copy_loop(&buf, &l, &r, label_copy_nopref, copy_pref::none);
    }

    uasm_i_jr(&buf, RA);
    uasm_i_nop(&buf);

    BUG_ON(buf > __copy_page_end);
    uasm_resolve_relocs(relocs, labels);
}

#ifdef VEXLO_HOST
/* The host tests generate again under other processor descriptions. */
extern "C" void page_gen_host_reset(void)
{
    clear_page_run_once = 0;
    copy_page_run_once = 0;
    clear_word_size = copy_word_size = cache_line_size = 0;
    pref_bias_clear_store = pref_bias_copy_load = pref_bias_copy_store = 0;
    pref_src_mode = pref_dst_mode = 0;
    half_clear_loop_size = half_copy_loop_size = 0;
}
#endif
