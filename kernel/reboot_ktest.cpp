// The "reboot=" option: modes, the restart processor, types and force.
#include <vexlo/ktest.h>
#include <vexlo/string.h>

extern "C" {
int reboot_setup(char *str);
extern int reboot_mode, reboot_force, reboot_default, reboot_cpu;
extern char reboot_type;
}

KTEST(reboot, option_parsing)
{
    int mode = reboot_mode, force = reboot_force, dflt = reboot_default, cpu = reboot_cpu;
    char type = reboot_type;
    static const struct {
        const char *text;
        int mode, cpu;
        char type;
        int force;
    } cases[] = {
        {"s1", 0, 1, 'a', 0},      // a processor, not the soft mode
        {"smp1", 0, 1, 'a', 0},
        {"s", 3, 0, 'a', 0},       // soft alone
        {"w,c", 0, 0, 'a', 0},     // the last mode wins
        {"h,s1,k", 2, 1, 'k', 0},
        {"g,f,x", 4, 0, 'a', 1},   // unknown letters are ignored
    };
    for (const auto &c : cases) {
        reboot_mode = 0, reboot_cpu = 0, reboot_type = 'a', reboot_force = 0, reboot_default = 1;
        char buf[32];
        strcpy(buf, c.text);
        KT_EXPECT_EQ(t, reboot_setup(buf), 1);
        KT_EXPECT_EQ(t, reboot_mode, c.mode);
        KT_EXPECT_EQ(t, reboot_cpu, c.cpu);
        KT_EXPECT_EQ(t, reboot_type, c.type);
        KT_EXPECT_EQ(t, reboot_force, c.force);
        KT_EXPECT_EQ(t, reboot_default, 0);
    }
    char bad[] = "s1x";
    KT_EXPECT_TRUE(t, reboot_setup(bad) < 0);
    reboot_mode = mode, reboot_force = force, reboot_default = dflt, reboot_cpu = cpu, reboot_type = type;
}
