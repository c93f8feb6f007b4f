// Boot options: what the ordinary pass does with each word.
#include <vexlo/err.h>
#include <vexlo/init.h>
#include <vexlo/ktest.h>
#include <vexlo/moduleparam.h>
#include <vexlo/string.h>
#include <vexlo/sprintf.h>
#include <vexlo/cmdline.h>
#include <vexlo/kstrtox.h>
#include "startup.h"

namespace {

// Runs one command line through the ordinary pass on scratch tables and
// restores the real ones afterwards.
struct option_run {
    const char *saved_argv[MAX_INIT_ARGS + 2];
    const char *saved_envp[MAX_INIT_ENVS + 2];
    char *saved_exec, *saved_rdexec;
    const char *saved_later, *saved_param;
    char text[512];

    explicit option_run(const char *cmdline)
    {
        memcpy(saved_argv, argv_init, sizeof(saved_argv));
        memcpy(saved_envp, envp_init, sizeof(saved_envp));
        saved_exec = execute_command;
        saved_rdexec = ramdisk_execute_command;
        saved_later = panic_later;
        saved_param = panic_param;
        for (unsigned i = 1; i < MAX_INIT_ARGS + 2; i++)
            argv_init[i] = nullptr;
        for (unsigned i = 2; i < MAX_INIT_ENVS + 2; i++)
            envp_init[i] = nullptr;
        execute_command = nullptr;
        panic_later = panic_param = nullptr;
        strlcpy(text, cmdline, sizeof(text));
        char *after = parse_args("Booting kernel", text, __start___param,
                                 __stop___param - __start___param, -1, -1, nullptr, unknown_bootoption);
        if (after && !IS_ERR_VALUE(after))
            parse_args("Setting init args", after, nullptr, 0, -1, -1, nullptr, set_init_arg);
    }
    ~option_run()
    {
        memcpy(argv_init, saved_argv, sizeof(saved_argv));
        memcpy(envp_init, saved_envp, sizeof(saved_envp));
        execute_command = saved_exec;
        ramdisk_execute_command = saved_rdexec;
        panic_later = saved_later;
        panic_param = saved_param;
    }
};

// The words of a table joined by single spaces, starting at `from`.
void join(const char *const *tab, unsigned from, char *out, size_t n)
{
    out[0] = 0;
    for (unsigned i = from; tab[i]; i++) {
        if (out[0])
            strlcat(out, " ", n);
        strlcat(out, tab[i], n);
    }
}

}  // namespace

KTEST(bootopt, words_reach_init)
{
    static const struct {
        const char *cmdline, *argv, *envp;  // argv from slot 1, envp from slot 2
    } cases[] = {
        {"rwx", "rwx", ""},
        {"foo=1 foo=2", "", "foo=2"},
        {"usbcore.autosuspend=5 quiet_please", "quiet_please", ""},
        {"foo=\"a b\"", "", "foo=a b"},
        {"a b=1 -- c d=2", "a c d=2", "b=1"},
        {"init=/bin/sh -- single", "single", ""},
        {"x init=/bin/sh y", "y", ""},
        {"initcall_debug=0 z", "z", ""},
    };
    for (const auto &c : cases) {
        option_run r(c.cmdline);
        char got[256];
        join(argv_init, 1, got, sizeof(got));
        if (strcmp(got, c.argv))
            ktest_fail(t, __FILE__, __LINE__, "'%s': argv '%s', expected '%s'", c.cmdline, got, c.argv);
        join(envp_init, 2, got, sizeof(got));
        if (strcmp(got, c.envp))
            ktest_fail(t, __FILE__, __LINE__, "'%s': envp '%s', expected '%s'", c.cmdline, got, c.envp);
        KT_EXPECT_TRUE(t, !panic_later);
    }
    option_run r("init=/bin/sh -- single");
    KT_EXPECT_STREQ(t, execute_command, "/bin/sh");
}

KTEST(bootopt, table_overflow_marks_panic)
{
    char line[400] = "";
    // "init" is preset, so 32 more arguments fill the table; the 33rd overflows.
    for (int i = 0; i < 33; i++) {
        char w[8];
        snprintf(w, sizeof(w), "w%d ", i);
        strlcat(line, w, sizeof(line));
    }
    option_run r(line);
    KT_EXPECT_STREQ(t, panic_later, "init");
    KT_EXPECT_STREQ(t, panic_param, "w32");
    KT_EXPECT_STREQ(t, argv_init[32], "w31");
    KT_EXPECT_TRUE(t, argv_init[33] == nullptr);
}

KTEST(bootopt, parameq_dash_is_underscore)
{
    KT_EXPECT_TRUE(t, parameq("initcall-debug", "initcall_debug"));
    KT_EXPECT_TRUE(t, !parameq("initcall_debug", "initcall_debugx"));
    KT_EXPECT_TRUE(t, parameqn("rootwait", "root", 4));
}
