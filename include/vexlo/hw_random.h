/* Hardware random-number generators: drivers register an hwrng record; the
 * current one is read through /dev/hwrng and feeds the entropy pool. */
#pragma once

#include <vexlo/completion.h>
#include <vexlo/kref.h>
#include <vexlo/list.h>
#include <vexlo/types.h>

struct device;

struct hwrng {
    const char *name;
    int (*init)(struct hwrng *rng);
    void (*cleanup)(struct hwrng *rng);
    int (*data_present)(struct hwrng *rng, int wait);
    int (*data_read)(struct hwrng *rng, u32 *data);
    int (*read)(struct hwrng *rng, void *data, size_t max, bool wait);
    unsigned long priv;
    /* Bits of entropy per 1024 bits of output; 0 leaves it unstated. */
    unsigned short quality;

    /* The core's own. */
    struct list_head list;
    struct kref ref;
    struct completion cleanup_done;
};

__BEGIN_C
[[nodiscard]] int hwrng_register(struct hwrng *rng);
void hwrng_unregister(struct hwrng *rng);
[[nodiscard]] int devm_hwrng_register(struct device *dev, struct hwrng *rng);
void devm_hwrng_unregister(struct device *dev, struct hwrng *rng);
__END_C
