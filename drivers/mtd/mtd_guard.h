// A scoped hold of one of the MTD layer's mutexes.
#pragma once

#include <vexlo/mutex.h>

namespace mtd_internal {

class mutex_hold {
  public:
    explicit mutex_hold(struct mutex &m) : m_(m) { mutex_lock(&m_); }
    ~mutex_hold() { mutex_unlock(&m_); }
    mutex_hold(const mutex_hold &) = delete;
    mutex_hold &operator=(const mutex_hold &) = delete;

  private:
    struct mutex &m_;
};

}  // namespace mtd_internal
