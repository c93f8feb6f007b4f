// Two software generators for the system-test image: their output is a
// plain byte counter (byte n of the stream is n mod 256), so tests can tell
// which bytes /dev/hwrng handed out and in what order. "test" states no
// quality; "test-full" claims full entropy, so making it current starts the
// feeder. Built only into the system-test image: the bytes are not random.
#include <vexlo/hw_random.h>
#include <vexlo/init.h>
#include <vexlo/printk.h>

namespace {

int test_rng_read(struct hwrng *rng, void *data, size_t max, bool wait)
{
    auto *out = static_cast<u8 *>(data);
    for (size_t i = 0; i < max; i++)
        out[i] = u8(rng->priv++);
    return int(max);
}

struct hwrng test_rng = {.name = "test", .read = test_rng_read};
struct hwrng test_rng_full = {.name = "test-full", .read = test_rng_read, .quality = 1024};

}  // namespace

extern "C" {

static int __init test_rng_init(void)
{
    int err = hwrng_register(&test_rng);
    if (!err)
        err = hwrng_register(&test_rng_full);
    if (err)
        pr_err("test generators: %d\n", err);
    // The counters start over once the early samples are taken.
    test_rng.priv = 0;
    test_rng_full.priv = 0;
    return err;
}
late_initcall(test_rng_init);

}  // extern "C"
