// The console keyboard: key events from every keyboard-like input device
// become bytes for the terminal of the console on display. Key codes go
// through loadable key maps to typed key symbols whose actions insert
// characters or escape sequences, compose accents, switch consoles, change
// locks and so on; the lights and the bell of the attached devices are
// driven from here, and the keyboard ioctls of the consoles land here.
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <vexlo/console_struct.h>
#include <vexlo/cred.h>
#include <vexlo/input.h>
#include <vexlo/interrupt.h>
#include <vexlo/jiffies.h>
#include <vexlo/keyboard.h>
#include <vexlo/mm.h>
#include <vexlo/moduleparam.h>
#include <vexlo/mutex.h>
#include <vexlo/pid.h>
#include <vexlo/printk.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched/signal.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>

extern "C" {
void show_state_filter(unsigned long state_filter);
void ctrl_alt_del(void);
}

namespace {

// Key symbol types.
enum : unsigned char { KT_LATIN, KT_FN, KT_SPEC, KT_PAD, KT_DEAD, KT_CONS, KT_CUR, KT_SHIFT, KT_META, KT_ASCII,
                       KT_LOCK, KT_LETTER, KT_SLOCK, KT_DEAD2, KT_BRL };

constexpr unsigned short K(unsigned t, unsigned v) { return static_cast<unsigned short>(((0xF0 + t) << 8) | v); }
constexpr unsigned KTYP(unsigned s) { return s >> 8; }
constexpr unsigned KVAL(unsigned s) { return s & 0xff; }

constexpr unsigned short K_HOLE = K(KT_SPEC, 0);
constexpr unsigned short K_NOSUCHMAP = K(KT_SPEC, 127);
constexpr unsigned short K_ALLOCATED = K(KT_SPEC, 126);
constexpr unsigned short K_SAK = K(KT_SPEC, 15);

// Shift bits.
enum : unsigned { KG_SHIFT, KG_ALTGR, KG_CTRL, KG_ALT, KG_SHIFTL, KG_SHIFTR, KG_CTRLL, KG_CTRLR, KG_CAPSSHIFT };
constexpr unsigned NR_SHIFT = 9;

// Console keyboard mode bits.
enum : unsigned { VC_APPLIC, VC_CKMODE, VC_REPEAT, VC_CRLF, VC_META };
// LED and lock bits.
enum : unsigned { VC_SCROLLOCK, VC_NUMLOCK, VC_CAPSLOCK, VC_KANALOCK };

// Modes as stored per console.
enum : unsigned char { VC_XLATE, VC_MEDIUMRAW, VC_RAW, VC_UNICODE, VC_OFF };

struct kbd_state {
    unsigned char locks;
    unsigned char sticky_locks;
    unsigned char led_source : 1;
    unsigned char led_flags : 4;
    unsigned char default_led_flags : 4;
    unsigned char mode : 3;
    unsigned char mode_bits : 5;
};

struct kbd_state kbd_table[MAX_NR_CONSOLES];  // under kbd_event_lock
DEFINE_SPINLOCK(kbd_event_lock);  // kbd_table modes and locks, key maps, accents, the shift and dead-key state
DEFINE_SPINLOCK(led_lock);        // led_source, led_flags, ledioctl
DEFINE_SPINLOCK(func_buf_lock);   // func_table pointers as the event path reads them
DEFINE_MUTEX(func_buf_mutex);     // serialises function-key string updates

unsigned int shift_state;
unsigned char shift_down[NR_SHIFT];
unsigned long key_down[BITS_TO_LONGS(KEY_CNT)];
bool rep;
unsigned int diacr;
bool dead_key_next;
int npadch = -1;
struct kbd_state *kbd = kbd_table;
unsigned char ledstate = 0xff;
unsigned char ledioctl;

unsigned int brl_timeout = 300;
unsigned int brl_nbchords = 1;

ATOMIC_NOTIFIER_HEAD(keyboard_notifier_list);

// ---- built-in tables ---------------------------------------------------------

using keymap = unsigned short[NR_KEYS];

constexpr const char letters_row1[] = "qwertyuiop";  // key codes 16-25
constexpr const char letters_row2[] = "asdfghjkl";   // 30-38
constexpr const char letters_row3[] = "zxcvbnm";     // 44-50

constexpr int letter_key(char c)
{
    for (int i = 0; letters_row1[i]; i++)
        if (letters_row1[i] == c)
            return 16 + i;
    for (int i = 0; letters_row2[i]; i++)
        if (letters_row2[i] == c)
            return 30 + i;
    for (int i = 0; letters_row3[i]; i++)
        if (letters_row3[i] == c)
            return 44 + i;
    return -1;
}

struct map_table {
    unsigned short m[NR_KEYS];
};

// Characters of the plain and shifted US layout for the non-letter keys.
struct char_key {
    unsigned char key;
    char plain, shifted;
};
constexpr char_key char_keys[] = {
    {2, '1', '!'},  {3, '2', '@'},  {4, '3', '#'},  {5, '4', '$'},  {6, '5', '%'},  {7, '6', '^'},
    {8, '7', '&'},  {9, '8', '*'},  {10, '9', '('}, {11, '0', ')'}, {12, '-', '_'}, {13, '=', '+'},
    {26, '[', '{'}, {27, ']', '}'}, {39, ';', ':'}, {40, '\'', '"'}, {41, '`', '~'}, {43, '\\', '|'},
    {51, ',', '<'}, {52, '.', '>'}, {53, '/', '?'}, {57, ' ', ' '}, {86, '<', '>'},
};

constexpr unsigned char keypad_keys[13] = {71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83};
constexpr unsigned char keypad_vals[13] = {7, 8, 9, 11, 4, 5, 6, 10, 1, 2, 3, 0, 16};
constexpr unsigned char fkeys[12] = {59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 87, 88};

constexpr map_table make_plain()
{
    map_table t{};
    for (int i = 0; i < 128; i++)
        t.m[i] = K_HOLE;
    t.m[1] = K(KT_LATIN, 0x1b);
    t.m[14] = K(KT_LATIN, 0x7f);
    t.m[15] = K(KT_LATIN, '\t');
    for (auto &c : char_keys)
        t.m[c.key] = K(KT_LATIN, static_cast<unsigned char>(c.plain));
    for (char c = 'a'; c <= 'z'; c++)
        t.m[letter_key(c)] = K(KT_LETTER, static_cast<unsigned char>(c));
    t.m[28] = K(KT_SPEC, 1);
    t.m[29] = t.m[97] = K(KT_SHIFT, KG_CTRL);
    t.m[42] = t.m[54] = K(KT_SHIFT, KG_SHIFT);
    t.m[55] = K(KT_PAD, 12);
    t.m[56] = K(KT_SHIFT, KG_ALT);
    t.m[58] = K(KT_SPEC, 7);
    for (int i = 0; i < 12; i++)
        t.m[fkeys[i]] = K(KT_FN, static_cast<unsigned>(i));
    t.m[69] = K(KT_SPEC, 8);
    t.m[70] = K(KT_SPEC, 9);
    for (int i = 0; i < 13; i++)
        t.m[keypad_keys[i]] = K(KT_PAD, keypad_vals[i]);
    t.m[84] = K(KT_SPEC, 6);
    t.m[96] = K(KT_PAD, 14);
    t.m[98] = K(KT_PAD, 13);
    t.m[99] = K(KT_LATIN, 0x1c);
    t.m[100] = K(KT_SHIFT, KG_ALTGR);
    t.m[101] = K(KT_SPEC, 5);
    t.m[102] = K(KT_FN, 20);
    t.m[103] = K(KT_CUR, 3);
    t.m[104] = K(KT_FN, 24);
    t.m[105] = K(KT_CUR, 1);
    t.m[106] = K(KT_CUR, 2);
    t.m[107] = K(KT_FN, 23);
    t.m[108] = K(KT_CUR, 0);
    t.m[109] = K(KT_FN, 25);
    t.m[110] = K(KT_FN, 21);
    t.m[111] = K(KT_FN, 22);
    t.m[112] = K(KT_FN, 26);
    t.m[113] = K(KT_FN, 12);
    t.m[114] = K(KT_FN, 13);
    t.m[115] = K(KT_FN, 27);
    t.m[116] = K(KT_FN, 28);
    t.m[117] = K(KT_FN, 16);
    t.m[118] = K(KT_PAD, 17);
    t.m[119] = K(KT_FN, 29);
    return t;
}

constexpr map_table plain_tbl = make_plain();

constexpr bool is_char(unsigned short s) { return KTYP(s) == 0xF0 + KT_LATIN || KTYP(s) == 0xF0 + KT_LETTER; }

// A map that keeps the plain map's non-character keys and has holes where
// the plain map has characters, for the maps that rebind only a few keys.
constexpr map_table non_chars()
{
    map_table t = plain_tbl;
    for (int i = 0; i < 128; i++)
        if (is_char(t.m[i]) && KVAL(t.m[i]) >= 0x20)
            t.m[i] = K_HOLE;
    return t;
}

constexpr map_table make_shift()
{
    map_table t = plain_tbl;
    for (auto &c : char_keys)
        t.m[c.key] = K(KT_LATIN, static_cast<unsigned char>(c.shifted));
    for (char c = 'a'; c <= 'z'; c++)
        t.m[letter_key(c)] = K(KT_LETTER, static_cast<unsigned char>(c - 'a' + 'A'));
    for (int i = 0; i < 10; i++)
        t.m[fkeys[i]] = K(KT_FN, static_cast<unsigned>(10 + i));
    t.m[69] = K(KT_SPEC, 19);
    t.m[70] = K(KT_SPEC, 3);
    t.m[104] = K(KT_SPEC, 11);
    t.m[109] = K(KT_SPEC, 10);
    return t;
}

constexpr void ctrl_letters(map_table &t, unsigned type)
{
    for (char c = 'a'; c <= 'z'; c++)
        t.m[letter_key(c)] = K(type, static_cast<unsigned>(c - 'a' + 1));
}

constexpr map_table make_ctrl()
{
    map_table t = non_chars();
    ctrl_letters(t, KT_LATIN);
    const unsigned char digits[7] = {0x00, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x7f};  // keys 2..8 of the digit row
    for (int i = 0; i < 7; i++)
        t.m[3 + i] = K(KT_LATIN, digits[i]);
    t.m[12] = K(KT_LATIN, 0x1f);
    t.m[14] = K(KT_LATIN, 0x08);
    t.m[26] = K(KT_LATIN, 0x1b);
    t.m[27] = K(KT_LATIN, 0x1d);
    t.m[40] = K(KT_LATIN, 0x07);
    t.m[41] = K(KT_LATIN, 0x00);
    t.m[43] = K(KT_LATIN, 0x1c);
    t.m[57] = K(KT_LATIN, 0x00);
    t.m[53] = K(KT_LATIN, 0x7f);
    t.m[52] = K(KT_SPEC, 14);
    t.m[70] = K(KT_SPEC, 4);
    return t;
}

constexpr map_table make_shift_ctrl()
{
    map_table t = non_chars();
    ctrl_letters(t, KT_LATIN);
    t.m[3] = K(KT_LATIN, 0x00);
    t.m[12] = K(KT_LATIN, 0x1f);
    return t;
}

constexpr map_table make_alt()
{
    map_table t = plain_tbl;
    for (int i = 0; i < 128; i++)
        if (is_char(t.m[i]))
            t.m[i] = K(KT_META, KVAL(t.m[i]));
    for (int i = 0; i < 13; i++)
        if (keypad_vals[i] <= 9)
            t.m[keypad_keys[i]] = K(KT_ASCII, keypad_vals[i]);
    for (int i = 0; i < 12; i++)
        t.m[fkeys[i]] = K(KT_CONS, static_cast<unsigned>(i));
    t.m[105] = K(KT_SPEC, 16);
    t.m[106] = K(KT_SPEC, 17);
    return t;
}

constexpr map_table make_altgr()
{
    map_table t = non_chars();
    t.m[3] = K(KT_LATIN, '@');
    t.m[5] = K(KT_LATIN, '$');
    const char braces[5] = {'{', '[', ']', '}', '\\'};
    for (int i = 0; i < 5; i++)
        t.m[8 + i] = K(KT_LATIN, static_cast<unsigned char>(braces[i]));
    t.m[27] = K(KT_LATIN, '~');
    t.m[86] = K(KT_LATIN, '|');
    for (int i = 0; i < 13; i++)
        if (keypad_vals[i] <= 9)
            t.m[keypad_keys[i]] = K(KT_ASCII, 10u + keypad_vals[i]);
    for (char c = 'a'; c <= 'f'; c++)
        t.m[letter_key(c)] = K(KT_ASCII, static_cast<unsigned>(20 + c - 'a'));
    for (int i = 0; i < 12; i++)
        t.m[fkeys[i]] = K(KT_CONS, static_cast<unsigned>(12 + i));
    return t;
}

constexpr map_table make_ctrl_alt()
{
    map_table t = non_chars();
    ctrl_letters(t, KT_META);
    for (int i = 0; i < 12; i++)
        t.m[fkeys[i]] = K(KT_CONS, static_cast<unsigned>(i));
    t.m[83] = K(KT_SPEC, 12);
    t.m[111] = K(KT_SPEC, 12);
    return t;
}

constexpr map_table shift_tbl = make_shift();
constexpr map_table altgr_tbl = make_altgr();
constexpr map_table ctrl_tbl = make_ctrl();
constexpr map_table shift_ctrl_tbl = make_shift_ctrl();
constexpr map_table alt_tbl = make_alt();
constexpr map_table ctrl_alt_tbl = make_ctrl_alt();

// The built-in maps are writable: the set-entry ioctl changes them in place.
map_table plain_map = plain_tbl, shift_map = shift_tbl, altgr_map = altgr_tbl, ctrl_map = ctrl_tbl,
          shift_ctrl_map = shift_ctrl_tbl, alt_map = alt_tbl, ctrl_alt_map = ctrl_alt_tbl;

unsigned short *key_maps[MAX_NR_KEYMAPS] = {
    plain_map.m, shift_map.m, altgr_map.m, nullptr, ctrl_map.m, shift_ctrl_map.m, nullptr, nullptr,
    alt_map.m,   nullptr,     nullptr,     nullptr, ctrl_alt_map.m,
};
unsigned int keymap_count = 7;

// Function-key strings, packed in function-number order in func_buf.
char func_buf_init[153] =
    "\033[[A\0\033[[B\0\033[[C\0\033[[D\0\033[[E\0\033[17~\0\033[18~\0\033[19~\0\033[20~\0\033[21~\0"
    "\033[23~\0\033[24~\0\033[25~\0\033[26~\0\033[28~\0\033[29~\0\033[31~\0\033[32~\0\033[33~\0\033[34~\0"
    "\033[1~\0\033[2~\0\033[3~\0\033[4~\0\033[5~\0\033[6~\0\033[M\0\033[P";
char *funcbufptr = func_buf_init;
int funcbufsize = sizeof(func_buf_init);
int funcbufleft;  // free bytes at the end of the buffer
char *func_table[MAX_NR_FUNC];

struct kbdiacruc accent_table[MAX_DIACR] = {
    {0x60, 0x41, 0xC0}, {0x60, 0x61, 0xE0}, {0x27, 0x41, 0xC1}, {0x27, 0x61, 0xE1}, {0x5E, 0x41, 0xC2},
    {0x5E, 0x61, 0xE2}, {0x7E, 0x41, 0xC3}, {0x7E, 0x61, 0xE3}, {0x22, 0x41, 0xC4}, {0x22, 0x61, 0xE4},
    {0x4F, 0x41, 0xC5}, {0x6F, 0x61, 0xE5}, {0x30, 0x41, 0xC5}, {0x30, 0x61, 0xE5}, {0x41, 0x41, 0xC5},
    {0x61, 0x61, 0xE5}, {0x41, 0x45, 0xC6}, {0x61, 0x65, 0xE6}, {0x2C, 0x43, 0xC7}, {0x2C, 0x63, 0xE7},
    {0x60, 0x45, 0xC8}, {0x60, 0x65, 0xE8}, {0x27, 0x45, 0xC9}, {0x27, 0x65, 0xE9}, {0x5E, 0x45, 0xCA},
    {0x5E, 0x65, 0xEA}, {0x22, 0x45, 0xCB}, {0x22, 0x65, 0xEB}, {0x60, 0x49, 0xCC}, {0x60, 0x69, 0xEC},
    {0x27, 0x49, 0xCD}, {0x27, 0x69, 0xED}, {0x5E, 0x49, 0xCE}, {0x5E, 0x69, 0xEE}, {0x22, 0x49, 0xCF},
    {0x22, 0x69, 0xEF}, {0x2D, 0x44, 0xD0}, {0x2D, 0x64, 0xF0}, {0x7E, 0x4E, 0xD1}, {0x7E, 0x6E, 0xF1},
    {0x60, 0x4F, 0xD2}, {0x60, 0x6F, 0xF2}, {0x27, 0x4F, 0xD3}, {0x27, 0x6F, 0xF3}, {0x5E, 0x4F, 0xD4},
    {0x5E, 0x6F, 0xF4}, {0x7E, 0x4F, 0xD5}, {0x7E, 0x6F, 0xF5}, {0x22, 0x4F, 0xD6}, {0x22, 0x6F, 0xF6},
    {0x2F, 0x4F, 0xD8}, {0x2F, 0x6F, 0xF8}, {0x60, 0x55, 0xD9}, {0x60, 0x75, 0xF9}, {0x27, 0x55, 0xDA},
    {0x27, 0x75, 0xFA}, {0x5E, 0x55, 0xDB}, {0x5E, 0x75, 0xFB}, {0x22, 0x55, 0xDC}, {0x22, 0x75, 0xFC},
    {0x27, 0x59, 0xDD}, {0x27, 0x79, 0xFD}, {0x54, 0x48, 0xDE}, {0x74, 0x68, 0xFE}, {0x73, 0x73, 0xDF},
    {0x22, 0x79, 0xFF}, {0x73, 0x7A, 0xDF}, {0x69, 0x6A, 0xFF},
};
unsigned int accent_table_size = 68;

constexpr unsigned char max_vals[16] = {255, 255, 19, 19, 5, 255, 3, 8, 255, 25, 8, 255, 8, 255, 10, 0};
constexpr unsigned char ret_diacr[6] = {0x60, 0x27, 0x5E, 0x7E, 0x22, 0x2C};

constexpr unsigned short x86_keycodes[256] = {
    0,     1,     2,     3,     4,     5,     6,     7,     8,     9,     10,    11,    12,    13,    14,    15,
    16,    17,    18,    19,    20,    21,    22,    23,    24,    25,    26,    27,    28,    29,    30,    31,
    32,    33,    34,    35,    36,    37,    38,    39,    40,    41,    42,    43,    44,    45,    46,    47,
    48,    49,    50,    51,    52,    53,    54,    55,    56,    57,    58,    59,    60,    61,    62,    63,
    64,    65,    66,    67,    68,    69,    70,    71,    72,    73,    74,    75,    76,    77,    78,    79,
    0x50,  0x51,  0x52,  0x53,  0x54,  0x76,  0x56,  0x57,  0x58,  0x73,  0x78,  0x77,  0x79,  0x70,  0x7b,  0x5c,
    0x11c, 0x11d, 0x135, 0,     0x138, 0x5b,  0x147, 0x148, 0x149, 0x14b, 0x14d, 0x14f, 0x150, 0x151, 0x152, 0x153,
    0x16f, 0x120, 0x12e, 0x130, 0x15e, 0x59,  0x14e, 0x146, 0x10b, 0x7e,  0x10c, 0x10d, 0x7d,  0x15b, 0x15c, 0x15d,
    0x168, 0x105, 0x106, 0x107, 0x10c, 0x178, 0x64,  0x65,  0x141, 0x13c, 0x175, 0x11e, 0x121, 0x66,  0x15f, 0x163,
    0x67,  0x68,  0x69,  0x113, 0x11f, 0x117, 0x102, 0x6a,  0x112, 0x6b,  0x126, 0x16c, 0x166, 0x16b, 0x16a, 0x169,
    0x123, 0x6c,  0x17d, 0x119, 0x122, 0x110, 0x124, 0x131, 0x118, 0x63,  0x70,  0x101, 0x132, 0x167, 0x71,  0x72,
    0x108, 0x75,  0x10f, 0x176, 0x17b, 0x109, 0x10a, 0x5d,  0x5e,  0x5f,  0x55,  0x103, 0x177, 0x104, 0x5a,  0x74,
    0x179, 0x6d,  0x6f,  0x115, 0x116, 0x11a, 0x11b, 0x127, 0x128, 0x129, 0x12b, 0x12c, 0x12d, 0x125, 0x12f, 0x133,
    0x134, 0x136, 0x139, 0x13a, 0x13b, 0x13d, 0x13e, 0x13f, 0x140, 0x165, 0x142, 0x143, 0x144, 0x145, 0x114, 0x14a,
    0x14c, 0x154, 0x16d, 0x156, 0x157, 0x158, 0x159, 0x15a, 0x164, 0x10e, 0x155, 0x170, 0x171, 0x172, 0x173, 0x174,
    0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,
};

// ---- sending bytes -----------------------------------------------------------

void put_queue(struct vc_console *vc, int ch)
{
    tty_insert_flip_char(&vc->port, static_cast<unsigned char>(ch), TTY_NORMAL);
    tty_schedule_flip(&vc->port);
}

void puts_queue(struct vc_console *vc, const char *cp)
{
    while (*cp)
        tty_insert_flip_char(&vc->port, static_cast<unsigned char>(*cp++), TTY_NORMAL);
    tty_schedule_flip(&vc->port);
}

void applkey(struct vc_console *vc, int key, char mode)
{
    char buf[] = {0x1b, static_cast<char>(mode ? 'O' : '['), static_cast<char>(key), 0};
    puts_queue(vc, buf);
}

void to_utf8(struct vc_console *vc, unsigned int c)
{
    if (c < 0x80) {
        put_queue(vc, static_cast<int>(c));
    } else if (c < 0x800) {
        put_queue(vc, static_cast<int>(0xc0 | (c >> 6)));
        put_queue(vc, static_cast<int>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        if ((c >= 0xD800 && c < 0xE000) || c == 0xFFFF)
            return;
        put_queue(vc, static_cast<int>(0xe0 | (c >> 12)));
        put_queue(vc, static_cast<int>(0x80 | ((c >> 6) & 0x3f)));
        put_queue(vc, static_cast<int>(0x80 | (c & 0x3f)));
    } else if (c < 0x110000) {
        put_queue(vc, static_cast<int>(0xf0 | (c >> 18)));
        put_queue(vc, static_cast<int>(0x80 | ((c >> 12) & 0x3f)));
        put_queue(vc, static_cast<int>(0x80 | ((c >> 6) & 0x3f)));
        put_queue(vc, static_cast<int>(0x80 | (c & 0x3f)));
    }
}

// A character in the console's encoding: UTF-8 in Unicode mode, else its low byte.
void put_char_mode(struct vc_console *vc, unsigned int c)
{
    if (kbd->mode == VC_UNICODE)
        to_utf8(vc, c);
    else
        put_queue(vc, static_cast<int>(c & 0xff));
}

// ---- shift state -----------------------------------------------------------------

void do_compute_shiftstate(void)
{
    shift_state = 0;
    memset(shift_down, 0, sizeof(shift_down));
    for (unsigned int k = 0; k < NR_KEYS; k++) {
        if (!test_bit(k, key_down))
            continue;
        unsigned short sym = plain_map.m[k];
        if (KTYP(sym) != 0xF0 + KT_SHIFT && KTYP(sym) != 0xF0 + KT_SLOCK)
            continue;
        unsigned int val = KVAL(sym);
        if (val == KG_CAPSSHIFT)
            val = KG_SHIFT;
        if (val >= NR_SHIFT)
            continue;
        shift_down[val]++;
        shift_state |= 1u << val;
    }
}

// ---- LEDs -----------------------------------------------------------------------

unsigned char getleds(void)
{
    struct kbd_state *kb = &kbd_table[fg_console];
    if (kb->led_source)
        return ledioctl;
    return kb->led_flags;
}

int kbd_update_leds_helper(struct input_handle *handle, void *data)
{
    unsigned int leds = *static_cast<unsigned int *>(data);
    if (test_bit(EV_LED, handle->dev->evbit)) {
        input_inject_event(handle, EV_LED, LED_SCROLLL, !!(leds & 0x01));
        input_inject_event(handle, EV_LED, LED_NUML, !!(leds & 0x02));
        input_inject_event(handle, EV_LED, LED_CAPSL, !!(leds & 0x04));
        input_inject_event(handle, EV_SYN, SYN_REPORT, 0);
    }
    return 0;
}

struct input_handler kbd_handler;

void kbd_bh(unsigned long)
{
    unsigned long flags;
    spin_lock_irqsave(&led_lock, flags);
    unsigned char leds = getleds();
    spin_unlock_irqrestore(&led_lock, flags);
    if (leds != ledstate) {
        unsigned int l = leds;
        input_handler_for_each_handle(&kbd_handler, &l, kbd_update_leds_helper);
        ledstate = leds;
    }
}

DECLARE_TASKLET_DISABLED(keyboard_tasklet, kbd_bh, 0);

void set_vc_kbd_led(struct kbd_state *kb, unsigned bit) { kb->led_flags = kb->led_flags | (1u << bit); }
void clr_vc_kbd_led(struct kbd_state *kb, unsigned bit) { kb->led_flags = kb->led_flags & ~(1u << bit); }
void chg_vc_kbd_led(struct kbd_state *kb, unsigned bit) { kb->led_flags = kb->led_flags ^ (1u << bit); }
bool vc_kbd_led(const struct kbd_state *kb, unsigned bit) { return (kb->led_flags >> bit) & 1; }
bool vc_kbd_mode(const struct kbd_state *kb, unsigned bit) { return (kb->mode_bits >> bit) & 1; }

void setledstate(struct kbd_state *kb, unsigned int led)
{
    unsigned long flags;
    spin_lock_irqsave(&led_lock, flags);
    if (!(led & ~7u)) {
        ledioctl = static_cast<unsigned char>(led);
        kb->led_source = 1;
    } else {
        kb->led_source = 0;
    }
    spin_unlock_irqrestore(&led_lock, flags);
    tasklet_schedule(&keyboard_tasklet);
}

// ---- the bell ------------------------------------------------------------------

int kd_sound_helper(struct input_handle *handle, void *data)
{
    unsigned int hz = *static_cast<unsigned int *>(data);
    struct input_dev *dev = handle->dev;
    if (test_bit(EV_SND, dev->evbit)) {
        if (test_bit(SND_TONE, dev->sndbit)) {
            input_inject_event(handle, EV_SND, SND_TONE, static_cast<int>(hz));
            if (hz)
                return 0;
        }
        if (test_bit(SND_BELL, dev->sndbit))
            input_inject_event(handle, EV_SND, SND_BELL, hz ? 1 : 0);
    }
    return 0;
}

void kd_nosound(unsigned long)
{
    unsigned int zero = 0;
    input_handler_for_each_handle(&kbd_handler, &zero, kd_sound_helper);
}

struct timer_list kd_mksound_timer;

// ---- key symbol handlers --------------------------------------------------------

using k_handler_fn = void (*)(struct vc_console *vc, unsigned char value, char up_flag);
using fn_handler_fn = void (*)(struct vc_console *vc);

unsigned int handle_diacr(struct vc_console *vc, unsigned int ch)
{
    unsigned int d = diacr;
    diacr = 0;
    if ((d & ~0xffu) == 0x2800) {
        // A braille pattern combines with another one by adding its dots.
        if ((ch & ~0xffu) == 0x2800)
            return d | ch;
    } else {
        for (unsigned int i = 0; i < accent_table_size; i++)
            if (accent_table[i].diacr == d && accent_table[i].base == ch)
                return accent_table[i].result;
    }
    if (ch == ' ' || ch == 0x2800 || ch == d)
        return d;
    put_char_mode(vc, d);
    return ch;
}

void k_unicode(struct vc_console *vc, unsigned int value, char up_flag)
{
    if (up_flag)
        return;
    if (diacr)
        value = handle_diacr(vc, value);
    if (dead_key_next) {
        dead_key_next = false;
        diacr = value;
        return;
    }
    put_char_mode(vc, value);
}

void k_deadunicode(struct vc_console *vc, unsigned int value, char up_flag)
{
    if (up_flag)
        return;
    diacr = diacr ? handle_diacr(vc, value) : value;
}

void k_self(struct vc_console *vc, unsigned char value, char up_flag) { k_unicode(vc, value, up_flag); }

void k_dead2(struct vc_console *vc, unsigned char value, char up_flag) { k_deadunicode(vc, value, up_flag); }

void k_dead(struct vc_console *vc, unsigned char value, char up_flag)
{
    if (value < sizeof(ret_diacr))
        k_deadunicode(vc, ret_diacr[value], up_flag);
}

void k_ignore(struct vc_console *, unsigned char, char) {}

void k_lowercase(struct vc_console *, unsigned char, char)
{
    pr_err("keyboard: k_lowercase was called - impossible\n");
}

void k_fn(struct vc_console *vc, unsigned char value, char up_flag)
{
    if (up_flag)
        return;
    unsigned long flags;
    spin_lock_irqsave(&func_buf_lock, flags);
    if (func_table[value])
        puts_queue(vc, func_table[value]);
    spin_unlock_irqrestore(&func_buf_lock, flags);
}

void fn_null(struct vc_console *) { do_compute_shiftstate(); }

void fn_enter(struct vc_console *vc)
{
    if (diacr) {
        put_char_mode(vc, diacr);
        diacr = 0;
    }
    put_queue(vc, 13);
    if (vc_kbd_mode(kbd, VC_CRLF))
        put_queue(vc, 10);
}

void fn_caps_toggle(struct vc_console *)
{
    if (!rep)
        chg_vc_kbd_led(kbd, VC_CAPSLOCK);
}

void fn_caps_on(struct vc_console *)
{
    if (!rep)
        set_vc_kbd_led(kbd, VC_CAPSLOCK);
}

// The registers of the context the keyboard interrupt broke into; a key
// event delivered outside an interrupt has none to show.
void fn_show_ptregs(struct vc_console *)
{
    struct pt_regs *regs = in_irq() ? current_thread_info()->regs : nullptr;
    if (regs)
        show_regs(regs);
}

void fn_hold(struct vc_console *vc)
{
    struct tty_struct *tty = vc->port.tty;
    if (rep || !tty)
        return;
    if (tty->stopped)
        start_tty(tty);
    else
        stop_tty(tty);
}

void fn_bare_num(struct vc_console *)
{
    if (!rep)
        chg_vc_kbd_led(kbd, VC_NUMLOCK);
}

void fn_num(struct vc_console *vc)
{
    if (vc_kbd_mode(kbd, VC_APPLIC))
        applkey(vc, 'P', 1);
    else
        fn_bare_num(vc);
}

void fn_lastcons(struct vc_console *) { (void)set_console(last_console); }

void fn_dec_console(struct vc_console *)
{
    int cur = want_console >= 0 ? want_console : fg_console;
    int i;
    for (i = cur - 1; i != cur; i--) {
        if (i == -1)
            i = MAX_NR_CONSOLES - 1;
        if (vc_cons_allocated(static_cast<unsigned>(i)))
            break;
    }
    (void)set_console(i);
}

void fn_inc_console(struct vc_console *)
{
    int cur = want_console >= 0 ? want_console : fg_console;
    int i;
    for (i = cur + 1; i != cur; i++) {
        if (i == MAX_NR_CONSOLES)
            i = 0;
        if (vc_cons_allocated(static_cast<unsigned>(i)))
            break;
    }
    (void)set_console(i);
}

void fn_send_intr(struct vc_console *vc)
{
    tty_insert_flip_char(&vc->port, 0, TTY_BREAK);
    tty_schedule_flip(&vc->port);
}

void fn_scroll_forw(struct vc_console *vc) { scrollfront(vc, 0); }

void fn_scroll_back(struct vc_console *vc) { scrollback(vc, 0); }

void fn_show_mem(struct vc_console *) { show_mem(0); }

void fn_show_state(struct vc_console *) { show_state_filter(0); }

void fn_boot_it(struct vc_console *) { ctrl_alt_del(); }

void fn_compose(struct vc_console *) { dead_key_next = true; }

void fn_spawn_con(struct vc_console *)
{
    spin_lock(&vt_spawn_con.lock);
    if (vt_spawn_con.pid && kill_pid(vt_spawn_con.pid, vt_spawn_con.sig, 1)) {
        put_pid(vt_spawn_con.pid);
        vt_spawn_con.pid = nullptr;
    }
    spin_unlock(&vt_spawn_con.lock);
}

void fn_SAK(struct vc_console *) { schedule_work(&vc_cons[fg_console].SAK_work); }

constexpr fn_handler_fn fn_handler[] = {
    fn_null,        fn_enter,       fn_show_ptregs, fn_show_mem,   fn_show_state, fn_send_intr,   fn_lastcons,
    fn_caps_toggle, fn_num,         fn_hold,        fn_scroll_forw, fn_scroll_back, fn_boot_it,   fn_caps_on,
    fn_compose,     fn_SAK,         fn_dec_console, fn_inc_console, fn_spawn_con,  fn_bare_num,
};

bool raw_mode(void) { return kbd->mode == VC_RAW || kbd->mode == VC_MEDIUMRAW; }

void k_spec(struct vc_console *vc, unsigned char value, char up_flag)
{
    if (up_flag)
        return;
    if (value >= sizeof(fn_handler) / sizeof(fn_handler[0]))
        return;
    if ((raw_mode() || kbd->mode == VC_OFF) && value != KVAL(K_SAK))
        return;
    fn_handler[value](vc);
}

void k_cur(struct vc_console *vc, unsigned char value, char up_flag)
{
    static const char cur_chars[] = "BDCA";
    if (up_flag || value > 3)
        return;
    applkey(vc, cur_chars[value], vc_kbd_mode(kbd, VC_CKMODE));
}

void k_pad(struct vc_console *vc, unsigned char value, char up_flag)
{
    static const char pad_chars[] = "0123456789+-*/\015,.?()#";
    static const char app_map[] = "pqrstuvwxylSRQMnnmPQS";
    if (up_flag || value >= sizeof(pad_chars) - 1)
        return;
    if (vc_kbd_mode(kbd, VC_APPLIC) && !shift_down[KG_SHIFT]) {
        applkey(vc, app_map[value], 1);
        return;
    }
    if (!vc_kbd_led(kbd, VC_NUMLOCK)) {
        switch (value) {
        case 0: k_fn(vc, 21, 0); return;
        case 1: k_fn(vc, 23, 0); return;
        case 2: k_cur(vc, 0, 0); return;
        case 3: k_fn(vc, 25, 0); return;
        case 4: k_cur(vc, 1, 0); return;
        case 5: applkey(vc, 'G', vc_kbd_mode(kbd, VC_APPLIC)); return;
        case 6: k_cur(vc, 2, 0); return;
        case 7: k_fn(vc, 20, 0); return;
        case 8: k_cur(vc, 3, 0); return;
        case 9: k_fn(vc, 24, 0); return;
        case 15:
        case 16: k_fn(vc, 22, 0); return;
        default: break;
        }
    }
    put_queue(vc, pad_chars[value]);
    if (value == 14 && vc_kbd_mode(kbd, VC_CRLF))
        put_queue(vc, 10);
}

void k_shift(struct vc_console *vc, unsigned char value, char up_flag)
{
    if (rep || value >= NR_SHIFT)
        return;
    unsigned int old_state = shift_state;
    if (value == KG_CAPSSHIFT) {
        value = KG_SHIFT;
        if (!up_flag)
            clr_vc_kbd_led(kbd, VC_CAPSLOCK);
    }
    if (up_flag) {
        if (shift_down[value])
            shift_down[value]--;
    } else {
        shift_down[value]++;
    }
    if (shift_down[value])
        shift_state |= 1u << value;
    else
        shift_state &= ~(1u << value);
    if (up_flag && shift_state != old_state && npadch != -1) {
        put_char_mode(vc, static_cast<unsigned int>(npadch));
        npadch = -1;
    }
}

void k_meta(struct vc_console *vc, unsigned char value, char up_flag)
{
    if (up_flag)
        return;
    if (vc_kbd_mode(kbd, VC_META)) {
        put_queue(vc, 0x1b);
        put_queue(vc, value);
    } else {
        put_queue(vc, value | 0x80);
    }
}

void k_ascii(struct vc_console *, unsigned char value, char up_flag)
{
    if (up_flag)
        return;
    int base, digit;
    if (value < 10) {
        base = 10;
        digit = value;
    } else {
        base = 16;
        digit = value - 10;
    }
    npadch = npadch == -1 ? digit : npadch * base + digit;
}

void k_lock(struct vc_console *, unsigned char value, char up_flag)
{
    if (up_flag || rep || value >= 8)
        return;
    kbd->locks ^= static_cast<unsigned char>(1u << value);
}

void k_slock(struct vc_console *vc, unsigned char value, char up_flag)
{
    k_shift(vc, value, up_flag);
    if (up_flag || rep || value >= 8)
        return;
    kbd->sticky_locks ^= static_cast<unsigned char>(1u << value);
    if (!key_maps[kbd->locks ^ kbd->sticky_locks])
        kbd->sticky_locks = static_cast<unsigned char>(1u << value);
}

// Braille chords.
unsigned int pressed, committing, chords, committed;
unsigned long releasestart;

void k_brlcommit(struct vc_console *vc, unsigned int pattern, char up_flag)
{
    if (!brl_nbchords) {
        k_deadunicode(vc, 0x2800 | pattern, up_flag);
        return;
    }
    committed |= pattern;
    chords++;
    if (chords == brl_nbchords) {
        k_unicode(vc, 0x2800 | committed, up_flag);
        chords = 0;
        committed = 0;
    }
}

void k_brl(struct vc_console *vc, unsigned char value, char up_flag)
{
    if (kbd->mode != VC_UNICODE) {
        if (!up_flag)
            pr_warn("keyboard: keyboard mode must be unicode for braille patterns\n");
        return;
    }
    if (!value) {
        k_unicode(vc, 0x2800, up_flag);
        return;
    }
    if (value > 8)
        return;
    unsigned int dot = 1u << (value - 1);
    if (!up_flag) {
        pressed |= dot;
        if (!brl_timeout)
            committing = pressed;
    } else if (brl_timeout) {
        if (!committing || time_after(jiffies, releasestart + msecs_to_jiffies(brl_timeout))) {
            committing = pressed;
            releasestart = jiffies;
        }
        pressed &= ~dot;
        if (!pressed && committing) {
            k_brlcommit(vc, committing, 0);
            committing = 0;
        }
    } else {
        if (committing) {
            k_brlcommit(vc, committing, 0);
            committing = 0;
        }
        pressed &= ~dot;
    }
}

void k_cons(struct vc_console *, unsigned char value, char up_flag)
{
    if (up_flag)
        return;
    (void)set_console(value);
}

constexpr k_handler_fn k_handler[16] = {
    k_self, k_fn,        k_spec,  k_pad,  k_dead,  k_cons, k_cur, k_shift,
    k_meta, k_ascii,     k_lock,  k_lowercase, k_slock, k_dead2, k_brl, k_ignore,
};

// ---- the event path -----------------------------------------------------------------

bool kbd_is_hw_raw(const struct input_dev *dev)
{
    if (!test_bit(EV_MSC, dev->evbit) || !test_bit(MSC_RAW, dev->mscbit))
        return false;
    return dev->id.bustype == BUS_I8042 && dev->id.vendor == 0x0001 && dev->id.product == 0x0001;
}

// Scan codes as a PC keyboard would give them, for the raw mode without a
// raw device.
int emulate_raw(struct vc_console *vc, unsigned int keycode, unsigned char up_flag)
{
    switch (keycode) {
    case KEY_PAUSE:
        put_queue(vc, 0xe1);
        put_queue(vc, 0x1d | up_flag);
        put_queue(vc, 0x45 | up_flag);
        break;
    case KEY_HANGEUL:
        if (!up_flag)
            put_queue(vc, 0xf2);
        break;
    case KEY_HANJA:
        if (!up_flag)
            put_queue(vc, 0xf1);
        break;
    case KEY_SYSRQ:
        if (test_bit(KEY_LEFTALT, key_down) || test_bit(KEY_RIGHTALT, key_down)) {
            put_queue(vc, 0x54 | up_flag);
        } else {
            put_queue(vc, 0xe0);
            put_queue(vc, 0x2a | up_flag);
            put_queue(vc, 0xe0);
            put_queue(vc, 0x37 | up_flag);
        }
        break;
    default:
        if (keycode > 255)
            return -1;
        unsigned int code = x86_keycodes[keycode];
        if (!code)
            return -1;
        if (code & 0x100)
            put_queue(vc, 0xe0);
        put_queue(vc, static_cast<int>((code & 0x7f) | up_flag));
        break;
    }
    return 0;
}

void kbd_rawcode(unsigned char data)
{
    struct vc_console *vc = vc_cons[fg_console].d;
    kbd = &kbd_table[vc->num];
    if (kbd->mode == VC_RAW)
        put_queue(vc, data);
}

void kbd_keycode(unsigned int keycode, int down, bool hw_raw)
{
    struct vc_console *vc = vc_cons[fg_console].d;
    struct tty_struct *tty = vc->port.tty;
    if (tty && !tty->driver_data)
        tty->driver_data = vc;
    kbd = &kbd_table[vc->num];
    rep = down == 2;
    unsigned char raw_up = down ? 0 : 0x80;
    bool raw = false;

    if (kbd->mode == VC_RAW && !hw_raw)
        if (emulate_raw(vc, keycode, raw_up))
            pr_warn_ratelimited("keyboard: can't emulate rawmode for keycode %d\n", keycode);

    if (kbd->mode == VC_MEDIUMRAW) {
        if (keycode < 128) {
            put_queue(vc, static_cast<int>(keycode | raw_up));
        } else {
            put_queue(vc, raw_up);
            put_queue(vc, static_cast<int>((keycode >> 7) | 0x80));
            put_queue(vc, static_cast<int>(keycode | 0x80));
        }
    }
    raw = kbd->mode == VC_RAW || kbd->mode == VC_MEDIUMRAW;

    if (keycode < KEY_CNT) {
        if (down)
            __set_bit(keycode, key_down);
        else
            __clear_bit(keycode, key_down);
    }

    if (rep && (!vc_kbd_mode(kbd, VC_REPEAT) || (tty && !(tty->termios.c_lflag & ECHO) && tty_chars_in_buffer(tty))))
        return;

    struct kbd_notify_param param = {vc, down > 0, 0, kbd->led_flags, keycode};
    unsigned int shift_final = (shift_state | kbd->sticky_locks) ^ kbd->locks;
    param.shift = static_cast<int>(shift_final);
    unsigned short *key_map = key_maps[shift_final];

    int rc = atomic_notifier_call_chain(&keyboard_notifier_list, KBD_KEYCODE, &param);
    if (rc == NOTIFY_STOP || !key_map) {
        atomic_notifier_call_chain(&keyboard_notifier_list, KBD_UNBOUND_KEYCODE, &param);
        do_compute_shiftstate();
        kbd->sticky_locks = 0;
        return;
    }

    unsigned int keysym;
    if (keycode < NR_KEYS)
        keysym = key_map[keycode];
    else if (keycode >= KEY_BRL_DOT1 && keycode <= KEY_BRL_DOT8)
        keysym = K(KT_BRL, keycode - KEY_BRL_DOT1 + 1);
    else
        return;

    unsigned int type = KTYP(keysym);
    if (type < 0xf0) {
        param.value = keysym;
        rc = atomic_notifier_call_chain(&keyboard_notifier_list, KBD_UNICODE, &param);
        if (rc != NOTIFY_STOP && down && !raw)
            to_utf8(vc, keysym);
        return;
    }
    type -= 0xf0;
    if (type == KT_LETTER) {
        type = KT_LATIN;
        if (vc_kbd_led(kbd, VC_CAPSLOCK)) {
            unsigned short *alt = key_maps[shift_final ^ (1u << KG_SHIFT)];
            if (alt)
                keysym = alt[keycode];
        }
    }
    param.value = keysym;
    rc = atomic_notifier_call_chain(&keyboard_notifier_list, KBD_KEYSYM, &param);
    if (rc == NOTIFY_STOP)
        return;
    if ((raw || kbd->mode == VC_OFF) && type != KT_SPEC && type != KT_SHIFT)
        return;
    k_handler[type](vc, static_cast<unsigned char>(KVAL(keysym)), !down);
    param.ledstate = kbd->led_flags;
    atomic_notifier_call_chain(&keyboard_notifier_list, KBD_POST_KEYSYM, &param);
    if (type != KT_SLOCK)
        kbd->sticky_locks = 0;
}

void kbd_event(struct input_handle *handle, unsigned int event_type, unsigned int event_code, int value)
{
    spin_lock(&kbd_event_lock);
    if (event_type == EV_MSC && event_code == MSC_RAW && kbd_is_hw_raw(handle->dev))
        kbd_rawcode(static_cast<unsigned char>(value));
    if (event_type == EV_KEY)
        kbd_keycode(event_code, value, kbd_is_hw_raw(handle->dev));
    spin_unlock(&kbd_event_lock);
    tasklet_schedule(&keyboard_tasklet);
    do_poke_blanked_console = 1;
    schedule_console_callback();
}

bool kbd_match(struct input_handler *, struct input_dev *dev)
{
    if (test_bit(EV_SND, dev->evbit))
        return true;
    if (test_bit(EV_KEY, dev->evbit)) {
        for (unsigned i = 0; i < 256; i++)
            if (test_bit(i, dev->keybit))
                return true;
        for (unsigned i = KEY_BRL_DOT1; i <= KEY_BRL_DOT10; i++)
            if (test_bit(i, dev->keybit))
                return true;
    }
    return false;
}

int kbd_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
    auto *handle = static_cast<struct input_handle *>(kzalloc(sizeof(struct input_handle), GFP_KERNEL));
    if (!handle)
        return -ENOMEM;
    handle->dev = dev;
    handle->handler = handler;
    handle->name = "kbd";
    int error = input_register_handle(handle);
    if (error) {
        kfree(handle);
        return error;
    }
    error = input_open_device(handle);
    if (error) {
        input_unregister_handle(handle);
        kfree(handle);
        return error;
    }
    return 0;
}

void kbd_disconnect(struct input_handle *handle)
{
    input_close_device(handle);
    input_unregister_handle(handle);
    kfree(handle);
}

void kbd_start(struct input_handle *handle)
{
    tasklet_disable_nosync(&keyboard_tasklet);
    if (ledstate != 0xff) {
        unsigned int l = ledstate;
        kbd_update_leds_helper(handle, &l);
    }
    tasklet_enable(&keyboard_tasklet);
}

struct input_device_id kbd_ids[3];

// ---- ioctl helpers ------------------------------------------------------------------

int getkeycode_helper(struct input_handle *handle, void *data)
{
    auto *ke = static_cast<struct input_keymap_entry *>(data);
    return input_get_keycode(handle->dev, ke) == 0;
}

int setkeycode_helper(struct input_handle *handle, void *data)
{
    auto *ke = static_cast<struct input_keymap_entry *>(data);
    return input_set_keycode(handle->dev, ke) == 0;
}

int kbd_rate_helper(struct input_handle *handle, void *data)
{
    struct input_dev *dev = handle->dev;
    auto *rpt = static_cast<struct kbd_repeat *>(data);
    if (test_bit(EV_REP, dev->evbit)) {
        if (rpt[0].delay > 0)
            input_inject_event(handle, EV_REP, REP_DELAY, rpt[0].delay);
        if (rpt[0].period > 0)
            input_inject_event(handle, EV_REP, REP_PERIOD, rpt[0].period);
        rpt[1].delay = dev->rep[REP_DELAY];
        rpt[1].period = dev->rep[REP_PERIOD];
    }
    return 0;
}

// Length of the packed strings from function i on (each with its NUL).
int func_span(int from, int to)
{
    int n = 0;
    for (int i = from; i < to; i++)
        if (func_table[i])
            n += static_cast<int>(strlen(func_table[i])) + 1;
    return n;
}

}  // namespace

extern "C" {

component_param("keyboard", brl_timeout, brl_timeout, uint, 0644);
component_param("keyboard", brl_nbchords, brl_nbchords, uint, 0644);

void kd_mksound(unsigned int hz, unsigned int ticks)
{
    del_timer_sync(&kd_mksound_timer);
    input_handler_for_each_handle(&kbd_handler, &hz, kd_sound_helper);
    if (hz && ticks)
        mod_timer(&kd_mksound_timer, jiffies + ticks);
}

int kbd_rate(struct kbd_repeat *rpt)
{
    struct kbd_repeat data[2] = {*rpt, {0, 0}};
    input_handler_for_each_handle(&kbd_handler, data, kbd_rate_helper);
    *rpt = data[1];
    return 0;
}

int register_keyboard_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_register(&keyboard_notifier_list, nb);
}

int unregister_keyboard_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&keyboard_notifier_list, nb);
}

int vt_get_leds(int console, int flag)
{
    unsigned long flags;
    spin_lock_irqsave(&led_lock, flags);
    int ret = vc_kbd_led(&kbd_table[console], static_cast<unsigned>(flag));
    spin_unlock_irqrestore(&led_lock, flags);
    return ret;
}

void vt_set_led_state(int console, int leds) { setledstate(&kbd_table[console], static_cast<unsigned int>(leds)); }

void vt_kbd_con_start(int console)
{
    unsigned long flags;
    spin_lock_irqsave(&led_lock, flags);
    clr_vc_kbd_led(&kbd_table[console], VC_SCROLLOCK);
    spin_unlock_irqrestore(&led_lock, flags);
    tasklet_schedule(&keyboard_tasklet);
}

void vt_kbd_con_stop(int console)
{
    unsigned long flags;
    spin_lock_irqsave(&led_lock, flags);
    set_vc_kbd_led(&kbd_table[console], VC_SCROLLOCK);
    spin_unlock_irqrestore(&led_lock, flags);
    tasklet_schedule(&keyboard_tasklet);
}

int vt_get_kbd_mode_bit(int console, int bit) { return vc_kbd_mode(&kbd_table[console], static_cast<unsigned>(bit)); }

void vt_set_kbd_mode_bit(int console, int bit)
{
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    kbd_table[console].mode_bits = kbd_table[console].mode_bits | (1u << bit);
    spin_unlock_irqrestore(&kbd_event_lock, flags);
}

void vt_clr_kbd_mode_bit(int console, int bit)
{
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    kbd_table[console].mode_bits = kbd_table[console].mode_bits & ~(1u << bit);
    spin_unlock_irqrestore(&kbd_event_lock, flags);
}

void vt_reset_unicode(int console)
{
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    kbd_table[console].mode = default_utf8 ? VC_UNICODE : VC_XLATE;
    spin_unlock_irqrestore(&kbd_event_lock, flags);
}

void vt_reset_keyboard(int console)
{
    struct kbd_state *kb = &kbd_table[console];
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    kb->mode_bits = (kb->mode_bits & ~((1u << VC_APPLIC) | (1u << VC_CKMODE) | (1u << VC_CRLF))) | (1u << VC_REPEAT);
    kb->locks = 0;
    kb->sticky_locks = 0;
    spin_lock(&led_lock);
    kb->led_source = 0;
    kb->led_flags = kb->default_led_flags;
    spin_unlock(&led_lock);
    spin_unlock_irqrestore(&kbd_event_lock, flags);
}

int vt_get_shift_state(void) { return static_cast<int>(shift_state); }

void compute_shiftstate(void)
{
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    do_compute_shiftstate();
    spin_unlock_irqrestore(&kbd_event_lock, flags);
}

int vt_do_kdskbmode(int console, unsigned int arg)
{
    struct kbd_state *kb = &kbd_table[console];
    int ret = 0;
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    switch (arg) {
    case K_RAW: kb->mode = VC_RAW; break;
    case K_MEDIUMRAW: kb->mode = VC_MEDIUMRAW; break;
    case K_XLATE:
        kb->mode = VC_XLATE;
        do_compute_shiftstate();
        break;
    case K_UNICODE:
        kb->mode = VC_UNICODE;
        do_compute_shiftstate();
        break;
    case K_OFF: kb->mode = VC_OFF; break;
    default: ret = -EINVAL;
    }
    spin_unlock_irqrestore(&kbd_event_lock, flags);
    return ret;
}

int vt_do_kdgkbmode(int console)
{
    switch (kbd_table[console].mode) {
    case VC_RAW: return K_RAW;
    case VC_MEDIUMRAW: return K_MEDIUMRAW;
    case VC_UNICODE: return K_UNICODE;
    case VC_OFF: return K_OFF;
    default: return K_XLATE;
    }
}

int vt_do_kdskbmeta(int console, unsigned int arg)
{
    struct kbd_state *kb = &kbd_table[console];
    int ret = 0;
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    switch (arg) {
    case K_METABIT: kb->mode_bits = kb->mode_bits & ~(1u << VC_META); break;
    case K_ESCPREFIX: kb->mode_bits = kb->mode_bits | (1u << VC_META); break;
    default: ret = -EINVAL;
    }
    spin_unlock_irqrestore(&kbd_event_lock, flags);
    return ret;
}

int vt_do_kdgkbmeta(int console) { return vc_kbd_mode(&kbd_table[console], VC_META) ? K_ESCPREFIX : K_METABIT; }

int vt_do_kbkeycode_ioctl(int cmd, struct kbkeycode *user_kbkc, int perm)
{
    struct kbkeycode tmp;
    if (copy_from_user(&tmp, user_kbkc, sizeof(tmp)))
        return -EFAULT;
    struct input_keymap_entry ke = {};
    ke.len = sizeof(unsigned int);
    memcpy(ke.scancode, &tmp.scancode, sizeof(tmp.scancode));
    switch (cmd) {
    case KDGETKEYCODE:
        if (!input_handler_for_each_handle(&kbd_handler, &ke, getkeycode_helper))
            return -ENODEV;
        return put_user(ke.keycode, &user_kbkc->keycode);
    case KDSETKEYCODE:
        if (!perm)
            return -EPERM;
        ke.keycode = tmp.keycode;
        return input_handler_for_each_handle(&kbd_handler, &ke, setkeycode_helper) ? 0 : -ENODEV;
    default:
        return -ENOIOCTLCMD;
    }
}

int vt_do_kdsk_ioctl(int cmd, struct kbentry *user_kbe, int perm, int console)
{
    struct kbentry kbe;
    if (copy_from_user(&kbe, user_kbe, sizeof(kbe)))
        return -EFAULT;
    if (!capable(CAP_SYS_TTY_CONFIG))
        perm = 0;
    unsigned int i = kbe.kb_index, s = kbe.kb_table;
    unsigned int v = kbe.kb_value;
    struct kbd_state *kb = &kbd_table[console];
    unsigned long flags;

    if (cmd == KDGKBENT) {
        unsigned int val;
        spin_lock_irqsave(&kbd_event_lock, flags);
        unsigned short *key_map = key_maps[s];
        if (key_map) {
            val = static_cast<unsigned short>(key_map[i] ^ 0xF000);
            if (kb->mode != VC_UNICODE && KTYP(val) >= 0x0F)  // a code point from 0xF00 up: shown as a hole
                val = K_HOLE ^ 0xF000;
        } else {
            val = (i ? K_HOLE : K_NOSUCHMAP) ^ 0xF000;
        }
        spin_unlock_irqrestore(&kbd_event_lock, flags);
        return put_user(static_cast<unsigned short>(val), &user_kbe->kb_value);
    }
    if (cmd != KDSKBENT)
        return -ENOIOCTLCMD;
    if (!perm)
        return -EPERM;
    if (!i && v == (K_NOSUCHMAP ^ 0xF000)) {
        // Key code 0 with "no such map": unlink the map.
        unsigned short *freeable = nullptr;
        spin_lock_irqsave(&kbd_event_lock, flags);
        unsigned short *key_map = key_maps[s];
        if (s && key_map) {
            key_maps[s] = nullptr;
            if (key_map[0] == K_ALLOCATED) {
                freeable = key_map;
                keymap_count--;
            }
        }
        spin_unlock_irqrestore(&kbd_event_lock, flags);
        kfree(freeable);
        return 0;
    }
    // A typed symbol reads as 0x0TVV; anything from 0xF00 up is a code point.
    unsigned int sym = (v ^ 0xF000) & 0xffff;
    if ((v >> 8) < 0x0F) {
        if ((v & 0xff) > max_vals[v >> 8])
            return -EINVAL;
    } else if (kb->mode != VC_UNICODE) {
        return -EINVAL;
    }
    if (!i)  // key code 0 only validates the value
        return 0;

    unsigned short *new_map = static_cast<unsigned short *>(kmalloc(sizeof(keymap), GFP_KERNEL));
    if (!new_map)
        return -ENOMEM;
    spin_lock_irqsave(&kbd_event_lock, flags);
    unsigned short *key_map = key_maps[s];
    if (!key_map) {
        if (keymap_count >= MAX_NR_OF_USER_KEYMAPS && !capable(CAP_SYS_RESOURCE)) {
            spin_unlock_irqrestore(&kbd_event_lock, flags);
            kfree(new_map);
            return -EPERM;
        }
        key_maps[s] = new_map;
        key_map = new_map;
        key_map[0] = K_ALLOCATED;
        for (unsigned int j = 1; j < NR_KEYS; j++)
            key_map[j] = K_HOLE;
        keymap_count++;
    } else {
        kfree(new_map);
    }
    int ret = 0;
    unsigned short ov = key_map[i];
    if (sym != ov) {
        if ((ov == K_SAK || sym == K_SAK) && !capable(CAP_SYS_ADMIN)) {
            ret = -EPERM;
        } else {
            key_map[i] = static_cast<unsigned short>(sym);
            if (!s && (KTYP(ov) == 0xF0 + KT_SHIFT || KTYP(sym) == 0xF0 + KT_SHIFT))
                do_compute_shiftstate();
        }
    }
    spin_unlock_irqrestore(&kbd_event_lock, flags);
    return ret;
}

int vt_do_kdgkb_ioctl(int cmd, struct kbsentry *user_kdgkb, int perm)
{
    unsigned char kb_func;
    if (get_user(kb_func, &user_kdgkb->kb_func))
        return -EFAULT;
    unsigned int i = kb_func;
    switch (cmd) {
    case KDGKBSENT: {
        char *kbs = static_cast<char *>(kmalloc(sizeof(user_kdgkb->kb_string), GFP_KERNEL));
        if (!kbs)
            return -ENOMEM;
        size_t len;
        {
            vx::mutex_guard guard(func_buf_mutex);
            const char *p = func_table[i] ? func_table[i] : "";
            len = strlen(p);
            size_t n = len < sizeof(user_kdgkb->kb_string) - 1 ? len : sizeof(user_kdgkb->kb_string) - 1;
            memcpy(kbs, p, n);
            kbs[n] = 0;
        }
        int ret = copy_to_user(user_kdgkb->kb_string, kbs, strlen(kbs) + 1) ? -EFAULT : 0;
        kfree(kbs);
        if (ret)
            return ret;
        return len >= sizeof(user_kdgkb->kb_string) ? -EOVERFLOW : 0;
    }
    case KDSKBSENT: {
        if (!perm)
            return -EPERM;
        char *kbs = static_cast<char *>(kmalloc(sizeof(user_kdgkb->kb_string), GFP_KERNEL));
        if (!kbs)
            return -ENOMEM;
        if (copy_from_user(kbs, user_kdgkb->kb_string, sizeof(user_kdgkb->kb_string))) {
            kfree(kbs);
            return -EFAULT;
        }
        kbs[sizeof(user_kdgkb->kb_string) - 1] = 0;
        int ret = 0;
        vx::mutex_guard guard(func_buf_mutex);
        int before = func_span(0, static_cast<int>(i)), after = func_span(static_cast<int>(i) + 1, MAX_NR_FUNC);
        int oldlen = func_table[i] ? static_cast<int>(strlen(func_table[i])) + 1 : 0;
        int newlen = static_cast<int>(strlen(kbs)) + 1;
        int delta = newlen - oldlen;
        if (delta <= funcbufleft) {
            // Fits: move the later strings and write the new one in place.
            char *at = funcbufptr + before;
            unsigned long flags;
            spin_lock_irqsave(&func_buf_lock, flags);
            memmove(at + newlen, at + oldlen, static_cast<size_t>(after));
            memcpy(at, kbs, static_cast<size_t>(newlen));
            func_table[i] = at;
            for (int k = static_cast<int>(i) + 1; k < MAX_NR_FUNC; k++)
                if (func_table[k])
                    func_table[k] += newlen - oldlen;
            spin_unlock_irqrestore(&func_buf_lock, flags);
            funcbufleft -= newlen - oldlen;
        } else {
            int sz = 256;
            while (sz < funcbufsize - funcbufleft + delta)
                sz <<= 1;
            char *fnw = static_cast<char *>(kmalloc(static_cast<size_t>(sz), GFP_KERNEL));
            if (!fnw) {
                ret = -ENOMEM;
            } else {
                char *old = funcbufptr;
                unsigned long flags;
                spin_lock_irqsave(&func_buf_lock, flags);
                char *q = fnw;
                for (int k = 0; k < MAX_NR_FUNC; k++) {
                    const char *src = static_cast<unsigned>(k) == i ? kbs : func_table[k];
                    if (!src)
                        continue;
                    size_t n = strlen(src) + 1;
                    memcpy(q, src, n);
                    func_table[k] = q;
                    q += n;
                }
                funcbufptr = fnw;
                funcbufleft = sz - static_cast<int>(q - fnw);
                funcbufsize = sz;
                spin_unlock_irqrestore(&func_buf_lock, flags);
                if (old != func_buf_init)
                    kfree(old);
            }
        }
        kfree(kbs);
        return ret;
    }
    default:
        return -ENOIOCTLCMD;
    }
}

int vt_do_diacrit(unsigned int cmd, void *udp, int perm)
{
    unsigned long flags;
    switch (cmd) {
    case KDGKBDIACR:
    case KDGKBDIACRUC: {
        bool uc = cmd == KDGKBDIACRUC;
        size_t esz = uc ? sizeof(struct kbdiacruc) : sizeof(struct kbdiacr);
        auto *buf = static_cast<unsigned char *>(kmalloc(MAX_DIACR * sizeof(struct kbdiacruc), GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
        unsigned int n;
        spin_lock_irqsave(&kbd_event_lock, flags);
        n = accent_table_size;
        for (unsigned int k = 0; k < n; k++) {
            if (uc) {
                memcpy(buf + k * esz, &accent_table[k], esz);
            } else {
                struct kbdiacr d = {static_cast<unsigned char>(accent_table[k].diacr),
                                    static_cast<unsigned char>(accent_table[k].base),
                                    static_cast<unsigned char>(accent_table[k].result)};
                memcpy(buf + k * esz, &d, esz);
            }
        }
        spin_unlock_irqrestore(&kbd_event_lock, flags);
        int ret = 0;
        if (put_user(n, static_cast<unsigned int *>(udp)) ||
            copy_to_user(static_cast<unsigned char *>(udp) + sizeof(unsigned int), buf, n * esz))
            ret = -EFAULT;
        kfree(buf);
        return ret;
    }
    case KDSKBDIACR:
    case KDSKBDIACRUC: {
        if (!perm)
            return -EPERM;
        bool uc = cmd == KDSKBDIACRUC;
        size_t esz = uc ? sizeof(struct kbdiacruc) : sizeof(struct kbdiacr);
        unsigned int n;
        if (get_user(n, static_cast<unsigned int *>(udp)))
            return -EFAULT;
        if (n >= MAX_DIACR)
            return -EINVAL;
        auto *buf = static_cast<unsigned char *>(kmalloc(MAX_DIACR * sizeof(struct kbdiacruc), GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
        if (n && copy_from_user(buf, static_cast<unsigned char *>(udp) + sizeof(unsigned int), n * esz)) {
            kfree(buf);
            return -EFAULT;
        }
        spin_lock_irqsave(&kbd_event_lock, flags);
        for (unsigned int k = 0; k < n; k++) {
            if (uc) {
                memcpy(&accent_table[k], buf + k * esz, esz);
            } else {
                const unsigned char *e = buf + k * esz;
                accent_table[k] = {e[0], e[1], e[2]};
            }
        }
        accent_table_size = n;
        spin_unlock_irqrestore(&kbd_event_lock, flags);
        kfree(buf);
        return 0;
    }
    default:
        return -ENOIOCTLCMD;
    }
}

int vt_do_kdskled(int console, int cmd, unsigned long arg, int perm)
{
    struct kbd_state *kb = &kbd_table[console];
    unsigned long flags;
    switch (cmd) {
    case KDGKBLED: {
        spin_lock_irqsave(&led_lock, flags);
        unsigned char ucval = static_cast<unsigned char>(kb->led_flags | (kb->default_led_flags << 4));
        spin_unlock_irqrestore(&led_lock, flags);
        return put_user(ucval, reinterpret_cast<unsigned char *>(arg));
    }
    case KDSKBLED:
        if (!perm)
            return -EPERM;
        if (arg & ~0x77ul)
            return -EINVAL;
        spin_lock_irqsave(&led_lock, flags);
        kb->led_flags = arg & 7;
        kb->default_led_flags = (arg >> 4) & 7;
        spin_unlock_irqrestore(&led_lock, flags);
        tasklet_schedule(&keyboard_tasklet);
        return 0;
    case KDGETLED:
        return put_user(ledstate, reinterpret_cast<unsigned char *>(arg));
    case KDSETLED:
        if (!perm)
            return -EPERM;
        setledstate(kb, static_cast<unsigned int>(arg));
        return 0;
    default:
        return -ENOIOCTLCMD;
    }
}

int kbd_init(void)
{
    for (int i = 0; i < MAX_NR_CONSOLES; i++) {
        kbd_table[i].led_flags = 0;
        kbd_table[i].default_led_flags = 0;
        kbd_table[i].led_source = 0;
        kbd_table[i].locks = 0;
        kbd_table[i].sticky_locks = 0;
        kbd_table[i].mode_bits = (1u << VC_REPEAT) | (1u << VC_META);
        kbd_table[i].mode = default_utf8 ? VC_UNICODE : VC_XLATE;
    }
    // The function-key strings point into the packed built-in buffer;
    // Help and Do (27, 28) have none.
    char *p = func_buf_init;
    for (int i = 0; i < 30; i++) {
        if (i == 27 || i == 28)
            continue;
        func_table[i] = p;
        p += strlen(p) + 1;
    }
    funcbufleft = funcbufsize - static_cast<int>(p - func_buf_init);

    setup_timer(&kd_mksound_timer, kd_nosound, 0);
    kbd_ids[0].flags = INPUT_DEVICE_ID_MATCH_EVBIT;
    __set_bit(EV_KEY, kbd_ids[0].evbit);
    kbd_ids[1].flags = INPUT_DEVICE_ID_MATCH_EVBIT;
    __set_bit(EV_SND, kbd_ids[1].evbit);
    kbd_handler.event = kbd_event;
    kbd_handler.match = kbd_match;
    kbd_handler.connect = kbd_connect;
    kbd_handler.disconnect = kbd_disconnect;
    kbd_handler.start = kbd_start;
    kbd_handler.name = "kbd";
    kbd_handler.id_table = kbd_ids;
    int error = input_register_handler(&kbd_handler);
    if (error)
        return error;
    tasklet_enable(&keyboard_tasklet);
    tasklet_schedule(&keyboard_tasklet);
    return 0;
}

}  // extern "C"
