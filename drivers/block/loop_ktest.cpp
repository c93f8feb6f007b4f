// In-kernel cases of the loop driver's transfer registry.
#include <vexlo/ktest.h>
#include <vexlo/errno.h>
#include <vexlo/loop.h>

KTEST(loop, transfer_registry)
{
    static struct loop_func_table spare = {.number = 5};
    static struct loop_func_table out_of_range = {.number = MAX_LO_CRYPT};
    static struct loop_func_table clash = {.number = LO_CRYPT_XOR};
    KT_EXPECT_EQ(t, loop_register_transfer(&out_of_range), -EINVAL);
    KT_EXPECT_EQ(t, loop_register_transfer(&clash), -EINVAL);
    KT_EXPECT_EQ(t, loop_register_transfer(&spare), 0);
    KT_EXPECT_EQ(t, loop_register_transfer(&spare), -EINVAL);
    // The plain copy in slot 0 cannot be removed; empty or unknown slots are refused.
    static const int refused[] = {LO_CRYPT_NONE, MAX_LO_CRYPT, -1, 6};
    for (int n : refused)
        KT_EXPECT_EQ(t, loop_unregister_transfer(n), -EINVAL);
    KT_EXPECT_EQ(t, loop_unregister_transfer(5), 0);
    KT_EXPECT_EQ(t, loop_unregister_transfer(5), -EINVAL);
}
