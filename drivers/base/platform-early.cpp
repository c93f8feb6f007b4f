// Early platform devices: drivers that must run before the driver model is
// up are put on start-up-only lists by class (an early boot option's name),
// the user picks the preferred device through that option, and matching
// pairs are probed in a fixed order with the platform bus's matching rule.
// Devices are chained through their managed-resource list head, which is
// not in use until the driver model initialises it.
#include <vexlo/init.h>
#include <vexlo/kstrtox.h>
#include <vexlo/platform_device.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

namespace {

LIST_HEAD(early_platform_driver_list);
LIST_HEAD(early_platform_device_list);

bool early_match(struct early_platform_driver *epdrv, struct platform_device *pdev)
{
    return platform_bus_type.match(&pdev->dev, &epdrv->pdrv->driver) != 0;
}

struct platform_device *early_platform_match(struct early_platform_driver *epdrv, int id)
{
    struct platform_device *pd;
    list_for_each_entry(pd, &early_platform_device_list, dev.devres_head)
    {
        if (early_match(epdrv, pd) && pd->id == id)
            return pd;
    }
    return nullptr;
}

bool early_platform_left(struct early_platform_driver *epdrv, int id)
{
    struct platform_device *pd;
    list_for_each_entry(pd, &early_platform_device_list, dev.devres_head)
    {
        if (early_match(epdrv, pd) && pd->id >= id)
            return true;
    }
    return false;
}

int early_platform_driver_probe_id(const char *class_str, int id, int nr_probe)
{
    int left = 0, n = 0;
    struct early_platform_driver *epdrv;
    list_for_each_entry(epdrv, &early_platform_driver_list, list)
    {
        if (strcmp(class_str, epdrv->class_str))
            continue;
        int match_id;
        if (id == -2) {
            match_id = epdrv->requested_id;
            left = 1;
        } else {
            match_id = id;
            left += early_platform_left(epdrv, id);
            // Served in the user pass already.
            switch (epdrv->requested_id) {
            case EARLY_PLATFORM_ID_ERROR:
            case EARLY_PLATFORM_ID_UNSET: break;
            default:
                if (epdrv->requested_id == id)
                    match_id = EARLY_PLATFORM_ID_UNSET;
            }
        }
        struct platform_device *match = nullptr;
        switch (match_id) {
        case EARLY_PLATFORM_ID_ERROR:
            pr_warn("%s: unable to parse %s parameter\n", class_str, epdrv->pdrv->driver.name);
            break;
        case EARLY_PLATFORM_ID_UNSET: break;
        default: match = early_platform_match(epdrv, match_id);
        }
        if (match) {
            if (!match->dev.init_name && slab_is_available()) {
                if (match->id != -1)
                    match->dev.init_name = kasprintf(GFP_KERNEL, "%s.%d", match->name, match->id);
                else
                    match->dev.init_name = kasprintf(GFP_KERNEL, "%s", match->name);
                if (!match->dev.init_name)
                    return -ENOMEM;
            }
            if (epdrv->pdrv->probe(match))
                pr_warn("%s: unable to probe %s early.\n", class_str, match->name);
            else
                n++;
        }
        if (n >= nr_probe)
            break;
    }
    return left ? n : -ENODEV;
}

}  // namespace

extern "C" {

int early_platform_driver_register(struct early_platform_driver *epdrv, char *buf)
{
    // The list head doubles as the "already registered" mark.
    if (!epdrv->list.next) {
        INIT_LIST_HEAD(&epdrv->list);
        list_add_tail(&epdrv->list, &early_platform_driver_list);
    }
    const char *name = epdrv->pdrv->driver.name;
    size_t n = strlen(name);
    if (!buf || strncmp(buf, name, n))
        return 0;
    // The last device named on the command line is tried first.
    list_move(&epdrv->list, &early_platform_driver_list);
    if (buf[n] == '\0' || buf[n] == ',') {
        epdrv->requested_id = -1;
    } else {
        char *tmp;
        epdrv->requested_id = (int)simple_strtoul(&buf[n + 1], &tmp, 10);
        if (buf[n] != '.' || tmp == &buf[n + 1]) {
            epdrv->requested_id = EARLY_PLATFORM_ID_ERROR;
            n = 0;
        } else {
            n += strcspn(&buf[n + 1], ",") + 1;
        }
    }
    if (buf[n] == ',')
        n++;
    if (epdrv->bufsize > 0) {
        size_t len = strlen(&buf[n]);
        memcpy(epdrv->buffer, &buf[n], len < size_t(epdrv->bufsize) ? len : size_t(epdrv->bufsize));
        epdrv->buffer[epdrv->bufsize - 1] = '\0';
        if (len < size_t(epdrv->bufsize))
            epdrv->buffer[len] = '\0';
    }
    return 0;
}

void early_platform_add_devices(struct platform_device **devs, int num)
{
    for (int i = 0; i < num; i++) {
        struct device *dev = &devs[i]->dev;
        if (dev->devres_head.next)
            continue;
        if (!dev->power.early_init) {
            spin_lock_init(&dev->power.lock);
            dev->power.early_init = true;
        }
        dev->power.disable_depth = 1;
        atomic_set(&dev->power.usage_count, 0);
        INIT_LIST_HEAD(&dev->devres_head);
        list_add_tail(&dev->devres_head, &early_platform_device_list);
    }
}

void early_platform_driver_register_all(char *class_str) { parse_early_options(class_str); }

int early_platform_driver_probe(char *class_str, int nr_probe, int user_only)
{
    int n = 0;
    for (int i = -2; n < nr_probe; i++) {
        int k = early_platform_driver_probe_id(class_str, i, nr_probe - n);
        if (k < 0)
            break;
        n += k;
        if (user_only)
            break;
    }
    return n;
}

void early_platform_cleanup(void)
{
    struct platform_device *pd, *pd2;
    list_for_each_entry_safe(pd, pd2, &early_platform_device_list, dev.devres_head)
    {
        list_del(&pd->dev.devres_head);
        memset(&pd->dev.devres_head, 0, sizeof(pd->dev.devres_head));
    }
}

}  // extern "C"
