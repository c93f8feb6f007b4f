// The "power_supply" class: registration, change announcements (passed on
// to the supplies fed, to the LED triggers, to the notifier chain and to
// user space as a change event), and queries across all supplies.
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/leds.h>
#include <vexlo/pm.h>
#include <vexlo/power_supply.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" {

struct class_ *power_supply_class;
struct device_type power_supply_dev_type;
ATOMIC_NOTIFIER_HEAD(power_supply_notifier);

void power_supply_init_attrs(struct device_type *dev_type);
int power_supply_uevent(struct device *dev, struct kobj_uevent_env *env);

}  // extern "C"

namespace {

bool __power_supply_is_supplied_by(struct power_supply *supplier, struct power_supply *supply)
{
    if (!supply->supplied_from && !supplier->supplied_to)
        return false;
    if (supply->supplied_from) {
        if (!supplier->desc->name)
            return false;
        for (size_t i = 0; i < supply->num_supplies; i++)
            if (supply->supplied_from[i] && !strcmp(supplier->desc->name, supply->supplied_from[i]))
                return true;
    } else {
        if (!supply->desc->name)
            return false;
        for (size_t i = 0; i < supplier->num_supplicants; i++)
            if (supplier->supplied_to[i] && !strcmp(supplier->supplied_to[i], supply->desc->name))
                return true;
    }
    return false;
}

int __power_supply_changed_work(struct device *dev, void *data)
{
    auto *psy = static_cast<struct power_supply *>(data);
    struct power_supply *pst = static_cast<struct power_supply *>(dev_get_drvdata(dev));
    if (__power_supply_is_supplied_by(psy, pst) && pst->desc->external_power_changed)
        pst->desc->external_power_changed(pst);
    return 0;
}

/* ---- LED triggers ---- */

void power_supply_update_bat_leds(struct power_supply *psy)
{
    union power_supply_propval status;
    if (power_supply_get_property(psy, POWER_SUPPLY_PROP_STATUS, &status))
        return;
    unsigned long delay_on = 0, delay_off = 0;
    switch (status.intval) {
    case POWER_SUPPLY_STATUS_FULL:
        led_trigger_event(psy->charging_full_trig, LED_FULL);
        led_trigger_event(psy->charging_trig, LED_OFF);
        led_trigger_event(psy->full_trig, LED_FULL);
        led_trigger_event(psy->charging_blink_full_solid_trig, LED_FULL);
        break;
    case POWER_SUPPLY_STATUS_CHARGING:
        led_trigger_event(psy->charging_full_trig, LED_FULL);
        led_trigger_event(psy->charging_trig, LED_FULL);
        led_trigger_event(psy->full_trig, LED_OFF);
        led_trigger_blink(psy->charging_blink_full_solid_trig, &delay_on, &delay_off);
        break;
    default:
        led_trigger_event(psy->charging_full_trig, LED_OFF);
        led_trigger_event(psy->charging_trig, LED_OFF);
        led_trigger_event(psy->full_trig, LED_OFF);
        led_trigger_event(psy->charging_blink_full_solid_trig, LED_OFF);
        break;
    }
}

void power_supply_update_gen_leds(struct power_supply *psy)
{
    union power_supply_propval online;
    if (power_supply_get_property(psy, POWER_SUPPLY_PROP_ONLINE, &online))
        return;
    led_trigger_event(psy->online_trig, online.intval ? LED_FULL : LED_OFF);
}

void power_supply_update_leds(struct power_supply *psy)
{
    if (psy->desc->type == POWER_SUPPLY_TYPE_BATTERY)
        power_supply_update_bat_leds(psy);
    else
        power_supply_update_gen_leds(psy);
}

struct trig_slot {
    struct led_trigger *power_supply::*trig;
    char *power_supply::*name;
    const char *suffix;
};

constexpr trig_slot bat_trigs[] = {
    {&power_supply::charging_full_trig, &power_supply::charging_full_trig_name, "charging-or-full"},
    {&power_supply::charging_trig, &power_supply::charging_trig_name, "charging"},
    {&power_supply::full_trig, &power_supply::full_trig_name, "full"},
    {&power_supply::charging_blink_full_solid_trig, &power_supply::charging_blink_full_solid_trig_name,
     "charging-blink-full-solid"},
};
constexpr trig_slot gen_trigs[] = {
    {&power_supply::online_trig, &power_supply::online_trig_name, "online"},
};

template <size_t N> void remove_trigs(struct power_supply *psy, const trig_slot (&slots)[N])
{
    for (auto &s : slots) {
        if (psy->*s.name) {
            led_trigger_unregister_simple(psy->*s.trig);
            kfree(psy->*s.name);
            psy->*s.trig = nullptr;
            psy->*s.name = nullptr;
        }
    }
}

template <size_t N> int create_trigs(struct power_supply *psy, const trig_slot (&slots)[N])
{
    for (auto &s : slots) {
        psy->*s.name = kasprintf(GFP_KERNEL, "%s-%s", psy->desc->name, s.suffix);
        if (!(psy->*s.name)) {
            remove_trigs(psy, slots);
            return -ENOMEM;
        }
    }
    for (auto &s : slots)
        led_trigger_register_simple(psy->*s.name, &(psy->*s.trig));
    return 0;
}

int power_supply_create_triggers(struct power_supply *psy)
{
    return psy->desc->type == POWER_SUPPLY_TYPE_BATTERY ? create_trigs(psy, bat_trigs) : create_trigs(psy, gen_trigs);
}

void power_supply_remove_triggers(struct power_supply *psy)
{
    if (psy->desc->type == POWER_SUPPLY_TYPE_BATTERY)
        remove_trigs(psy, bat_trigs);
    else
        remove_trigs(psy, gen_trigs);
}

/* ---- changes ---- */

void power_supply_changed_work(struct work_struct *work)
{
    struct power_supply *psy = container_of(work, struct power_supply, changed_work);
    unsigned long flags;
    spin_lock_irqsave(&psy->changed_lock, flags);
    // A change announced while this runs sets the flag again and queues the
    // work anew; the wakeup hold ends only once the flag stays clear.
    if (psy->changed) {
        psy->changed = false;
        spin_unlock_irqrestore(&psy->changed_lock, flags);
        (void)class_for_each_device(power_supply_class, nullptr, psy, __power_supply_changed_work);
        power_supply_update_leds(psy);
        (void)atomic_notifier_call_chain(&power_supply_notifier, PSY_EVENT_PROP_CHANGED, psy);
        (void)kobject_uevent(&psy->dev.kobj, KOBJ_CHANGE);
        spin_lock_irqsave(&psy->changed_lock, flags);
    }
    if (!psy->changed)
        pm_relax(&psy->dev);
    spin_unlock_irqrestore(&psy->changed_lock, flags);
}

void power_supply_deferred_register_work(struct work_struct *work)
{
    struct power_supply *psy = container_of(work, struct power_supply, deferred_register_work.work);
    if (psy->dev.parent)
        device_lock(psy->dev.parent);
    power_supply_changed(psy);
    if (psy->dev.parent)
        device_unlock(psy->dev.parent);
}

void power_supply_dev_release(struct device *dev) { kfree(to_power_supply(dev)); }

struct power_supply *__power_supply_register(struct device *parent, const struct power_supply_desc *desc,
                                             const struct power_supply_config *cfg, bool ws)
{
    if (!parent)
        pr_warn("%s: Expected proper parent device for '%s'\n", "__power_supply_register", desc->name);
    auto *psy = static_cast<struct power_supply *>(kzalloc(sizeof(struct power_supply), GFP_KERNEL));
    if (!psy)
        return static_cast<struct power_supply *>(ERR_PTR(-ENOMEM));
    struct device *dev = &psy->dev;
    device_initialize(dev);
    dev->class_ = power_supply_class;
    dev->type = &power_supply_dev_type;
    dev->parent = parent;
    dev->release = power_supply_dev_release;
    dev_set_drvdata(dev, psy);
    psy->desc = desc;
    if (cfg) {
        psy->drv_data = cfg->drv_data;
        psy->of_node = cfg->of_node;
        psy->supplied_to = cfg->supplied_to;
        psy->num_supplicants = cfg->num_supplicants;
    }
    int rc = dev_set_name(dev, "%s", desc->name);
    if (rc)
        goto dev_set_name_failed;
    INIT_WORK(&psy->changed_work, power_supply_changed_work);
    INIT_DELAYED_WORK(&psy->deferred_register_work, power_supply_deferred_register_work);
    spin_lock_init(&psy->changed_lock);
    rc = device_init_wakeup(dev, ws);
    if (rc)
        goto wakeup_init_failed;
    rc = device_add(dev);
    if (rc)
        goto device_add_failed;
    rc = power_supply_create_triggers(psy);
    if (rc)
        goto create_triggers_failed;
    atomic_inc(&psy->use_cnt);
    (void)queue_delayed_work(system_power_efficient_wq, &psy->deferred_register_work, msecs_to_jiffies(10));
    return psy;

create_triggers_failed:
    device_del(dev);
device_add_failed:
wakeup_init_failed:
dev_set_name_failed:
    put_device(dev);
    return static_cast<struct power_supply *>(ERR_PTR(rc));
}

void devm_power_supply_release(struct device *dev, void *res)
{
    power_supply_unregister(*static_cast<struct power_supply **>(res));
}

struct power_supply *__devm_power_supply_register(struct device *parent, const struct power_supply_desc *desc,
                                                  const struct power_supply_config *cfg, bool ws)
{
    auto **ptr = static_cast<struct power_supply **>(
        devres_alloc(devm_power_supply_release, sizeof(struct power_supply *), GFP_KERNEL));
    if (!ptr)
        return static_cast<struct power_supply *>(ERR_PTR(-ENOMEM));
    struct power_supply *psy = __power_supply_register(parent, desc, cfg, ws);
    if (IS_ERR(psy)) {
        devres_free(ptr);
    } else {
        *ptr = psy;
        devres_add(parent, ptr);
    }
    return psy;
}

int power_supply_match_device_by_name(struct device *dev, const void *data)
{
    struct power_supply *psy = static_cast<struct power_supply *>(dev_get_drvdata(dev));
    return strcmp(psy->desc->name, static_cast<const char *>(data)) == 0;
}

int __power_supply_am_i_supplied(struct device *dev, void *data)
{
    auto *psy = static_cast<struct power_supply *>(data);
    struct power_supply *epsy = static_cast<struct power_supply *>(dev_get_drvdata(dev));
    union power_supply_propval ret = {};
    if (__power_supply_is_supplied_by(epsy, psy) &&
        !epsy->desc->get_property(epsy, POWER_SUPPLY_PROP_ONLINE, &ret))
        return ret.intval;
    return 0;
}

int __power_supply_is_system_supplied(struct device *dev, void *data)
{
    struct power_supply *psy = static_cast<struct power_supply *>(dev_get_drvdata(dev));
    unsigned *count = static_cast<unsigned *>(data);
    union power_supply_propval ret = {};
    (*count)++;
    if (psy->desc->type != POWER_SUPPLY_TYPE_BATTERY &&
        !psy->desc->get_property(psy, POWER_SUPPLY_PROP_ONLINE, &ret))
        return ret.intval;
    return 0;
}

}  // namespace

extern "C" {

void power_supply_changed(struct power_supply *psy)
{
    unsigned long flags;
    spin_lock_irqsave(&psy->changed_lock, flags);
    psy->changed = true;
    pm_stay_awake(&psy->dev);
    spin_unlock_irqrestore(&psy->changed_lock, flags);
    (void)schedule_work(&psy->changed_work);
}

struct power_supply *power_supply_register(struct device *parent, const struct power_supply_desc *desc,
                                           const struct power_supply_config *cfg)
{
    return __power_supply_register(parent, desc, cfg, true);
}

struct power_supply *power_supply_register_no_ws(struct device *parent, const struct power_supply_desc *desc,
                                                 const struct power_supply_config *cfg)
{
    return __power_supply_register(parent, desc, cfg, false);
}

struct power_supply *devm_power_supply_register(struct device *parent, const struct power_supply_desc *desc,
                                                const struct power_supply_config *cfg)
{
    return __devm_power_supply_register(parent, desc, cfg, true);
}

struct power_supply *devm_power_supply_register_no_ws(struct device *parent,
                                                      const struct power_supply_desc *desc,
                                                      const struct power_supply_config *cfg)
{
    return __devm_power_supply_register(parent, desc, cfg, false);
}

void power_supply_unregister(struct power_supply *psy)
{
    WARN_ON(atomic_dec_return(&psy->use_cnt));
    (void)cancel_work_sync(&psy->changed_work);
    (void)cancel_delayed_work_sync(&psy->deferred_register_work);
    sysfs_remove_link(&psy->dev.kobj, "powers");
    power_supply_remove_triggers(psy);
    (void)device_init_wakeup(&psy->dev, false);
    device_unregister(&psy->dev);
}

int power_supply_get_property(struct power_supply *psy, enum power_supply_property psp,
                              union power_supply_propval *val)
{
    if (atomic_read(&psy->use_cnt) <= 0)
        return -ENODEV;
    return psy->desc->get_property(psy, psp, val);
}

int power_supply_set_property(struct power_supply *psy, enum power_supply_property psp,
                              const union power_supply_propval *val)
{
    if (atomic_read(&psy->use_cnt) <= 0 || !psy->desc->set_property)
        return -ENODEV;
    return psy->desc->set_property(psy, psp, val);
}

int power_supply_property_is_writeable(struct power_supply *psy, enum power_supply_property psp)
{
    if (atomic_read(&psy->use_cnt) <= 0 || !psy->desc->property_is_writeable)
        return -ENODEV;
    return psy->desc->property_is_writeable(psy, psp);
}

void power_supply_external_power_changed(struct power_supply *psy)
{
    if (atomic_read(&psy->use_cnt) <= 0 || !psy->desc->external_power_changed)
        return;
    psy->desc->external_power_changed(psy);
}

int power_supply_set_battery_charged(struct power_supply *psy)
{
    if (atomic_read(&psy->use_cnt) >= 0 && psy->desc->type == POWER_SUPPLY_TYPE_BATTERY &&
        psy->desc->set_charged) {
        psy->desc->set_charged(psy);
        return 0;
    }
    return -EINVAL;
}

void *power_supply_get_drvdata(struct power_supply *psy) { return psy->drv_data; }

struct power_supply *power_supply_get_by_name(const char *name)
{
    struct device *dev = class_find_device(power_supply_class, nullptr, name, power_supply_match_device_by_name);
    if (!dev)
        return nullptr;
    struct power_supply *psy = static_cast<struct power_supply *>(dev_get_drvdata(dev));
    atomic_inc(&psy->use_cnt);
    return psy;
}

void power_supply_put(struct power_supply *psy)
{
    atomic_dec(&psy->use_cnt);
    put_device(&psy->dev);
}

int power_supply_am_i_supplied(struct power_supply *psy)
{
    return class_for_each_device(power_supply_class, nullptr, psy, __power_supply_am_i_supplied);
}

int power_supply_is_system_supplied(void)
{
    unsigned count = 0;
    int error = class_for_each_device(power_supply_class, nullptr, &count, __power_supply_is_system_supplied);
    // With no supply at all the system must be running on something external.
    if (count == 0)
        return 1;
    return error;
}

int power_supply_powers(struct power_supply *psy, struct device *dev)
{
    return sysfs_create_link(&psy->dev.kobj, &dev->kobj, "powers");
}

int power_supply_reg_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_register(&power_supply_notifier, nb);
}

void power_supply_unreg_notifier(struct notifier_block *nb)
{
    (void)atomic_notifier_chain_unregister(&power_supply_notifier, nb);
}

int power_supply_class_init(void)
{
    power_supply_class = class_create(nullptr, "power_supply");
    if (IS_ERR(power_supply_class))
        return PTR_ERR(power_supply_class);
    power_supply_class->dev_uevent = power_supply_uevent;
    power_supply_init_attrs(&power_supply_dev_type);
    return 0;
}

}  // extern "C"

subsys_initcall(power_supply_class_init);
