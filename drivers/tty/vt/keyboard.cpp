// The console keyboard's per-console modes: what the terminal side and the
// ioctls read and set. Key translation, key maps, lights and the bell are
// not here yet (no keyboard feeds the consoles), so the bell is silent.
#include <vexlo/console_struct.h>
#include <vexlo/string.h>

namespace {

#define VC_APPLIC 0
#define VC_CKMODE 1
#define VC_REPEAT 2
#define VC_CRLF 3
#define VC_META 4
#define VC_SCROLLOCK 0

struct kbd_struct {
    unsigned char lockstate;
    unsigned char ledmode;
    unsigned char kbdmode;
    unsigned char modeflags;
};

struct kbd_struct kbd_table[MAX_NR_CONSOLES];  // guarded by the console lock

}  // namespace

extern "C" {

int vt_do_kdskbmode(int console, unsigned int arg)
{
    switch (arg) {
    case K_RAW:
    case K_MEDIUMRAW:
    case K_XLATE:
    case K_UNICODE:
    case K_OFF:
        kbd_table[console].kbdmode = static_cast<unsigned char>(arg);
        return 0;
    default:
        return -EINVAL;
    }
}

int vt_do_kdgkbmode(int console) { return kbd_table[console].kbdmode; }

int vt_get_kbd_mode_bit(int console, int bit) { return (kbd_table[console].modeflags >> bit) & 1; }

void vt_set_kbd_mode_bit(int console, int bit) { kbd_table[console].modeflags |= static_cast<unsigned char>(1u << bit); }

void vt_clr_kbd_mode_bit(int console, int bit)
{
    kbd_table[console].modeflags &= static_cast<unsigned char>(~(1u << bit));
}

void vt_reset_unicode(int console) { kbd_table[console].kbdmode = static_cast<unsigned char>(default_utf8 ? K_UNICODE : K_XLATE); }

void vt_reset_keyboard(int console)
{
    struct kbd_struct *kb = &kbd_table[console];
    kb->modeflags = static_cast<unsigned char>((kb->modeflags & ~((1u << VC_APPLIC) | (1u << VC_CKMODE) |
                                                                   (1u << VC_CRLF))) |
                                               (1u << VC_REPEAT));
    kb->lockstate = 0;
    kb->ledmode = 0;
}

void vt_kbd_con_start(int console) { kbd_table[console].lockstate &= static_cast<unsigned char>(~(1u << VC_SCROLLOCK)); }

void vt_kbd_con_stop(int console) { kbd_table[console].lockstate |= 1u << VC_SCROLLOCK; }

int vt_get_shift_state(void) { return 0; }

void kd_mksound(unsigned int, unsigned int) {}

int kbd_init(void)
{
    for (int i = 0; i < MAX_NR_CONSOLES; i++) {
        kbd_table[i].modeflags = 1u << VC_REPEAT;
        kbd_table[i].kbdmode = static_cast<unsigned char>(default_utf8 ? K_UNICODE : K_XLATE);
    }
    return 0;
}

}  // extern "C"
