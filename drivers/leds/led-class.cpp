// The "leds" class: each light a class device with "brightness",
// "max_brightness" and "trigger" files, software and one-shot blinking on a
// timer, suspend handling, and name collisions resolved by a suffix.
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/kstrtox.h>
#include <vexlo/leds.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" {

DECLARE_RWSEM(leds_list_lock);  // guards leds_list
LIST_HEAD(leds_list);
struct class_ *leds_class;

ssize_t led_trigger_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t led_trigger_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);

}  // extern "C"

namespace {

void led_set_brightness_async(struct led_classdev *led, enum led_brightness value)
{
    led->brightness = value < led->max_brightness ? value : led->max_brightness;
    if (!(led->flags & LED_SUSPENDED))
        led->brightness_set(led, led->brightness);
}

int led_set_brightness_sync(struct led_classdev *led, enum led_brightness value)
{
    led->brightness = value < led->max_brightness ? value : led->max_brightness;
    if (!(led->flags & LED_SUSPENDED))
        return led->brightness_set_sync(led, led->brightness);
    return 0;
}

// The level as the driver sees it, without the deferral of blinking.
void __led_set_brightness(struct led_classdev *led, enum led_brightness value)
{
    if (led->flags & SET_BRIGHTNESS_ASYNC)
        led_set_brightness_async(led, value);
    else if (led->flags & SET_BRIGHTNESS_SYNC)
        (void)led_set_brightness_sync(led, value);
}

void led_timer_function(unsigned long data)
{
    auto *led = reinterpret_cast<struct led_classdev *>(data);
    if (!led->blink_delay_on || !led->blink_delay_off) {
        __led_set_brightness(led, LED_OFF);
        return;
    }
    if (led->flags & LED_BLINK_ONESHOT_STOP) {
        led->flags &= ~LED_BLINK_ONESHOT_STOP;
        return;
    }
    (void)led_update_brightness(led);
    unsigned long delay;
    enum led_brightness brightness;
    if (!led->brightness) {
        brightness = static_cast<enum led_brightness>(led->blink_brightness);
        delay = led->blink_delay_on;
    } else {
        led->blink_brightness = led->brightness;
        brightness = LED_OFF;
        delay = led->blink_delay_off;
    }
    __led_set_brightness(led, brightness);
    if (led->flags & LED_BLINK_ONESHOT) {
        const bool inverted = led->flags & LED_BLINK_INVERT;
        if ((inverted && brightness) || (!inverted && !brightness))
            led->flags |= LED_BLINK_ONESHOT_STOP;
    }
    (void)mod_timer(&led->blink_timer, jiffies + msecs_to_jiffies(delay));
}

void set_brightness_delayed(struct work_struct *ws)
{
    struct led_classdev *led = container_of(ws, struct led_classdev, set_brightness_work);
    led_stop_software_blink(led);
    __led_set_brightness(led, static_cast<enum led_brightness>(led->delayed_set_value));
}

void led_set_software_blink(struct led_classdev *led, unsigned long delay_on, unsigned long delay_off)
{
    int current_brightness = led->brightness;
    if (current_brightness)
        led->blink_brightness = current_brightness;
    if (!led->blink_brightness)
        led->blink_brightness = led->max_brightness;
    led->blink_delay_on = delay_on;
    led->blink_delay_off = delay_off;
    if (!delay_on) {
        __led_set_brightness(led, LED_OFF);
        return;
    }
    if (!delay_off) {
        __led_set_brightness(led, static_cast<enum led_brightness>(led->blink_brightness));
        return;
    }
    (void)mod_timer(&led->blink_timer, jiffies + 1);
}

void led_blink_setup(struct led_classdev *led, unsigned long *delay_on, unsigned long *delay_off)
{
    if (!(led->flags & LED_BLINK_ONESHOT) && led->blink_set && !led->blink_set(led, delay_on, delay_off))
        return;
    if (!*delay_on && !*delay_off)
        *delay_on = *delay_off = 500;
    led_set_software_blink(led, *delay_on, *delay_off);
}

ssize_t brightness_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    auto *led = static_cast<struct led_classdev *>(dev_get_drvdata(dev));
    (void)led_update_brightness(led);
    return sprintf(buf, "%u\n", led->brightness);
}

ssize_t brightness_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
    auto *led = static_cast<struct led_classdev *>(dev_get_drvdata(dev));
    vx::mutex_guard g(led->led_access);
    if (led->flags & LED_SYSFS_DISABLE)
        return -EBUSY;
    unsigned long state;
    int ret = kstrtoul(buf, 10, &state);
    if (ret)
        return ret;
    if (state == LED_OFF)
        led_trigger_remove(led);
    led_set_brightness(led, static_cast<enum led_brightness>(state > 0x7fffffff ? 0x7fffffff : state));
    return size;
}

ssize_t max_brightness_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%u\n", static_cast<struct led_classdev *>(dev_get_drvdata(dev))->max_brightness);
}

struct device_attribute dev_attr_brightness = __ATTR(brightness, 0644, brightness_show, brightness_store);
struct device_attribute dev_attr_max_brightness = __ATTR(max_brightness, 0444, max_brightness_show, nullptr);
struct device_attribute dev_attr_trigger = __ATTR(trigger, 0644, led_trigger_show, led_trigger_store);

struct attribute *led_class_attrs[] = {&dev_attr_brightness.attr, &dev_attr_max_brightness.attr, nullptr};
struct attribute *led_trigger_attrs[] = {&dev_attr_trigger.attr, nullptr};
const struct attribute_group led_group = {.attrs = led_class_attrs};
const struct attribute_group led_trigger_group = {.attrs = led_trigger_attrs};

}  // namespace

extern "C" {
const struct attribute_group *led_groups[] = {&led_group, &led_trigger_group, nullptr};
}  // extern "C"

namespace {

int match_name(struct device *dev, const void *data) { return !strcmp(dev_name(dev), static_cast<const char *>(data)); }

// Picks a free name: the requested one, else "<name>_<n>" with the least n.
int led_classdev_next_name(const char *init_name, char *name, size_t len)
{
    unsigned i = 0;
    int ret = 0;
    strlcpy(name, init_name, len);
    for (;;) {
        struct device *dev = class_find_device(leds_class, nullptr, name, match_name);
        if (!dev)
            break;
        put_device(dev);
        ret = snprintf(name, len, "%s_%u", init_name, ++i);
        if ((size_t)ret >= len)
            return -ENOMEM;
    }
    return i;
}

void led_suspend(struct led_classdev *led)
{
    if (!(led->flags & LED_CORE_SUSPENDRESUME))
        return;
    led->flags |= LED_SUSPENDED;
    led->brightness_set(led, LED_OFF);
}

void led_resume(struct led_classdev *led)
{
    if (!(led->flags & LED_CORE_SUSPENDRESUME))
        return;
    led->brightness_set(led, led->brightness);
    if (led->flash_resume)
        led->flash_resume(led);
    led->flags &= ~LED_SUSPENDED;
}

int led_pm_suspend(struct device *dev)
{
    led_suspend(static_cast<struct led_classdev *>(dev_get_drvdata(dev)));
    return 0;
}

int led_pm_resume(struct device *dev)
{
    led_resume(static_cast<struct led_classdev *>(dev_get_drvdata(dev)));
    return 0;
}

}  // namespace

extern "C" {
extern const struct dev_pm_ops leds_class_dev_pm_ops;
const struct dev_pm_ops leds_class_dev_pm_ops = {
    .suspend = led_pm_suspend,
    .resume = led_pm_resume,
    .freeze = led_pm_suspend,
    .thaw = led_pm_resume,
    .poweroff = led_pm_suspend,
    .restore = led_pm_resume,
};
}  // extern "C"

namespace {

void devm_led_classdev_release(struct device *dev, void *res)
{
    led_classdev_unregister(*static_cast<struct led_classdev **>(res));
}

int devm_led_classdev_match(struct device *dev, void *res, void *data)
{
    return *static_cast<struct led_classdev **>(res) == data;
}

}  // namespace

extern "C" {

void led_stop_software_blink(struct led_classdev *led)
{
    (void)del_timer_sync(&led->blink_timer);
    led->blink_delay_on = 0;
    led->blink_delay_off = 0;
}

void led_blink_set(struct led_classdev *led, unsigned long *delay_on, unsigned long *delay_off)
{
    (void)del_timer_sync(&led->blink_timer);
    led->flags &= ~(LED_BLINK_ONESHOT | LED_BLINK_ONESHOT_STOP);
    led_blink_setup(led, delay_on, delay_off);
}

void led_blink_set_oneshot(struct led_classdev *led, unsigned long *delay_on, unsigned long *delay_off,
                           int invert)
{
    if ((led->flags & LED_BLINK_ONESHOT) && timer_pending(&led->blink_timer))
        return;
    led->flags |= LED_BLINK_ONESHOT;
    led->flags &= ~LED_BLINK_ONESHOT_STOP;
    if (invert)
        led->flags |= LED_BLINK_INVERT;
    else
        led->flags &= ~LED_BLINK_INVERT;
    led_blink_setup(led, delay_on, delay_off);
}

void led_set_brightness(struct led_classdev *led, enum led_brightness brightness)
{
    // While blinking in software the timer owns the level: defer to a work
    // item, which may sleep to stop the timer.
    if (led->blink_delay_on || led->blink_delay_off) {
        led->delayed_set_value = brightness;
        (void)schedule_work(&led->set_brightness_work);
        return;
    }
    __led_set_brightness(led, brightness);
}

int led_update_brightness(struct led_classdev *led)
{
    if (!led->brightness_get)
        return 0;
    int ret = led->brightness_get(led);
    if (ret >= 0) {
        led->brightness = static_cast<enum led_brightness>(ret);
        return 0;
    }
    return ret;
}

void led_sysfs_disable(struct led_classdev *led) { led->flags |= LED_SYSFS_DISABLE; }
void led_sysfs_enable(struct led_classdev *led) { led->flags &= ~LED_SYSFS_DISABLE; }

void led_classdev_suspend(struct led_classdev *led)
{
    led->flags |= LED_SUSPENDED;
    led->brightness_set(led, LED_OFF);
}

void led_classdev_resume(struct led_classdev *led)
{
    led->brightness_set(led, led->brightness);
    if (led->flash_resume)
        led->flash_resume(led);
    led->flags &= ~LED_SUSPENDED;
}

int led_classdev_register(struct device *parent, struct led_classdev *led)
{
    char name[64];
    int ret = led_classdev_next_name(led->name, name, sizeof(name));
    if (ret < 0)
        return ret;
    led->dev = device_create_with_groups(leds_class, parent, 0, led, led->groups, "%s", name);
    if (IS_ERR(led->dev))
        return PTR_ERR(led->dev);
    if (ret)
        dev_warn(parent, "Led %s renamed to %s due to name collision\n", led->name, dev_name(led->dev));
    init_rwsem(&led->trigger_lock);
    mutex_init(&led->led_access);
    {
        down_write(&leds_list_lock);
        list_add_tail(&led->node, &leds_list);
        up_write(&leds_list_lock);
    }
    if (!led->max_brightness)
        led->max_brightness = LED_FULL;
    led->flags |= SET_BRIGHTNESS_ASYNC;
    (void)led_update_brightness(led);
    INIT_WORK(&led->set_brightness_work, set_brightness_delayed);
    setup_timer(&led->blink_timer, led_timer_function, reinterpret_cast<unsigned long>(led));
    led_trigger_set_default(led);
    return 0;
}

void led_classdev_unregister(struct led_classdev *led)
{
    down_write(&led->trigger_lock);
    if (led->trigger)
        led_trigger_set(led, nullptr);
    up_write(&led->trigger_lock);
    (void)cancel_work_sync(&led->set_brightness_work);
    led_stop_software_blink(led);
    led_set_brightness(led, LED_OFF);
    device_unregister(led->dev);
    down_write(&leds_list_lock);
    list_del(&led->node);
    up_write(&leds_list_lock);
}

int devm_led_classdev_register(struct device *parent, struct led_classdev *led)
{
    auto **dr = static_cast<struct led_classdev **>(
        devres_alloc(devm_led_classdev_release, sizeof(struct led_classdev *), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    int rc = led_classdev_register(parent, led);
    if (rc) {
        devres_free(dr);
        return rc;
    }
    *dr = led;
    devres_add(parent, dr);
    return 0;
}

void devm_led_classdev_unregister(struct device *parent, struct led_classdev *led)
{
    WARN_ON(devres_release(parent, devm_led_classdev_release, devm_led_classdev_match, led));
}

int leds_init(void)
{
    leds_class = class_create(nullptr, "leds");
    if (IS_ERR(leds_class))
        return PTR_ERR(leds_class);
    leds_class->pm = &leds_class_dev_pm_ops;
    leds_class->dev_groups = led_groups;
    return 0;
}

}  // extern "C"

subsys_initcall(leds_init);
