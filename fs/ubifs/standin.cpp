/* Stand-ins for the parts of the write side not built yet: there is no
 * garbage collector, no commit and no LEB-property change path, so making
 * room for a budget finds nothing to free. */
#include "ubifs.h"

#include <vexlo/err.h>

extern "C" {

int ubifs_garbage_collect(struct ubifs_info *c, int anyway)
{
    (void)c;
    (void)anyway;
    return -ENOSPC;
}

int ubifs_run_commit(struct ubifs_info *c)
{
    (void)c;
    return -ENOSPC;
}

const struct ubifs_lprops *ubifs_change_one_lp(struct ubifs_info *c, int lnum, int free, int dirty, int flags_set,
                                               int flags_clean, int idx_gc_cnt)
{
    (void)c, (void)lnum, (void)free, (void)dirty, (void)flags_set, (void)flags_clean, (void)idx_gc_cnt;
    return nullptr; /* no record kept */
}

/* Space accounting of main-area LEBs is not kept yet: dirt is dropped. */
int ubifs_update_one_lp(struct ubifs_info *c, int lnum, int free, int dirty, int flags_set, int flags_clean)
{
    (void)c, (void)lnum, (void)free, (void)dirty, (void)flags_set, (void)flags_clean;
    return 0;
}
}
