// Virtual consoles: each console is a screen of 16-bit cells in memory
// plus the state of the byte-stream interpreter that writes into it. A
// console driver (a console_switch table) mirrors the memory image onto a
// display; the only driver here is the dummy one, so the cell arrays read
// back through /dev/vcs* are the whole truth. This file holds the screen
// model, console allocation and resizing, switching and blanking, the
// output interpreter and the "tty" terminal driver whose lines are the
// consoles.
#include <asm/uaccess.h>
#include <vexlo/cdev.h>
#include <vexlo/console_struct.h>
#include <vexlo/cred.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/kstrtox.h>
#include <vexlo/kdev_t.h>
#include <vexlo/mm.h>
#include <vexlo/pid.h>
#include <vexlo/preempt.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>
#include <vexlo/module.h>
#include <vexlo/moduleparam.h>

#define DEFAULT_COLS 80
#define DEFAULT_ROWS 25
#define CUR_DEF 0
#define CUR_NONE 1
#define CUR_UNDERLINE 2
#define CUR_SW 0x10
#define CUR_ALWAYS_BG 0x20
#define CUR_INVERT_FG_BG 0x40

// Keyboard mode bits the interpreter flips.
#define VC_APPLIC 0
#define VC_CKMODE 1
#define VC_REPEAT 2
#define VC_CRLF 3

namespace {

enum : unsigned int { ESnormal, ESesc, ESsquare, ESgetpars, ESfunckey, EShash, ESsetG0, ESsetG1, ESpercent,
                      ESnonstd, ESpalette, ESosc };

constexpr unsigned char color_table[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

struct con_driver {
    const struct console_switch *con;
    const char *desc;
    struct device *dev;
    int node;
    int first;
    int last;
    int flag;
};
#define CON_DRIVER_FLAG_MODULE 1
#define CON_DRIVER_FLAG_INIT 2
#define CON_DRIVER_FLAG_ATTR 4

// All console state below is guarded by the console lock.
struct con_driver registered_con_driver[MAX_NR_CON_DRIVER];
const struct console_switch *con_driver_map[MAX_NR_CONSOLES];
struct vc_console *master_display_fg;
int softcursor_original = -1;
int blankinterval = 600;
int blank_state;
int blank_timer_expired;
int vesa_off_interval;
struct timer_list console_timer;
int cur_default = CUR_UNDERLINE;
int global_cursor_default = -1;
int default_color = 7;
int default_italic_color = 2;
int default_underline_color = 3;
component_param("vt", color, default_color, int, 0644);
component_param("vt", italic, default_italic_color, int, 0644);
component_param("vt", underline, default_underline_color, int, 0644);
struct cdev vc0_cdev;
struct device *tty0dev;
struct work_struct console_work;

ATOMIC_NOTIFIER_HEAD(vt_notifier_list);

void notify_write(struct vc_console *vc, unsigned int unicode)
{
    struct vt_notify_param param = {.vc = vc, .c = static_cast<int>(unicode)};
    atomic_notifier_call_chain(&vt_notifier_list, VT_WRITE, &param);
}

void notify_update(struct vc_console *vc)
{
    struct vt_notify_param param = {.vc = vc, .c = 0};
    atomic_notifier_call_chain(&vt_notifier_list, VT_UPDATE, &param);
}

bool con_should_update(const struct vc_console *vc) { return con_is_visible(vc) && !console_blanked; }

void scr_memsetw(unsigned short *s, unsigned short c, unsigned int count)
{
    for (count /= 2; count; count--)
        *s++ = c;
}

void scr_memmovew(unsigned short *d, const unsigned short *s, unsigned int count)
{
    memmove(d, s, count);
}

// Dummy driver: accepts every drawing request and draws nothing.
const char *dummycon_startup(void) { return "dummy device"; }

void dummycon_init(struct vc_console *vc, int init)
{
    vc->can_do_color = 1;
    if (init) {
        vc->cols = DEFAULT_COLS;
        vc->rows = DEFAULT_ROWS;
    } else {
        (void)vc_resize(vc, DEFAULT_COLS, DEFAULT_ROWS);
    }
}

// One do-nothing routine fills every drawing slot of the dummy driver; the
// slot types differ, so it is reached through small forwarding lambdas.
int dummycon_dummy(void) { return 0; }

// ---- screen model ----------------------------------------------------------

u8 build_attr(struct vc_console *vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse, u8 italic)
{
    if (vc->driver->build_attr_hook)
        return vc->driver->build_attr_hook(vc, color, intensity, blink, underline, reverse, italic);
    if (!vc->can_do_color)
        return static_cast<u8>(intensity | (italic ? 2 : 0) | (underline ? 4 : 0) | (reverse ? 8 : 0) |
                               (blink ? 0x80 : 0));
    u8 a = color;
    if (italic)
        a = static_cast<u8>((a & 0xF0) | vc->it_color);
    else if (underline)
        a = static_cast<u8>((a & 0xF0) | vc->ul_color);
    else if (intensity == 0)
        a = static_cast<u8>((a & 0xF0) | vc->half_color);
    if (reverse)
        a = static_cast<u8>((a & 0x88) | (((a >> 4) | (a << 4)) & 0x77));
    if (blink)
        a ^= 0x80;
    if (intensity == 2)
        a ^= 0x08;
    if (vc->hi_font_mask == 0x100)
        a = static_cast<u8>(a << 1);
    return a;
}

void update_attr(struct vc_console *vc)
{
    vc->attr = build_attr(vc, vc->color, vc->intensity, vc->blink, vc->underline, vc->reverse ^ vc->screen_reverse,
                          vc->italic);
    vc->erase_char = static_cast<unsigned short>(
        (build_attr(vc, vc->color, 1, vc->blink, 0, vc->screen_reverse, 0) << 8) | ' ');
}

void do_update_region(struct vc_console *vc, unsigned long start, int count)
{
    if (!vc->driver->put_cells)
        return;
    auto *p = reinterpret_cast<unsigned short *>(start);
    unsigned long offset = (start - vc->origin) / 2;
    int xx = static_cast<int>(offset % vc->cols), yy = static_cast<int>(offset / vc->cols);
    if (vc->driver->getxy)
        start = vc->driver->getxy(vc, start, &xx, &yy);
    while (count) {
        unsigned short attrib = *p & 0xff00;
        int startx = xx;
        unsigned short *q = p;
        while (xx < static_cast<int>(vc->cols) && count) {
            if (attrib != (*p & 0xff00)) {
                if (p > q)
                    vc->driver->put_cells(vc, q, static_cast<int>(p - q), yy, startx);
                startx = xx;
                q = p;
                attrib = *p & 0xff00;
            }
            p++;
            xx++;
            count--;
        }
        if (p > q)
            vc->driver->put_cells(vc, q, static_cast<int>(p - q), yy, startx);
        xx = 0;
        yy++;
    }
}

void add_softcursor(struct vc_console *vc)
{
    auto *pos = reinterpret_cast<unsigned short *>(vc->pos);
    int i = *pos;
    int type = static_cast<int>(vc->cursor_type);
    if (!(type & CUR_SW) || softcursor_original != -1)
        return;
    softcursor_original = i;
    i |= (type >> 8) & 0xff00;
    i ^= type & 0xff00;
    if ((type & CUR_ALWAYS_BG) && (softcursor_original & 0x7000) == (i & 0x7000))
        i ^= 0x7000;
    if ((type & CUR_INVERT_FG_BG) && (i & 0x7000) == ((i & 0x0700) << 4))
        i ^= 0x0700;
    *pos = static_cast<unsigned short>(i);
    if (con_should_update(vc) && vc->driver->put_cell)
        vc->driver->put_cell(vc, i, static_cast<int>(vc->y), static_cast<int>(vc->x));
}

void gotoxy(struct vc_console *vc, int new_x, int new_y)
{
    int min_y, max_y;
    if (new_x < 0)
        vc->x = 0;
    else if (new_x >= static_cast<int>(vc->cols))
        vc->x = vc->cols - 1;
    else
        vc->x = static_cast<unsigned int>(new_x);
    if (vc->origin_mode) {
        min_y = static_cast<int>(vc->top);
        max_y = static_cast<int>(vc->bottom);
    } else {
        min_y = 0;
        max_y = static_cast<int>(vc->rows);
    }
    if (new_y < min_y)
        vc->y = static_cast<unsigned int>(min_y);
    else if (new_y >= max_y)
        vc->y = static_cast<unsigned int>(max_y - 1);
    else
        vc->y = static_cast<unsigned int>(new_y);
    vc->pos = vc->origin + vc->y * vc->row_bytes + (vc->x << 1);
    vc->pending_wrap = 0;
}

void gotoxay(struct vc_console *vc, int new_x, int new_y)
{
    gotoxy(vc, new_x, vc->origin_mode ? static_cast<int>(vc->top) + new_y : new_y);
}

void scrup(struct vc_console *vc, unsigned int t, unsigned int b, int nr)
{
    if (b > vc->rows || t >= b || nr < 1)
        return;
    if (nr > static_cast<int>(b - t - 1))
        nr = static_cast<int>(b - t - 1);
    if (nr < 1)
        nr = 1;
    if (con_is_visible(vc) && vc->driver->scroll && vc->driver->scroll(vc, t, b, SM_UP, static_cast<unsigned>(nr)))
        return;
    auto *d = reinterpret_cast<unsigned short *>(vc->origin + vc->row_bytes * t);
    auto *s = reinterpret_cast<unsigned short *>(vc->origin + vc->row_bytes * (t + static_cast<unsigned>(nr)));
    scr_memmovew(d, s, (b - t - static_cast<unsigned>(nr)) * vc->row_bytes);
    scr_memsetw(d + (b - t - static_cast<unsigned>(nr)) * vc->cols, vc->erase_char,
                vc->row_bytes * static_cast<unsigned>(nr));
}

void scrdown(struct vc_console *vc, unsigned int t, unsigned int b, int nr)
{
    if (b > vc->rows || t >= b || nr < 1)
        return;
    if (nr > static_cast<int>(b - t - 1))
        nr = static_cast<int>(b - t - 1);
    if (nr < 1)
        nr = 1;
    if (con_is_visible(vc) && vc->driver->scroll &&
        vc->driver->scroll(vc, t, b, SM_DOWN, static_cast<unsigned>(nr)))
        return;
    auto *s = reinterpret_cast<unsigned short *>(vc->origin + vc->row_bytes * t);
    unsigned int step = vc->cols * static_cast<unsigned>(nr);
    scr_memmovew(s + step, s, (b - t - static_cast<unsigned>(nr)) * vc->row_bytes);
    scr_memsetw(s, vc->erase_char, 2 * step);
}

void insert_char(struct vc_console *vc, unsigned int nr)
{
    auto *p = reinterpret_cast<unsigned short *>(vc->pos);
    scr_memmovew(p + nr, p, (vc->cols - vc->x - nr) * 2);
    scr_memsetw(p, vc->erase_char, nr * 2);
    vc->pending_wrap = 0;
    if (con_should_update(vc))
        do_update_region(vc, vc->pos, static_cast<int>(vc->cols - vc->x));
}

void delete_char(struct vc_console *vc, unsigned int nr)
{
    auto *p = reinterpret_cast<unsigned short *>(vc->pos);
    scr_memmovew(p, p + nr, (vc->cols - vc->x - nr) * 2);
    scr_memsetw(p + vc->cols - vc->x - nr, vc->erase_char, nr * 2);
    vc->pending_wrap = 0;
    if (con_should_update(vc))
        do_update_region(vc, vc->pos, static_cast<int>(vc->cols - vc->x));
}

void set_origin(struct vc_console *vc)
{
    if (!con_is_visible(vc) || !vc->driver->set_origin_hook || !vc->driver->set_origin_hook(vc))
        vc->origin = reinterpret_cast<unsigned long>(vc->screen_buf);
    vc->visible_origin = vc->origin;
    vc->screen_end = vc->origin + vc->screen_buf_size;
    vc->pos = vc->origin + vc->row_bytes * vc->y + 2 * vc->x;
}

void save_screen(struct vc_console *vc)
{
    if (vc->driver->save_screen)
        vc->driver->save_screen(vc);
}

void clear_buffer_attributes(struct vc_console *vc)
{
    auto *p = reinterpret_cast<unsigned short *>(vc->origin);
    unsigned int count = vc->screen_buf_size / 2;
    int mask = vc->hi_font_mask | 0xff;
    for (; count > 0; count--, p++)
        *p = static_cast<unsigned short>((*p & mask) | (vc->erase_char & ~mask));
}

void reset_terminal(struct vc_console *vc, int do_clear);

void vc_init(struct vc_console *vc, unsigned int rows, unsigned int cols, int do_clear)
{
    vc->cols = cols;
    vc->rows = rows;
    vc->row_bytes = cols << 1;
    vc->screen_buf_size = vc->rows * vc->row_bytes;
    set_origin(vc);
    vc->pos = vc->origin;
    reset_vc(vc);
    for (int j = 0, k = 0; j < 16; j++) {
        vc->palette[k++] = default_red[j];
        vc->palette[k++] = default_grn[j];
        vc->palette[k++] = default_blu[j];
    }
    vc->def_color = static_cast<unsigned char>(default_color);
    vc->it_color = static_cast<unsigned char>(default_italic_color);
    vc->ul_color = static_cast<unsigned char>(default_underline_color);
    vc->half_color = 0x08;
    init_waitqueue_head(&vc->paste_wait);
    reset_terminal(vc, do_clear);
}

void visual_init(struct vc_console *vc, int num, int init)
{
    vc->driver = con_driver_map[num] ? con_driver_map[num] : conswitchp;
    vc->display_fg = &master_display_fg;
    vc->can_do_color = 0;
    vc->hi_font_mask = 0;
    vc->complement_mask = 0;
    vc->panic_force_write = false;
    vc->num = static_cast<unsigned short>(num);
    vc->driver->init(vc, init);
    if (!vc->complement_mask)
        vc->complement_mask = vc->can_do_color ? 0x7700 : 0x0800;
    vc->default_complement_mask = vc->complement_mask;
    vc->row_bytes = vc->cols << 1;
    vc->screen_buf_size = vc->rows * vc->row_bytes;
}

// ---- output interpreter helpers --------------------------------------------

void lf(struct vc_console *vc)
{
    if (vc->y + 1 == vc->bottom)
        scrup(vc, vc->top, vc->bottom, 1);
    else if (vc->y < vc->rows - 1) {
        vc->y++;
        vc->pos += vc->row_bytes;
    }
    vc->pending_wrap = 0;
    notify_write(vc, '\n');
}

void ri(struct vc_console *vc)
{
    if (vc->y == vc->top)
        scrdown(vc, vc->top, vc->bottom, 1);
    else if (vc->y > 0) {
        vc->y--;
        vc->pos -= vc->row_bytes;
    }
    vc->pending_wrap = 0;
}

void cr(struct vc_console *vc)
{
    vc->pos -= vc->x << 1;
    vc->pending_wrap = vc->x = 0;
    notify_write(vc, '\r');
}

void bs(struct vc_console *vc)
{
    if (vc->x) {
        vc->pos -= 2;
        vc->x--;
        vc->pending_wrap = 0;
        notify_write(vc, '\b');
    }
}

void csi_J(struct vc_console *vc, unsigned int vpar)
{
    unsigned int count;
    unsigned short *start;
    switch (vpar) {
    case 0:
        count = static_cast<unsigned int>((vc->screen_end - vc->pos) >> 1);
        start = reinterpret_cast<unsigned short *>(vc->pos);
        break;
    case 1:
        count = static_cast<unsigned int>(((vc->pos - vc->origin) >> 1) + 1);
        start = reinterpret_cast<unsigned short *>(vc->origin);
        break;
    case 3:
        set_origin(vc);
        if (con_is_visible(vc))
            update_region(vc, vc->origin, static_cast<int>(vc->screen_buf_size / 2));
        [[fallthrough]];
    case 2:
        count = vc->cols * vc->rows;
        start = reinterpret_cast<unsigned short *>(vc->origin);
        break;
    default:
        return;
    }
    scr_memsetw(start, vc->erase_char, 2 * count);
    if (con_should_update(vc))
        do_update_region(vc, reinterpret_cast<unsigned long>(start), static_cast<int>(count));
    vc->pending_wrap = 0;
}

void csi_K(struct vc_console *vc, unsigned int vpar)
{
    unsigned int count;
    auto *start = reinterpret_cast<unsigned short *>(vc->pos);
    switch (vpar) {
    case 0:
        count = vc->cols - vc->x;
        break;
    case 1:
        start -= vc->x;
        count = vc->x + 1;
        break;
    case 2:
        start -= vc->x;
        count = vc->cols;
        break;
    default:
        return;
    }
    scr_memsetw(start, vc->erase_char, 2 * count);
    vc->pending_wrap = 0;
    if (con_should_update(vc))
        do_update_region(vc, reinterpret_cast<unsigned long>(start), static_cast<int>(count));
}

void csi_X(struct vc_console *vc, unsigned int vpar)
{
    if (!vpar)
        vpar++;
    unsigned int count = vpar > vc->cols - vc->x ? vc->cols - vc->x : vpar;
    scr_memsetw(reinterpret_cast<unsigned short *>(vc->pos), vc->erase_char, 2 * count);
    if (con_should_update(vc) && vc->driver->clear)
        vc->driver->clear(vc, static_cast<int>(vc->y), static_cast<int>(vc->x), 1, static_cast<int>(count));
    vc->pending_wrap = 0;
}

void default_attr(struct vc_console *vc)
{
    vc->intensity = 1;
    vc->italic = 0;
    vc->underline = 0;
    vc->reverse = 0;
    vc->blink = 0;
    vc->color = vc->def_color;
}

struct rgb {
    u8 r, g, b;
};

struct rgb rgb_from_256(unsigned int i)
{
    struct rgb c;
    if (i < 8) {
        c.r = i & 1 ? 0xaa : 0x00;
        c.g = i & 2 ? 0xaa : 0x00;
        c.b = i & 4 ? 0xaa : 0x00;
    } else if (i < 16) {
        c.r = i & 1 ? 0xff : 0x55;
        c.g = i & 2 ? 0xff : 0x55;
        c.b = i & 4 ? 0xff : 0x55;
    } else if (i < 232) {
        unsigned int j = i - 16;
        c.r = static_cast<u8>((j / 36) * 85 / 2);
        c.g = static_cast<u8>(((j / 6) % 6) * 85 / 2);
        c.b = static_cast<u8>((j % 6) * 85 / 2);
    } else {
        c.r = c.g = c.b = static_cast<u8>(i * 10 - 2312);
    }
    return c;
}

void rgb_foreground(struct vc_console *vc, struct rgb c)
{
    u8 hue = 0, max = c.r;
    if (c.g > max)
        max = c.g;
    if (c.b > max)
        max = c.b;
    if (c.r > max / 2)
        hue |= 4;
    if (c.g > max / 2)
        hue |= 2;
    if (c.b > max / 2)
        hue |= 1;
    if (hue == 7 && max <= 0x55) {
        hue = 0;
        vc->intensity = 2;
    } else if (max > 0xaa) {
        vc->intensity = 2;
    } else {
        vc->intensity = 1;
    }
    vc->color = static_cast<unsigned char>((vc->color & 0xf0) | hue);
}

void rgb_background(struct vc_console *vc, struct rgb c)
{
    vc->color = static_cast<unsigned char>((vc->color & 0x0f) | (c.r & 0x80) >> 1 | (c.g & 0x80) >> 2 |
                                           (c.b & 0x80) >> 3);
}

// An extended colour starting at parameter i (the kind); returns the index
// of the last parameter used.
unsigned int vc_t416_color(struct vc_console *vc, unsigned int i, void (*set)(struct vc_console *, struct rgb))
{
    i++;
    if (i > vc->npar)
        return i;
    if (vc->par[i] == 5 && i + 1 <= vc->npar) {
        i++;
        set(vc, rgb_from_256(vc->par[i]));
    } else if (vc->par[i] == 2 && i + 3 <= vc->npar) {
        struct rgb c = {static_cast<u8>(vc->par[i + 1]), static_cast<u8>(vc->par[i + 2]),
                        static_cast<u8>(vc->par[i + 3])};
        set(vc, c);
        i += 3;
    }
    return i;
}

void csi_m(struct vc_console *vc)
{
    for (unsigned int i = 0; i <= vc->npar; i++) {
        switch (vc->par[i]) {
        case 0:
            default_attr(vc);
            break;
        case 1:
            vc->intensity = 2;
            break;
        case 2:
            vc->intensity = 0;
            break;
        case 3:
            vc->italic = 1;
            break;
        case 4:
            vc->underline = 1;
            break;
        case 5:
            vc->blink = 1;
            break;
        case 7:
            vc->reverse = 1;
            break;
        case 10:
            vc->disp_ctrl = 0;
            vc->toggle_meta = 0;
            break;
        case 11:
            vc->disp_ctrl = 1;
            vc->toggle_meta = 0;
            break;
        case 12:
            vc->disp_ctrl = 1;
            vc->toggle_meta = 1;
            break;
        case 21:
        case 22:
            vc->intensity = 1;
            break;
        case 23:
            vc->italic = 0;
            break;
        case 24:
            vc->underline = 0;
            break;
        case 25:
            vc->blink = 0;
            break;
        case 27:
            vc->reverse = 0;
            break;
        case 38:
            i = vc_t416_color(vc, i, rgb_foreground);
            break;
        case 48:
            i = vc_t416_color(vc, i, rgb_background);
            break;
        case 39:
            vc->color = static_cast<unsigned char>((vc->def_color & 0x0f) | (vc->color & 0xf0));
            break;
        case 49:
            vc->color = static_cast<unsigned char>((vc->def_color & 0xf0) | (vc->color & 0x0f));
            break;
        default:
            if (vc->par[i] >= 30 && vc->par[i] <= 37)
                vc->color = static_cast<unsigned char>(color_table[vc->par[i] - 30] | (vc->color & 0xf0));
            else if (vc->par[i] >= 40 && vc->par[i] <= 47)
                vc->color = static_cast<unsigned char>((color_table[vc->par[i] - 40] << 4) | (vc->color & 0x0f));
            break;
        }
    }
    update_attr(vc);
}

void respond_string(const char *p, struct tty_port *port)
{
    while (*p) {
        tty_insert_flip_char(port, static_cast<unsigned char>(*p), 0);
        p++;
    }
    tty_flip_buffer_push(port);
}

void cursor_report(struct vc_console *vc, struct tty_struct *tty)
{
    char buf[40];
    snprintf(buf, sizeof(buf), "\033[%d;%dR", vc->y + (vc->origin_mode ? vc->top + 1 : 1), vc->x + 1);
    respond_string(buf, tty->port);
}

void set_mode(struct vc_console *vc, int on_off)
{
    for (unsigned int i = 0; i <= vc->npar; i++) {
        if (vc->ques) {
            switch (vc->par[i]) {
            case 1:
                if (on_off)
                    vt_set_kbd_mode_bit(vc->num, VC_CKMODE);
                else
                    vt_clr_kbd_mode_bit(vc->num, VC_CKMODE);
                break;
            case 3:
                vc->col132 = on_off;
                break;
            case 5:
                if (vc->screen_reverse != static_cast<unsigned>(on_off)) {
                    vc->screen_reverse = on_off;
                    invert_screen(vc, 0, static_cast<int>(vc->screen_buf_size), 0);
                }
                update_attr(vc);
                break;
            case 6:
                vc->origin_mode = on_off;
                gotoxay(vc, 0, 0);
                break;
            case 7:
                vc->autowrap = on_off;
                break;
            case 8:
                if (on_off)
                    vt_set_kbd_mode_bit(vc->num, VC_REPEAT);
                else
                    vt_clr_kbd_mode_bit(vc->num, VC_REPEAT);
                break;
            case 9:
                vc->report_mouse = on_off ? 1 : 0;
                break;
            case 25:
                vc->cursor_visible = on_off;
                break;
            case 1000:
                vc->report_mouse = on_off ? 2 : 0;
                break;
            }
        } else {
            switch (vc->par[i]) {
            case 3:
                vc->disp_ctrl = on_off;
                break;
            case 4:
                vc->insert_mode = on_off;
                break;
            case 20:
                if (on_off)
                    vt_set_kbd_mode_bit(vc->num, VC_CRLF);
                else
                    vt_clr_kbd_mode_bit(vc->num, VC_CRLF);
                break;
            }
        }
    }
}

void setterm_command(struct vc_console *vc)
{
    switch (vc->par[0]) {
    case 1:
        if (vc->can_do_color && vc->par[1] < 16) {
            vc->ul_color = color_table[vc->par[1]];
            if (vc->underline)
                update_attr(vc);
        }
        break;
    case 2:
        if (vc->can_do_color && vc->par[1] < 16) {
            vc->half_color = color_table[vc->par[1]];
            if (vc->intensity == 0)
                update_attr(vc);
        }
        break;
    case 8:
        vc->def_color = vc->attr;
        if (vc->hi_font_mask == 0x100)
            vc->def_color >>= 1;
        default_attr(vc);
        update_attr(vc);
        break;
    case 9:
        blankinterval = static_cast<int>((vc->par[1] < 60 ? vc->par[1] : 60) * 60);
        poke_blanked_console();
        break;
    case 10:
        vc->bell_pitch = vc->npar >= 1 ? vc->par[1] : 750;
        break;
    case 11:
        if (vc->npar >= 1)
            vc->bell_duration = vc->par[1] < 2000 ? vc->par[1] * HZ / 1000 : 0;
        else
            vc->bell_duration = HZ / 8;
        break;
    case 12:
        if (vc->par[1] >= 1 && vc_cons_allocated(vc->par[1] - 1))
            (void)set_console(static_cast<int>(vc->par[1] - 1));
        break;
    case 13:
        poke_blanked_console();
        break;
    case 14:
        vesa_off_interval = static_cast<int>((vc->par[1] < 60 ? vc->par[1] : 60) * 60 * HZ);
        break;
    case 15:
        (void)set_console(last_console);
        break;
    }
}

void save_cur(struct vc_console *vc)
{
    vc->saved_x = vc->x;
    vc->saved_y = vc->y;
    vc->s_intensity = vc->intensity;
    vc->s_italic = vc->italic;
    vc->s_underline = vc->underline;
    vc->s_blink = vc->blink;
    vc->s_reverse = vc->reverse;
    vc->s_charset = vc->charset;
    vc->saved_color = vc->color;
    vc->saved_g0 = vc->g0_charset;
    vc->saved_g1 = vc->g1_charset;
}

void restore_cur(struct vc_console *vc)
{
    gotoxy(vc, static_cast<int>(vc->saved_x), static_cast<int>(vc->saved_y));
    vc->intensity = vc->s_intensity;
    vc->italic = vc->s_italic;
    vc->underline = vc->s_underline;
    vc->blink = vc->s_blink;
    vc->reverse = vc->s_reverse;
    vc->charset = vc->s_charset;
    vc->color = vc->saved_color;
    vc->g0_charset = vc->saved_g0;
    vc->g1_charset = vc->saved_g1;
    update_attr(vc);
    vc->pending_wrap = 0;
}

void reset_terminal(struct vc_console *vc, int do_clear)
{
    vc->top = 0;
    vc->bottom = vc->rows;
    vc->state = ESnormal;
    vc->ques = 0;
    vc->translate = nullptr;
    vc->g0_charset = 0;
    vc->g1_charset = 1;
    vc->charset = 0;
    vc->disp_ctrl = 0;
    vc->toggle_meta = 0;
    vc->screen_reverse = 0;
    vc->origin_mode = 0;
    vc->autowrap = 1;
    vc->cursor_visible = global_cursor_default & 1;
    vc->insert_mode = 0;
    vc->pending_wrap = 0;
    vc->report_mouse = 0;
    vc->utf = default_utf8 & 1;
    vc->utf_pending = 0;
    vt_reset_keyboard(vc->num);
    vc->cursor_type = static_cast<unsigned int>(cur_default);
    vc->complement_mask = vc->default_complement_mask;
    default_attr(vc);
    update_attr(vc);
    vc->tab_stop[0] = 0x01010100;
    for (int i = 1; i < 8; i++)
        vc->tab_stop[i] = 0x01010101;
    vc->bell_pitch = 750;
    vc->bell_duration = HZ / 8;
    gotoxy(vc, 0, 0);
    save_cur(vc);
    if (do_clear)
        csi_J(vc, 2);
}

// Hash "8": fill the screen with E for aligning a display.
void alignment_test(struct vc_console *vc)
{
    vc->erase_char = static_cast<unsigned short>((vc->erase_char & 0xff00) | 'E');
    csi_J(vc, 2);
    vc->erase_char = static_cast<unsigned short>((vc->erase_char & 0xff00) | ' ');
    if (con_is_visible(vc))
        update_region(vc, vc->origin, static_cast<int>(vc->screen_buf_size / 2));
}

int hex_value(unsigned int c)
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    c |= 0x20;
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    return -1;
}

// The count of a line or character command: 0 means 1, and no more than
// there is room for from the cursor.
static unsigned int csi_count(const struct vc_console *vc, unsigned int room)
{
    unsigned int n = vc->par[0] ? vc->par[0] : 1;
    return n > room ? room : n;
}

void do_con_trol(struct tty_struct *tty, struct vc_console *vc, unsigned int c)
{
    if (vc->state == ESosc && c >= 8 && c <= 13)
        return;
    switch (c) {
    case 0:
        return;
    case 7:
        if (vc->state == ESosc)
            vc->state = ESnormal;
        else if (vc->bell_duration)
            kd_mksound(vc->bell_pitch, vc->bell_duration);
        return;
    case 8:
        bs(vc);
        return;
    case 9:
        vc->pos -= vc->x << 1;
        while (vc->x < vc->cols - 1) {
            vc->x++;
            if (vc->x < 256 && (vc->tab_stop[vc->x >> 5] & (1u << (vc->x & 31))))
                break;
        }
        vc->pos += vc->x << 1;
        notify_write(vc, '\t');
        return;
    case 10:
    case 11:
    case 12:
        lf(vc);
        if (!vt_get_kbd_mode_bit(vc->num, VC_CRLF))
            return;
        [[fallthrough]];
    case 13:
        cr(vc);
        return;
    case 14:
        vc->charset = 1;
        vc->disp_ctrl = 1;
        return;
    case 15:
        vc->charset = 0;
        vc->disp_ctrl = 0;
        return;
    case 24:
    case 26:
        vc->state = ESnormal;
        return;
    case 27:
        vc->state = ESesc;
        return;
    case 127:
        return;
    case 0x9b:
        vc->state = ESsquare;
        return;
    }
    switch (vc->state) {
    case ESesc:
        vc->state = ESnormal;
        switch (c) {
        case '[':
            vc->state = ESsquare;
            return;
        case ']':
            vc->state = ESnonstd;
            return;
        case '%':
            vc->state = ESpercent;
            return;
        case 'E':
            cr(vc);
            lf(vc);
            return;
        case 'M':
            ri(vc);
            return;
        case 'D':
            lf(vc);
            return;
        case 'H':
            if (vc->x < 256)
                vc->tab_stop[vc->x >> 5] |= 1u << (vc->x & 31);
            return;
        case 'Z':
            respond_string("\033[?6c", tty->port);
            return;
        case '7':
            save_cur(vc);
            return;
        case '8':
            restore_cur(vc);
            return;
        case '(':
            vc->state = ESsetG0;
            return;
        case ')':
            vc->state = ESsetG1;
            return;
        case '#':
            vc->state = EShash;
            return;
        case 'c':
            reset_terminal(vc, 1);
            return;
        case '>':
            vt_clr_kbd_mode_bit(vc->num, VC_APPLIC);
            return;
        case '=':
            vt_set_kbd_mode_bit(vc->num, VC_APPLIC);
            return;
        }
        return;
    case ESnonstd:
        if (c == 'P') {
            for (vc->npar = 0; vc->npar < 16; vc->npar++)
                vc->par[vc->npar] = 0;
            vc->npar = 0;
            vc->state = ESpalette;
            return;
        } else if (c == 'R') {
            reset_palette(vc);
            vc->state = ESnormal;
        } else if (c >= '0' && c <= '9') {
            vc->state = ESosc;
        } else {
            vc->state = ESnormal;
        }
        return;
    case ESpalette: {
        int v = hex_value(c);
        if (v >= 0) {
            vc->par[vc->npar++] = static_cast<unsigned int>(v);
            if (vc->npar == 7) {
                unsigned int i = vc->par[0] * 3, j = 1;
                vc->palette[i] = static_cast<unsigned char>(16 * vc->par[j++]);
                vc->palette[i++] += static_cast<unsigned char>(vc->par[j++]);
                vc->palette[i] = static_cast<unsigned char>(16 * vc->par[j++]);
                vc->palette[i++] += static_cast<unsigned char>(vc->par[j++]);
                vc->palette[i] = static_cast<unsigned char>(16 * vc->par[j++]);
                vc->palette[i] += static_cast<unsigned char>(vc->par[j]);
                set_palette(vc);
                vc->state = ESnormal;
            }
        } else {
            vc->state = ESnormal;
        }
        return;
    }
    case ESsquare:
        for (vc->npar = 0; vc->npar < 16; vc->npar++)
            vc->par[vc->npar] = 0;
        vc->npar = 0;
        vc->state = ESgetpars;
        if (c == '[') {
            vc->state = ESfunckey;
            return;
        }
        vc->ques = (c == '?');
        if (vc->ques)
            return;
        [[fallthrough]];
    case ESgetpars:
        if (c == ';' && vc->npar < 15) {
            vc->npar++;
            return;
        } else if (c >= '0' && c <= '9') {
            vc->par[vc->npar] = vc->par[vc->npar] * 10 + c - '0';
            return;
        }
        vc->state = ESnormal;
        switch (c) {
        case 'h':
            set_mode(vc, 1);
            return;
        case 'l':
            set_mode(vc, 0);
            return;
        case 'c':
            if (vc->ques) {
                if (vc->par[0])
                    vc->cursor_type = vc->par[0] | (vc->par[1] << 8) | (vc->par[2] << 16);
                else
                    vc->cursor_type = static_cast<unsigned int>(cur_default);
                return;
            }
            break;
        case 'm':
            if (vc->ques) {
                clear_selection();
                if (vc->par[0])
                    vc->complement_mask = static_cast<unsigned short>(vc->par[0] << 8 | vc->par[1]);
                else
                    vc->complement_mask = vc->default_complement_mask;
                return;
            }
            break;
        case 'n':
            if (!vc->ques) {
                if (vc->par[0] == 5)
                    respond_string("\033[0n", tty->port);
                else if (vc->par[0] == 6)
                    cursor_report(vc, tty);
            }
            return;
        }
        if (vc->ques) {
            vc->ques = 0;
            return;
        }
        switch (c) {
        case 'G':
        case '`':
            if (vc->par[0])
                vc->par[0]--;
            gotoxy(vc, static_cast<int>(vc->par[0]), static_cast<int>(vc->y));
            return;
        case 'A':
            if (!vc->par[0])
                vc->par[0]++;
            gotoxy(vc, static_cast<int>(vc->x), static_cast<int>(vc->y) - static_cast<int>(vc->par[0]));
            return;
        case 'B':
        case 'e':
            if (!vc->par[0])
                vc->par[0]++;
            gotoxy(vc, static_cast<int>(vc->x), static_cast<int>(vc->y + vc->par[0]));
            return;
        case 'C':
        case 'a':
            if (!vc->par[0])
                vc->par[0]++;
            gotoxy(vc, static_cast<int>(vc->x + vc->par[0]), static_cast<int>(vc->y));
            return;
        case 'D':
            if (!vc->par[0])
                vc->par[0]++;
            gotoxy(vc, static_cast<int>(vc->x) - static_cast<int>(vc->par[0]), static_cast<int>(vc->y));
            return;
        case 'E':
            if (!vc->par[0])
                vc->par[0]++;
            gotoxy(vc, 0, static_cast<int>(vc->y + vc->par[0]));
            return;
        case 'F':
            if (!vc->par[0])
                vc->par[0]++;
            gotoxy(vc, 0, static_cast<int>(vc->y) - static_cast<int>(vc->par[0]));
            return;
        case 'd':
            if (vc->par[0])
                vc->par[0]--;
            gotoxay(vc, static_cast<int>(vc->x), static_cast<int>(vc->par[0]));
            return;
        case 'H':
        case 'f':
            if (vc->par[0])
                vc->par[0]--;
            if (vc->par[1])
                vc->par[1]--;
            gotoxay(vc, static_cast<int>(vc->par[1]), static_cast<int>(vc->par[0]));
            return;
        case 'J':
            csi_J(vc, vc->par[0]);
            return;
        case 'K':
            csi_K(vc, vc->par[0]);
            return;
        case 'L': {
            unsigned int n = csi_count(vc, vc->rows - vc->y);
            scrdown(vc, vc->y, vc->bottom, static_cast<int>(n));
            vc->pending_wrap = 0;
            return;
        }
        case 'M': {
            unsigned int n = csi_count(vc, vc->rows - vc->y);
            scrup(vc, vc->y, vc->bottom, static_cast<int>(n));
            vc->pending_wrap = 0;
            return;
        }
        case 'P': {
            unsigned int n = csi_count(vc, vc->cols - vc->x);
            delete_char(vc, n);
            return;
        }
        case '@': {
            unsigned int n = csi_count(vc, vc->cols - vc->x);
            insert_char(vc, n);
            return;
        }
        case 'X':
            csi_X(vc, vc->par[0]);
            return;
        case 'c':
            if (!vc->par[0])
                respond_string("\033[?6c", tty->port);
            return;
        case 'g':
            if (!vc->par[0] && vc->x < 256)
                vc->tab_stop[vc->x >> 5] &= ~(1u << (vc->x & 31));
            else if (vc->par[0] == 3)
                memset(vc->tab_stop, 0, sizeof(vc->tab_stop));
            return;
        case 'm':
            csi_m(vc);
            return;
        case 'q':
            // The keyboard lights are shown by the keyboard, which this
            // console does not drive.
            return;
        case 'r': {
            unsigned int t = vc->par[0] ? vc->par[0] : 1;
            unsigned int b = vc->par[1] ? vc->par[1] : vc->rows;
            if (t < b && b <= vc->rows) {
                vc->top = t - 1;
                vc->bottom = b;
                gotoxay(vc, 0, 0);
            }
            return;
        }
        case 's':
            save_cur(vc);
            return;
        case 'u':
            restore_cur(vc);
            return;
        case ']':
            setterm_command(vc);
            return;
        }
        return;
    case ESpercent:
        vc->state = ESnormal;
        if (c == '@')
            vc->utf = 0;
        else if (c == 'G' || c == '8')
            vc->utf = 1;
        return;
    case ESfunckey:
        vc->state = ESnormal;
        return;
    case ESosc:
        // The string runs until BEL, CAN, SUB, ESC or CSI, all handled above.
        return;
    case EShash:
        vc->state = ESnormal;
        if (c == '8')
            alignment_test(vc);
        return;
    case ESsetG0:
    case ESsetG1: {
        unsigned char set = 0xff;
        if (c == '0')
            set = 1;
        else if (c == 'B')
            set = 0;
        else if (c == 'U')
            set = 2;
        else if (c == 'K')
            set = 3;
        if (set != 0xff) {
            if (vc->state == ESsetG0)
                vc->g0_charset = set;
            else
                vc->g1_charset = set;
        }
        vc->state = ESnormal;
        return;
    }
    default:
        vc->state = ESnormal;
    }
}

// The draw run: cells written since the last flush, shown in one call.
struct draw_run {
    unsigned long from = 0, to = 0;
    int x = -1;
};

void con_flush(struct vc_console *vc, struct draw_run *run)
{
    if (run->x < 0)
        return;
    if (vc->driver->put_cells)
        vc->driver->put_cells(vc, reinterpret_cast<unsigned short *>(run->from),
                              static_cast<int>((run->to - run->from) / 2), static_cast<int>(vc->y), run->x);
    run->x = -1;
}

bool is_printable(struct vc_console *vc, unsigned int c)
{
    if (vc->state != ESnormal || !c || c == 0x9b)
        return false;
    if (c >= 32 && c != 127)
        return true;
    if (c == 127)
        return vc->disp_ctrl;
    if (vc->disp_ctrl)
        return !(c == 0 || c == 8 || c == 10 || c == 12 || c == 13 || c == 14 || c == 15 || c == 27);
    if (vc->utf)
        return false;
    return !(c == 0 || c == 7 || (c >= 8 && c <= 15) || c == 24 || c == 26 || c == 27);
}

constexpr unsigned int utf8_length_changes[] = {0x0000007f, 0x000007ff, 0x0000ffff,
                                                 0x001fffff, 0x03ffffff, 0x7fffffff};

int do_con_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
    struct vc_console *vc = static_cast<struct vc_console *>(tty->driver_data);
    struct draw_run run;
    int n = 0;
    if (in_interrupt())
        return count;
    console_lock();
    if (!vc) {
        printk(KERN_ERR "vt: argh, driver_data is NULL !\n");
        console_unlock();
        return 0;
    }
    if (!vc_cons_allocated(vc->num)) {
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "con_write: tty %d not allocated\n", vc->num + 1);
        }
        console_unlock();
        return 0;
    }
    if (con_is_visible(vc))
        hide_cursor(vc);
    while (!tty->stopped && count) {
        unsigned int orig = *buf;
        unsigned int c = orig;
        buf++;
        n++;
        count--;
        bool rescan = false;
    again:
        if (vc->state == ESnormal && vc->utf && !vc->disp_ctrl) {
            if ((c & 0xc0) == 0x80 && vc->utf_pending > 0) {
                vc->utf_value = static_cast<int>((static_cast<unsigned>(vc->utf_value) << 6) | (c & 0x3f));
                vc->npar++;
                if (--vc->utf_pending)
                    continue;
                c = static_cast<unsigned int>(vc->utf_value);
                if (c <= utf8_length_changes[vc->npar - 1] || c > utf8_length_changes[vc->npar])
                    c = 0xfffd;
                else if ((c >= 0xd800 && c <= 0xdfff) || c == 0xfffe || c == 0xffff)
                    c = 0xfffd;
            } else {
                if (vc->utf_pending) {
                    vc->utf_pending = 0;
                    rescan = true;
                    c = 0xfffd;
                } else if (c > 0x7f) {
                    vc->npar = 0;
                    if ((c & 0xe0) == 0xc0) {
                        vc->utf_pending = 1;
                        vc->utf_value = static_cast<int>(c & 0x1f);
                    } else if ((c & 0xf0) == 0xe0) {
                        vc->utf_pending = 2;
                        vc->utf_value = static_cast<int>(c & 0x0f);
                    } else if ((c & 0xf8) == 0xf0) {
                        vc->utf_pending = 3;
                        vc->utf_value = static_cast<int>(c & 0x07);
                    } else if ((c & 0xfc) == 0xf8) {
                        vc->utf_pending = 4;
                        vc->utf_value = static_cast<int>(c & 0x03);
                    } else if ((c & 0xfe) == 0xfc) {
                        vc->utf_pending = 5;
                        vc->utf_value = static_cast<int>(c & 0x01);
                    } else {
                        c = 0xfffd;
                    }
                    if (c != 0xfffd)
                        continue;
                }
            }
        }
        {
            struct vt_notify_param param = {.vc = vc, .c = static_cast<int>(c)};
            if (atomic_notifier_call_chain(&vt_notifier_list, VT_PREWRITE, &param) == NOTIFY_STOP)
                goto next;
        }
        if (is_printable(vc, c)) {
            if (c > 0xff)
                goto next;
            if (vc->pending_wrap || vc->insert_mode)
                con_flush(vc, &run);
            if (vc->pending_wrap) {
                cr(vc);
                lf(vc);
            }
            if (vc->insert_mode)
                insert_char(vc, 1);
            {
                unsigned int cell = (static_cast<unsigned int>(vc->attr) << 8);
                if (vc->hi_font_mask)
                    cell &= ~static_cast<unsigned int>(vc->hi_font_mask);
                *reinterpret_cast<unsigned short *>(vc->pos) = static_cast<unsigned short>(cell + c);
            }
            if (con_should_update(vc) && run.x < 0) {
                run.x = static_cast<int>(vc->x);
                run.from = vc->pos;
            }
            if (vc->x == vc->cols - 1) {
                vc->pending_wrap = vc->autowrap;
                run.to = vc->pos + 2;
            } else {
                vc->x++;
                run.to = (vc->pos += 2);
            }
            notify_write(vc, c);
        } else {
            con_flush(vc, &run);
            do_con_trol(tty, vc, orig);
        }
    next:
        if (rescan) {
            rescan = false;
            c = orig;
            goto again;
        }
    }
    con_flush(vc, &run);
    console_unlock();
    notify_update(vc);
    return n;
}

void con_flush_chars(struct tty_struct *tty)
{
    if (in_interrupt())
        return;
    console_lock();
    auto *vc = static_cast<struct vc_console *>(tty->driver_data);
    if (vc)
        set_cursor(vc);
    console_unlock();
}

int con_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
    int retval = do_con_write(tty, buf, count);
    con_flush_chars(tty);
    return retval;
}

int con_put_char(struct tty_struct *tty, unsigned char ch)
{
    if (in_interrupt())
        return 0;
    return do_con_write(tty, &ch, 1);
}

int con_write_room(struct tty_struct *tty) { return tty->stopped ? 0 : 32768; }

int con_chars_in_buffer(struct tty_struct *) { return 0; }

void con_throttle(struct tty_struct *) {}

void con_unthrottle(struct tty_struct *tty)
{
    auto *vc = static_cast<struct vc_console *>(tty->driver_data);
    if (vc)
        wake_up_interruptible(&vc->paste_wait);
}

void con_stop(struct tty_struct *tty)
{
    int console_num = tty->index;
    if (vc_cons_allocated(static_cast<unsigned>(console_num)))
        vt_kbd_con_stop(console_num);
}

void con_start(struct tty_struct *tty)
{
    int console_num = tty->index;
    if (vc_cons_allocated(static_cast<unsigned>(console_num)))
        vt_kbd_con_start(console_num);
}

int con_install(struct tty_driver *driver, struct tty_struct *tty)
{
    unsigned int currcons = static_cast<unsigned int>(tty->index);
    console_lock();
    int ret = vc_allocate(currcons);
    if (ret)
        goto unlock;
    {
        struct vc_console *vc = vc_cons[currcons].d;
        if (vc->port.tty) {
            ret = -ERESTARTSYS;
            goto unlock;
        }
        ret = tty_port_install(&vc->port, driver, tty);
        if (ret)
            goto unlock;
        tty->driver_data = vc;
        vc->port.tty = tty;
        if (!tty->winsize.ws_row && !tty->winsize.ws_col) {
            tty->winsize.ws_row = static_cast<unsigned short>(vc->rows);
            tty->winsize.ws_col = static_cast<unsigned short>(vc->cols);
        }
        if (vc->utf)
            tty->termios.c_iflag |= IUTF8;
        else
            tty->termios.c_iflag &= ~IUTF8;
    }
unlock:
    console_unlock();
    return ret;
}

int con_open(struct tty_struct *, struct file *) { return 0; }

void con_close(struct tty_struct *, struct file *) {}

void con_shutdown(struct tty_struct *tty)
{
    auto *vc = static_cast<struct vc_console *>(tty->driver_data);
    console_lock();
    vc->port.tty = nullptr;
    console_unlock();
}

int vc_do_resize(struct tty_struct *tty, struct vc_console *vc, unsigned int cols, unsigned int lines);

int vt_resize(struct tty_struct *tty, struct winsize *ws)
{
    auto *vc = static_cast<struct vc_console *>(tty->driver_data);
    console_lock();
    int ret = vc_do_resize(tty, vc, ws->ws_col, ws->ws_row);
    console_unlock();
    return ret;
}

int vc_do_resize(struct tty_struct *tty, struct vc_console *vc, unsigned int cols, unsigned int lines)
{
    if (!vc)
        return -ENXIO;
    unsigned int user = vc->resize_user;
    vc->resize_user = 0;
    if (cols > 32767 || lines > 32767)
        return -EINVAL;
    unsigned int new_cols = cols ? cols : vc->cols;
    unsigned int new_rows = lines ? lines : vc->rows;
    unsigned int new_row_size = new_cols << 1;
    unsigned int new_screen_size = new_row_size * new_rows;
    if (new_cols == vc->cols && new_rows == vc->rows)
        return 0;
    auto *newscreen = static_cast<unsigned short *>(kzalloc(new_screen_size, GFP_KERNEL));
    if (!newscreen)
        return -ENOMEM;
    if (vc->mode == KD_TEXT && vc->driver->resize) {
        int err = vc->driver->resize(vc, new_cols, new_rows, user);
        if (err) {
            kfree(newscreen);
            return err;
        }
    }
    unsigned int old_rows = vc->rows, old_row_size = vc->row_bytes;
    unsigned int first_copied_row = 0;
    if (vc->y > new_rows) {
        if (old_rows - vc->y < new_rows)
            first_copied_row = old_rows - new_rows;
        else
            first_copied_row = vc->y - new_rows / 2;
    }
    update_attr(vc);
    unsigned int copy_rows = old_rows - first_copied_row;
    if (copy_rows > new_rows)
        copy_rows = new_rows;
    unsigned int copy_cells = (old_row_size < new_row_size ? old_row_size : new_row_size) / 2;
    for (unsigned int r = 0; r < new_rows; r++) {
        unsigned short *d = newscreen + r * new_cols;
        unsigned int done = 0;
        if (r < copy_rows) {
            memcpy(d, reinterpret_cast<unsigned short *>(vc->origin) + (first_copied_row + r) * vc->cols,
                   copy_cells * 2);
            done = copy_cells;
        }
        scr_memsetw(d + done, vc->erase_char, (new_cols - done) * 2);
    }
    kfree(vc->screen_buf);
    vc->screen_buf = newscreen;
    vc->screen_buf_size = new_screen_size;
    vc->rows = new_rows;
    vc->cols = new_cols;
    vc->row_bytes = new_row_size;
    set_origin(vc);
    vc->top = 0;
    vc->bottom = vc->rows;
    gotoxy(vc, static_cast<int>(vc->x), static_cast<int>(vc->y));
    save_cur(vc);
    if (tty) {
        struct winsize ws = {};
        ws.ws_row = static_cast<unsigned short>(vc->rows);
        ws.ws_col = static_cast<unsigned short>(vc->cols);
        ws.ws_ypixel = static_cast<unsigned short>(vc->scan_lines);
        (void)tty_do_resize(tty, &ws);
    }
    if (con_is_visible(vc))
        update_region(vc, vc->origin, static_cast<int>(vc->screen_buf_size / 2));
    vt_event_post(VT_EVENT_RESIZE, vc->num, vc->num);
    return 0;
}

void console_callback(struct work_struct *)
{
    console_lock();
    if (want_console >= 0) {
        if (want_console != fg_console && vc_cons_allocated(static_cast<unsigned>(want_console))) {
            hide_cursor(vc_cons[fg_console].d);
            change_console(vc_cons[want_console].d);
        }
        want_console = -1;
    }
    if (do_poke_blanked_console) {
        do_poke_blanked_console = 0;
        poke_blanked_console();
    }
    if (scrollback_delta) {
        struct vc_console *vc = vc_cons[fg_console].d;
        clear_selection();
        if (vc->mode == KD_TEXT && vc->driver->scroll_delta)
            vc->driver->scroll_delta(vc, scrollback_delta);
        scrollback_delta = 0;
    }
    if (blank_timer_expired) {
        do_blank_screen(0);
        blank_timer_expired = 0;
    }
    notify_update(vc_cons[fg_console].d);
    console_unlock();
}

// The blank timer only records that it fired; the work item blanks.
void blank_screen_t(unsigned long)
{
    if (!system_wq) {
        mod_timer(&console_timer, jiffies + static_cast<unsigned long>(blankinterval) * HZ);
        return;
    }
    blank_timer_expired = 1;
    schedule_work(&console_work);
}

const struct tty_operations con_ops = {
    .install = con_install,
    .open = con_open,
    .close = con_close,
    .shutdown = con_shutdown,
    .write = con_write,
    .put_char = con_put_char,
    .flush_chars = con_flush_chars,
    .write_room = con_write_room,
    .chars_in_buffer = con_chars_in_buffer,
    .ioctl = vt_ioctl,
    .throttle = con_throttle,
    .unthrottle = con_unthrottle,
    .stop = con_stop,
    .start = con_start,
    .resize = vt_resize,
};

ssize_t active_show(struct device *, struct device_attribute *, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "tty%d\n", fg_console + 1);
}
DEVICE_ATTR_RO(active);
struct attribute *vt_dev_attrs[] = {&dev_attr_active.attr, nullptr};
const struct attribute_group vt_dev_group = {.attrs = vt_dev_attrs};
const struct attribute_group *vt_dev_groups[] = {&vt_dev_group, nullptr};

// The "vtconsole" class: one device per registered console driver.
struct class_ *vtconsole_class;

bool con_driver_bound(const struct console_switch *csw)
{
    for (int i = 0; i < MAX_NR_CONSOLES; i++)
        if (con_driver_map[i] == csw)
            return true;
    return false;
}

ssize_t bind_show(struct device *dev, struct device_attribute *, char *buf)
{
    auto *con = static_cast<struct con_driver *>(dev_get_drvdata(dev));
    console_guard guard;
    return snprintf(buf, PAGE_SIZE, "%i\n", con_driver_bound(con->con) ? 1 : 0);
}

// Drivers cannot be bound or unbound here: the number is taken and nothing
// changes.
ssize_t bind_store(struct device *, struct device_attribute *, const char *buf, size_t count)
{
    int bind;
    if (kstrtoint(buf, 0, &bind))
        return -EINVAL;
    return static_cast<ssize_t>(count);
}

ssize_t name_show(struct device *dev, struct device_attribute *, char *buf)
{
    auto *con = static_cast<struct con_driver *>(dev_get_drvdata(dev));
    return snprintf(buf, PAGE_SIZE, "%s %s\n", (con->flag & CON_DRIVER_FLAG_MODULE) ? "(M)" : "(S)", con->desc);
}

DEVICE_ATTR_RW(bind);
DEVICE_ATTR_RO(name);
struct attribute *con_dev_attrs[] = {&dev_attr_bind.attr, &dev_attr_name.attr, nullptr};
const struct attribute_group con_dev_group = {.attrs = con_dev_attrs};
const struct attribute_group *con_dev_groups[] = {&con_dev_group, nullptr};

void vtconsole_init_device(struct con_driver *con)
{
    con->dev = device_create_with_groups(vtconsole_class, nullptr, MKDEV(0, con->node), con, con_dev_groups,
                                         "vtcon%i", con->node);
    if (IS_ERR(con->dev)) {
        printk(KERN_WARNING "Unable to create device for %s; errno = %ld\n", con->desc, PTR_ERR(con->dev));
        con->dev = nullptr;
    } else {
        con->flag |= CON_DRIVER_FLAG_ATTR;
    }
}

int __init vtconsole_class_init(void)
{
    vtconsole_class = class_create(nullptr, "vtconsole");
    if (IS_ERR(vtconsole_class)) {
        printk(KERN_WARNING "Unable to create vt console class; errno = %ld\n", PTR_ERR(vtconsole_class));
        vtconsole_class = nullptr;
        return 0;
    }
    console_guard guard;
    for (int i = 0; i < MAX_NR_CON_DRIVER; i++) {
        struct con_driver *con = &registered_con_driver[i];
        if (con->con && !con->dev) {
            con->node = i;
            vtconsole_init_device(con);
        }
    }
    return 0;
}
postcore_initcall(vtconsole_class_init);

core_param(consoleblank, blankinterval, int, 0444);

}  // namespace

extern "C" {

int default_red[16] = {0x00, 0xaa, 0x00, 0xaa, 0x00, 0xaa, 0x00, 0xaa,
                                 0x55, 0xff, 0x55, 0xff, 0x55, 0xff, 0x55, 0xff};
int default_grn[16] = {0x00, 0x00, 0xaa, 0x55, 0x00, 0x00, 0xaa, 0xaa,
                                 0x55, 0x55, 0xff, 0xff, 0x55, 0x55, 0xff, 0xff};
int default_blu[16] = {0x00, 0x00, 0x00, 0x00, 0xaa, 0xaa, 0xaa, 0xaa,
                                 0x55, 0x55, 0x55, 0x55, 0xff, 0xff, 0xff, 0xff};

// The default palette and colours, settable on the command line and under
// /sys/module/vt/parameters.
const struct kparam_array default_red_arr = {16, sizeof(int), nullptr, &param_ops_int, default_red};
const struct kparam_array default_grn_arr = {16, sizeof(int), nullptr, &param_ops_int, default_grn};
const struct kparam_array default_blu_arr = {16, sizeof(int), nullptr, &param_ops_int, default_blu};
__module_param_call("vt.default_red", default_red, &param_array_ops, &default_red_arr, 0644, -1, 0);
__module_param_call("vt.default_grn", default_grn, &param_array_ops, &default_grn_arr, 0644, -1, 0);
__module_param_call("vt.default_blu", default_blu, &param_array_ops, &default_blu_arr, 0644, -1, 0);

struct vc_slot vc_cons[MAX_NR_CONSOLES];
int fg_console, last_console, want_console = -1, console_blanked;
int ignore_poke, scrollback_delta, vesa_blank_mode;
int default_utf8 = 1;
int do_poke_blanked_console;
int (*console_blank_hook)(int);
struct tty_driver *console_driver;

// The dummy driver's drawing slots all do nothing.
const struct console_switch dummy_con = {
    .owner = nullptr,
    .startup = dummycon_startup,
    .init = dummycon_init,
    .deinit = [](struct vc_console *) { (void)dummycon_dummy(); },
    .clear = [](struct vc_console *, int, int, int, int) { (void)dummycon_dummy(); },
    .put_cell = [](struct vc_console *, int, int, int) { (void)dummycon_dummy(); },
    .put_cells = [](struct vc_console *, const unsigned short *, int, int, int) { (void)dummycon_dummy(); },
    .cursor = [](struct vc_console *, int) { (void)dummycon_dummy(); },
    .scroll = [](struct vc_console *, unsigned int, unsigned int, int, unsigned int) { return dummycon_dummy(); },
    .move_block = [](struct vc_console *, int, int, int, int, int, int) { return dummycon_dummy(); },
    .switch_to = [](struct vc_console *) { return dummycon_dummy(); },
    .blank = [](struct vc_console *, int, int) { return dummycon_dummy(); },
    .font_set = [](struct vc_console *, struct console_font *, unsigned int) { return dummycon_dummy(); },
    .font_get = [](struct vc_console *, struct console_font *) { return dummycon_dummy(); },
    .font_default = [](struct vc_console *, struct console_font *, char *) { return dummycon_dummy(); },
    .font_copy = [](struct vc_console *, int) { return dummycon_dummy(); },
    .resize = nullptr,
    .set_palette_hook = [](struct vc_console *, const unsigned char *) { (void)dummycon_dummy(); },
    .scroll_delta = [](struct vc_console *, int) { (void)dummycon_dummy(); },
    .set_origin_hook = nullptr,
    .save_screen = nullptr,
    .build_attr_hook = nullptr,
    .invert_region = nullptr,
    .screen_pos_hook = nullptr,
    .getxy = nullptr,
    .debug_enter = nullptr,
    .debug_leave = nullptr,
};
const struct console_switch *conswitchp;

int register_vt_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_register(&vt_notifier_list, nb);
}

int unregister_vt_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&vt_notifier_list, nb);
}

bool vc_cons_allocated(unsigned int i) { return i < MAX_NR_CONSOLES && vc_cons[i].d; }

void update_region(struct vc_console *vc, unsigned long start, int count)
{
    if (con_should_update(vc)) {
        hide_cursor(vc);
        do_update_region(vc, start, count);
        set_cursor(vc);
    }
}

void hide_cursor(struct vc_console *vc)
{
    if (vc_is_sel(vc))
        clear_selection();
    if (vc->driver->cursor)
        vc->driver->cursor(vc, CM_ERASE);
    if (softcursor_original != -1) {
        *reinterpret_cast<unsigned short *>(vc->pos) = static_cast<unsigned short>(softcursor_original);
        if (con_should_update(vc) && vc->driver->put_cell)
            vc->driver->put_cell(vc, softcursor_original, static_cast<int>(vc->y), static_cast<int>(vc->x));
        softcursor_original = -1;
    }
}

void set_cursor(struct vc_console *vc)
{
    if (!con_is_visible(vc) || console_blanked || vc->mode == KD_GRAPHICS)
        return;
    if (vc->cursor_visible) {
        if (vc_is_sel(vc))
            clear_selection();
        add_softcursor(vc);
        if ((vc->cursor_type & 0x0f) != CUR_NONE && vc->driver->cursor)
            vc->driver->cursor(vc, CM_DRAW);
    } else {
        hide_cursor(vc);
    }
}

void set_palette(struct vc_console *vc)
{
    if (vc->mode != KD_GRAPHICS && vc->driver->set_palette_hook)
        vc->driver->set_palette_hook(vc, color_table);
}

void reset_palette(struct vc_console *vc)
{
    for (int j = 0, k = 0; j < 16; j++) {
        vc->palette[k++] = default_red[j];
        vc->palette[k++] = default_grn[j];
        vc->palette[k++] = default_blu[j];
    }
    set_palette(vc);
}

void redraw_screen(struct vc_console *vc, int is_switch)
{
    int redraw = 0;
    if (!vc)
        return;
    if (is_switch) {
        struct vc_console *old_vc = vc_cons[fg_console].d;
        if (old_vc == vc)
            return;
        if (!con_is_visible(vc))
            redraw = 1;
        *vc->display_fg = vc;
        fg_console = vc->num;
        hide_cursor(old_vc);
        if (!con_is_visible(old_vc)) {
            save_screen(old_vc);
            set_origin(old_vc);
        }
        if (tty0dev)
            sysfs_notify(&tty0dev->kobj, nullptr, "active");
    } else {
        hide_cursor(vc);
        redraw = 1;
    }
    if (redraw) {
        int old_was_color = vc->can_do_color;
        set_origin(vc);
        int update = vc->driver->switch_to ? vc->driver->switch_to(vc) : 0;
        set_palette(vc);
        if (old_was_color != vc->can_do_color) {
            update_attr(vc);
            clear_buffer_attributes(vc);
        }
        if (update && vc->mode != KD_GRAPHICS)
            do_update_region(vc, vc->origin, static_cast<int>(vc->screen_buf_size / 2));
    }
    set_cursor(vc);
    if (is_switch)
        notify_update(vc);
}

int vc_allocate(unsigned int currcons)
{
    if (currcons >= MAX_NR_CONSOLES)
        return -ENXIO;
    if (vc_cons[currcons].d)
        return 0;
    auto *vc = static_cast<struct vc_console *>(kzalloc(sizeof(struct vc_console), GFP_KERNEL));
    if (!vc)
        return -ENOMEM;
    vc_cons[currcons].d = vc;
    tty_port_init(&vc->port);
    INIT_WORK(&vc_cons[currcons].SAK_work, vc_SAK);
    visual_init(vc, static_cast<int>(currcons), 1);
    vc->screen_buf = static_cast<unsigned short *>(kzalloc(vc->screen_buf_size, GFP_KERNEL));
    if (!vc->screen_buf) {
        kfree(vc);
        vc_cons[currcons].d = nullptr;
        return -ENOMEM;
    }
    if (global_cursor_default == -1)
        global_cursor_default = 1;
    vc_init(vc, vc->rows, vc->cols, 1);
    vcs_make_sysfs(static_cast<int>(currcons));
    struct vt_notify_param param = {.vc = vc, .c = 0};
    atomic_notifier_call_chain(&vt_notifier_list, VT_ALLOCATE, &param);
    return 0;
}

struct vc_console *vc_deallocate(unsigned int currcons)
{
    if (!vc_cons_allocated(currcons))
        return nullptr;
    struct vc_console *vc = vc_cons[currcons].d;
    struct vt_notify_param param = {.vc = vc, .c = 0};
    atomic_notifier_call_chain(&vt_notifier_list, VT_DEALLOCATE, &param);
    vcs_remove_sysfs(static_cast<int>(currcons));
    if (vc->driver->deinit)
        vc->driver->deinit(vc);
    put_pid(vc->switch_pid);
    vc->switch_pid = nullptr;
    kfree(vc->screen_buf);
    vc->screen_buf = nullptr;
    vc_cons[currcons].d = nullptr;
    return vc;
}

int vc_resize(struct vc_console *vc, unsigned int cols, unsigned int rows)
{
    return vc_do_resize(vc->port.tty, vc, cols, rows);
}

void schedule_console_callback(void) { schedule_work(&console_work); }

int set_console(int nr)
{
    struct vc_console *vc = vc_cons[fg_console].d;
    if (nr < 0 || nr > VT_MAX_INDEX || !vc_cons_allocated(static_cast<unsigned>(nr)) || vt_dont_switch ||
        (vc && vc->switch_mode.mode == VT_AUTO && vc->mode == KD_GRAPHICS))
        return -EINVAL;
    want_console = nr;
    schedule_console_callback();
    return 0;
}

void do_blank_screen(int entering_gfx)
{
    struct vc_console *vc = vc_cons[fg_console].d;
    if (console_blanked) {
        if (blank_state == 2) {
            // The power-down step that was waiting.
            blank_state = 0;
            if (vc->driver->blank)
                vc->driver->blank(vc, vesa_blank_mode + 1, 0);
        }
        return;
    }
    if (entering_gfx) {
        hide_cursor(vc);
        save_screen(vc);
        if (vc->driver->blank)
            vc->driver->blank(vc, -1, 1);
        console_blanked = fg_console + 1;
        blank_state = 0;
        set_origin(vc);
        return;
    }
    if (blank_state != 1)
        return;
    blank_state = 0;
    if (vc->mode != KD_TEXT) {
        console_blanked = fg_console + 1;
        return;
    }
    hide_cursor(vc);
    del_timer_sync(&console_timer);
    blank_timer_expired = 0;
    save_screen(vc);
    int i = vc->driver->blank ? vc->driver->blank(vc, vesa_off_interval ? 1 : vesa_blank_mode + 1, 0) : 0;
    console_blanked = fg_console + 1;
    if (i)
        set_origin(vc);
    if (console_blank_hook && console_blank_hook(1))
        return;
    if (vesa_off_interval && vesa_blank_mode) {
        blank_state = 2;
        mod_timer(&console_timer, jiffies + static_cast<unsigned long>(vesa_off_interval));
    }
    vt_event_post(VT_EVENT_BLANK, vc->num, vc->num);
}

void do_unblank_screen(int leaving_gfx)
{
    ignore_poke = 0;
    if (!console_blanked)
        return;
    if (!vc_cons_allocated(static_cast<unsigned>(fg_console))) {
        printk(KERN_WARNING "unblank_screen: tty %d not allocated ??\n", fg_console + 1);
        return;
    }
    struct vc_console *vc = vc_cons[fg_console].d;
    if (vc->mode != KD_TEXT && !vc->panic_force_write)
        return;
    if (blankinterval) {
        mod_timer(&console_timer, jiffies + static_cast<unsigned long>(blankinterval) * HZ);
        blank_state = 1;
    }
    console_blanked = 0;
    if ((vc->driver->blank && vc->driver->blank(vc, 0, leaving_gfx)) || vc->panic_force_write)
        update_region(vc, vc->origin, static_cast<int>(vc->screen_buf_size / 2));
    if (console_blank_hook)
        (void)console_blank_hook(0);
    set_palette(vc);
    set_cursor(vc);
    vt_event_post(VT_EVENT_UNBLANK, vc->num, vc->num);
}

void unblank_screen(void) { do_unblank_screen(0); }

void poke_blanked_console(void)
{
    del_timer(&console_timer);
    blank_timer_expired = 0;
    if (ignore_poke || !vc_cons[fg_console].d || vc_cons[fg_console].d->mode == KD_GRAPHICS)
        return;
    if (console_blanked) {
        unblank_screen();
    } else if (blankinterval) {
        mod_timer(&console_timer, jiffies + static_cast<unsigned long>(blankinterval) * HZ);
        blank_state = 1;
    }
}

void invert_screen(struct vc_console *vc, int offset, int count, int viewed)
{
    count /= 2;
    unsigned short *p = screen_pos(vc, offset / 2, viewed);
    if (vc->driver->invert_region) {
        vc->driver->invert_region(vc, p, count);
    } else {
        unsigned short *q = p;
        int cnt = count;
        if (!vc->can_do_color) {
            while (cnt--)
                *q++ ^= 0x0800;
        } else if (vc->hi_font_mask == 0x100) {
            while (cnt--) {
                unsigned short a = *q;
                *q++ = static_cast<unsigned short>((a & 0x11ff) | ((a & 0xe000) >> 4) | ((a & 0x0e00) << 4));
            }
        } else {
            while (cnt--) {
                unsigned short a = *q;
                *q++ = static_cast<unsigned short>((a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4));
            }
        }
    }
    if (con_should_update(vc))
        do_update_region(vc, reinterpret_cast<unsigned long>(p), count);
    notify_update(vc);
}

// The pointer: one complemented cell of the displayed console.
namespace {
int complement_offset = -1;
unsigned short complement_old;
int complement_x, complement_y;
}  // namespace

void complement_pos(struct vc_console *vc, int offset)
{
    if (complement_offset != -1 && complement_offset >= 0 &&
        complement_offset < static_cast<int>(vc->screen_buf_size)) {
        *screen_pos(vc, complement_offset / 2, 1) = complement_old;
        if (con_should_update(vc))
            vc->driver->put_cell(vc, complement_old, complement_y, complement_x);
        notify_update(vc);
    }
    complement_offset = offset;
    if (offset != -1 && offset >= 0 && offset < static_cast<int>(vc->screen_buf_size)) {
        unsigned short *p = screen_pos(vc, offset / 2, 1);
        complement_old = *p;
        unsigned short cell = static_cast<unsigned short>(complement_old ^ vc->complement_mask);
        *p = cell;
        if (con_should_update(vc)) {
            complement_x = static_cast<int>((offset >> 1) % vc->cols);
            complement_y = static_cast<int>((offset >> 1) / vc->cols);
            vc->driver->put_cell(vc, cell, complement_y, complement_x);
        }
        notify_update(vc);
    }
}

// What a kernel debugger's session on the console put aside: the console
// switching state and the mode of the console it took over.
namespace {
int saved_fg_console, saved_last_console, saved_want_console, saved_console_blanked;
unsigned char saved_vc_mode;
}  // namespace

int con_debug_enter(struct vc_console *vc)
{
    saved_fg_console = fg_console;
    saved_last_console = last_console;
    saved_want_console = want_console;
    saved_vc_mode = vc->mode;
    saved_console_blanked = console_blanked;
    vc->mode = KD_TEXT;
    console_blanked = 0;
    return vc->driver->debug_enter ? vc->driver->debug_enter(vc) : 0;
}

int con_debug_leave(void)
{
    fg_console = saved_fg_console;
    last_console = saved_last_console;
    want_console = saved_want_console;
    console_blanked = saved_console_blanked;
    struct vc_console *vc = vc_cons[fg_console].d;
    vc->mode = saved_vc_mode;
    return vc->driver->debug_leave ? vc->driver->debug_leave(vc) : 0;
}

unsigned short screen_glyph(struct vc_console *vc, int offset)
{
    unsigned short w = *screen_pos(vc, offset / 2, 1);
    unsigned short c = w & 0xff;
    if (w & vc->hi_font_mask)
        c |= 0x100;
    return c;
}

void mouse_report(struct tty_struct *tty, int butt, int mrx, int mry)
{
    char buf[8] = {'\033', '[', 'M', static_cast<char>(' ' + butt), static_cast<char>('!' + mrx),
                   static_cast<char>('!' + mry), 0};
    respond_string(buf, tty->port);
}

int mouse_reporting(void) { return vc_cons[fg_console].d->report_mouse; }

unsigned short *screen_pos(struct vc_console *vc, int w_offset, int viewed)
{
    if (viewed && vc->driver->screen_pos_hook)
        return vc->driver->screen_pos_hook(vc, 2 * w_offset);
    return reinterpret_cast<unsigned short *>((viewed ? vc->visible_origin : vc->origin) + 2 * w_offset);
}

unsigned short vcs_scr_readw(struct vc_console *vc, const unsigned short *org)
{
    if (reinterpret_cast<unsigned long>(org) == vc->pos && softcursor_original != -1)
        return static_cast<unsigned short>(softcursor_original);
    return *org;
}

void vcs_scr_writew(struct vc_console *vc, unsigned short val, unsigned short *org)
{
    *org = val;
    if (reinterpret_cast<unsigned long>(org) == vc->pos) {
        softcursor_original = -1;
        add_softcursor(vc);
    }
}

void vcs_scr_updated(struct vc_console *vc) { notify_update(vc); }

void getconsxy(struct vc_console *vc, unsigned char *p)
{
    p[0] = static_cast<unsigned char>(vc->x < 255 ? vc->x : 255);
    p[1] = static_cast<unsigned char>(vc->y < 255 ? vc->y : 255);
}

void putconsxy(struct vc_console *vc, unsigned char *p)
{
    hide_cursor(vc);
    gotoxy(vc, p[0], p[1]);
    set_cursor(vc);
}


// Scrolling the display through the work item; 0 lines is half a screen.
void scrollback(struct vc_console *vc, int lines)
{
    scrollback_delta -= lines ? lines : static_cast<int>(vc->rows / 2);
    schedule_console_callback();
}

void scrollfront(struct vc_console *vc, int lines)
{
    scrollback_delta += lines ? lines : static_cast<int>(vc->rows / 2);
    schedule_console_callback();
}

int con_is_bound(const struct console_switch *csw) { return con_driver_bound(csw) ? 1 : 0; }

namespace {

struct con_driver *find_con_driver(const struct console_switch *csw)
{
    for (int i = 0; i < MAX_NR_CON_DRIVER; i++)
        if (registered_con_driver[i].con == csw)
            return &registered_con_driver[i];
    return nullptr;
}

int do_register_con_driver(const struct console_switch *csw, int first, int last)
{
    if (find_con_driver(csw))
        return 0;
    const char *desc = csw->startup();
    if (!desc)
        return 0;
    struct con_driver *con_driver = nullptr;
    int i;
    for (i = 0; i < MAX_NR_CON_DRIVER; i++)
        if (!registered_con_driver[i].con) {
            con_driver = &registered_con_driver[i];
            break;
        }
    if (!con_driver)
        return -EINVAL;
    con_driver->con = csw;
    con_driver->desc = desc;
    con_driver->node = i;
    con_driver->flag = CON_DRIVER_FLAG_MODULE | CON_DRIVER_FLAG_INIT;
    con_driver->first = first;
    con_driver->last = last;
    if (vtconsole_class)
        vtconsole_init_device(con_driver);
    return 0;
}

void do_bind_con_driver(const struct console_switch *csw, int first, int last, int deflt)
{
    if (!try_module_get(csw->owner))
        return;
    struct con_driver *con_driver = find_con_driver(csw);
    if (!con_driver) {
        module_put(csw->owner);
        return;
    }
    const char *desc = con_driver->desc;
    if (!(con_driver->flag & CON_DRIVER_FLAG_INIT)) {
        csw->startup();
        con_driver->flag |= CON_DRIVER_FLAG_INIT;
    }
    if (deflt) {
        if (conswitchp)
            module_put(conswitchp->owner);
        (void)try_module_get(csw->owner);
        conswitchp = csw;
    }
    if (first < con_driver->first)
        first = con_driver->first;
    if (last > con_driver->last)
        last = con_driver->last;
    struct vc_console *last_changed = nullptr, *visible = nullptr;
    for (int i = first; i <= last; i++) {
        if (con_driver_map[i])
            module_put(con_driver_map[i]->owner);
        (void)try_module_get(csw->owner);
        con_driver_map[i] = csw;
        struct vc_console *vc = vc_cons[i].d;
        if (!vc || !vc->driver)
            continue;
        last_changed = vc;
        if (con_is_visible(vc)) {
            visible = vc;
            save_screen(vc);
        }
        unsigned int old_was_color = vc->can_do_color;
        vc->driver->deinit(vc);
        vc->origin = reinterpret_cast<unsigned long>(vc->screen_buf);
        visual_init(vc, i, 0);
        set_origin(vc);
        update_attr(vc);
        if (old_was_color != vc->can_do_color)
            clear_buffer_attributes(vc);
    }
    printk(KERN_INFO "Console: switching ");
    if (!deflt)
        printk(KERN_CONT "consoles %d-%d ", first + 1, last + 1);
    if (last_changed) {
        printk(KERN_CONT "to %s %s %dx%d\n", last_changed->can_do_color ? "colour" : "mono", desc,
               last_changed->cols, last_changed->rows);
        if (visible)
            redraw_screen(visible, 0);
    } else {
        printk(KERN_CONT "to %s\n", desc);
    }
    module_put(csw->owner);
}

}  // namespace

// Registers a console driver and makes it draw consoles first..last (and
// become the default driver when asked). Console lock held.
int do_take_over_console(const struct console_switch *csw, int first, int last, int deflt)
{
    if (!try_module_get(csw->owner))
        return -ENODEV;
    int err = do_register_con_driver(csw, first, last);
    module_put(csw->owner);
    if (err)
        return err;
    do_bind_con_driver(csw, first, last, deflt);
    return 0;
}

// Console lock held.
int do_unregister_con_driver(const struct console_switch *csw)
{
    if (con_is_bound(csw))
        return -EBUSY;
    if (csw == conswitchp)
        return -EINVAL;
    struct con_driver *con_driver = find_con_driver(csw);
    if (!con_driver)
        return -ENODEV;
    if (con_driver->dev) {
        device_destroy(vtconsole_class, MKDEV(0, con_driver->node));
        con_driver->dev = nullptr;
    }
    con_driver->flag &= ~CON_DRIVER_FLAG_ATTR;
    *con_driver = {};
    return 0;
}

void give_up_console(const struct console_switch *csw)
{
    console_guard guard;
    (void)do_unregister_con_driver(csw);
}

// Puts a console back to automatic switching and text mode.
void reset_vc(struct vc_console *vc)
{
    vc->mode = KD_TEXT;
    (void)vt_do_kdskbmode(vc->num, default_utf8 ? K_UNICODE : K_XLATE);
    vc->switch_mode.mode = VT_AUTO;
    vc->switch_mode.waitv = 0;
    vc->switch_mode.relsig = 0;
    vc->switch_mode.acqsig = 0;
    vc->switch_mode.frsig = 0;
    put_pid(vc->switch_pid);
    vc->switch_pid = nullptr;
    vc->new_vt = -1;
    if (!in_interrupt())
        reset_palette(vc);
}

static int __init con_init(void)
{
    console_lock();
    if (!conswitchp)
        conswitchp = &dummy_con;
    const char *display_desc = conswitchp->startup ? conswitchp->startup() : nullptr;
    if (!display_desc) {
        fg_console = 0;
        console_unlock();
        return 0;
    }
    for (int i = 0; i < MAX_NR_CON_DRIVER; i++) {
        struct con_driver *con_driver = &registered_con_driver[i];
        if (!con_driver->con) {
            con_driver->con = conswitchp;
            con_driver->desc = display_desc;
            con_driver->flag = CON_DRIVER_FLAG_INIT;
            con_driver->node = i;
            con_driver->first = 0;
            con_driver->last = MAX_NR_CONSOLES - 1;
            break;
        }
    }
    for (int i = 0; i < MAX_NR_CONSOLES; i++)
        con_driver_map[i] = conswitchp;
    INIT_WORK(&console_work, console_callback);
    setup_timer(&console_timer, blank_screen_t, 0);
    if (blankinterval) {
        blank_state = 1;
        mod_timer(&console_timer, jiffies + static_cast<unsigned long>(blankinterval) * HZ);
    }
    // Console 0 is made here; its screen devices follow once the class exists.
    auto *vc = static_cast<struct vc_console *>(kzalloc(sizeof(struct vc_console), GFP_NOWAIT));
    vc_cons[0].d = vc;
    INIT_WORK(&vc_cons[0].SAK_work, vc_SAK);
    tty_port_init(&vc->port);
    visual_init(vc, 0, 1);
    vc->screen_buf = static_cast<unsigned short *>(kzalloc(vc->screen_buf_size, GFP_NOWAIT));
    vc_init(vc, vc->rows, vc->cols, !vc->driver->save_screen);
    fg_console = 0;
    master_display_fg = vc;
    set_origin(vc);
    save_screen(vc);
    gotoxy(vc, static_cast<int>(vc->x), static_cast<int>(vc->y));
    csi_J(vc, 0);
    redraw_screen(vc, 0);
    printk(KERN_INFO "Console: %s %s %dx%d\n", vc->can_do_color ? "colour" : "mono", display_desc, vc->cols,
           vc->rows);
    console_unlock();
    return 0;
}
console_initcall(con_init);

int __init vty_init(const struct file_operations *console_fops)
{
    cdev_init(&vc0_cdev, console_fops);
    if (cdev_add(&vc0_cdev, MKDEV(TTY_MAJOR, 0), 1) || register_chrdev_region(MKDEV(TTY_MAJOR, 0), 1, "/dev/vc/0") < 0)
        panic("Couldn't register /dev/tty0 driver\n");
    tty0dev = device_create_with_groups(tty_class, nullptr, MKDEV(TTY_MAJOR, 0), nullptr, vt_dev_groups, "tty0");
    if (IS_ERR(tty0dev))
        tty0dev = nullptr;
    vcs_init();
    console_driver = tty_alloc_driver(MAX_NR_CONSOLES, TTY_DRIVER_REAL_RAW | TTY_DRIVER_RESET_TERMIOS);
    if (IS_ERR(console_driver))
        panic("Couldn't allocate console driver\n");
    console_driver->name = "tty";
    console_driver->name_base = 1;
    console_driver->major = TTY_MAJOR;
    console_driver->minor_start = 1;
    console_driver->type = TTY_DRIVER_TYPE_CONSOLE;
    console_driver->init_termios = tty_std_termios;
    if (default_utf8)
        console_driver->init_termios.c_iflag |= IUTF8;
    tty_set_operations(console_driver, &con_ops);
    if (tty_register_driver(console_driver))
        panic("Couldn't register console driver\n");
    kbd_init();
    return 0;
}

}  // extern "C"
