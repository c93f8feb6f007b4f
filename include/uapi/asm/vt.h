/* Virtual consoles: the ioctl numbers and records of the console terminals
 * (switching, state, modes, keyboard modes). */
#ifndef _UAPI_ASM_VT_H
#define _UAPI_ASM_VT_H

#define MIN_NR_CONSOLES 1
#define MAX_NR_CONSOLES 63

#define VT_OPENQRY     0x5600
#define VT_GETMODE     0x5601
#define VT_SETMODE     0x5602
#define VT_GETSTATE    0x5603
#define VT_RELDISP     0x5605
#define VT_ACTIVATE    0x5606
#define VT_WAITACTIVE  0x5607
#define VT_DISALLOCATE 0x5608
#define VT_RESIZE      0x5609
#define VT_RESIZEX     0x560A
#define VT_LOCKSWITCH  0x560B
#define VT_UNLOCKSWITCH 0x560C
#define VT_GETHIFONTMASK 0x560D
#define VT_WAITEVENT   0x560E
#define VT_SETACTIVATE 0x560F

#define VT_AUTO    0
#define VT_PROCESS 1
#define VT_ACKACQ  2

#define VT_EVENT_SWITCH  0x0001
#define VT_EVENT_BLANK   0x0002
#define VT_EVENT_UNBLANK 0x0004
#define VT_EVENT_RESIZE  0x0008
#define VT_MAX_EVENT     0x000F

struct vt_mode {
    char mode;
    char waitv;
    short relsig;
    short acqsig;
    short frsig;
};

struct vt_stat {
    unsigned short v_active;
    unsigned short v_signal;
    unsigned short v_state;
};

struct vt_sizes {
    unsigned short v_rows;
    unsigned short v_cols;
    unsigned short v_scrollsize;
};

struct vt_consize {
    unsigned short v_rows;
    unsigned short v_cols;
    unsigned short v_vlin;
    unsigned short v_clin;
    unsigned short v_vcol;
    unsigned short v_ccol;
};

struct vt_event {
    unsigned int event;
    unsigned int oldev;
    unsigned int newev;
    unsigned int pad[4];
};

struct vt_setactivate {
    unsigned int console;
    struct vt_mode mode;
};

/* Keyboard and display modes. */
#define KIOCSOUND   0x4B2F
#define KDMKTONE    0x4B30
#define KDGETLED    0x4B31
#define KDSETLED    0x4B32
#define KDGKBTYPE   0x4B33
#define KB_101      0x02
#define KDSETMODE   0x4B3A
#define KD_TEXT     0x00
#define KD_GRAPHICS 0x01
#define KD_TEXT0    0x02
#define KD_TEXT1    0x03
#define KDGETMODE   0x4B3B
#define KDMAPDISP   0x4B3C
#define KDUNMAPDISP 0x4B3D
#define GIO_SCRNMAP 0x4B40
#define PIO_SCRNMAP 0x4B41
#define KDGKBMODE   0x4B44
#define KDSKBMODE   0x4B45
#define K_RAW       0x00
#define K_XLATE     0x01
#define K_MEDIUMRAW 0x02
#define K_UNICODE   0x03
#define K_OFF       0x04
#define KDSIGACCEPT 0x4B4E
#define KDGKBMETA   0x4B62
#define KDSKBMETA   0x4B63
#define KDGKBLED    0x4B64
#define KDSKBLED    0x4B65
#define GIO_UNISCRNMAP 0x4B69
#define PIO_UNISCRNMAP 0x4B6A
#define GIO_CMAP    0x4B70
#define PIO_CMAP    0x4B71
#define KDFONTOP    0x4B72
#define TIOCVEXLO   0x5483

/* Keyboard tables: key maps, function-key strings, accents, key codes. */
#define KDGKBENT    0x4B46
#define KDSKBENT    0x4B47
#define KDGKBSENT   0x4B48
#define KDSKBSENT   0x4B49
#define KDGKBDIACR  0x4B4A
#define KDSKBDIACR  0x4B4B
#define KDGKBDIACRUC 0x4BFA
#define KDSKBDIACRUC 0x4BFB
#define KDGETKEYCODE 0x4B4C
#define KDSETKEYCODE 0x4B4D
#define KDKBDREP    0x4B52
#define K_METABIT   0x03
#define K_ESCPREFIX 0x04
#define NR_KEYS     256
#define MAX_NR_KEYMAPS 256
#define MAX_NR_OF_USER_KEYMAPS 256
#define MAX_NR_FUNC 256
#define MAX_DIACR   256
#define K_NOSUCHMAP_VALUE 0x027F
#define K_HOLE_VALUE 0x0200

/* Fonts and Unicode maps. */
#define GIO_FONT    0x4B60
#define PIO_FONT    0x4B61
#define GIO_UNIMAP  0x4B66
#define PIO_UNIMAP  0x4B67
#define PIO_UNIMAPCLR 0x4B68
#define GIO_FONTX   0x4B6B
#define PIO_FONTX   0x4B6C
#define PIO_FONTRESET 0x4B6D
#define KD_FONT_OP_SET 0
#define KD_FONT_OP_GET 1
#define KD_FONT_OP_SET_DEFAULT 2
#define KD_FONT_OP_COPY 3
#define KD_FONT_FLAG_DONT_RECALC 1
#define KD_FONT_FLAG_OLD 0x80000000u

struct kbentry {
    unsigned char kb_table;
    unsigned char kb_index;
    unsigned short kb_value;
};

struct kbsentry {
    unsigned char kb_func;
    unsigned char kb_string[512];
};

struct kbdiacr {
    unsigned char diacr, base, result;
};

struct kbdiacrs {
    unsigned int kb_cnt;
    struct kbdiacr kbdiacr[256];
};

struct kbdiacruc {
    unsigned int diacr, base, result;
};

struct kbdiacrsuc {
    unsigned int kb_cnt;
    struct kbdiacruc kbdiacruc[256];
};

struct kbkeycode {
    unsigned int scancode, keycode;
};

struct kbd_repeat {
    int delay;
    int period;
};

struct consolefontdesc {
    unsigned short charcount;
    unsigned short charheight;
    unsigned int chardata; /* a user address */
};

struct unimapdesc {
    unsigned short entry_ct;
    unsigned int entries; /* a user address */
};

struct console_font_op {
    unsigned int op;
    unsigned int flags;
    unsigned int width, height;
    unsigned int charcount;
    unsigned int data; /* a user address */
};

struct unimapinit {
    unsigned short advised_hashsize;
    unsigned short advised_hashstep;
    unsigned short advised_hashlevel;
};

#ifdef __cplusplus
static_assert(sizeof(struct vt_mode) == 8 && __builtin_offsetof(struct vt_mode, relsig) == 2 &&
              __builtin_offsetof(struct vt_mode, frsig) == 6);
static_assert(sizeof(struct vt_stat) == 6 && sizeof(struct vt_sizes) == 6 && sizeof(struct vt_consize) == 12);
static_assert(sizeof(struct vt_event) == 28 && __builtin_offsetof(struct vt_event, newev) == 8);
static_assert(sizeof(struct vt_setactivate) == 12 && __builtin_offsetof(struct vt_setactivate, mode) == 4);
static_assert(sizeof(struct kbentry) == 4 && sizeof(struct kbsentry) == 513 && sizeof(struct kbdiacr) == 3);
static_assert(sizeof(struct kbdiacrs) == 772 && sizeof(struct kbdiacruc) == 12 && sizeof(struct kbdiacrsuc) == 3076);
static_assert(sizeof(struct kbkeycode) == 8 && sizeof(struct kbd_repeat) == 8);
static_assert(sizeof(struct consolefontdesc) == 8 && __builtin_offsetof(struct consolefontdesc, chardata) == 4);
static_assert(sizeof(struct unimapdesc) == 8 && __builtin_offsetof(struct unimapdesc, entries) == 4);
static_assert(sizeof(struct unimapinit) == 6);
static_assert(sizeof(struct console_font_op) == 24);
#endif

#endif
