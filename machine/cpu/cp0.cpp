// Coprocessor 0 of each hardware thread: the registers, the TLB instructions,
// exception entry and return, interrupts and the Count/Compare timer.
#include <cstdarg>
#include <cstring>

#include "cpu/core.h"
#include "dev/chip.h"
#include "machine.h"

namespace rov {

namespace {
constexpr uint32_t kPrid = 0x0002a044;
constexpr uint32_t kConfig0 = 0x80000083;
constexpr uint32_t kConfig1 = 0x3eab7488;  // WR: watch registers present
constexpr uint32_t kCbr = 0x1ff00000;  // the core register block
constexpr uint32_t kStatusWritable = 0x10000000 | 0x00400000 | 0x00080000 | 0xff00 | 0x1f;
constexpr uint32_t ST_IE = 1, ST_EXL = 2, ST_ERL = 4, ST_BEV = 0x00400000;
constexpr uint32_t CAUSE_BD = 0x80000000u, CAUSE_IV = 0x00800000;
}  // namespace

const char *exc_name(unsigned code)
{
    static const char *const names[32] = {
        "Int",  "Mod", "TLBL", "TLBS", "AdEL", "AdES", "IBE", "DBE", "Sys",  "Bp",     "RI",
        "CpU",  "Ov",  "Tr",   "14",   "FPE",  "16",   "17",  "C2E", "19",   "20",     "21",
        "MDMX", "WATCH", "MCheck", "25", "26", "27",   "28",  "29",  "CacheErr", "31"};
    return names[code & 31];
}

uint32_t Cpu::Impl::cause(const Thread &t) const
{
    uint32_t c = t.cause_own;
    c |= uint32_t(t.irq_lines & 0x7c) << 8;
    if (t.timer_pending)
        c |= 0x8000;
    // Each thread sees only its own bit of the shared software latch.
    c |= sw_latch & (0x100u << t.id);
    return c;
}

bool Cpu::Impl::interrupt_pending(const Thread &t) const
{
    return (t.status & ST_IE) && !(t.status & (ST_EXL | ST_ERL)) &&
           (cause(t) & t.status & 0xff00);
}

bool Cpu::Impl::can_wake(const Thread &t) const
{
    return (t.status & ST_IE) && !(t.status & (ST_EXL | ST_ERL)) && (t.status & 0xff00);
}

void Cpu::Impl::retime(Thread &t)
{
    uint32_t delta = t.compare - count(t);
    uint64_t d = delta ? delta : (1ull << 32);
    t.timer_at = (now / 2 + d) * 2;
}

uint32_t Cpu::Impl::random(const Thread &t) const
{
    if (t.wired >= kTlbEntries)
        return kTlbEntries - 1;
    uint32_t range = kTlbEntries - t.wired;
    // A power-of-two range (no wired entries) needs no division.
    uint32_t r = (range & (range - 1)) == 0 ? uint32_t(now) & (range - 1) : uint32_t(now % range);
    return kTlbEntries - 1 - r;
}

// A changed pair drops the host pointers of the pages it covered and now
// covers, so user accesses there take the checking slow path; the thread
// also looks at its code page again (instruction watches).
static void watch_write(Cpu::Impl &c, Thread &t, unsigned reg, unsigned sel, uint32_t v)
{
    uint32_t old_lo = t.watchlo[sel], old_hi = t.watchhi[sel];
    if (reg == 18)
        t.watchlo[sel] = v;
    else  // G, ASID and mask are written; the I/R/W hit bits clear on 1
        t.watchhi[sel] = (v & 0x40ff0ff8u) | (old_hi & 7u & ~v);
    if (t.watchlo[sel] == old_lo && (t.watchhi[sel] & ~7u) == (old_hi & ~7u))
        return;
    t.watch_on = 0;
    for (unsigned i = 0; i < kWatchPairs; i++)
        t.watch_on |= uint8_t(t.watchlo[i] & 7);
    c.forget_range(t, old_lo & ~(kPageSize - 1), kPageSize);
    c.forget_range(t, t.watchlo[sel] & ~(kPageSize - 1), kPageSize);
    t.fetch_tag = 1;
}

uint32_t Cpu::Impl::cp0_read(Thread &t, unsigned reg, unsigned sel)
{
    switch (reg * 8 + sel) {
    case 0 * 8: return t.index;
    case 1 * 8: return random(t);
    case 2 * 8: return t.entrylo0;
    case 3 * 8: return t.entrylo1;
    case 4 * 8: return t.context;
    case 5 * 8: return t.pagemask;
    case 6 * 8: return t.wired;
    case 8 * 8: return t.badvaddr;
    case 9 * 8: return count(t);
    case 10 * 8: return t.entryhi;
    case 11 * 8: return t.compare;
    case 12 * 8: return t.status;
    case 13 * 8: return cause(t);
    case 14 * 8: return t.epc;
    case 15 * 8: return kPrid;
    case 16 * 8: return t.config0;
    case 16 * 8 + 1: return kConfig1;
    case 16 * 8 + 7: return config7;
    case 22 * 8 + 0: return cmt_shared[0] | 0x40;
    case 22 * 8 + 3: return (t.cmt_local & 0x7fffffff) | (t.id << 31);
    case 22 * 8 + 6: return kCbr;
    case 22 * 8 + 1: case 22 * 8 + 2: case 22 * 8 + 4: case 22 * 8 + 5: case 22 * 8 + 7:
        return cmt_shared[sel];
    case 18 * 8 + 0: case 18 * 8 + 1: case 18 * 8 + 2: case 18 * 8 + 3:
        return t.watchlo[sel];
    case 19 * 8 + 0: case 19 * 8 + 1: case 19 * 8 + 2: case 19 * 8 + 3:
        // M says another pair follows.
        return t.watchhi[sel] | (sel + 1 < kWatchPairs ? 0x80000000u : 0);
    case 30 * 8: return t.errorepc;
    default: return 0;
    }
}

void Cpu::Impl::cp0_write(Thread &t, unsigned reg, unsigned sel, uint32_t v)
{
    if (trace_cp0 && t.pc >= trace_lo && t.pc <= trace_hi)
        trace_line(t, "cp0 write $%u,%u = 0x%08x", reg, sel, v);
    if (cp0_write_plain(t, reg, sel, v))
        return;
    switch (reg * 8 + sel) {
    case 6 * 8: t.wired = v & (kTlbEntries - 1); break;
    case 9 * 8:
        t.count_base = now / 2 - v;
        retime(t);
        break;
    case 10 * 8:
        t.entryhi = v & 0xffffe0ffu;
        update_key(t);
        break;
    case 11 * 8:
        t.compare = v;
        t.timer_pending = false;
        retime(t);
        break;
    case 12 * 8: {
        uint32_t old = t.status;
        t.status = v & kStatusWritable;
        if ((old ^ t.status) & ST_ERL)
            flush_vcache(t);
        update_key(t);
        break;
    }
    case 13 * 8:
        t.cause_own = (t.cause_own & ~CAUSE_IV) | (v & CAUSE_IV);
        for (unsigned b = 0; b < 2; b++) {
            uint32_t bit = 0x100u << b;
            uint32_t seen = b == t.id ? (sw_latch & bit) : 0;
            if ((v & bit) != seen)
                sw_latch = (sw_latch & ~bit) | (v & bit);
        }
        break;
    case 16 * 8: t.config0 = (t.config0 & ~7u) | (v & 7); break;
    case 16 * 8 + 7: config7 = v; break;
    case 22 * 8 + 3: {
        bool was = t.window;
        t.cmt_local = v & 0x7fffffff;
        t.window = (t.cmt_local & 0x1200) == 0x1200;
        if (was != t.window)
            flush_vcache(t);
        break;
    }
    case 22 * 8 + 2: {
        uint32_t old = cmt_shared[2];
        cmt_shared[2] = v;
        // Bit 0 releases thread 1 from reset.
        if ((v & 1) && !(old & 1) && !th[1].running)
            reset_thread(th[1], m.core().reset_vector(1));
        break;
    }
    case 22 * 8 + 0: case 22 * 8 + 1: case 22 * 8 + 4: case 22 * 8 + 5: case 22 * 8 + 7:
        cmt_shared[sel] = v;
        break;
    case 18 * 8 + 0: case 18 * 8 + 1: case 18 * 8 + 2: case 18 * 8 + 3:
    case 19 * 8 + 0: case 19 * 8 + 1: case 19 * 8 + 2: case 19 * 8 + 3:
        watch_write(*this, t, reg, sel, v);
        break;
    case 30 * 8: t.errorepc = v; break;
    default: break;  // read-only or not implemented
    }
    // The scheduler looks again when interrupts, the timer or the other
    // thread may be affected. The writer keeps a short grace of its turn: an
    // interrupt it raises for the other thread (a cross-processor call) must
    // not stop it in the middle of the critical section around the write.
    switch (reg) {
    case 9: case 11: case 13: case 22:
        brk = true;
        cp0_grace = true;
        break;
    case 12:
        if (interrupt_pending(t))
            brk = true;
        break;
    }
}

void Cpu::Impl::tlbr(Thread &t)
{
    const TlbEntry &e = t.tlb[t.index & (kTlbEntries - 1)];
    t.pagemask = e.mask;
    t.entryhi = e.hi;
    t.entrylo0 = e.lo0 | (e.g ? 1 : 0);
    t.entrylo1 = e.lo1 | (e.g ? 1 : 0);
    update_key(t);
}

static void write_entry(Thread &t, unsigned i)
{
    Cpu::Impl::tlb_set(t, i, t.pagemask, t.entryhi & ~t.pagemask, t.entrylo0 & ~1u, t.entrylo1 & ~1u,
                       (t.entrylo0 & t.entrylo1 & 1) != 0);
}

// Drops the host pointers a TLB entry may have produced.
static void forget_entry(Cpu::Impl &c, Thread &t, const TlbEntry &e)
{
    uint32_t span = (e.mask | 0x1fffu) + 1;
    uint32_t base = e.hi & ~(span - 1);
    c.forget_range(t, base, span);
}

void Cpu::Impl::tlbwi(Thread &t)
{
    unsigned i = t.index & (kTlbEntries - 1);
    forget_entry(*this, t, t.tlb[i]);
    write_entry(t, i);
    // Host pointers of the new entry's pages can only exist through another
    // entry matching them too.
    if (t.tlb_dup & (1u << i))
        forget_entry(*this, t, t.tlb[i]);
    prefill_entry(t, i);
}

void Cpu::Impl::tlbwr(Thread &t)
{
    unsigned i = random(t);
    forget_entry(*this, t, t.tlb[i]);
    write_entry(t, i);
    if (t.tlb_dup & (1u << i))
        forget_entry(*this, t, t.tlb[i]);
    prefill_entry(t, i);
}

void Cpu::Impl::tlbp(Thread &t)
{
    uint32_t hits = tlb_match(t, t.entryhi);
    if (hits)
        t.index = __builtin_ctz(hits);
    else
        t.index = 0x80000000u | (t.index & (kTlbEntries - 1));
}

uint32_t Cpu::Impl::exception_base(const Thread &t) const
{
    const CoreShared &c = m.core();
    if (t.status & ST_BEV) {
        if (c.reloc[t.id] & CoreShared::kRelocEnable)
            return c.reset_vector(t.id) + 0x200;
        return 0xbfc00200u;
    }
    // Once the core's vectors are relocated the kernel's exception base
    // moves above the reset and warm-restart vectors.
    if ((c.reloc[0] | c.reloc[1]) & CoreShared::kRelocEnable)
        return 0x80000400u;
    return 0x80000000u;
}

static void exception_at(Cpu::Impl &c, Thread &t, unsigned code, unsigned ce, uint32_t offset)
{
    uint32_t faulting = t.pc;
    if (!(t.status & ST_EXL)) {
        t.epc = t.delay ? t.pc - 4 : t.pc;
        t.cause_own = (t.cause_own & ~CAUSE_BD) | (t.delay ? CAUSE_BD : 0);
    }
    t.cause_own = (t.cause_own & ~(0x7cu | 0x30000000u)) | (code << 2) | (ce << 28);
    t.status |= ST_EXL;
    t.llbit = false;
    t.waiting = false;
    uint32_t base = c.exception_base(t);
    uint32_t vector = base + offset;
    if ((t.status & ST_BEV) && (c.m.core().reloc[t.id] & CoreShared::kRelocEnable) &&
        offset == 0x200)
        vector = base + 0x180;  // one BEV vector for exceptions and interrupts
    if (c.trace_exc && faulting >= c.trace_lo && faulting <= c.trace_hi)
        c.trace_line(t, "exception %s at 0x%08x%s (BadVAddr 0x%08x) -> 0x%08x", exc_name(code),
                     faulting, t.delay ? " in delay slot" : "", t.badvaddr, vector);
    t.pc = vector;
    t.npc = vector + 4;
    t.delay = false;
    c.update_key(t);

    // Bad guest behaviour ends the run with a report instead of spinning.
    // A vector in kseg0 found in memory once stays there.
    char detail[160];
    bool handler = vector == c.vector_in_memory;
    if (!handler) {
        uint64_t pa = 0;
        handler = c.translate(t, vector, Cpu::Impl::FETCH, pa, false) && pa < 0x100000000ull &&
                  c.bus.ram(uint32_t(pa), 4);
        if (handler && vector >= 0x80000000u && vector < 0xa0000000u)
            c.vector_in_memory = vector;
    }
    if (!handler) {
        std::snprintf(detail, sizeof detail,
                      "thread %u: exception %s at pc 0x%08x (BadVAddr 0x%08x) with no handler at "
                      "0x%08x",
                      t.id, exc_name(code), faulting, t.badvaddr, vector);
        c.m.stop(StopReason::GuestFault, 3, detail);
        c.brk = true;
    } else if (faulting == vector && code != EXC_INT) {
        std::snprintf(detail, sizeof detail,
                      "thread %u: exception %s loops at its own vector 0x%08x (BadVAddr 0x%08x)",
                      t.id, exc_name(code), vector, t.badvaddr);
        c.m.stop(StopReason::GuestFault, 3, detail);
        c.brk = true;
    }
}

void Cpu::Impl::exception(Thread &t, unsigned code, unsigned ce)
{
    uint32_t offset = 0x180;
    if (code == EXC_INT && (t.cause_own & CAUSE_IV))
        offset = 0x200;
    exception_at(*this, t, code, ce, offset);
}

void Cpu::Impl::address_error(Thread &t, unsigned code, uint32_t va)
{
    t.badvaddr = va;
    exception(t, code);
}

void Cpu::Impl::tlb_exception(Thread &t, unsigned code, uint32_t va, bool refill)
{
    t.badvaddr = va;
    t.context = (t.context & 0xff800000u) | ((va >> 9) & 0x007ffff0u);
    t.entryhi = (va & 0xffffe000u) | (t.entryhi & 0xff);
    exception_at(*this, t, code, 0, refill && !(t.status & ST_EXL) ? 0 : 0x180);
}

void Cpu::Impl::eret(Thread &t)
{
    if (t.status & ST_ERL) {
        t.pc = t.errorepc;
        t.status &= ~ST_ERL;
        flush_vcache(t);
    } else {
        t.pc = t.epc;
        t.status &= ~ST_EXL;
    }
    t.npc = t.pc + 4;
    t.delay = false;
    t.llbit = false;
    update_key(t);
    if (interrupt_pending(t))
        brk = true;
}

void Cpu::Impl::reset_thread(Thread &t, uint32_t pc)
{
    // The interrupt lines are the chip's: they keep their level across a
    // thread reset.
    unsigned id = t.id;
    uint8_t lines = t.irq_lines;
    std::memset(&t, 0, sizeof t);
    t.id = id;
    t.irq_lines = lines;
    t.running = true;
    t.status = ST_BEV | ST_ERL;
    t.config0 = kConfig0;
    t.pc = pc;
    t.npc = pc + 4;
    // Distinct never-matching entries, so the first mapped access refills
    // instead of hitting duplicates.
    for (unsigned i = 0; i < kTlbEntries; i++)
        tlb_set(t, i, 0, 0x80000000u + i * 0x2000, 0, 0, false);
    t.count_base = now / 2;
    retime(t);
    t.key = 0;
    update_key(t);
    flush_vcache(t);
    brk = true;
}

void Cpu::Impl::trace_line(Thread &t, const char *fmt, ...)
{
    FILE *f = trace_out ? trace_out : stderr;
    std::fprintf(f, "[%llu] t%u ", (unsigned long long)now, t.id);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f, fmt, ap);
    va_end(ap);
    std::fputc('\n', f);
}

}  // namespace rov
