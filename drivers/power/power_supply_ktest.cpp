/* The power-supply class over supplies of the cases' own: system-supplied
 * queries, the feeding relation, change announcements coalesced into one
 * notification, LED triggers following a battery's status, and the event
 * variables (properties without data left out). */
#include <vexlo/kobject.h>
#include <vexlo/ktest.h>
#include <vexlo/leds.h>
#include <vexlo/power_supply.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>
#include <vexlo/workqueue.h>

extern "C" int power_supply_uevent(struct device *dev, struct kobj_uevent_env *env);

namespace {

int bat_status = POWER_SUPPLY_STATUS_DISCHARGING;
int mains_online;
int ext_changed;

enum power_supply_property bat_props[] = {POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_PROP_HEALTH,
                                          POWER_SUPPLY_PROP_CAPACITY, POWER_SUPPLY_PROP_MODEL_NAME};
enum power_supply_property mains_props[] = {POWER_SUPPLY_PROP_ONLINE};

int bat_get(struct power_supply *psy, enum power_supply_property psp, union power_supply_propval *val)
{
    switch (psp) {
    case POWER_SUPPLY_PROP_STATUS: val->intval = bat_status; return 0;
    case POWER_SUPPLY_PROP_HEALTH: return -ENODATA;
    case POWER_SUPPLY_PROP_CAPACITY: val->intval = 87; return 0;
    case POWER_SUPPLY_PROP_MODEL_NAME: val->strval = "kt-cell"; return 0;
    default: return -EINVAL;
    }
}

int mains_get(struct power_supply *psy, enum power_supply_property psp, union power_supply_propval *val)
{
    if (psp != POWER_SUPPLY_PROP_ONLINE)
        return -EINVAL;
    val->intval = mains_online;
    return 0;
}

void bat_ext_changed(struct power_supply *psy) { ext_changed++; }

const struct power_supply_desc bat_desc = {
    .name = "kt-bat",
    .type = POWER_SUPPLY_TYPE_BATTERY,
    .properties = bat_props,
    .num_properties = 4,
    .get_property = bat_get,
    .external_power_changed = bat_ext_changed,
};
const struct power_supply_desc mains_desc = {
    .name = "kt-mains",
    .type = POWER_SUPPLY_TYPE_MAINS,
    .properties = mains_props,
    .num_properties = 1,
    .get_property = mains_get,
};

int notified;
int count_notify(struct notifier_block *nb, unsigned long event, void *data)
{
    notified++;
    return 0;
}
struct notifier_block nb = {.notifier_call = count_notify};

struct kt_led {
    struct led_classdev cdev;
    int level;
};
void kt_led_set(struct led_classdev *cdev, enum led_brightness b) { container_of(cdev, kt_led, cdev)->level = b; }

void settle() { msleep(30); flush_scheduled_work(); }

}  // namespace

KTEST(power_supply, supplies_triggers_and_events)
{
    KT_EXPECT_EQ(t, power_supply_is_system_supplied(), 1);  // nothing registered

    static kt_led leds[4];
    const char *trig[] = {"kt-bat-charging-or-full", "kt-bat-charging", "kt-bat-full",
                          "kt-bat-charging-blink-full-solid"};
    for (int i = 0; i < 4; i++) {
        memset(&leds[i], 0, sizeof(leds[i]));
        leds[i].cdev.name = trig[i];
        leds[i].cdev.default_trigger = trig[i];
        leds[i].cdev.brightness_set = kt_led_set;
        KT_EXPECT_EQ(t, led_classdev_register(nullptr, &leds[i].cdev), 0);
    }

    struct power_supply *bat = power_supply_register(nullptr, &bat_desc, nullptr);
    KT_EXPECT_TRUE(t, !IS_ERR(bat));
    if (IS_ERR(bat))
        return;
    KT_EXPECT_TRUE(t, leds[1].cdev.trigger != nullptr);  // the triggers met their LEDs
    KT_EXPECT_EQ(t, power_supply_is_system_supplied(), 0);  // batteries only

    static char *feeds[] = {const_cast<char *>("kt-bat")};
    const struct power_supply_config mcfg = {.supplied_to = feeds, .num_supplicants = 1};
    struct power_supply *mains = power_supply_register(nullptr, &mains_desc, &mcfg);
    KT_EXPECT_TRUE(t, !IS_ERR(mains));
    if (IS_ERR(mains))
        return;
    settle();

    mains_online = 1;
    KT_EXPECT_EQ(t, power_supply_is_system_supplied(), 1);
    KT_EXPECT_EQ(t, power_supply_am_i_supplied(bat), 1);
    KT_EXPECT_EQ(t, power_supply_am_i_supplied(mains), 0);

    // Two announcements before the work runs: one notification; the
    // battery fed by the mains hears of it.
    KT_EXPECT_EQ(t, power_supply_reg_notifier(&nb), 0);
    notified = 0;
    ext_changed = 0;
    power_supply_changed(mains);
    power_supply_changed(mains);
    settle();
    KT_EXPECT_EQ(t, notified, 1);
    KT_EXPECT_EQ(t, ext_changed, 1);

    // A full battery: everything but "charging" lit.
    bat_status = POWER_SUPPLY_STATUS_FULL;
    power_supply_changed(bat);
    settle();
    const int want_full[] = {255, 0, 255, 255};
    for (int i = 0; i < 4; i++)
        KT_EXPECT_EQ(t, leds[i].level, want_full[i]);
    // Charging: the blink-full-solid LED blinks at the class default.
    bat_status = POWER_SUPPLY_STATUS_CHARGING;
    power_supply_changed(bat);
    settle();
    KT_EXPECT_EQ(t, leds[1].level, 255);
    KT_EXPECT_EQ(t, leds[2].level, 0);
    KT_EXPECT_EQ(t, leds[3].cdev.blink_delay_on, 500);
    power_supply_unreg_notifier(&nb);

    // Event variables: the name, then each property with data.
    auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
    KT_EXPECT_EQ(t, power_supply_uevent(&bat->dev, env), 0);
    const char *want_env[] = {"POWER_SUPPLY_NAME=kt-bat", "POWER_SUPPLY_STATUS=Charging",
                              "POWER_SUPPLY_CAPACITY=87", "POWER_SUPPLY_MODEL_NAME=kt-cell"};
    KT_EXPECT_EQ(t, env->envp_idx, 4);
    for (int i = 0; i < 4 && i < env->envp_idx; i++)
        KT_EXPECT_STREQ(t, env->envp[i], want_env[i]);
    kfree(env);

    struct power_supply *found = power_supply_get_by_name("kt-mains");
    KT_EXPECT_TRUE(t, found == mains);
    if (found)
        power_supply_put(found);
    KT_EXPECT_TRUE(t, power_supply_get_by_name("kt-none") == nullptr);
    KT_EXPECT_EQ(t, power_supply_set_battery_charged(bat), -EINVAL);  // no set_charged

    power_supply_unregister(mains);
    power_supply_unregister(bat);
    for (int i = 0; i < 4; i++) {
        KT_EXPECT_TRUE(t, leds[i].cdev.trigger == nullptr);
        led_classdev_unregister(&leds[i].cdev);
    }
    mains_online = 0;
    bat_status = POWER_SUPPLY_STATUS_DISCHARGING;
}
