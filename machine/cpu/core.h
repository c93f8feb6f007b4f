// Inside the processor model: the state of the two hardware threads, their
// TLBs and CP0 registers, the predecoded-instruction pages and the host
// pointer caches the interpreter runs on. Only machine/cpu and the debugger
// include this.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cpu/cpu.h"

namespace rov {

class Machine;
class Bus;
class EventQueue;

#define ROV_LIKELY(x) __builtin_expect(!!(x), 1)
#define ROV_UNLIKELY(x) __builtin_expect(!!(x), 0)

// Exception codes (Cause.ExcCode).
enum Exc : uint8_t {
    EXC_INT = 0,
    EXC_MOD = 1,
    EXC_TLBL = 2,
    EXC_TLBS = 3,
    EXC_ADEL = 4,
    EXC_ADES = 5,
    EXC_IBE = 6,
    EXC_DBE = 7,
    EXC_SYS = 8,
    EXC_BP = 9,
    EXC_RI = 10,
    EXC_CPU = 11,
    EXC_OV = 12,
    EXC_TR = 13,
    EXC_WATCH = 23,
    EXC_MCHECK = 24,
};
const char *exc_name(unsigned code);

// Predecoded operations. DECODE marks a slot not decoded yet (or whose word
// was overwritten): the interpreter decodes it on first use.
enum Op : uint8_t {
    OP_DECODE = 0,
    OP_NOP,
    OP_RI,
    OP_CPU1,
    OP_CPU2,
    OP_SLL, OP_SRL, OP_SRA, OP_SLLV, OP_SRLV, OP_SRAV,
    OP_JR, OP_JALR, OP_MOVZ, OP_MOVN, OP_SYSCALL, OP_BREAK,
    OP_MFHI, OP_MTHI, OP_MFLO, OP_MTLO, OP_MULT, OP_MULTU, OP_DIV, OP_DIVU,
    OP_ADD, OP_ADDU, OP_SUB, OP_SUBU, OP_AND, OP_OR, OP_XOR, OP_NOR, OP_SLT, OP_SLTU,
    OP_TGE, OP_TGEU, OP_TLT, OP_TLTU, OP_TEQ, OP_TNE,
    OP_BLTZ, OP_BGEZ, OP_BLTZL, OP_BGEZL, OP_BLTZAL, OP_BGEZAL, OP_BLTZALL, OP_BGEZALL,
    OP_TGEI, OP_TGEIU, OP_TLTI, OP_TLTIU, OP_TEQI, OP_TNEI,
    OP_J, OP_JAL, OP_BEQ, OP_BNE, OP_BLEZ, OP_BGTZ, OP_BEQL, OP_BNEL, OP_BLEZL, OP_BGTZL,
    OP_ADDI, OP_ADDIU, OP_SLTI, OP_SLTIU, OP_ANDI, OP_ORI, OP_XORI, OP_LUI,
    OP_MADD, OP_MADDU, OP_MUL, OP_MSUB, OP_MSUBU, OP_CLZ, OP_CLO,
    OP_LB, OP_LH, OP_LWL, OP_LW, OP_LBU, OP_LHU, OP_LWR,
    OP_SB, OP_SH, OP_SWL, OP_SW, OP_SWR,
    OP_CACHE, OP_LL, OP_SC,
    OP_MFC0, OP_MTC0, OP_TLBR, OP_TLBWI, OP_TLBWR, OP_TLBP, OP_ERET, OP_WAIT,
    OP_IBE,  // fetched from no memory (a page that holds only firmware hooks)
    OP_COUNT_
};

struct Insn {
    uint8_t op, rs, rt, rd;
    uint32_t imm;  // sign- or zero-extended immediate, shift amount, target, select
};
Insn decode(uint32_t word);
// Disassembles one instruction word at `pc` into `buf` (for traces and dumps).
void disassemble(uint32_t word, uint32_t pc, char *buf, size_t len);

constexpr unsigned kPageShift = 12;
constexpr uint32_t kPageSize = 1u << kPageShift;

// The predecoded words of one physical page of DRAM.
struct CodePage {
    Insn insn[kPageSize / 4];
    uint8_t *host;  // the page's bytes
    // Whether hooks or breakpoints sit on the virtual page last fetched
    // from here, as of generation special_gen of those tables.
    uint32_t special_va = 1;
    uint64_t special_gen = 0;
    bool special = false;
};

// A TLB entry as written by TLBWI/TLBWR.
struct TlbEntry {
    uint32_t mask;  // PageMask
    uint32_t hi;    // EntryHi (VPN2 | ASID)
    uint32_t lo0, lo1;
    bool g;
};

// One slot of a thread's virtual-page host-pointer cache. `tag` is the page's
// virtual base OR-ed with the thread's translation key, so a change of ASID
// or mode simply misses.
struct VSlot {
    uint32_t tag;
    uint8_t *base;
    Insn *code;  // write slots of code pages: the predecoded words to drop
};
constexpr unsigned kVSlots = 512;

constexpr unsigned kTlbEntries = 32;
constexpr unsigned kTlbBuckets = 64;
inline unsigned tlb_bucket_index(uint32_t va) { return (va >> 13) & (kTlbBuckets - 1); }
constexpr unsigned kWatchPairs = 4;

struct Thread {
    uint32_t r[32];
    uint32_t hi, lo;
    uint32_t pc, npc;  // the next instruction and the one after it
    bool delay;        // the instruction at pc sits in a branch delay slot
    unsigned id;

    bool running;  // released from reset
    bool waiting;  // in WAIT
    uint64_t retired;

    // CP0.
    uint32_t index, entrylo0, entrylo1, context, pagemask, wired;
    uint32_t badvaddr, entryhi, compare, status, cause_own, epc, errorepc;
    uint32_t config0, cmt_local;  // CP0 22 select 3 (window bits)
    uint64_t count_base;          // Count = now/2 - count_base
    uint64_t timer_at;            // cycle at which Count next equals Compare
    bool timer_pending;           // IP7
    uint8_t irq_lines;            // IP2..IP6 from the chip (bits 2..6)
    TlbEntry tlb[kTlbEntries];
    // The match terms of each entry, laid out for a branch-free scan: an
    // address matches entry i when ((va & vmask) ^ vbase) | ((asid ^ easid) & amask)
    // is zero (amask is 0 for global entries).
    uint32_t tlb_vmask[kTlbEntries], tlb_vbase[kTlbEntries];
    uint32_t tlb_easid[kTlbEntries], tlb_amask[kTlbEntries];
    // The entries that can match an address: entries of the smallest page
    // size sit in the bucket of their VPN2's low bits, larger pages in
    // tlb_big (candidates everywhere). tlb_bucket_of[i] is entry i's bucket,
    // kTlbBuckets for a large page.
    uint32_t tlb_bucket[kTlbBuckets];
    uint32_t tlb_big;
    uint8_t tlb_bucket_of[kTlbEntries];
    // Entries that may match an address together with another one (kept
    // conservatively: a bit may stay set after its partner changed), and the
    // entry that matched last: a hit there with no possible duplicate needs
    // no full scan.
    uint32_t tlb_dup;
    unsigned tlb_last;

    // Watch registers: WatchLo (address, I/R/W enables) and WatchHi (G,
    // ASID, mask, I/R/W hit status) per pair; watch_on is the OR of every
    // pair's enables, so the common case tests one byte.
    uint32_t watchlo[kWatchPairs], watchhi[kWatchPairs];
    uint8_t watch_on;

    // LL/SC: the link and the host address of the linked 64-byte line.
    bool llbit;
    uintptr_t ll_line;

    // Translation key for the host-pointer caches (valid bit, user mode, ASID).
    uint32_t key;
    bool window;  // upper-memory window open
    VSlot rslot[kVSlots], wslot[kVSlots];
    // The code page the thread is running in.
    uint32_t fetch_tag;
    Insn *fetch_insns;
    uint8_t *fetch_host;
    bool fetch_special;  // hooks, breakpoints or tracing on this page
    // The last two plain code pages fetched from (no hooks, breakpoints or
    // watches), tagged like the slots: a loop and the exception handler it
    // keeps entering switch pages without walking the TLB. Dropped with the
    // read slots, and when the hooks or breakpoints change (fc_gen).
    uint32_t fc_tag[2];
    Insn *fc_insns[2];
    uint8_t *fc_host[2];
    uint64_t fc_gen;
};

struct Cpu::Impl {
    Impl(Cpu &face, Machine &m);

    Cpu &face;
    Machine &m;
    Bus &bus;
    EventQueue &ev;
    Thread th[kThreads];
    uint64_t now = 0;        // virtual time (cycles)
    bool brk = false;        // interrupt-relevant state changed: end the batch
    // The batch ended at a device-register access that changed no interrupt
    // line: the thread may run out the rest of its turn.
    bool keep_turn = false;
    // The batch ended at a CP0 write that may raise an interrupt (Cause,
    // Count, Compare, the thread controls): the writer runs on for at most
    // kCp0Grace more instructions before the other thread gets its turn,
    // as on the core, where both threads issue while the interrupt is taken.
    bool cp0_grace = false;
    static constexpr uint64_t kCp0Grace = 64;
    uint32_t sw_latch = 0;   // Cause SW0/SW1, shared by both threads
    uint32_t cmt_shared[8];  // CP0 22 selects other than 3
    uint32_t config7 = 0;

    // Predecoded code pages, indexed by DRAM page number.
    std::vector<std::unique_ptr<CodePage>> code;
    std::vector<uint8_t> dram_code;  // 1 where code[] holds a page (fast test)
    uint32_t low_frames = 0;         // DRAM frames at physical 0

    // Firmware hooks and debugger breakpoints by virtual address.
    std::map<uint32_t, PcHook> hooks;
    std::unique_ptr<CodePage> nomem;  // OP_IBE everywhere
    std::map<uint32_t, int> breakpoints;  // address -> kind (unused value)
    uint64_t special_gen = 1;  // bumped at every change of hooks or breakpoints
    bool stop_on_break = false;
    bool break_hit = false;
    unsigned break_thread = 0;
    bool step_one = false;  // the debugger single-steps

    // Tracing.
    bool trace_insn = false, trace_exc = false, trace_cp0 = false, trace_dev = false;
    uint32_t trace_lo = 0, trace_hi = 0xffffffff;
    FILE *trace_out = nullptr;
    uint64_t trace_hash = 1469598103934665603ull;

    // Profiling: instructions run at each pc, per thread, kernel mode [0]
    // and user mode [1] apart. Counting takes the special path for every
    // instruction, so it costs nothing when off.
    bool profiling = false;
    std::unordered_map<uint32_t, uint64_t> profile[kThreads][2];
    // Calls in kernel mode, both threads together: (target << 32 | return
    // address) -> how often. A call is an instruction whose thread's ra
    // points just past the previous instruction, the call's delay slot.
    std::unordered_map<uint64_t, uint64_t> profile_calls;
    uint32_t profile_last_pc[kThreads] = {0, 0};

    // The last kseg0 exception vector found to be in memory (no need to
    // look again at the next exception).
    uint32_t vector_in_memory = 0;

    // --- interpreter (interp.cpp)
    uint64_t run_batch(Thread &t, uint64_t n);

    // --- translation and memory (mem.cpp)
    // Translates va for an access; on failure raises the exception and
    // returns false.
    enum Access { LOAD, STORE, FETCH };
    bool translate(Thread &t, uint32_t va, Access a, uint64_t &pa, bool raise = true);
    // Bit i set when TLB entry i matches va under the current ASID.
    static uint32_t tlb_match(Thread &t, uint32_t va);
    // Writes entry i (fields apart: a record just built on the stack and
    // copied whole would stall the host on the copy).
    static void tlb_set(Thread &t, unsigned i, uint32_t mask, uint32_t hi, uint32_t lo0, uint32_t lo1,
                        bool g);
    // Stores the host pointers of TLB entry i's pages, just written.
    void prefill_entry(Thread &t, unsigned i);
    bool ll_op(Thread &t, uint32_t va, uint32_t &v);
    bool sc_op(Thread &t, uint32_t va, uint32_t v, bool &ok);
    bool cache_op(Thread &t, unsigned op, uint32_t va);
    bool load_slow(Thread &t, uint32_t va, unsigned size, uint32_t &v);
    bool store_slow(Thread &t, uint32_t va, unsigned size, uint32_t v);
    // Points fetch_insns at pc's code page; false when the fetch raised an
    // exception. A page among the last two plain ones needs no walk.
    bool fetch_page(Thread &t, uint32_t pc)
    {
        uint32_t tag = (pc & ~(kPageSize - 1)) | t.key;
        if (ROV_LIKELY(!(pc & 3) && t.fc_gen == special_gen && !trace_insn && !step_one && !profiling &&
                       !(t.watch_on & 4))) {
            for (unsigned j = 0; j < 2; j++) {
                if (t.fc_tag[j] != tag)
                    continue;
                t.fetch_tag = pc & ~(kPageSize - 1);
                t.fetch_insns = t.fc_insns[j];
                t.fetch_host = t.fc_host[j];
                t.fetch_special = false;
                return true;
            }
        }
        return fetch_page_slow(t, pc);
    }
    bool fetch_page_slow(Thread &t, uint32_t pc);
    CodePage *code_page(uint32_t pa);
    CodePage *code_page_at(size_t idx);  // creates the page of DRAM page idx
    void code_store(uint32_t pa, unsigned size);
    void invalidate_code(uint32_t pa, uint32_t len);
    void flush_vcache(Thread &t);
    void flush_all_wslots();
    void forget_range(Thread &t, uint32_t base, uint32_t span);
    void update_key(Thread &t)
    {
        bool user = (t.status & 0x18) == 0x10 && !(t.status & 6);
        uint32_t key = 1u | (user ? 2u : 0u) | ((t.entryhi & 0xff) << 2);
        if (key != t.key) {
            t.key = key;
            t.fetch_tag = 1;
        }
    }
    void break_links(Thread &self, uintptr_t line);
    // Watch registers: `irw` is the access kind (4 fetch, 2 load, 1 store).
    // watch_check raises the exception (returning true) when a user-mode
    // access of that kind matches a pair; watch_page says whether a pair of
    // that kind covers the page, so its host pointer must not be cached.
    bool watch_check(Thread &t, uint32_t va, unsigned irw);
    bool watch_page(const Thread &t, uint32_t va, unsigned irw) const;

    // --- CP0, TLB, exceptions (cp0.cpp)
    uint32_t cp0_read(Thread &t, unsigned reg, unsigned sel);
    void cp0_write(Thread &t, unsigned reg, unsigned sel, uint32_t v);
    // The registers whose write changes nothing else (Index, EntryLo0/1,
    // Context, PageMask, EPC): written here, true; false for the others.
    static bool cp0_write_plain(Thread &t, unsigned reg, unsigned sel, uint32_t v)
    {
        if (sel)
            return false;
        switch (reg) {
        case 0: t.index = (t.index & 0x80000000u) | (v & (kTlbEntries - 1)); return true;
        case 2: t.entrylo0 = v & 0x3fffffff; return true;
        case 3: t.entrylo1 = v & 0x3fffffff; return true;
        case 4: t.context = (t.context & 0x007ffff0) | (v & 0xff800000u); return true;
        case 5: t.pagemask = v & 0x1fffe000; return true;
        case 14: t.epc = v; return true;
        default: return false;
        }
    }
    uint32_t cause(const Thread &t) const;
    uint32_t count(const Thread &t) const { return uint32_t(now / 2 - t.count_base); }
    void retime(Thread &t);
    void tlbr(Thread &t), tlbwi(Thread &t), tlbwr(Thread &t), tlbp(Thread &t);
    uint32_t random(const Thread &t) const;
    void eret(Thread &t);
    // Takes an exception for the instruction at t.pc (t.delay says whether
    // it sits in a delay slot).
    void exception(Thread &t, unsigned code, unsigned ce = 0);
    void address_error(Thread &t, unsigned code, uint32_t va);
    void tlb_exception(Thread &t, unsigned code, uint32_t va, bool refill);
    bool interrupt_pending(const Thread &t) const;
    bool can_wake(const Thread &t) const;
    void reset_thread(Thread &t, uint32_t pc);
    uint32_t exception_base(const Thread &t) const;

    // --- scheduler (cpu.cpp)
    void run(uint64_t until);
    void trace_line(Thread &t, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
};

}  // namespace rov
