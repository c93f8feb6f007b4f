/* UBIFS commit state: requests for a commit from writers that filled the
 * log or the journal, and for a background commit. */
#include "ubifs.h"

#include <vexlo/sched.h>

extern "C" {

void ubifs_commit_required(struct ubifs_info *c)
{
    vx::spin_guard g(c->cs_lock);
    switch (c->cmt_state) {
    case COMMIT_RESTING:
    case COMMIT_BACKGROUND:
        c->cmt_state = COMMIT_REQUIRED;
        break;
    case COMMIT_RUNNING_BACKGROUND:
        c->cmt_state = COMMIT_RUNNING_REQUIRED;
        break;
    default:
        break;
    }
}

void ubifs_request_bg_commit(struct ubifs_info *c)
{
    vx::spin_guard g(c->cs_lock);
    if (c->cmt_state != COMMIT_RESTING)
        return;
    c->cmt_state = COMMIT_BACKGROUND;
    if (c->bg_thread && !READ_ONCE(c->bg_thread_wanted)) {
        WRITE_ONCE(c->bg_thread_wanted, 1);
        wake_up_process(c->bg_thread);
    }
}
}
