#include "dev/storage.h"

#include "dev/irq.h"

namespace rov {

StorageBlock::StorageBlock(std::string name, std::vector<Forced> forced,
                           std::vector<ResetValue> resets)
    : name_(std::move(name)), forced_(std::move(forced)), resets_(std::move(resets))
{
    reset();
}

uint32_t StorageBlock::word(uint32_t offset) const
{
    auto it = words_.find(offset & ~3u);
    return it == words_.end() ? 0 : it->second;
}

uint32_t StorageBlock::read(uint32_t offset, unsigned size)
{
    uint32_t w = word(offset);
    for (const Forced &f : forced_)
        if (f.offset == (offset & ~3u))
            w = (w & f.and_mask) | f.or_mask;
    return sub_read(w, offset, size);
}

void StorageBlock::write(uint32_t offset, unsigned size, uint32_t value)
{
    uint32_t &w = words_[offset & ~3u];
    w = sub_merge(w, offset, size, value);
}

void StorageBlock::reset()
{
    words_.clear();
    for (const ResetValue &r : resets_)
        words_[r.offset] = r.value;
}

}  // namespace rov
