/* LEDs as class devices, software and one-shot blinking, and triggers:
 * named event sources that drive every LED attached to them. */
#pragma once

#include <vexlo/device.h>
#include <vexlo/list.h>
#include <vexlo/mutex.h>
#include <vexlo/rwsem.h>
#include <vexlo/spinlock.h>
#include <vexlo/timer.h>
#include <vexlo/workqueue.h>

enum led_brightness {
    LED_OFF = 0,
    LED_HALF = 127,
    LED_FULL = 255,
};

#define LED_SUSPENDED (1U << 0)
#define LED_CORE_SUSPENDRESUME (1U << 16)
#define LED_BLINK_ONESHOT (1U << 17)
#define LED_BLINK_ONESHOT_STOP (1U << 18)
#define LED_BLINK_INVERT (1U << 19)
#define LED_SYSFS_DISABLE (1U << 20)
#define SET_BRIGHTNESS_ASYNC (1U << 21)
#define SET_BRIGHTNESS_SYNC (1U << 22)

struct led_trigger;

struct led_classdev {
    const char *name;
    enum led_brightness brightness;
    enum led_brightness max_brightness;
    u32 flags;
    void (*brightness_set)(struct led_classdev *led_cdev, enum led_brightness brightness);
    int (*brightness_set_sync)(struct led_classdev *led_cdev, enum led_brightness brightness);
    enum led_brightness (*brightness_get)(struct led_classdev *led_cdev);
    int (*blink_set)(struct led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off);
    struct device *dev;
    const struct attribute_group **groups;
    struct list_head node;  // in leds_list, under leds_list_lock
    const char *default_trigger;
    unsigned long blink_delay_on, blink_delay_off;
    struct timer_list blink_timer;
    int blink_brightness;
    void (*flash_resume)(struct led_classdev *led_cdev);
    struct work_struct set_brightness_work;
    int delayed_set_value;
    struct rw_semaphore trigger_lock;  // guards trigger, trig_list, trigger_data
    struct led_trigger *trigger;
    struct list_head trig_list;  // in trigger->led_cdevs, under trigger->leddev_list_lock
    void *trigger_data;
    struct mutex led_access;  // serialises the "brightness" and "trigger" writes
};

struct led_trigger {
    const char *name;
    void (*activate)(struct led_classdev *led_cdev);
    void (*deactivate)(struct led_classdev *led_cdev);
    rwlock_t leddev_list_lock;  // guards led_cdevs
    struct list_head led_cdevs;
    struct list_head next_trig;  // in trigger_list, under triggers_list_lock
};

__BEGIN_C
[[nodiscard]] int led_classdev_register(struct device *parent, struct led_classdev *led_cdev);
[[nodiscard]] int devm_led_classdev_register(struct device *parent, struct led_classdev *led_cdev);
void led_classdev_unregister(struct led_classdev *led_cdev);
void devm_led_classdev_unregister(struct device *parent, struct led_classdev *led_cdev);
void led_classdev_suspend(struct led_classdev *led_cdev);
void led_classdev_resume(struct led_classdev *led_cdev);
void led_set_brightness(struct led_classdev *led_cdev, enum led_brightness brightness);
int led_update_brightness(struct led_classdev *led_cdev);
void led_blink_set(struct led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off);
void led_blink_set_oneshot(struct led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off,
                           int invert);
void led_stop_software_blink(struct led_classdev *led_cdev);
void led_sysfs_disable(struct led_classdev *led_cdev);
void led_sysfs_enable(struct led_classdev *led_cdev);

int led_trigger_register(struct led_trigger *trigger);
void led_trigger_unregister(struct led_trigger *trigger);
void led_trigger_register_simple(const char *name, struct led_trigger **trigger);
void led_trigger_unregister_simple(struct led_trigger *trigger);
void led_trigger_rename_static(const char *name, struct led_trigger *trig);
void led_trigger_event(struct led_trigger *trigger, enum led_brightness event);
void led_trigger_blink(struct led_trigger *trigger, unsigned long *delay_on, unsigned long *delay_off);
void led_trigger_blink_oneshot(struct led_trigger *trigger, unsigned long *delay_on, unsigned long *delay_off,
                               int invert);
void led_trigger_set(struct led_classdev *led_cdev, struct led_trigger *trigger);
void led_trigger_remove(struct led_classdev *led_cdev);
void led_trigger_set_default(struct led_classdev *led_cdev);

extern struct rw_semaphore leds_list_lock;
extern struct list_head leds_list;
__END_C
