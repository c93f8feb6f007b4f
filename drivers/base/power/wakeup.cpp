// Wakeup sources, reduced to what their users see: a named flag that is
// set while an event is pending. Nothing suspends the system yet, so no
// one reads the flags to hold a suspend back.
#include <vexlo/pm_wakeup.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

extern "C" {

struct wakeup_source *wakeup_source_register(const char *name)
{
    auto *ws = static_cast<struct wakeup_source *>(kzalloc(sizeof(struct wakeup_source), GFP_KERNEL));
    if (!ws)
        return nullptr;
    ws->name = kstrdup(name ? name : "", GFP_KERNEL);
    if (!ws->name) {
        kfree(ws);
        return nullptr;
    }
    return ws;
}

void wakeup_source_unregister(struct wakeup_source *ws)
{
    if (!ws)
        return;
    kfree(ws->name);
    kfree(ws);
}

void __pm_stay_awake(struct wakeup_source *ws)
{
    if (ws)
        WRITE_ONCE(ws->active, true);
}

void __pm_relax(struct wakeup_source *ws)
{
    if (ws)
        WRITE_ONCE(ws->active, false);
}

}  // extern "C"
