#include "dev/m2m.h"

#include <vector>

#include "dev/irq.h"
#include "log.h"

namespace rov {

M2mDma::M2mDma(Bus &bus, EventQueue &ev) : bus_(bus), ev_(ev), store_("m2m") { reset(); }

M2mDma::~M2mDma() { ev_.cancel(ev_id_); }

void M2mDma::reset()
{
    ev_.cancel(ev_id_);
    ev_id_ = 0;
    store_.reset();
    first_ = ctrl_ = 0;
    status_ = kIdle;
}

uint32_t M2mDma::read(uint32_t offset, unsigned size)
{
    switch (offset & ~3u) {
    case kFirstDesc:
        return sub_read(first_, offset, size);
    case kCtrl:
        return sub_read(ctrl_, offset, size);
    case kStatus:
        return sub_read(status_, offset, size);
    }
    return store_.read(offset, size);
}

void M2mDma::write(uint32_t offset, unsigned size, uint32_t value)
{
    switch (offset & ~3u) {
    case kFirstDesc:
        first_ = sub_merge(first_, offset, size, value);
        return;
    case kCtrl: {
        bool was = ctrl_ & kRun;
        ctrl_ = sub_merge(ctrl_, offset, size, value);
        bool run = ctrl_ & kRun;
        if (was && !run) {
            // Clearing the run bit stops the engine where it is.
            ev_.cancel(ev_id_);
            ev_id_ = 0;
            if (status_ == kBusy)
                status_ = kIdle;
        } else if (!was && run) {
            cur_ = first_;
            done_ = 0;
            status_ = kBusy;
            ev_.cancel(ev_id_);
            ev_id_ = ev_.schedule_in(cost(cur_), [this] {
                ev_id_ = 0;
                step();
            });
        }
        return;
    }
    case kStatus:
        return;  // read-only
    }
    store_.write(offset, size, value);
}

uint64_t M2mDma::cost(uint32_t desc_pa)
{
    uint32_t w[3];
    if (!bus_.read_block(desc_pa, w, sizeof w))
        return kDescCycles;
    return kDescCycles + (w[2] & kLenMask) / kBytesPerCycle;
}

void M2mDma::fail(const char *why)
{
    guest_error("m2m: descriptor at 0x%08x: %s", cur_, why);
    status_ = kError;
}

void M2mDma::step()
{
    uint32_t d[8];
    if ((cur_ & 31) || !bus_.read_block(cur_, d, sizeof d))
        return fail("not an aligned descriptor in memory");
    uint32_t src = d[0], dst = d[1], len = d[2] & kLenMask;
    if (len > 0x1000000)
        return fail("length above 16 MB");
    if (len) {
        std::vector<uint8_t> buf(len);
        if (!bus_.read_block(src, buf.data(), len) || !bus_.write_block(dst, buf.data(), len))
            return fail("buffer outside memory");
    }
    if ((d[2] & kLast) || ++done_ >= kMaxChain) {
        if (!(d[2] & kLast))
            return fail("chain too long (a loop?)");
        status_ = kIdle;
        return;
    }
    cur_ = d[3] & ~31u;
    ev_id_ = ev_.schedule_in(cost(cur_), [this] {
        ev_id_ = 0;
        step();
    });
}

}  // namespace rov
