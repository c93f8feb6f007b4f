#include "dev/pollwatch.h"

#include <cstdio>

#include "log.h"

namespace rov {

void PollWatch::read(uint32_t pa, uint32_t value, const char *block, uint32_t offset)
{
    if (pa != pa_ || value != value_) {
        pa_ = pa, value_ = value;
        count_ = 1;
        next_report_ = kThreshold;
        return;
    }
    if (++count_ < next_report_)
        return;
    char buf[160];
    std::snprintf(buf, sizeof buf, "register 0x%08x (%s +0x%x) polled %llu times, reading 0x%08x",
                  pa, block, offset, (unsigned long long)count_, value);
    report_ = buf;
    log_msg("%s", buf);
    next_report_ *= 10;
}

}  // namespace rov
