/* In-kernel test cases. Compiled only into the test image: each case
 * registers itself in the ".ktest_cases" section; the runner (chosen by a
 * boot option) runs them at a point of start-up and prints one TAP line per
 * case with the prefix "ktest: ", then a summary line. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct ktest {
    const char *name;
    int failures;
};

struct ktest_case {
    const char *suite;
    const char *name;
    void (*run)(struct ktest *t);
};

__BEGIN_C
/* Records a failure of the running case and prints a diagnostic line. */
void ktest_fail(struct ktest *t, const char *file, int line, const char *fmt, ...) __printf(4, 5);
/* The task of a pid in the caller's namespace, or null: for cases that
 * start kernel threads and then steer them. */
struct task_struct *ktest_task_of_pid(int pid);
__END_C

#define KTEST(suite, name)                                                          \
    static void ktest_##suite##_##name(struct ktest *t);                            \
    static const struct ktest_case __ktest_case_##suite##_##name __used             \
        __section(".ktest_cases") __aligned(4) = {#suite, #name, ktest_##suite##_##name}; \
    static void ktest_##suite##_##name(struct ktest *t)

#define KT_EXPECT_TRUE(t, cond)                                                     \
    do {                                                                            \
        if (!(cond))                                                                \
            ktest_fail(t, __FILE__, __LINE__, "expected %s", #cond);               \
    } while (0)

#define KT_EXPECT_EQ(t, a, b)                                                       \
    do {                                                                            \
        long long __a = (long long)(a), __b = (long long)(b);                       \
        if (__a != __b)                                                             \
            ktest_fail(t, __FILE__, __LINE__, "%s == %lld, expected %s == %lld", #a, \
                       __a, #b, __b);                                               \
    } while (0)

#define KT_EXPECT_STREQ(t, a, b)                                                    \
    do {                                                                            \
        const char *__a = (a), *__b = (b);                                          \
        if (!__a || !__b || strcmp(__a, __b) != 0)                                  \
            ktest_fail(t, __FILE__, __LINE__, "%s == \"%s\", expected \"%s\"", #a,  \
                       __a ? __a : "(null)", __b ? __b : "(null)");                 \
    } while (0)

#define KT_EXPECT_MEMEQ(t, a, b, n)                                                 \
    do {                                                                            \
        if (memcmp((a), (b), (n)) != 0)                                             \
            ktest_fail(t, __FILE__, __LINE__, "%s and %s differ", #a, #b);          \
    } while (0)
