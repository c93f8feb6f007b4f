// The processor's face and its scheduler: both hardware threads run in turn
// in fixed quanta on one virtual clock; device events run between batches;
// when every thread waits, time jumps to the next thing that can wake one.
#include "cpu/cpu.h"

#include <csignal>
#include <cstring>

#include "cpu/core.h"
#include "dev/chip.h"
#include "machine.h"

namespace rov {

namespace {
volatile std::sig_atomic_t host_stop = 0;
}  // namespace

void Cpu::request_host_stop() { host_stop = 1; }

Cpu::Impl::Impl(Cpu &f, Machine &mm) : face(f), m(mm), bus(mm.bus()), ev(mm.events())
{
    std::memset(th, 0, sizeof th);
    std::memset(cmt_shared, 0, sizeof cmt_shared);
    for (unsigned i = 0; i < kThreads; i++)
        th[i].id = i;
    size_t pages = size_t((bus.dram_size() + kPageSize - 1) >> kPageShift);
    code.resize(pages);
    dram_code.assign(pages, 0);
    low_frames = uint32_t(std::min<uint64_t>(bus.dram_size(), Bus::kLowRamLimit) >> kPageShift);
    bus.set_write_observer(
        [](void *ctx, uint32_t pa, uint32_t len) {
            static_cast<Cpu::Impl *>(ctx)->invalidate_code(pa, len);
        },
        this);
}

void Cpu::Impl::run(uint64_t until)
{
    unsigned turn = 0;
    const uint64_t budget = m.config().max_insns;
    // The interleaving of the two threads: a smaller quantum switches more
    // often, which shakes out races between them.
    const uint64_t quantum = std::max<uint64_t>(m.config().quantum, 1);
    // What is left of the current turn when a batch ended early at a device
    // access; the same thread continues with it.
    Thread *kept = nullptr;
    uint64_t turn_left = quantum;
    while (!m.stopped() && !break_hit && now < until) {
        if (host_stop) {
            m.stop(StopReason::Stopped, 130, "interrupted by the host");
            break;
        }
        ev.advance_to(now);
        if (m.stopped())
            break;
        uint64_t next = std::min(ev.next(), until);
        for (Thread &t : th) {
            if (!t.running)
                continue;
            while (t.timer_at <= now) {
                t.timer_pending = true;
                t.timer_at += 1ull << 33;
            }
            next = std::min(next, t.timer_at);
        }

        // Pick the next thread that can run, taking pending interrupts.
        Thread *run = nullptr;
        const unsigned first = kept ? kept->id : turn;
        for (unsigned k = 0; k < kThreads && !run; k++) {
            Thread &t = th[(first + k) % kThreads];
            if (!t.running)
                continue;
            if (interrupt_pending(t))
                exception(t, EXC_INT);
            if (m.stopped())
                return;
            if (!t.waiting) {
                run = &t;
                turn = (t.id + 1) % kThreads;
            }
        }
        if (run != kept)
            turn_left = quantum;
        kept = nullptr;

        if (!run) {
            // Every running thread waits.
            m.chip().all_threads_waiting();
            if (m.stopped())
                break;
            // A chip powered down in deep standby wakes on a device event.
            bool wakeable = m.chip().in_deep_standby();
            uint64_t wake = ev.next();
            for (Thread &t : th)
                if (t.running && !t.waiting)
                    wakeable = true, wake = now;
            for (Thread &t : th) {
                if (!t.running || !t.waiting || !can_wake(t))
                    continue;
                wakeable = true;
                if (t.status & 0x8000)
                    wake = std::min(wake, t.timer_at);
            }
            if (!wakeable) {
                m.stop(StopReason::PowerOff, 0, "halted: every thread waits with interrupts off");
                break;
            }
            if (wake == UINT64_MAX) {
                m.stop(StopReason::GuestFault, 3,
                       "every thread waits and nothing is scheduled that could wake one");
                break;
            }
            if (wake > now)
                now = std::min(wake, until);
            continue;
        }

        uint64_t n = std::min(next - now, turn_left);
        if (budget) {
            uint64_t done = th[0].retired + th[1].retired;
            if (done >= budget) {
                m.stop(StopReason::Budget, 2,
                       std::to_string(budget) + " instructions run");
                break;
            }
            n = std::min(n, budget - done);
        }
        if (step_one)
            n = 1;
        if (n == 0)
            n = 1;
        keep_turn = false;
        cp0_grace = false;
        uint64_t done = run_batch(*run, n);
        if (step_one)
            break;
        if ((keep_turn || cp0_grace) && done < turn_left && run->running && !run->waiting) {
            kept = run;
            turn_left -= done;
            if (!keep_turn)
                turn_left = std::min(turn_left, kCp0Grace);
        }
    }
}

// ---- the face

Cpu::Cpu(Machine &m) : impl_(new Impl(*this, m)) {}
Cpu::~Cpu() = default;

void Cpu::reset()
{
    Impl &c = *impl_;
    c.reset_thread(c.th[0], 0xbfc00000u);
    std::memset(&c.th[1], 0, sizeof c.th[1]);
    c.th[1].id = 1;
    c.sw_latch = 0;
    std::memset(c.cmt_shared, 0, sizeof c.cmt_shared);
    c.config7 = 0;
    for (auto &p : c.code)
        if (p)
            std::memset(p->insn, 0, sizeof p->insn);
}

void Cpu::run(uint64_t until) { impl_->run(until); }

uint64_t Cpu::retired(unsigned t) const { return impl_->th[t].retired; }

uint64_t Cpu::now() const { return impl_->now; }

void Cpu::set_irq(unsigned t, unsigned ip, bool level)
{
    Thread &th = impl_->th[t];
    uint8_t bit = uint8_t(1u << ip);
    th.irq_lines = level ? (th.irq_lines | bit) : (th.irq_lines & ~bit);
    impl_->brk = true;
    impl_->keep_turn = false;
    impl_->cp0_grace = false;
}

uint32_t Cpu::gpr(unsigned t, unsigned r) const { return impl_->th[t].r[r]; }
void Cpu::set_gpr(unsigned t, unsigned r, uint32_t v)
{
    if (r)
        impl_->th[t].r[r] = v;
}
uint32_t Cpu::hi(unsigned t) const { return impl_->th[t].hi; }
uint32_t Cpu::lo(unsigned t) const { return impl_->th[t].lo; }
uint32_t Cpu::pc(unsigned t) const { return impl_->th[t].pc; }
void Cpu::set_pc(unsigned t, uint32_t pc)
{
    Thread &th = impl_->th[t];
    th.pc = pc;
    th.npc = pc + 4;
    th.delay = false;
}
uint32_t Cpu::cp0(unsigned t, unsigned reg, unsigned sel) const
{
    return impl_->cp0_read(impl_->th[t], reg, sel);
}
void Cpu::set_cp0(unsigned t, unsigned reg, unsigned sel, uint32_t v)
{
    impl_->cp0_write(impl_->th[t], reg, sel, v);
}
bool Cpu::waiting(unsigned t) const { return impl_->th[t].waiting; }

void Cpu::hold_in_reset(unsigned t)
{
    Thread &th = impl_->th[t];
    th.running = false;
    th.waiting = false;
    // Thread 1's release bit goes with it: the next release is an edge.
    if (t == 1)
        impl_->cmt_shared[2] &= ~1u;
}

void Cpu::start_thread(unsigned t, uint32_t pc) { impl_->reset_thread(impl_->th[t], pc); }

bool Cpu::running(unsigned t) const { return impl_->th[t].running; }

void Cpu::add_pc_hook(uint32_t vaddr, PcHook hook)
{
    impl_->hooks[vaddr] = std::move(hook);
    impl_->special_gen++;
    for (Thread &t : impl_->th)
        t.fetch_tag = 1;
}

static bool virt_access(Cpu::Impl &c, unsigned t, uint32_t va, uint8_t *buf, uint32_t len,
                        bool write)
{
    Thread &th = c.th[t];
    uint32_t key = th.key;
    th.key &= ~2u;  // as the kernel would see it
    bool ok = true;
    while (len && ok) {
        uint32_t chunk = std::min(len, kPageSize - (va & (kPageSize - 1)));
        uint64_t pa;
        ok = c.translate(th, va, write ? Cpu::Impl::STORE : Cpu::Impl::LOAD, pa, false);
        if (ok && pa < 0x100000000ull) {
            if (write) {
                ok = c.bus.write_block(uint32_t(pa), buf, chunk);
            } else {
                ok = c.bus.read_block(uint32_t(pa), buf, chunk);
            }
        } else {
            ok = false;
        }
        va += chunk, buf += chunk, len -= chunk;
    }
    th.key = key;
    return ok;
}

bool Cpu::read_virt(unsigned t, uint32_t va, void *dst, uint32_t len)
{
    return virt_access(*impl_, t, va, static_cast<uint8_t *>(dst), len, false);
}

bool Cpu::write_virt(unsigned t, uint32_t va, const void *src, uint32_t len)
{
    return virt_access(*impl_, t, va, static_cast<uint8_t *>(const_cast<void *>(src)), len,
                       true);
}

void Cpu::invalidate_code(uint32_t pa, uint32_t len) { impl_->invalidate_code(pa, len); }

void Cpu::yield()
{
    impl_->brk = true;
    impl_->keep_turn = false;
    impl_->cp0_grace = false;
}

}  // namespace rov
