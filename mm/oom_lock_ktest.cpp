// The out-of-memory lock of a zone list: one taker at a time, free again
// once unlocked.
#include <vexlo/gfp.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/mmzone.h>

extern "C" {
bool oom_zonelist_trylock(struct zonelist *zonelist, gfp_t gfp_mask);
void oom_zonelist_unlock(struct zonelist *zonelist, gfp_t gfp_mask);
}

KTEST(page_alloc, oom_lock_has_one_taker)
{
    struct zonelist *zl = &NODE_DATA(0)->node_zonelists[0];
    KT_EXPECT_TRUE(t, oom_zonelist_trylock(zl, GFP_KERNEL));
    KT_EXPECT_TRUE(t, !oom_zonelist_trylock(zl, GFP_KERNEL));
    oom_zonelist_unlock(zl, GFP_KERNEL);
    KT_EXPECT_TRUE(t, oom_zonelist_trylock(zl, GFP_KERNEL));
    oom_zonelist_unlock(zl, GFP_KERNEL);
}
