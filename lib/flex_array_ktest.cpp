/* In-kernel cases of flexible arrays: base storage, parts on demand, the
 * greatest totals, poison and shrinking. */
#include <vexlo/errno.h>
#include <vexlo/flex_array.h>
#include <vexlo/ktest.h>

KTEST(flex_array, base_parts_and_shrink)
{
    struct flex_array *fa = flex_array_alloc(4, 100, GFP_KERNEL);
    KT_EXPECT_TRUE(t, fa != nullptr);
    u32 v = 0x11223344;
    KT_EXPECT_EQ(t, flex_array_put(fa, 99, &v, GFP_KERNEL), 0);
    KT_EXPECT_EQ(t, flex_array_put(fa, 100, &v, GFP_KERNEL), -ENOSPC);
    KT_EXPECT_EQ(t, *(u32 *)flex_array_get(fa, 99), v);
    KT_EXPECT_EQ(t, *(u32 *)flex_array_get(fa, 98), 0x6c6c6c6c);
    KT_EXPECT_EQ(t, flex_array_shrink(fa), 0);
    flex_array_free(fa);

    KT_EXPECT_TRUE(t, flex_array_alloc(4, 1019 * 1024 + 1, GFP_KERNEL) == nullptr);
    KT_EXPECT_TRUE(t, flex_array_alloc(5000, 1, GFP_KERNEL) == nullptr);
    fa = flex_array_alloc(5000, 0, GFP_KERNEL);
    KT_EXPECT_TRUE(t, fa != nullptr);
    flex_array_free(fa);

    fa = flex_array_alloc(4, 1020, GFP_KERNEL);
    KT_EXPECT_EQ(t, fa->elems_per_part, 1024);
    KT_EXPECT_TRUE(t, flex_array_get(fa, 5) == nullptr); /* no part yet */
    KT_EXPECT_EQ(t, flex_array_clear(fa, 5), -EINVAL);
    KT_EXPECT_EQ(t, flex_array_put(fa, 5, &v, GFP_KERNEL), 0);
    KT_EXPECT_EQ(t, *(u32 *)flex_array_get(fa, 5), v);
    KT_EXPECT_EQ(t, *(u32 *)flex_array_get(fa, 6), 0x6c6c6c6c);
    KT_EXPECT_EQ(t, flex_array_shrink(fa), 0);
    KT_EXPECT_EQ(t, flex_array_clear(fa, 5), 0);
    KT_EXPECT_EQ(t, flex_array_shrink(fa), 1);
    KT_EXPECT_TRUE(t, flex_array_get(fa, 5) == nullptr);
    flex_array_free(fa);

    fa = flex_array_alloc(4, 3000, GFP_KERNEL);
    KT_EXPECT_EQ(t, flex_array_prealloc(fa, 1000, 100, GFP_KERNEL), 0);
    KT_EXPECT_TRUE(t, fa->parts[0] && fa->parts[1] && !fa->parts[2]);
    KT_EXPECT_EQ(t, flex_array_put(fa, 1024, &v, GFP_KERNEL), 0);
    KT_EXPECT_TRUE(t, flex_array_get(fa, 1024) == fa->parts[1]); /* part 1, offset 0 */
    KT_EXPECT_EQ(t, flex_array_prealloc(fa, 2999, 2, GFP_KERNEL), -ENOSPC);
    KT_EXPECT_EQ(t, flex_array_prealloc(fa, 0, 0, GFP_KERNEL), 0);
    KT_EXPECT_EQ(t, flex_array_shrink(fa), 1); /* part 0 was never written */
    flex_array_free(fa);
}
