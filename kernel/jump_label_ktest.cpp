// Static keys: counted enables and disables, keys true by default, and
// the reserved-text check.
#include <vexlo/jump_label.h>
#include <vexlo/jiffies.h>
#include <vexlo/ktest.h>
#include <vexlo/sched.h>
#include <vexlo/workqueue.h>

namespace {

struct static_key kt_off = STATIC_KEY_INIT_FALSE;
struct static_key kt_on = STATIC_KEY_INIT_TRUE;

noinline bool off_branch() { return static_key_false(&kt_off); }
noinline bool on_branch() { return static_key_true(&kt_on); }

// The instruction at the key's first site: 0 (fall through) or a J.
u32 site_word(struct static_key *k)
{
    auto *e = reinterpret_cast<struct jump_entry *>(k->entries & ~JUMP_TYPE_TRUE);
    return e ? *reinterpret_cast<volatile u32 *>(e->code) : 0xdeadu;
}

}  // namespace

KTEST(static_key, off_by_default_counts)
{
    KT_EXPECT_TRUE(t, static_key_initialized);
    KT_EXPECT_TRUE(t, !off_branch());
    KT_EXPECT_EQ(t, site_word(&kt_off), 0);
    static_key_slow_inc(&kt_off);
    u32 jump = site_word(&kt_off);
    KT_EXPECT_TRUE(t, off_branch());
    KT_EXPECT_EQ(t, jump >> 26, 2);  // J
    static_key_slow_inc(&kt_off);
    KT_EXPECT_EQ(t, static_key_count(&kt_off), 2);
    static_key_slow_dec(&kt_off);
    KT_EXPECT_TRUE(t, off_branch());
    KT_EXPECT_EQ(t, site_word(&kt_off), jump);
    static_key_slow_dec(&kt_off);
    KT_EXPECT_TRUE(t, !off_branch());
    KT_EXPECT_EQ(t, site_word(&kt_off), 0);
}

KTEST(static_key, true_by_default)
{
    KT_EXPECT_TRUE(t, on_branch());
    KT_EXPECT_EQ(t, site_word(&kt_on), 0);
    static_key_slow_dec(&kt_on);
    KT_EXPECT_TRUE(t, !on_branch());
    static_key_slow_inc(&kt_on);
    KT_EXPECT_TRUE(t, on_branch());
    KT_EXPECT_EQ(t, site_word(&kt_on), 0);
}

KTEST(static_key, text_reserved)
{
    auto *e = reinterpret_cast<struct jump_entry *>(kt_off.entries & ~JUMP_TYPE_TRUE);
    auto code = reinterpret_cast<char *>(e->code);
    KT_EXPECT_EQ(t, jump_label_text_reserved(code - 8, code), 1);  // ends on the site's first byte
    KT_EXPECT_EQ(t, jump_label_text_reserved(code + 3, code + 8), 1);
    KT_EXPECT_EQ(t, jump_label_text_reserved(code - 8, code - 1), 0);
}

namespace {
struct static_key_deferred kt_deferred = {STATIC_KEY_INIT_FALSE, 0, {}};
noinline bool deferred_branch() { return static_key_false(&kt_deferred.key); }
}  // namespace

// A rate-limited key keeps its last disable back for the timeout, then its
// sites fall through again.
KTEST(static_key, rate_limited_disable)
{
    jump_label_rate_limit(&kt_deferred, 5);
    static_key_slow_inc(&kt_deferred.key);
    KT_EXPECT_TRUE(t, deferred_branch());
    static_key_slow_dec_deferred(&kt_deferred);
    KT_EXPECT_TRUE(t, deferred_branch());
    KT_EXPECT_EQ(t, static_key_count(&kt_deferred.key), 1);
    KT_EXPECT_TRUE(t, delayed_work_pending(&kt_deferred.work));
    unsigned long start = jiffies;
    while (deferred_branch() && time_before(jiffies, start + 50))
        schedule_timeout_uninterruptible(1);
    KT_EXPECT_TRUE(t, !deferred_branch());
    KT_EXPECT_EQ(t, static_key_count(&kt_deferred.key), 0);
    KT_EXPECT_TRUE(t, jiffies - start >= 4);
    KT_EXPECT_EQ(t, site_word(&kt_deferred.key), 0);
}
