/* Virtual consoles: the console record, the console-driver table and the
 * helpers the terminal driver, the screen devices and the ioctls share. */
#pragma once

#include <uapi/asm/vt.h>
#include <vexlo/notifier.h>
#include <vexlo/printk.h>
#include <vexlo/tty.h>
#include <vexlo/wait.h>
#include <vexlo/workqueue.h>

#define MAX_NR_CON_DRIVER 16
#define VT_MAX_INDEX (MAX_NR_CONSOLES - 1)

struct vc_console;
struct module;

struct console_font {
    unsigned int width, height, charcount;
    unsigned char *data;
};

struct console_switch {
    struct module *owner;
    const char *(*startup)(void);
    void (*init)(struct vc_console *vc, int init);
    void (*deinit)(struct vc_console *vc);
    void (*clear)(struct vc_console *vc, int sy, int sx, int height, int width);
    void (*put_cell)(struct vc_console *vc, int c, int ypos, int xpos);
    void (*put_cells)(struct vc_console *vc, const unsigned short *s, int count, int ypos, int xpos);
    void (*cursor)(struct vc_console *vc, int mode);
    int (*scroll)(struct vc_console *vc, unsigned int top, unsigned int bottom, int dir, unsigned int lines);
    int (*move_block)(struct vc_console *vc, int sy, int sx, int dy, int dx, int height, int width);
    int (*switch_to)(struct vc_console *vc);
    int (*blank)(struct vc_console *vc, int blank, int mode_switch);
    int (*font_set)(struct vc_console *vc, struct console_font *font, unsigned int flags);
    int (*font_get)(struct vc_console *vc, struct console_font *font);
    int (*font_default)(struct vc_console *vc, struct console_font *font, char *name);
    int (*font_copy)(struct vc_console *vc, int con);
    int (*resize)(struct vc_console *vc, unsigned int width, unsigned int height, unsigned int user);
    void (*set_palette_hook)(struct vc_console *vc, const unsigned char *table);
    void (*scroll_delta)(struct vc_console *vc, int lines);
    int (*set_origin_hook)(struct vc_console *vc);
    void (*save_screen)(struct vc_console *vc);
    u8 (*build_attr_hook)(struct vc_console *vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse,
                          u8 italic);
    void (*invert_region)(struct vc_console *vc, u16 *p, int count);
    u16 *(*screen_pos_hook)(struct vc_console *vc, int offset);
    unsigned long (*getxy)(struct vc_console *vc, unsigned long position, int *px, int *py);
    int (*debug_enter)(struct vc_console *vc);
    int (*debug_leave)(struct vc_console *vc);
};

struct vc_console {
    struct tty_port port;
    unsigned short num;
    unsigned int cols, rows;
    unsigned int row_bytes;
    unsigned int scan_lines;
    unsigned long origin;
    unsigned long screen_end;
    unsigned long visible_origin;
    unsigned int top, bottom;
    const struct console_switch *driver;
    unsigned short *screen_buf;
    unsigned int screen_buf_size;
    unsigned char mode;
    unsigned char attr, def_color, color, saved_color, ul_color, it_color, half_color;
    unsigned int cursor_type;
    unsigned short complement_mask, default_complement_mask;
    unsigned int x, y, saved_x, saved_y;
    unsigned long pos;
    unsigned short hi_font_mask;
    struct console_font font;
    unsigned short erase_char;
    unsigned int state, npar;
    unsigned int par[16];
    struct vt_mode switch_mode;
    struct pid *switch_pid;
    int new_vt;
    wait_queue_head_t paste_wait;
    unsigned int charset : 1, s_charset : 1, disp_ctrl : 1, toggle_meta : 1, screen_reverse : 1, origin_mode : 1,
        autowrap : 1, cursor_visible : 1, insert_mode : 1, col132 : 1, intensity : 2, italic : 1, underline : 1,
        blink : 1, reverse : 1, s_intensity : 2, s_italic : 1, s_underline : 1, s_blink : 1, s_reverse : 1, ques : 1,
        pending_wrap : 1, can_do_color : 1, report_mouse : 2, utf : 1;
    unsigned char utf_pending;
    int utf_value;
    unsigned int tab_stop[8];
    unsigned char palette[48];
    const unsigned short *translate;
    unsigned char g0_charset, g1_charset, saved_g0, saved_g1;
    unsigned int resize_user;
    unsigned int bell_pitch, bell_duration;
    struct vc_console **display_fg;
    bool panic_force_write;
};

struct vc_slot {
    struct vc_console *d;
    struct work_struct SAK_work;
};

struct vt_notify_param {
    struct vc_console *vc;
    int c;
};

// Console notifier events.
#define VT_ALLOCATE 0x0001
#define VT_DEALLOCATE 0x0002
#define VT_WRITE 0x0003
#define VT_UPDATE 0x0004
#define VT_PREWRITE 0x0005

// Driver cursor modes and scroll directions.
#define CM_DRAW 1
#define CM_ERASE 2
#define SM_UP 1
#define SM_DOWN 2

extern "C" {

extern struct vc_slot vc_cons[MAX_NR_CONSOLES];
extern const struct console_switch dummy_con;
extern const struct console_switch *conswitchp;
extern int fg_console, last_console, want_console, console_blanked;
extern struct tty_driver *console_driver;
extern int vt_dont_switch;
extern int ignore_poke, scrollback_delta, vesa_blank_mode;
extern int default_utf8;
extern int do_poke_blanked_console;
extern int (*console_blank_hook)(int);

// The process that asked for a signal on the spawn-console key.
struct vt_spawn_console {
    spinlock_t lock;  // pid, sig
    struct pid *pid;
    int sig;
};
extern struct vt_spawn_console vt_spawn_con;
extern int default_red[16], default_grn[16], default_blu[16];

int register_vt_notifier(struct notifier_block *nb);
int unregister_vt_notifier(struct notifier_block *nb);
bool vc_cons_allocated(unsigned int i);
[[nodiscard]] int vc_allocate(unsigned int currcons);
struct vc_console *vc_deallocate(unsigned int currcons);
int vc_resize(struct vc_console *vc, unsigned int cols, unsigned int rows);
int set_console(int nr);
void schedule_console_callback(void);
void update_region(struct vc_console *vc, unsigned long start, int count);
void redraw_screen(struct vc_console *vc, int is_switch);
void hide_cursor(struct vc_console *vc);
void set_cursor(struct vc_console *vc);
void set_palette(struct vc_console *vc);
void reset_palette(struct vc_console *vc);
void do_blank_screen(int entering_gfx);
void do_unblank_screen(int leaving_gfx);
void unblank_screen(void);
void poke_blanked_console(void);
void complete_change_console(struct vc_console *vc);
void change_console(struct vc_console *new_vc);
void reset_vc(struct vc_console *vc);
void vt_event_post(unsigned int event, unsigned int old_vc, unsigned int new_vc);
int vt_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
void vc_SAK(struct work_struct *work);
int vty_init(const struct file_operations *console_fops);
void vcs_make_sysfs(int index);
void vcs_remove_sysfs(int index);
int vcs_init(void);
void invert_screen(struct vc_console *vc, int offset, int count, int viewed);
unsigned short *screen_pos(struct vc_console *vc, int w_offset, int viewed);
unsigned short vcs_scr_readw(struct vc_console *vc, const unsigned short *org);
void vcs_scr_writew(struct vc_console *vc, unsigned short val, unsigned short *org);
void vcs_scr_updated(struct vc_console *vc);
void getconsxy(struct vc_console *vc, unsigned char *p);
void putconsxy(struct vc_console *vc, unsigned char *p);
void clear_selection(void);
int con_is_bound(const struct console_switch *csw);
void scrollback(struct vc_console *vc, int lines);
void scrollfront(struct vc_console *vc, int lines);
int do_take_over_console(const struct console_switch *csw, int first, int last, int deflt);
int do_unregister_con_driver(const struct console_switch *csw);
void give_up_console(const struct console_switch *csw);
void complement_pos(struct vc_console *vc, int offset);
int con_debug_enter(struct vc_console *vc);
int con_debug_leave(void);
unsigned short screen_glyph(struct vc_console *vc, int offset);
void mouse_report(struct tty_struct *tty, int butt, int mrx, int mry);
int mouse_reporting(void);
bool vc_is_sel(struct vc_console *vc);
int tiocvexlo(struct tty_struct *tty, unsigned long arg);

// The console keyboard's per-console state used by the terminal side.
int vt_do_kdskbmode(int console, unsigned int arg);
int vt_do_kdgkbmode(int console);
int vt_get_kbd_mode_bit(int console, int bit);
void vt_set_kbd_mode_bit(int console, int bit);
void vt_clr_kbd_mode_bit(int console, int bit);
void vt_reset_keyboard(int console);
void vt_reset_unicode(int console);
void vt_kbd_con_start(int console);
void vt_kbd_con_stop(int console);
int vt_get_shift_state(void);
void kd_mksound(unsigned int hz, unsigned int ticks);
int kbd_init(void);
}

static inline bool con_is_visible(const struct vc_console *vc) { return *vc->display_fg == vc; }

// Holds the console lock for a scope.
class console_guard {
public:
    console_guard() { console_lock(); }
    ~console_guard() { console_unlock(); }
    console_guard(const console_guard &) = delete;
    console_guard &operator=(const console_guard &) = delete;
};
