/* The console keyboard fed by a test keyboard through the input core: key
 * codes pressed and released, the bytes that reach the first console's
 * terminal, the lights and tones the keyboard is sent back, and the
 * keyboard ioctls that change maps, strings and modes. */
#include <uapi/asm/ioctls.h>
#include <uapi/asm/termios.h>
#include <vexlo/console_struct.h>
#include <vexlo/input.h>
#include <vexlo/keyboard.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>
#include <vexlo/workqueue.h>
#include "../tty_ktest_util.h"

namespace {

using namespace tty_ktest_util;

struct test_kbd {
    struct input_dev dev;
    unsigned int tone;
    int bell;
};

struct test_kbd tk;

int test_kbd_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
    if (type == EV_SND && code == SND_TONE)
        tk.tone = static_cast<unsigned int>(value);
    if (type == EV_SND && code == SND_BELL)
        tk.bell = value;
    return 0;
}

void attach_test_kbd()
{
    static bool attached;
    if (attached)
        return;
    attached = true;
    tk.dev.name = "test keyboard";
    tk.dev.event = test_kbd_event;
    __set_bit(EV_KEY, tk.dev.evbit);
    __set_bit(EV_LED, tk.dev.evbit);
    __set_bit(EV_SND, tk.dev.evbit);
    __set_bit(EV_REP, tk.dev.evbit);
    __set_bit(SND_TONE, tk.dev.sndbit);
    __set_bit(SND_BELL, tk.dev.sndbit);
    for (unsigned i = 1; i < 512; i++)
        __set_bit(i, tk.dev.keybit);
    (void)input_register_device(&tk.dev);
}

void press(unsigned int code, int value) { input_event(&tk.dev, EV_KEY, code, value); }

void tap(unsigned int code)
{
    press(code, 1);
    press(code, 0);
}

// What the first console's terminal has received since the last call.
size_t typed(struct file *f, unsigned char *buf, size_t n)
{
    flush_work(&vc_cons[0].d->port.buf.work);
    ssize_t got = kread(f, buf, n);
    return got > 0 ? static_cast<size_t>(got) : 0;
}

struct file *open_console(struct vfsmount *dev)
{
    struct file *f = open_in(dev, "tty1", O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (IS_ERR(f))
        return nullptr;
    struct termios t;
    (void)kioctl(f, TCGETS, &t);
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    (void)kioctl(f, TCSETS, &t);
    unsigned char junk[64];
    (void)typed(f, junk, sizeof(junk));
    return f;
}

struct kbd_fixture {
    struct vfsmount *dev = mount_type("devtmpfs");
    struct file *f = nullptr;
    kbd_fixture()
    {
        attach_test_kbd();
        if (dev)
            f = open_console(dev);
    }
    ~kbd_fixture()
    {
        if (f)
            fput(f);
        if (dev)
            kern_unmount(dev);
    }
};

struct typing_case {
    const char *what;
    unsigned short keys[8];  // key codes; bit 15 set: release only, bit 14 set: press only
    const char *expect;
    size_t len;
};

constexpr unsigned short DOWN = 0x4000, UP = 0x8000;

}  // namespace

KTEST(keyboard, translation_of_key_sequences)
{
    kbd_fixture fx;
    KT_EXPECT_TRUE(t, fx.f != nullptr);
    if (!fx.f)
        return;
    const typing_case cases[] = {
        {"letter", {30}, "a", 1},
        {"both shifts, one released", {DOWN | 42, DOWN | 54, UP | 42, 30, UP | 54}, "A", 1},
        {"control letter", {DOWN | 29, 46, UP | 29}, "\003", 1},
        {"enter", {28}, "\r", 1},
        {"cursor up", {103}, "\033[A", 3},
        {"function key", {60}, "\033[[B", 4},
        {"alt numeric 255", {DOWN | 56, 80, 76, 76, UP | 56}, "\xc3\xbf", 2},
        {"alt meta with escape prefix", {DOWN | 56, 30, UP | 56}, "\033a", 2},
        {"altgr at sign", {DOWN | 100, 3, UP | 100}, "@", 1},
    };
    for (const auto &c : cases) {
        for (unsigned short k : c.keys) {
            if (!k)
                break;
            if (!(k & UP))
                press(k & 0x3ff, 1);
            if (!(k & DOWN))
                press(k & 0x3ff, 0);
        }
        unsigned char buf[32];
        size_t n = typed(fx.f, buf, sizeof(buf));
        KT_EXPECT_EQ(t, n, c.len);
        KT_EXPECT_MEMEQ(t, buf, c.expect, c.len);
    }
    KT_EXPECT_EQ(t, vt_get_shift_state(), 0);
}

KTEST(keyboard, dead_keys_modes_and_repeat)
{
    kbd_fixture fx;
    KT_EXPECT_TRUE(t, fx.f != nullptr);
    if (!fx.f)
        return;
    unsigned char buf[32];
    // The apostrophe key becomes a dead acute accent.
    struct kbentry kbe = {0, 40, 0x0401};
    KT_EXPECT_EQ(t, kioctl(fx.f, KDSKBENT, &kbe), 0);
    const struct {
        unsigned short second;
        const char *expect;
        size_t len;
    } dead[] = {{18, "\xc3\xa9", 2}, {45, "'x", 2}, {57, "'", 1}};
    for (const auto &d : dead) {
        tap(40);
        tap(d.second);
        size_t n = typed(fx.f, buf, sizeof(buf));
        KT_EXPECT_EQ(t, n, d.len);
        KT_EXPECT_MEMEQ(t, buf, d.expect, d.len);
    }
    // In the 8-bit mode the composed character is one byte.
    KT_EXPECT_EQ(t, kioctl(fx.f, KDSKBMODE, reinterpret_cast<void *>(K_XLATE)), 0);
    tap(40);
    tap(18);
    KT_EXPECT_EQ(t, typed(fx.f, buf, sizeof(buf)), 1u);
    KT_EXPECT_EQ(t, buf[0], 0xe9);
    kbe.kb_value = 0x0027;
    KT_EXPECT_EQ(t, kioctl(fx.f, KDSKBENT, &kbe), 0);

    // Key code 0 only validates: the map does not change.
    struct kbentry zero = {0, 0, 0x0041};
    KT_EXPECT_EQ(t, kioctl(fx.f, KDSKBENT, &zero), 0);
    KT_EXPECT_EQ(t, kioctl(fx.f, KDGKBENT, &zero), 0);
    KT_EXPECT_EQ(t, zero.kb_value, 0x200);
    struct kbentry bad = {0, 30, 0x0214};  // special function 20 is beyond the largest
    KT_EXPECT_EQ(t, kioctl(fx.f, KDSKBENT, &bad), -EINVAL);
    struct kbentry missing = {3, 0, 0};
    KT_EXPECT_EQ(t, kioctl(fx.f, KDGKBENT, &missing), 0);
    KT_EXPECT_EQ(t, missing.kb_value, 0x27f);

    // Medium-raw: key codes, three bytes above 127, bit 7 on release.
    KT_EXPECT_EQ(t, kioctl(fx.f, KDSKBMODE, reinterpret_cast<void *>(K_MEDIUMRAW)), 0);
    press(300, 1);
    press(300, 0);
    tap(30);
    const unsigned char medium[] = {0x00, 0x82, 0xac, 0x80, 0x82, 0xac, 0x1e, 0x9e};
    KT_EXPECT_EQ(t, typed(fx.f, buf, sizeof(buf)), sizeof(medium));
    KT_EXPECT_MEMEQ(t, buf, medium, sizeof(medium));
    // Raw: PC scan codes, with the E0 prefix for the cursor keys.
    KT_EXPECT_EQ(t, kioctl(fx.f, KDSKBMODE, reinterpret_cast<void *>(K_RAW)), 0);
    tap(103);
    const unsigned char raw[] = {0xe0, 0x48, 0xe0, 0xc8};
    KT_EXPECT_EQ(t, typed(fx.f, buf, sizeof(buf)), sizeof(raw));
    KT_EXPECT_MEMEQ(t, buf, raw, sizeof(raw));
    KT_EXPECT_EQ(t, kioctl(fx.f, KDSKBMODE, reinterpret_cast<void *>(K_UNICODE)), 0);

    // A repeat with auto-repeat off gives nothing; with it on, one more key.
    vt_clr_kbd_mode_bit(0, 2);
    press(30, 1);
    press(30, 2);
    press(30, 0);
    KT_EXPECT_EQ(t, typed(fx.f, buf, sizeof(buf)), 1u);
    vt_set_kbd_mode_bit(0, 2);
    press(30, 1);
    press(30, 2);
    press(30, 0);
    KT_EXPECT_EQ(t, typed(fx.f, buf, sizeof(buf)), 2u);
}

KTEST(keyboard, strings_lights_tones_and_accents)
{
    kbd_fixture fx;
    KT_EXPECT_TRUE(t, fx.f != nullptr);
    if (!fx.f)
        return;
    unsigned char buf[600];
    // A new F1 string, then one long enough to need a bigger buffer: the
    // other strings stay what they were.
    static struct kbsentry s;
    s.kb_func = 0;
    strcpy(reinterpret_cast<char *>(s.kb_string), "hello");
    KT_EXPECT_EQ(t, kioctl(fx.f, KDSKBSENT, &s), 0);
    s.kb_func = 40;
    memset(s.kb_string, 'x', 300);
    s.kb_string[300] = 0;
    KT_EXPECT_EQ(t, kioctl(fx.f, KDSKBSENT, &s), 0);
    tap(59);
    tap(60);
    KT_EXPECT_EQ(t, typed(fx.f, buf, sizeof(buf)), 9u);
    KT_EXPECT_MEMEQ(t, buf, "hello\033[[B", 9);
    s.kb_func = 40;
    KT_EXPECT_EQ(t, kioctl(fx.f, KDGKBSENT, &s), 0);
    KT_EXPECT_EQ(t, strlen(reinterpret_cast<char *>(s.kb_string)), 300u);
    s.kb_func = 0;
    strcpy(reinterpret_cast<char *>(s.kb_string), "\033[[A");
    KT_EXPECT_EQ(t, kioctl(fx.f, KDSKBSENT, &s), 0);

    // Caps lock lights the keyboard's caps-lock light and shifts letters.
    tap(58);
    msleep(20);
    unsigned char leds = 0;
    KT_EXPECT_EQ(t, kioctl(fx.f, KDGKBLED, &leds), 0);
    KT_EXPECT_EQ(t, leds, 4);
    KT_EXPECT_TRUE(t, test_bit(LED_CAPSL, tk.dev.led));
    tap(30);
    KT_EXPECT_EQ(t, typed(fx.f, buf, sizeof(buf)), 1u);
    KT_EXPECT_EQ(t, buf[0], 'A');
    tap(58);
    KT_EXPECT_EQ(t, kioctl(fx.f, KDSKBLED, reinterpret_cast<void *>(0x80ul)), -EINVAL);
    // Lights set by ioctl win over the lock flags until reset.
    KT_EXPECT_EQ(t, kioctl(fx.f, KDSETLED, reinterpret_cast<void *>(1ul)), 0);
    msleep(20);
    KT_EXPECT_TRUE(t, test_bit(LED_SCROLLL, tk.dev.led) && !test_bit(LED_CAPSL, tk.dev.led));
    KT_EXPECT_EQ(t, kioctl(fx.f, KDSETLED, reinterpret_cast<void *>(0xfful)), 0);
    msleep(20);
    KT_EXPECT_TRUE(t, !test_bit(LED_SCROLLL, tk.dev.led));

    // A tone, then silence; the repeat rate goes to the keyboard and back.
    kd_mksound(440, 0);
    KT_EXPECT_EQ(t, tk.tone, 440u);
    kd_mksound(0, 0);
    KT_EXPECT_EQ(t, tk.tone, 0u);
    struct kbd_repeat r = {250, 33};
    KT_EXPECT_EQ(t, kioctl(fx.f, KDKBDREP, &r), 0);
    KT_EXPECT_TRUE(t, r.delay == 250 && r.period == 33 && tk.dev.rep[REP_DELAY] == 250);

    // The accent table: read, cut to one entry, read back, limits.
    static struct kbdiacrsuc acc;
    KT_EXPECT_EQ(t, kioctl(fx.f, KDGKBDIACRUC, &acc), 0);
    KT_EXPECT_EQ(t, acc.kb_cnt, 68u);
    KT_EXPECT_TRUE(t, acc.kbdiacruc[67].diacr == 0x69 && acc.kbdiacruc[67].result == 0xff);
    static struct kbdiacrsuc saved;
    saved = acc;
    acc.kb_cnt = 256;
    KT_EXPECT_EQ(t, kioctl(fx.f, KDSKBDIACRUC, &acc), -EINVAL);
    static struct kbdiacrs small;
    small.kb_cnt = 1;
    small.kbdiacr[0] = {'^', 'x', 'y'};
    KT_EXPECT_EQ(t, kioctl(fx.f, KDSKBDIACR, &small), 0);
    KT_EXPECT_EQ(t, kioctl(fx.f, KDGKBDIACR, &small), 0);
    KT_EXPECT_TRUE(t, small.kb_cnt == 1 && small.kbdiacr[0].result == 'y');
    KT_EXPECT_EQ(t, kioctl(fx.f, KDSKBDIACRUC, &saved), 0);

    unsigned int meta = 0;
    KT_EXPECT_EQ(t, kioctl(fx.f, KDGKBMETA, &meta), 0);
    KT_EXPECT_EQ(t, meta, static_cast<unsigned>(K_ESCPREFIX));
    KT_EXPECT_EQ(t, kioctl(fx.f, KDSKBMETA, reinterpret_cast<void *>(5ul)), -EINVAL);
    struct kbkeycode kc = {30, 0};
    KT_EXPECT_EQ(t, kioctl(fx.f, KDGETKEYCODE, &kc), -ENODEV);
}
