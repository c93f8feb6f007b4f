#include "dev/corereg.h"

#include "dev/irq.h"
#include "machine.h"

namespace rov {

CoreRegs::CoreRegs(CoreShared &core) : core_(core), store_("core") { reset(); }

void CoreRegs::reset()
{
    store_.reset();
    core_.reloc[0] = core_.reloc[1] = 0;
}

uint32_t CoreRegs::read(uint32_t offset, unsigned size)
{
    switch (offset & ~3u) {
    case kReloc0:
        return sub_read(core_.reloc[0], offset, size);
    case kReloc1:
        return sub_read(core_.reloc[1], offset, size);
    }
    return store_.read(offset, size);
}

void CoreRegs::write(uint32_t offset, unsigned size, uint32_t value)
{
    switch (offset & ~3u) {
    case kReloc0:
        core_.reloc[0] = sub_merge(core_.reloc[0], offset, size, value);
        return;
    case kReloc1:
        core_.reloc[1] = sub_merge(core_.reloc[1], offset, size, value);
        return;
    }
    store_.write(offset, size, value);
    if ((offset & ~3u) == kReadAhead) {
        // The invalidate completes at once; the model has no read-ahead buffer.
        uint32_t w = store_.word(kReadAhead);
        store_.write(kReadAhead, 4, w & ~kReadAheadInvalidate);
    }
}

}  // namespace rov
