/* The LED class over LEDs of the cases' own: names on collision, brightness
 * limits, software and one-shot blinking on the timer, triggers attached by
 * default name and fired, and duplicate trigger names. */
#include <vexlo/jiffies.h>
#include <vexlo/ktest.h>
#include <vexlo/leds.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>
#include <vexlo/workqueue.h>

namespace {

struct kt_led {
    struct led_classdev cdev;
    int level;
    int sets;
};

void kt_set(struct led_classdev *cdev, enum led_brightness b)
{
    kt_led *l = container_of(cdev, kt_led, cdev);
    l->level = b;
    l->sets++;
}

void init_led(kt_led *l, const char *name)
{
    memset(l, 0, sizeof(*l));
    l->cdev.name = name;
    l->cdev.brightness_set = kt_set;
}

}  // namespace

KTEST(leds, names_brightness_and_blinking)
{
    static kt_led a, b, c;
    init_led(&a, "kt-x");
    init_led(&b, "kt-x");
    init_led(&c, "kt-x");
    a.cdev.max_brightness = static_cast<enum led_brightness>(100);
    KT_EXPECT_EQ(t, led_classdev_register(nullptr, &a.cdev), 0);
    KT_EXPECT_EQ(t, led_classdev_register(nullptr, &b.cdev), 0);
    KT_EXPECT_EQ(t, led_classdev_register(nullptr, &c.cdev), 0);
    KT_EXPECT_STREQ(t, dev_name(a.cdev.dev), "kt-x");
    KT_EXPECT_STREQ(t, dev_name(b.cdev.dev), "kt-x_1");
    KT_EXPECT_STREQ(t, dev_name(c.cdev.dev), "kt-x_2");
    KT_EXPECT_EQ(t, b.cdev.max_brightness, 255);

    led_set_brightness(&a.cdev, static_cast<enum led_brightness>(128));
    KT_EXPECT_EQ(t, a.level, 100);

    // No hardware blinking: 0/0 becomes 500 ms each way on the timer.
    unsigned long on = 0, off = 0;
    led_blink_set(&a.cdev, &on, &off);
    KT_EXPECT_EQ(t, on, 500);
    KT_EXPECT_EQ(t, off, 500);
    KT_EXPECT_TRUE(t, timer_pending(&a.cdev.blink_timer));
    int sets = a.sets;
    msleep(1300);
    KT_EXPECT_TRUE(t, a.sets - sets >= 2);  // on and off at least once
    // A level set while blinking is deferred: blinking stops, the level holds.
    led_set_brightness(&a.cdev, static_cast<enum led_brightness>(30));
    flush_scheduled_work();
    KT_EXPECT_EQ(t, a.level, 30);
    KT_EXPECT_EQ(t, a.cdev.blink_delay_on, 0);

    // An on delay of 0 is simply off.
    on = 0;
    off = 100;
    led_blink_set(&b.cdev, &on, &off);
    KT_EXPECT_EQ(t, b.level, 0);
    KT_EXPECT_TRUE(t, !timer_pending(&b.cdev.blink_timer));
    led_stop_software_blink(&b.cdev);

    // One shot: one on phase, one off phase, then it stays off; a second
    // request while the first is pending is ignored.
    on = 50;
    off = 50;
    led_blink_set_oneshot(&c.cdev, &on, &off, 0);
    unsigned long on2 = 7, off2 = 7;
    led_blink_set_oneshot(&c.cdev, &on2, &off2, 0);
    KT_EXPECT_EQ(t, c.cdev.blink_delay_on, 50);
    msleep(400);
    KT_EXPECT_TRUE(t, !timer_pending(&c.cdev.blink_timer));
    KT_EXPECT_EQ(t, c.level, 0);
    KT_EXPECT_EQ(t, c.sets, 2);
    led_stop_software_blink(&c.cdev);

    led_classdev_unregister(&a.cdev);
    led_classdev_unregister(&b.cdev);
    led_classdev_unregister(&c.cdev);
}

KTEST(leds, triggers)
{
    static kt_led a;
    init_led(&a, "kt-trig-led");
    a.cdev.default_trigger = "kt-trig";
    KT_EXPECT_EQ(t, led_classdev_register(nullptr, &a.cdev), 0);
    KT_EXPECT_TRUE(t, a.cdev.trigger == nullptr);

    static struct led_trigger trig = {.name = "kt-trig"};
    static struct led_trigger dup = {.name = "kt-trig"};
    KT_EXPECT_EQ(t, led_trigger_register(&trig), 0);
    KT_EXPECT_TRUE(t, a.cdev.trigger == &trig);  // the default trigger attached on arrival
    KT_EXPECT_EQ(t, led_trigger_register(&dup), -EEXIST);
    led_trigger_unregister(&dup);  // not registered: nothing happens

    led_trigger_event(&trig, LED_FULL);
    KT_EXPECT_EQ(t, a.level, 255);
    led_trigger_event(nullptr, LED_FULL);

    struct led_trigger *simple;
    led_trigger_register_simple("kt-simple", &simple);
    KT_EXPECT_TRUE(t, simple != nullptr);
    struct led_trigger *clash;
    led_trigger_register_simple("kt-simple", &clash);
    KT_EXPECT_TRUE(t, clash == nullptr);
    led_trigger_event(clash, LED_FULL);  // ignored

    led_trigger_unregister(&trig);
    KT_EXPECT_TRUE(t, a.cdev.trigger == nullptr);
    KT_EXPECT_EQ(t, a.level, 0);
    led_trigger_unregister_simple(simple);
    led_classdev_unregister(&a.cdev);
}
