/* The console keyboard's services for the rest of the console code and
 * for listeners on its notifier chain. */
#pragma once

#include <uapi/asm/vt.h>
#include <vexlo/notifier.h>

struct vc_console;

// Keyboard notifier events, with a kbd_notify_param as their data.
#define KBD_KEYCODE 0x0001
#define KBD_UNBOUND_KEYCODE 0x0002
#define KBD_UNICODE 0x0003
#define KBD_KEYSYM 0x0004
#define KBD_POST_KEYSYM 0x0005

struct kbd_notify_param {
    struct vc_console *vc;
    int down;
    int shift;
    int ledstate;
    unsigned int value;
};

extern "C" {
int register_keyboard_notifier(struct notifier_block *nb);
int unregister_keyboard_notifier(struct notifier_block *nb);
int vt_get_leds(int console, int flag);
void vt_set_led_state(int console, int leds);
void compute_shiftstate(void);
int kbd_rate(struct kbd_repeat *rpt);
int vt_do_kdskbmeta(int console, unsigned int arg);
int vt_do_kdgkbmeta(int console);
int vt_do_kbkeycode_ioctl(int cmd, struct kbkeycode *user_kbkc, int perm);
int vt_do_kdsk_ioctl(int cmd, struct kbentry *user_kbe, int perm, int console);
int vt_do_kdgkb_ioctl(int cmd, struct kbsentry *user_kdgkb, int perm);
int vt_do_diacrit(unsigned int cmd, void *udp, int perm);
int vt_do_kdskled(int console, int cmd, unsigned long arg, int perm);
}
