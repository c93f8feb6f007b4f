/* The space checks of the generators, with the fixture's slot narrowed to
 * the generated length (the check must fire) or one word more (it must
 * not). Built once per narrowed slot: SLOT_GEN names the generator,
 * SLOT_PANIC the expected panic, SLOT_BUG a kernel BUG, neither a pass. */
#include "host_env.h"

#include <asm/page-gen.h>
#include <asm/tlbex.h>
#include <gtest/gtest.h>

namespace {

void generate()
{
    host::reset_rmips4380();
#if SLOT_GEN == 1
    build_tlb_refill_handler();
#elif SLOT_GEN == 2
    build_clear_page();
#else
    build_copy_page();
#endif
}

TEST(SlotLimits, SpaceCheck)
{
#if defined(SLOT_PANIC)
    try {
        generate();
        ADD_FAILURE() << "no panic";
    } catch (const HostPanic &e) {
        EXPECT_EQ(e.msg, SLOT_PANIC);
    }
#elif defined(SLOT_BUG)
    EXPECT_DEATH(generate(), "");
#else
    EXPECT_NO_THROW(generate());
#endif
}

}  // namespace
