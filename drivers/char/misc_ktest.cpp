/* Misc device minors and open routing; the hardware generator core's
 * registration rules, current-generator hand-over and pool feeding. */
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/hw_random.h>
#include <vexlo/kdev_t.h>
#include <vexlo/kmod_last.h>
#include <vexlo/ktest.h>
#include <vexlo/miscdevice.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>

extern "C" {
int misc_open(struct inode *inode, struct file *file);
int rnd_get_entropy_count(void);
void rnd_zap_entropy_counts(void);
}

namespace {

const struct file_operations kt_misc_fops = {};
constexpr int KT_MAX = 66;
struct miscdevice kt_dev[KT_MAX];
char kt_names[KT_MAX][12];

void kt_fill(struct miscdevice *m, int i, int minor)
{
    memset(m, 0, sizeof(*m));
    snprintf(kt_names[i], sizeof(kt_names[i]), "ktmisc%d", i);
    m->minor = minor;
    m->name = kt_names[i];
    m->fops = &kt_misc_fops;
}

}  // namespace

// Dynamic minors count down from 63 and run out after 64; a fixed minor is
// refused while anyone holds it, and dynamic hand-out steps around a fixed
// registration below 64 instead of doubling it up.
KTEST(misc, minors)
{
    kt_fill(&kt_dev[0], 0, 40);
    KT_EXPECT_EQ(t, misc_register(&kt_dev[0]), 0);
    kt_fill(&kt_dev[1], 1, 40);
    KT_EXPECT_EQ(t, misc_register(&kt_dev[1]), -EBUSY);

    // Dynamic minors count down from the highest free one, skipping the
    // fixed 40 and any the running system already holds.
    int n = 1, prev = 64, err = 0, top = -1;
    for (; n < KT_MAX; n++) {
        kt_fill(&kt_dev[n], n, MISC_DYNAMIC_MINOR);
        err = misc_register(&kt_dev[n]);
        if (err)
            break;
        if (top < 0)
            top = kt_dev[n].minor;
        KT_EXPECT_TRUE(t, kt_dev[n].minor < prev && kt_dev[n].minor != 40);
        prev = kt_dev[n].minor;
    }
    KT_EXPECT_EQ(t, err, -EBUSY);
    KT_EXPECT_EQ(t, prev, 0);  // every free dynamic minor was handed out
    KT_EXPECT_TRUE(t, n - 1 <= 63);  // 64 dynamic minors less the fixed 40
    // A fixed registration of a minor a dynamic one holds.
    struct miscdevice dup;
    kt_fill(&dup, KT_MAX - 1, top);
    KT_EXPECT_EQ(t, misc_register(&dup), -EBUSY);

    for (int i = 1; i < n; i++)
        KT_EXPECT_EQ(t, misc_deregister(&kt_dev[i]), 0);
    KT_EXPECT_EQ(t, misc_deregister(&kt_dev[0]), 0);

    // Freed minors are handed out again from the top.
    kt_fill(&kt_dev[1], 1, MISC_DYNAMIC_MINOR);
    KT_EXPECT_EQ(t, misc_register(&kt_dev[1]), 0);
    KT_EXPECT_EQ(t, kt_dev[1].minor, top);
    KT_EXPECT_EQ(t, misc_deregister(&kt_dev[1]), 0);
}

namespace {
int kt_open_calls;
int kt_open(struct inode *inode, struct file *file)
{
    kt_open_calls++;
    return file->private_data ? 7 : -1;
}
const struct file_operations kt_open_fops = {.open = kt_open};
}  // namespace

// An open is handed to the owner's operations with the record as private
// data; a minor nobody owns asks for its module and then fails.
KTEST(misc, open_routing)
{
    auto *inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
    auto *file = static_cast<struct file *>(kzalloc(sizeof(struct file), GFP_KERNEL));
    KT_EXPECT_TRUE(t, inode && file);
    if (!inode || !file)
        return;
    inode->i_rdev = MKDEV(MISC_MAJOR, 200);
    unsigned before = 0;
    request_module_last(&before);
    KT_EXPECT_EQ(t, misc_open(inode, file), -ENODEV);
    unsigned after = 0;
    const char *asked = request_module_last(&after);
    KT_EXPECT_EQ(t, after, before + 1);
    KT_EXPECT_STREQ(t, asked, "char-major-10-200");

    struct miscdevice m = {.minor = 200, .name = "ktopen", .fops = &kt_open_fops};
    KT_EXPECT_EQ(t, misc_register(&m), 0);
    kt_open_calls = 0;
    KT_EXPECT_EQ(t, misc_open(inode, file), 7);
    KT_EXPECT_EQ(t, kt_open_calls, 1);
    KT_EXPECT_TRUE(t, file->private_data == &m);
    KT_EXPECT_TRUE(t, file->f_op == &kt_open_fops);
    KT_EXPECT_EQ(t, misc_deregister(&m), 0);
    kfree(file);
    kfree(inode);
}

namespace {

struct kt_rng {
    struct hwrng rng;
    int inits, cleanups, reads;
};

int kt_rng_init(struct hwrng *r)
{
    container_of(r, kt_rng, rng)->inits++;
    return 0;
}
void kt_rng_cleanup(struct hwrng *r) { container_of(r, kt_rng, rng)->cleanups++; }
int kt_rng_read(struct hwrng *r, void *data, size_t max, bool wait)
{
    container_of(r, kt_rng, rng)->reads++;
    memset(data, 0x5a, max);
    return int(max);
}

kt_rng kt_a, kt_b;

void kt_rng_fill(kt_rng *k, const char *name, unsigned short quality)
{
    memset(k, 0, sizeof(*k));
    k->rng.name = name;
    k->rng.init = kt_rng_init;
    k->rng.cleanup = kt_rng_cleanup;
    k->rng.read = kt_rng_read;
    k->rng.quality = quality;
}

}  // namespace

// Incomplete and duplicate records are refused; the first generator becomes
// current (initialised once); unregistering it hands over to the one left
// and cleans the old one up.
KTEST(hwrng, registration)
{
    struct hwrng bad = {};
    KT_EXPECT_EQ(t, hwrng_register(&bad), -EINVAL);
    bad.name = "ktbad";
    KT_EXPECT_EQ(t, hwrng_register(&bad), -EINVAL);

    kt_rng_fill(&kt_a, "kta", 0);
    kt_rng_fill(&kt_b, "ktb", 0);
    KT_EXPECT_EQ(t, hwrng_register(&kt_a.rng), 0);
    KT_EXPECT_EQ(t, kt_a.inits, 1);
    KT_EXPECT_EQ(t, kt_a.reads, 1);  // the early sample
    KT_EXPECT_EQ(t, hwrng_register(&kt_b.rng), 0);
    KT_EXPECT_EQ(t, kt_b.inits, 0);  // not current: left alone
    struct hwrng dup = {.name = "kta", .read = kt_rng_read};
    KT_EXPECT_EQ(t, hwrng_register(&dup), -EEXIST);

    hwrng_unregister(&kt_a.rng);
    KT_EXPECT_EQ(t, kt_a.cleanups, 1);
    KT_EXPECT_EQ(t, kt_b.inits, 1);
    // No quality stated and none by default: nothing feeds the pool.
    msleep(30);
    KT_EXPECT_EQ(t, kt_b.reads, 1);
    hwrng_unregister(&kt_b.rng);
    KT_EXPECT_EQ(t, kt_b.cleanups, 1);
}

// A generator with a stated quality is read by the feeder thread and its
// output credited to the input pool; unregistering stops the feeder.
KTEST(hwrng, feeder)
{
    rnd_zap_entropy_counts();
    kt_rng_fill(&kt_a, "ktq", 512);
    KT_EXPECT_EQ(t, hwrng_register(&kt_a.rng), 0);
    for (int i = 0; i < 200 && kt_a.reads < 3; i++)
        msleep(5);
    KT_EXPECT_TRUE(t, kt_a.reads >= 3);
    // Each 64-byte block at quality 512 is worth 256 bits; the pool takes
    // credit asymptotically, so the first block alone gives well over 128.
    KT_EXPECT_TRUE(t, rnd_get_entropy_count() >= 128);
    hwrng_unregister(&kt_a.rng);
    KT_EXPECT_EQ(t, kt_a.cleanups, 1);
    int reads = kt_a.reads;
    msleep(30);
    KT_EXPECT_EQ(t, kt_a.reads, reads);
}
