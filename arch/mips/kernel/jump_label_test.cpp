// Jump-label site rewriting.
#include <vexlo/jump_label.h>
#include <vexlo/ktest.h>

KTEST(jump_label, enable_then_disable)
{
    static u32 site;
    u32 here = reinterpret_cast<u32>(&site);
    struct jump_entry e = {here, (here & 0xf0000000u) | 0x00123450u, 0};
    arch_jump_label_transform(&e, JUMP_LABEL_JMP);
    KT_EXPECT_EQ(t, site, 0x08000000u | (0x00123450u >> 2));
    arch_jump_label_transform(&e, JUMP_LABEL_NOP);
    KT_EXPECT_EQ(t, site, 0);
}
