// Address translation and the slow paths of memory access: segments, the
// per-thread TLB, the upper-memory window, register-window accesses, and the
// bookkeeping that keeps predecoded code and the host-pointer caches honest.
#include <cstring>

#include "cpu/core.h"
#include "machine.h"

namespace rov {

void Cpu::Impl::flush_vcache(Thread &t)
{
    std::memset(t.rslot, 0, sizeof t.rslot);
    std::memset(t.wslot, 0, sizeof t.wslot);
    t.fetch_tag = 1;
    t.fc_tag[0] = t.fc_tag[1] = 0;
}

void Cpu::Impl::forget_range(Thread &t, uint32_t base, uint32_t span)
{
    // Unmapped segments never come from the TLB.
    if (base >= 0x80000000u && base < 0xc0000000u)
        return;
    // (An empty slot's tag is 0: dropping it again changes nothing.)
    auto in_range = [&](uint32_t tag) { return (tag & ~(kPageSize - 1)) - base < span; };
    if (span == 2 * kPageSize) {
        // A pair of 4 KB pages, the usual entry.
        unsigned i = (base >> kPageShift) & (kVSlots - 1), j = (i + 1) & (kVSlots - 1);
        if (in_range(t.rslot[i].tag))
            t.rslot[i].tag = 0;
        if (in_range(t.wslot[i].tag))
            t.wslot[i].tag = 0;
        if (in_range(t.rslot[j].tag))
            t.rslot[j].tag = 0;
        if (in_range(t.wslot[j].tag))
            t.wslot[j].tag = 0;
    } else if (span / kPageSize <= kVSlots) {
        for (uint32_t off = 0; off < span; off += kPageSize) {
            unsigned i = ((base + off) >> kPageShift) & (kVSlots - 1);
            if (in_range(t.rslot[i].tag))
                t.rslot[i].tag = 0;
            if (in_range(t.wslot[i].tag))
                t.wslot[i].tag = 0;
        }
    } else {
        for (unsigned i = 0; i < kVSlots; i++) {
            if (in_range(t.rslot[i].tag))
                t.rslot[i].tag = 0;
            if (in_range(t.wslot[i].tag))
                t.wslot[i].tag = 0;
        }
    }
    if ((t.fetch_tag & ~(kPageSize - 1)) - base < span)
        t.fetch_tag = 1;
    for (uint32_t &tag : t.fc_tag)
        if (in_range(tag))
            tag = 0;
}

void Cpu::Impl::flush_all_wslots()
{
    for (Thread &t : th)
        std::memset(t.wslot, 0, sizeof t.wslot);
}

bool Cpu::Impl::translate(Thread &t, uint32_t va, Access a, uint64_t &pa, bool raise)
{
    bool user = (t.key & 2) != 0;
    if (va >= 0x80000000u) {
        if (user) {
            if (raise)
                address_error(t, a == STORE ? EXC_ADES : EXC_ADEL, va);
            return false;
        }
        if (va < 0xa0000000u) {
            pa = va - 0x80000000u;
            return true;
        }
        if (va < 0xc0000000u) {
            // The window moves this range from the uncached alias of low
            // memory to the memory above the register space.
            pa = t.window ? va - 0x80000000u : va - 0xa0000000u;
            return true;
        }
    } else if (t.status & 4) {
        pa = va;  // ERL: kuseg is unmapped
        return true;
    }

    uint32_t hits = tlb_match(t, va);
    int found = hits ? __builtin_ctz(hits) : -1;
    int matches = hits ? (hits & (hits - 1) ? 2 : 1) : 0;
    unsigned code = a == STORE ? EXC_TLBS : EXC_TLBL;
    if (matches == 0) {
        if (raise)
            tlb_exception(t, code, va, true);
        return false;
    }
    if (matches > 1) {
        if (raise) {
            t.status |= 1u << 21;  // TS
            exception(t, EXC_MCHECK);
        }
        return false;
    }
    const TlbEntry &e = t.tlb[found];
    uint32_t half = ((e.mask | 0x1fffu) + 1) >> 1;
    uint32_t lo = (va & half) ? e.lo1 : e.lo0;
    if (!(lo & 2)) {
        if (raise)
            tlb_exception(t, code, va, false);
        return false;
    }
    if (a == STORE && !(lo & 4)) {
        if (raise)
            tlb_exception(t, EXC_MOD, va, false);
        return false;
    }
    pa = ((uint64_t((lo >> 6) & 0xffffff) << 12) & ~uint64_t(half - 1)) | (va & (half - 1));
    return true;
}

// An address matches entry i when ((va & vmask) ^ vbase) | ((asid ^ easid) &
// amask) is zero, and a new entry may overlap entry j when the same terms,
// taken between the two entries, are zero. Only the entries of the
// address's bucket and the large pages are candidates, so a lookup or a
// write looks at one or two entries, not all of them.
namespace {
inline uint32_t overlap_terms(const Thread &t, unsigned j, uint32_t vmask, uint32_t vbase, uint32_t easid,
                              uint32_t amask)
{
    uint32_t space = (amask & t.tlb_amask[j]) & (easid ^ t.tlb_easid[j]);
    uint32_t pages = (vbase ^ t.tlb_vbase[j]) & vmask & t.tlb_vmask[j];
    return space | pages;
}
}  // namespace

uint32_t Cpu::Impl::tlb_match(Thread &t, uint32_t va)
{
    uint32_t asid = t.entryhi & 0xff;
    auto miss = [&](unsigned i) {
        return ((va & t.tlb_vmask[i]) ^ t.tlb_vbase[i]) | ((asid ^ t.tlb_easid[i]) & t.tlb_amask[i]);
    };
    unsigned last = t.tlb_last;
    if (miss(last) == 0 && !(t.tlb_dup & (1u << last)))
        return 1u << last;
    uint32_t hits = 0;
    for (uint32_t cand = t.tlb_bucket[tlb_bucket_index(va)] | t.tlb_big; cand; cand &= cand - 1) {
        unsigned i = __builtin_ctz(cand);
        if (miss(i) == 0)
            hits |= 1u << i;
    }
    if (hits)
        t.tlb_last = __builtin_ctz(hits);
    return hits;
}

void Cpu::Impl::tlb_set(Thread &t, unsigned i, uint32_t mask, uint32_t hi, uint32_t lo0, uint32_t lo1,
                        bool g)
{
    TlbEntry &e = t.tlb[i];
    e.mask = mask;
    e.hi = hi;
    e.lo0 = lo0;
    e.lo1 = lo1;
    e.g = g;
    const uint32_t bit = 1u << i;
    const uint32_t vmask = ~(mask | 0x1fffu), vbase = hi & vmask, easid = hi & 0xff;
    const uint32_t amask = g ? 0 : 0xff;
    const bool small = vmask == ~0x1fffu;
    // Out of its old bucket first: the overlap scan must not see the entry
    // itself.
    unsigned old = t.tlb_bucket_of[i];
    if (old == kTlbBuckets)
        t.tlb_big &= ~bit;
    else
        t.tlb_bucket[old] &= ~bit;
    // Entries that may match an address together with this one: the same
    // address space (or a global entry on either side) and overlapping
    // pages. A small page can only overlap its bucket and the large pages;
    // a large one may cover any bucket.
    const unsigned b = small ? tlb_bucket_index(vbase) : kTlbBuckets;
    uint32_t cand = small ? t.tlb_bucket[b] | t.tlb_big : ~bit;
    uint32_t dup = 0;
    for (; cand; cand &= cand - 1) {
        unsigned j = __builtin_ctz(cand);
        if (overlap_terms(t, j, vmask, vbase, easid, amask) == 0)
            dup |= 1u << j;
    }
    t.tlb_vmask[i] = vmask;
    t.tlb_vbase[i] = vbase;
    t.tlb_easid[i] = easid;
    t.tlb_amask[i] = amask;
    t.tlb_bucket_of[i] = uint8_t(b);
    if (small)
        t.tlb_bucket[b] |= bit;
    else
        t.tlb_big |= bit;
    t.tlb_dup &= ~bit;
    if (dup)
        t.tlb_dup |= dup | bit;
    t.tlb_last = i;  // the entry just written is likely the next one used
}

void Cpu::Impl::prefill_entry(Thread &t, unsigned i)
{
    // A refill is nearly always followed by the access that missed, and
    // the handler's return puts the thread back in the mode it left: the
    // host pointers are stored under that mode's key at once, sparing the
    // slow path a second walk. Only an entry that is the sole match of its
    // pages under the current ASID translates them the same way later.
    if ((t.status & 4) || (t.tlb_dup & (1u << i)))
        return;
    const TlbEntry &e = t.tlb[i];
    bool user = (t.status & 0x18) == 0x10;
    uint32_t key = 1u | (user ? 2u : 0u) | ((t.entryhi & 0xff) << 2);
    uint32_t half = ((e.mask | 0x1fffu) + 1) >> 1;
    if (half > 4 * kPageSize)
        return;
    uint32_t base = e.hi & ~(2 * half - 1);
    if (base >= 0x80000000u && (user || base < 0xc0000000u))
        return;
    const bool watched = (t.watch_on & 3) != 0;
    if (half == kPageSize && !watched) {
        // The usual entry: a pair of 4 KB pages in low DRAM, no watches.
        const uint32_t frames[2] = {(e.lo0 >> 6) & 0xffffff, (e.lo1 >> 6) & 0xffffff};
        const uint32_t los[2] = {e.lo0, e.lo1};
        uint8_t *const dram = bus.dram();
        for (unsigned h = 0; h < 2; h++) {
            uint32_t lo = los[h], frame = frames[h];
            if (!(lo & 2))
                continue;
            uint8_t *page;
            if (ROV_LIKELY(frame < low_frames))
                page = dram + (size_t(frame) << kPageShift);
            else if (frame >= 0x100000u || !(page = bus.ram(frame << kPageShift, kPageSize)))
                continue;
            uint32_t tag = (base + h * kPageSize) | key;
            unsigned slot = (tag >> kPageShift) & (kVSlots - 1);
            VSlot &r = t.rslot[slot];
            r.tag = tag;
            r.base = page;
            if (lo & 4) {
                CodePage *cp = code[size_t(page - dram) >> kPageShift].get();
                VSlot &w = t.wslot[slot];
                w.tag = tag;
                w.base = page;
                w.code = cp ? cp->insn : nullptr;
            }
        }
        return;
    }
    for (unsigned h = 0; h < 2; h++) {
        uint32_t lo = h ? e.lo1 : e.lo0;
        if (!(lo & 2))
            continue;
        // Frames past 4 GB are nobody's memory.
        uint32_t frame = (lo >> 6) & 0xffffff;
        if (frame >= 0x100000u)
            continue;
        uint32_t pa0 = (frame << kPageShift) & ~(half - 1);
        for (uint32_t off = 0; off < half; off += kPageSize) {
            uint32_t va = base + h * half + off;
            uint8_t *page = bus.ram(pa0 + off, kPageSize);
            if (!page)
                continue;
            unsigned slot = (va >> kPageShift) & (kVSlots - 1);
            if (!watched || !watch_page(t, va, 2)) {
                t.rslot[slot].tag = va | key;
                t.rslot[slot].base = page;
            }
            if ((lo & 4) && (!watched || !watch_page(t, va, 1))) {
                size_t idx = size_t(page - bus.dram()) >> kPageShift;
                t.wslot[slot].tag = va | key;
                t.wslot[slot].base = page;
                t.wslot[slot].code = dram_code[idx] ? code[idx]->insn : nullptr;
            }
        }
    }
}

CodePage *Cpu::Impl::code_page(uint32_t pa)
{
    uint8_t *host = bus.ram(pa & ~(kPageSize - 1), kPageSize);
    if (!host)
        return nullptr;
    size_t idx = size_t(host - bus.ram(0)) >> kPageShift;
    return code[idx] ? code[idx].get() : code_page_at(idx);
}

CodePage *Cpu::Impl::code_page_at(size_t idx)
{
    code[idx].reset(new CodePage());
    code[idx]->host = bus.ram(0) + (idx << kPageShift);
    dram_code[idx] = 1;
    // Write slots of this page must now drop predecoded words.
    flush_all_wslots();
    return code[idx].get();
}

void Cpu::Impl::code_store(uint32_t pa, unsigned size)
{
    uint8_t *host = bus.ram(pa, size);
    if (!host)
        return;
    size_t idx = size_t(host - bus.ram(0)) >> kPageShift;
    if (dram_code[idx])
        code[idx]->insn[(pa & (kPageSize - 1)) >> 2].op = OP_DECODE;
}

void Cpu::Impl::invalidate_code(uint32_t pa, uint32_t len)
{
    uint8_t *base = bus.ram(0);
    for (uint32_t a = pa & ~3u; a < pa + len && a >= (pa & ~3u); a += 4) {
        uint8_t *host = bus.ram(a, 4);
        if (!host)
            continue;
        size_t idx = size_t(host - base) >> kPageShift;
        if (!dram_code[idx]) {
            a = (a | (kPageSize - 1)) - 3;  // skip the rest of the page
            continue;
        }
        code[idx]->insn[(a & (kPageSize - 1)) >> 2].op = OP_DECODE;
    }
}

void Cpu::Impl::break_links(Thread &self, uintptr_t line)
{
    Thread &o = th[self.id ^ 1];
    if (o.ll_line == line)
        o.llbit = false;
}

// Watches match user-mode accesses only: the kernel sets them for the task
// it returns to, and its own copies to a watched user buffer must not trap
// (the handler would re-run the copy forever).
static bool watch_asid_ok(const Thread &t, uint32_t hi)
{
    return (hi & 0x40000000u) || ((hi >> 16) & 0xff) == (t.entryhi & 0xff);
}

bool Cpu::Impl::watch_check(Thread &t, uint32_t va, unsigned irw)
{
    if (!(t.key & 2))
        return false;
    for (unsigned i = 0; i < kWatchPairs; i++) {
        if (!(t.watchlo[i] & irw) || !watch_asid_ok(t, t.watchhi[i]))
            continue;
        uint32_t mask = (t.watchhi[i] & 0xff8u) | 7u;
        if ((va & ~mask) != (t.watchlo[i] & ~mask))
            continue;
        t.watchhi[i] |= irw;
        exception(t, EXC_WATCH);
        return true;
    }
    return false;
}

bool Cpu::Impl::watch_page(const Thread &t, uint32_t va, unsigned irw) const
{
    // A pair covers at most 4 KiB, aligned to its size: one page.
    for (unsigned i = 0; i < kWatchPairs; i++)
        if ((t.watchlo[i] & irw) && ((va ^ t.watchlo[i]) & ~(kPageSize - 1)) == 0)
            return true;
    return false;
}

bool Cpu::Impl::fetch_page_slow(Thread &t, uint32_t pc)
{
    if (pc & 3) {
        address_error(t, EXC_ADEL, pc);
        return false;
    }
    uint32_t page = pc & ~(kPageSize - 1);
    uint32_t tag = page | t.key;
    bool plain = !trace_insn && !step_one && !profiling && !(t.watch_on & 4);
    CodePage *cp;
    // A fetch translates as a load does: a page already in the read slots
    // (an exception handler's, or the code just returned to) needs no walk.
    VSlot &s = t.rslot[(pc >> kPageShift) & (kVSlots - 1)];
    if (s.tag == (page | t.key)) {
        size_t idx = size_t(s.base - bus.ram(0)) >> kPageShift;
        cp = code[idx] ? code[idx].get() : code_page_at(idx);
    } else {
        uint64_t pa;
        if (!translate(t, pc, FETCH, pa))
            return false;
        cp = pa < 0x100000000ull ? code_page(uint32_t(pa)) : nullptr;
        if (cp && (!(t.watch_on & 2) || !watch_page(t, pc, 2))) {
            s.tag = page | t.key;
            s.base = cp->host;
        }
    }
    if (!cp) {
        // Firmware entry points may sit where no memory is.
        auto it = hooks.lower_bound(page);
        if (it == hooks.end() || it->first - page >= kPageSize) {
            exception(t, EXC_IBE);
            return false;
        }
        if (!nomem) {
            nomem.reset(new CodePage());
            for (Insn &i : nomem->insn)
                i.op = OP_IBE;
            nomem->host = nullptr;
        }
        cp = nomem.get();
    }
    t.fetch_tag = page;
    t.fetch_insns = cp->insn;
    t.fetch_host = cp->host;
    bool special = trace_insn || step_one || profiling;
    if (!special) {
        if (cp->special_va != page || cp->special_gen != special_gen) {
            bool found = false;
            if (!hooks.empty()) {
                auto it = hooks.lower_bound(page);
                found = it != hooks.end() && it->first - page < kPageSize;
            }
            if (!found && !breakpoints.empty()) {
                auto it = breakpoints.lower_bound(page);
                found = it != breakpoints.end() && it->first - page < kPageSize;
            }
            cp->special_va = page;
            cp->special_gen = special_gen;
            cp->special = found;
        }
        special = cp->special;
    }
    if (ROV_UNLIKELY(t.watch_on & 4) && (t.key & 2) && watch_page(t, pc, 4))
        special = true;
    t.fetch_special = special;
    if (plain && !special && cp != nomem.get()) {
        // The older entry gives way.
        if (t.fc_gen != special_gen) {
            t.fc_gen = special_gen;
            t.fc_tag[0] = t.fc_tag[1] = 0;
        }
        t.fc_tag[1] = t.fc_tag[0];
        t.fc_insns[1] = t.fc_insns[0];
        t.fc_host[1] = t.fc_host[0];
        t.fc_tag[0] = tag;
        t.fc_insns[0] = cp->insn;
        t.fc_host[0] = cp->host;
    }
    return true;
}

bool Cpu::Impl::load_slow(Thread &t, uint32_t va, unsigned size, uint32_t &v)
{
    bool watched = ROV_UNLIKELY(t.watch_on & 2) && (t.key & 2) && watch_page(t, va, 2);
    if (watched && watch_check(t, va, 2))
        return false;
    uint64_t pa;
    if (!translate(t, va, LOAD, pa))
        return false;
    if (pa >= 0x100000000ull) {
        exception(t, EXC_DBE);
        return false;
    }
    if (uint8_t *p = bus.ram(uint32_t(pa), size)) {
        uint8_t *page = watched ? nullptr : bus.ram(uint32_t(pa) & ~(kPageSize - 1), kPageSize);
        if (page) {
            VSlot &s = t.rslot[(va >> kPageShift) & (kVSlots - 1)];
            s.tag = (va & ~(kPageSize - 1)) | t.key;
            s.base = page;
        }
        v = size == 4 ? uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24)
            : size == 2 ? uint32_t(p[0] | p[1] << 8)
                        : p[0];
        return true;
    }
    // A register access: devices see the current time, and may change
    // interrupt lines, so the batch ends after it. Unless a line changed,
    // the thread keeps the rest of its turn: handing it over at every
    // access would leave the other thread spinning a whole turn on any
    // lock held across a few register reads.
    keep_turn = true;
    ev.advance_to(now);
    brk = true;
    if (!bus.read(uint32_t(pa), size, v)) {
        exception(t, EXC_DBE);
        return false;
    }
    if (trace_dev && t.pc >= trace_lo && t.pc <= trace_hi)
        trace_line(t, "dev read%u 0x%08x = 0x%x", size * 8, uint32_t(pa), v);
    return true;
}

bool Cpu::Impl::store_slow(Thread &t, uint32_t va, unsigned size, uint32_t v)
{
    bool watched = ROV_UNLIKELY(t.watch_on & 1) && (t.key & 2) && watch_page(t, va, 1);
    if (watched && watch_check(t, va, 1))
        return false;
    uint64_t pa;
    if (!translate(t, va, STORE, pa))
        return false;
    if (pa >= 0x100000000ull) {
        exception(t, EXC_DBE);
        return false;
    }
    if (uint8_t *p = bus.ram(uint32_t(pa), size)) {
        uint8_t *page = watched ? nullptr : bus.ram(uint32_t(pa) & ~(kPageSize - 1), kPageSize);
        size_t idx = size_t(p - bus.ram(0)) >> kPageShift;
        if (dram_code[idx])
            code_store(uint32_t(pa), size);
        if (page) {
            VSlot &s = t.wslot[(va >> kPageShift) & (kVSlots - 1)];
            s.tag = (va & ~(kPageSize - 1)) | t.key;
            s.base = page;
            s.code = dram_code[idx] ? code[idx]->insn : nullptr;
        }
        break_links(t, uintptr_t(p) & ~uintptr_t(63));
        for (unsigned k = 0; k < size; k++)
            p[k] = uint8_t(v >> (8 * k));
        return true;
    }
    keep_turn = true;
    ev.advance_to(now);
    brk = true;
    if (trace_dev && t.pc >= trace_lo && t.pc <= trace_hi)
        trace_line(t, "dev write%u 0x%08x = 0x%x", size * 8, uint32_t(pa), v);
    if (!bus.write(uint32_t(pa), size, v)) {
        exception(t, EXC_DBE);
        return false;
    }
    return true;
}

bool Cpu::Impl::ll_op(Thread &t, uint32_t va, uint32_t &v)
{
    if (ROV_UNLIKELY(t.watch_on & 2) && watch_check(t, va, 2))
        return false;
    uint64_t pa;
    if (!translate(t, va, LOAD, pa))
        return false;
    uint8_t *p = pa < 0x100000000ull ? bus.ram(uint32_t(pa), 4) : nullptr;
    if (!p) {
        // Links only hold on memory; a register read simply loads.
        t.llbit = false;
        return load_slow(t, va, 4, v);
    }
    std::memcpy(&v, p, 4);
    t.llbit = true;
    t.ll_line = uintptr_t(p) & ~uintptr_t(63);
    return true;
}

bool Cpu::Impl::sc_op(Thread &t, uint32_t va, uint32_t v, bool &ok)
{
    ok = false;
    if (ROV_UNLIKELY(t.watch_on & 1) && watch_check(t, va, 1))
        return false;
    if (!t.llbit)
        return true;
    uint64_t pa;
    if (!translate(t, va, STORE, pa))
        return false;
    t.llbit = false;
    uint8_t *p = pa < 0x100000000ull ? bus.ram(uint32_t(pa), 4) : nullptr;
    if (!p)
        return true;
    size_t idx = size_t(p - bus.ram(0)) >> kPageShift;
    if (dram_code[idx])
        code_store(uint32_t(pa), 4);
    break_links(t, uintptr_t(p) & ~uintptr_t(63));
    std::memcpy(p, &v, 4);
    ok = true;
    return true;
}

bool Cpu::Impl::cache_op(Thread &t, unsigned op, uint32_t va)
{
    unsigned kind = op >> 2;
    if (kind < 4 || kind > 6)
        return true;  // index operations: the model's caches are always coherent
    uint64_t pa;
    if (!translate(t, va, LOAD, pa))
        return false;
    // Hit operations on the instruction cache drop predecoded words of the line.
    if ((op & 3) == 0 && pa < 0x100000000ull)
        invalidate_code(uint32_t(pa) & ~63u, 64);
    return true;
}

}  // namespace rov
