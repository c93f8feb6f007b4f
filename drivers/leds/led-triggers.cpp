// LED triggers: named event sources. An LED is attached to one trigger at a
// time, by the "trigger" file or its default trigger's name; an event drives
// every attached LED.
#include <vexlo/kobject.h>
#include <vexlo/mm.h>
#include <vexlo/leds.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

namespace {

DECLARE_RWSEM(triggers_list_lock);  // guards trigger_list
LIST_HEAD(trigger_list);

constexpr size_t TRIG_NAME_MAX = 50;

}  // namespace

extern "C" {

ssize_t led_trigger_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
    auto *led = static_cast<struct led_classdev *>(dev_get_drvdata(dev));
    vx::mutex_guard g(led->led_access);
    if (led->flags & LED_SYSFS_DISABLE)
        return -EBUSY;
    char trigger_name[TRIG_NAME_MAX];
    size_t n = count < TRIG_NAME_MAX - 1 ? count : TRIG_NAME_MAX - 1;
    memcpy(trigger_name, buf, n);
    trigger_name[n] = 0;
    size_t len = strlen(trigger_name);
    if (len && trigger_name[len - 1] == '\n')
        trigger_name[len - 1] = 0;
    if (!strcmp(trigger_name, "none")) {
        led_trigger_remove(led);
        return count;
    }
    down_read(&triggers_list_lock);
    struct led_trigger *trig;
    list_for_each_entry(trig, &trigger_list, next_trig)
    {
        if (!strcmp(trigger_name, trig->name)) {
            down_write(&led->trigger_lock);
            led_trigger_set(led, trig);
            up_write(&led->trigger_lock);
            break;
        }
    }
    up_read(&triggers_list_lock);
    return count;
}

ssize_t led_trigger_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    auto *led = static_cast<struct led_classdev *>(dev_get_drvdata(dev));
    int len = 0;
    down_read(&triggers_list_lock);
    down_read(&led->trigger_lock);
    len += scnprintf(buf + len, PAGE_SIZE - len, led->trigger ? "none " : "[none] ");
    struct led_trigger *trig;
    list_for_each_entry(trig, &trigger_list, next_trig)
    {
        if (led->trigger && !strcmp(led->trigger->name, trig->name))
            len += scnprintf(buf + len, PAGE_SIZE - len, "[%s] ", trig->name);
        else
            len += scnprintf(buf + len, PAGE_SIZE - len, "%s ", trig->name);
    }
    up_read(&led->trigger_lock);
    up_read(&triggers_list_lock);
    len += scnprintf(buf + len, PAGE_SIZE - len, "\n");
    return len;
}

// The caller holds led->trigger_lock for writing.
void led_trigger_set(struct led_classdev *led, struct led_trigger *trig)
{
    char *event = kasprintf(GFP_KERNEL, "TRIGGER=%s", trig ? trig->name : "none");
    unsigned long flags;
    if (led->trigger) {
        write_lock_irqsave(&led->trigger->leddev_list_lock, flags);
        list_del(&led->trig_list);
        write_unlock_irqrestore(&led->trigger->leddev_list_lock, flags);
        (void)cancel_work_sync(&led->set_brightness_work);
        led_stop_software_blink(led);
        if (led->trigger->deactivate)
            led->trigger->deactivate(led);
        led->trigger = nullptr;
        led_set_brightness(led, LED_OFF);
    }
    if (trig) {
        write_lock_irqsave(&trig->leddev_list_lock, flags);
        list_add_tail(&led->trig_list, &trig->led_cdevs);
        write_unlock_irqrestore(&trig->leddev_list_lock, flags);
        led->trigger = trig;
        if (trig->activate)
            trig->activate(led);
    }
    if (event) {
        char *envp[] = {event, nullptr};
        (void)kobject_uevent_env(&led->dev->kobj, KOBJ_CHANGE, envp);
        kfree(event);
    }
}

void led_trigger_remove(struct led_classdev *led)
{
    down_write(&led->trigger_lock);
    led_trigger_set(led, nullptr);
    up_write(&led->trigger_lock);
}

void led_trigger_set_default(struct led_classdev *led)
{
    if (!led->default_trigger)
        return;
    down_read(&triggers_list_lock);
    down_write(&led->trigger_lock);
    struct led_trigger *trig;
    list_for_each_entry(trig, &trigger_list, next_trig)
    {
        if (!strcmp(led->default_trigger, trig->name)) {
            led_trigger_set(led, trig);
            break;
        }
    }
    up_write(&led->trigger_lock);
    up_read(&triggers_list_lock);
}

void led_trigger_rename_static(const char *name, struct led_trigger *trig)
{
    down_write(&triggers_list_lock);
    strcpy(const_cast<char *>(trig->name), name);
    up_write(&triggers_list_lock);
}

int led_trigger_register(struct led_trigger *trig)
{
    rwlock_init(&trig->leddev_list_lock);
    INIT_LIST_HEAD(&trig->led_cdevs);
    down_write(&triggers_list_lock);
    struct led_trigger *t;
    list_for_each_entry(t, &trigger_list, next_trig)
    {
        if (!strcmp(t->name, trig->name)) {
            up_write(&triggers_list_lock);
            return -EEXIST;
        }
    }
    list_add_tail(&trig->next_trig, &trigger_list);
    up_write(&triggers_list_lock);

    down_read(&leds_list_lock);
    struct led_classdev *led;
    list_for_each_entry(led, &leds_list, node)
    {
        down_write(&led->trigger_lock);
        if (!led->trigger && led->default_trigger && !strcmp(led->default_trigger, trig->name))
            led_trigger_set(led, trig);
        up_write(&led->trigger_lock);
    }
    up_read(&leds_list_lock);
    return 0;
}

void led_trigger_unregister(struct led_trigger *trig)
{
    bool found = false;
    down_write(&triggers_list_lock);
    struct led_trigger *t;
    list_for_each_entry(t, &trigger_list, next_trig)
    {
        if (t == trig) {
            found = true;
            break;
        }
    }
    if (found)
        list_del_init(&trig->next_trig);
    up_write(&triggers_list_lock);
    if (!found)
        return;

    down_read(&leds_list_lock);
    struct led_classdev *led;
    list_for_each_entry(led, &leds_list, node)
    {
        down_write(&led->trigger_lock);
        if (led->trigger == trig)
            led_trigger_set(led, nullptr);
        up_write(&led->trigger_lock);
    }
    up_read(&leds_list_lock);
}

void led_trigger_event(struct led_trigger *trig, enum led_brightness brightness)
{
    if (!trig)
        return;
    unsigned long flags;
    read_lock_irqsave(&trig->leddev_list_lock, flags);
    struct led_classdev *led;
    list_for_each_entry(led, &trig->led_cdevs, trig_list) led_set_brightness(led, brightness);
    read_unlock_irqrestore(&trig->leddev_list_lock, flags);
}

namespace {
void led_trigger_blink_setup(struct led_trigger *trig, unsigned long *delay_on, unsigned long *delay_off,
                             int oneshot, int invert)
{
    if (!trig)
        return;
    unsigned long flags;
    read_lock_irqsave(&trig->leddev_list_lock, flags);
    struct led_classdev *led;
    list_for_each_entry(led, &trig->led_cdevs, trig_list)
    {
        if (oneshot)
            led_blink_set_oneshot(led, delay_on, delay_off, invert);
        else
            led_blink_set(led, delay_on, delay_off);
    }
    read_unlock_irqrestore(&trig->leddev_list_lock, flags);
}
}  // namespace

void led_trigger_blink(struct led_trigger *trig, unsigned long *delay_on, unsigned long *delay_off)
{
    led_trigger_blink_setup(trig, delay_on, delay_off, 0, 0);
}

void led_trigger_blink_oneshot(struct led_trigger *trig, unsigned long *delay_on, unsigned long *delay_off,
                               int invert)
{
    led_trigger_blink_setup(trig, delay_on, delay_off, 1, invert);
}

void led_trigger_register_simple(const char *name, struct led_trigger **tp)
{
    auto *trig = static_cast<struct led_trigger *>(kzalloc(sizeof(struct led_trigger), GFP_KERNEL));
    if (trig) {
        trig->name = name;
        INIT_LIST_HEAD(&trig->next_trig);
        int err = led_trigger_register(trig);
        if (err < 0) {
            kfree(trig);
            trig = nullptr;
            pr_warn("LED trigger %s failed to register (%d)\n", name, err);
        }
    } else {
        pr_warn("LED trigger %s failed to register (no memory)\n", name);
    }
    *tp = trig;
}

void led_trigger_unregister_simple(struct led_trigger *trig)
{
    if (trig)
        led_trigger_unregister(trig);
    kfree(trig);
}

}  // extern "C"
