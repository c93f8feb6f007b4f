/* Input devices and the handlers that receive their events: the part of
 * the input core the console keyboard relies on. */
#pragma once

#include <vexlo/bitops.h>
#include <vexlo/list.h>
#include <vexlo/spinlock.h>
#include <vexlo/types.h>

#define EV_SYN 0x00
#define EV_KEY 0x01
#define EV_MSC 0x04
#define EV_LED 0x11
#define EV_SND 0x12
#define EV_REP 0x14
#define EV_CNT 0x20

#define SYN_REPORT 0
#define MSC_RAW 0x03
#define MSC_CNT 0x08
#define LED_NUML 0x00
#define LED_CAPSL 0x01
#define LED_SCROLLL 0x02
#define LED_CNT 0x10
#define SND_BELL 0x01
#define SND_TONE 0x02
#define SND_CNT 0x08
#define REP_DELAY 0x00
#define REP_PERIOD 0x01

#define KEY_LEFTALT 56
#define KEY_SYSRQ 99
#define KEY_RIGHTALT 100
#define KEY_PAUSE 119
#define KEY_HANGEUL 122
#define KEY_HANJA 123
#define KEY_BRL_DOT1 497
#define KEY_BRL_DOT8 504
#define KEY_BRL_DOT10 506
#define KEY_CNT 768

#define BUS_I8042 0x11

#define INPUT_DEVICE_ID_MATCH_EVBIT 0x0010

struct input_id {
    u16 bustype, vendor, product, version;
};

struct input_keymap_entry {
    u8 flags;
    u8 len;
    u16 index;
    u32 keycode;
    u8 scancode[32];
};

struct input_dev {
    const char *name;
    struct input_id id;
    unsigned long evbit[BITS_TO_LONGS(EV_CNT)];
    unsigned long keybit[BITS_TO_LONGS(KEY_CNT)];
    unsigned long ledbit[BITS_TO_LONGS(LED_CNT)];
    unsigned long mscbit[BITS_TO_LONGS(MSC_CNT)];
    unsigned long sndbit[BITS_TO_LONGS(SND_CNT)];
    unsigned long led[BITS_TO_LONGS(LED_CNT)];  // the lights as last set
    int rep[2];                                 // repeat delay and period
    int (*event)(struct input_dev *dev, unsigned int type, unsigned int code, int value);
    int (*getkeycode)(struct input_dev *dev, struct input_keymap_entry *ke);
    int (*setkeycode)(struct input_dev *dev, const struct input_keymap_entry *ke, unsigned int *old_keycode);
    spinlock_t event_lock;    // event delivery
    struct list_head h_list;  // handles, under the input core's mutex
    struct list_head node;
};

struct input_handle;

struct input_device_id {
    unsigned long flags;
    unsigned long evbit[BITS_TO_LONGS(EV_CNT)];
    unsigned long driver_info;
};

struct input_handler {
    void (*event)(struct input_handle *handle, unsigned int type, unsigned int code, int value);
    bool (*match)(struct input_handler *handler, struct input_dev *dev);
    int (*connect)(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *id);
    void (*disconnect)(struct input_handle *handle);
    void (*start)(struct input_handle *handle);
    const char *name;
    const struct input_device_id *id_table;
    struct list_head h_list;
    struct list_head node;
};

struct input_handle {
    void *private_data;
    int open;
    const char *name;
    struct input_dev *dev;
    struct input_handler *handler;
    struct list_head d_node;
    struct list_head h_node;
};

extern "C" {
[[nodiscard]] int input_register_handler(struct input_handler *handler);
void input_unregister_handler(struct input_handler *handler);
[[nodiscard]] int input_register_handle(struct input_handle *handle);
void input_unregister_handle(struct input_handle *handle);
[[nodiscard]] int input_open_device(struct input_handle *handle);
void input_close_device(struct input_handle *handle);
int input_handler_for_each_handle(struct input_handler *handler, void *data,
                                  int (*fn)(struct input_handle *, void *));
void input_inject_event(struct input_handle *handle, unsigned int type, unsigned int code, int value);
void input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value);
int input_get_keycode(struct input_dev *dev, struct input_keymap_entry *ke);
int input_set_keycode(struct input_dev *dev, const struct input_keymap_entry *ke);
[[nodiscard]] int input_register_device(struct input_dev *dev);
void input_unregister_device(struct input_dev *dev);
}
