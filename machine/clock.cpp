#include "clock.h"

namespace rov {

EventQueue::Id EventQueue::schedule(uint64_t when, Callback cb)
{
    if (when < now_)
        when = now_;
    Id id = next_id_++;
    callbacks_.emplace(id, std::move(cb));
    heap_.push({when, seq_++, id});
    return id;
}

void EventQueue::cancel(Id id) { callbacks_.erase(id); }

void EventQueue::advance_to(uint64_t t)
{
    if (t > now_)
        now_ = t;
    while (!heap_.empty() && heap_.top().when <= now_) {
        Ev ev = heap_.top();
        heap_.pop();
        auto it = callbacks_.find(ev.id);
        if (it == callbacks_.end())
            continue;  // cancelled
        Callback cb = std::move(it->second);
        callbacks_.erase(it);
        uint64_t saved = now_;
        now_ = ev.when;
        cb();
        if (saved > now_)
            now_ = saved;
    }
}

void EventQueue::clear()
{
    heap_ = {};
    callbacks_.clear();
}

}  // namespace rov
