/* Virtual consoles from user space: the nodes, what the output interpreter
 * leaves in the screen (read back through /dev/vcs* and /dev/vcsa*) after
 * writes of control sequences, the terminal's replies, writes through the
 * screen devices, and the console ioctls (modes, switching, allocation,
 * events, resizing), selection and paste, and the keyboard, font and
 * Unicode-map ioctls. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tap.h>
#include <uapi/asm/vt.h>
#include <unistd.h>

#include "util.h"

#define COLS 80
#define ROWS 25

static int tty1;
static unsigned char scr[4 + 2 * COLS * ROWS];

static void raw_mode(int fd)
{
    struct termios t;
    ioctl(fd, TCGETS, &t);
    t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    t.c_iflag &= ~(ICRNL | IXON);
    t.c_oflag &= ~OPOST;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 20;
    ioctl(fd, TCSETS, &t);
}

static long at_write(int fd, const void *b, size_t n, long pos)
{
    return lseek(fd, pos, SEEK_SET) == pos ? write(fd, b, n) : -1;
}

static long at_read(int fd, void *b, size_t n, long pos)
{
    return lseek(fd, pos, SEEK_SET) == pos ? read(fd, b, n) : -1;
}

static void put(const char *s) { write(tty1, s, strlen(s)); }

/* Reads the whole attribute form of a console into scr; returns its length. */
static long snap(const char *dev)
{
    int fd = open(dev, O_RDONLY);
    if (fd < 0)
        return -errno;
    long total = 0, n;
    while ((n = read(fd, scr + total, sizeof(scr) - total)) > 0)
        total += n;
    close(fd);
    return total;
}

static int glyph(int row, int col) { return scr[4 + 2 * (row * COLS + col)]; }
static int attr(int row, int col) { return scr[5 + 2 * (row * COLS + col)]; }

/* The glyphs of a row from a column, as text. */
static const char *text(int row, int col, int n)
{
    static char t[COLS + 1];
    for (int i = 0; i < n; i++)
        t[i] = (char)glyph(row, col + i);
    t[n] = 0;
    return t;
}

static void test_nodes(void)
{
    static const char *const nodes[] = {"/dev/tty0", "/dev/tty1", "/dev/vcs", "/dev/vcsa", "/dev/vcs1", "/dev/vcsa1"};
    for (unsigned i = 0; i < sizeof(nodes) / sizeof(nodes[0]); i++) {
        int fd = open(nodes[i], O_RDONLY | O_NOCTTY);
        TAP_OK(fd >= 0, "%s opens", nodes[i]);
        if (fd >= 0)
            close(fd);
    }
    TAP_IS(snap("/dev/vcsa1"), 4 + 2 * COLS * ROWS, "vcsa1 holds the header and 2000 cells");
    TAP_OK(scr[0] == ROWS && scr[1] == COLS, "header gives 25 rows and 80 columns");
    static const char *const attrs[][2] = {
        {"/sys/class/vtconsole/vtcon0/name", "(S) dummy device\n"},
        {"/sys/class/vtconsole/vtcon0/bind", "1\n"},
        {"/sys/module/vt/parameters/color", "7\n"},
        {"/sys/module/vt/parameters/default_grn", "0,0,170,85,0,0,170,170,85,85,255,255,85,85,255,255\n"}};
    for (unsigned i = 0; i < sizeof(attrs) / sizeof(attrs[0]); i++) {
        char b[64] = {0};
        int fd = open(attrs[i][0], O_RDONLY);
        if (fd >= 0) {
            read(fd, b, sizeof(b) - 1);
            close(fd);
        }
        tap_is_str(b, attrs[i][1], "%s", attrs[i][0]);
    }
    errno = 0;
    TAP_OK(open("/dev/vcs9", O_RDONLY) < 0 && (errno == ENXIO || errno == ENOENT), "vcs of an unallocated console");
}

struct seq_case {
    const char *name;
    const char *input;
    int row, col;           /* where to look */
    const char *want;       /* glyphs from there */
    int cur_x, cur_y;       /* cursor afterwards, -1 to skip */
};

static void test_sequences(void)
{
    static const struct seq_case cases[] = {
        {"plain text", "Hello", 0, 0, "Hello", 5, 0},
        {"cursor position", "AB\033[3;5HX", 2, 4, "X", 5, 2},
        {"cursor moves clamp", "\033[99;99HZ\033[A", 24, 79, "Z", 79, 23},
        {"delete characters", "ABCDE\033[2D\033[1P", 0, 0, "ABCE ", 3, 0},
        {"insert blanks", "ABCDE\033[1G\033[2@", 0, 0, "  ABCDE", 0, 0},
        {"erase to line end", "ABCDE\033[3G\033[K", 0, 0, "AB   ", 2, 0},
        {"erase to cursor", "ABCDE\033[3G\033[1K", 0, 0, "   DE", 2, 0},
        {"erase characters", "ABCDE\033[2G\033[2X", 0, 0, "A  DE", 1, 0},
        {"tab stops", "A\tB", 0, 8, "B", 9, 0},
        {"cleared tab stop", "\033[9G\033[g\033[1GA\tB", 0, 16, "B", 17, 0},
        {"backspace and return", "ABC\b\bx\rY", 0, 0, "YxC", 1, 0},
        {"line feed keeps column", "AB\nC", 1, 2, "C", 3, 1},
        {"index and reverse index", "\033[5;1HA\033DB\033MC", 4, 0, "A C", 3, 4},
        {"save and restore", "\033[3;3H\0337\033[10;10H\0338S", 2, 2, "S", 3, 2},
        {"autowrap", "\033[1;80HAB", 1, 0, "B", 1, 1},
        {"no autowrap", "\033[?7l\033[1;79HABC", 0, 78, "AC", 79, 0},
        {"scroll at the bottom", "\033[25;1HX\n", 23, 0, "X", 1, 24},
        {"scroll region", "\033[2;4r\033[4;1HP\nQ", 2, 0, "P", 2, 3},
        {"insert line", "A\033[2;1HB\033[1;1H\033[L", 1, 0, "A", 0, 0},
        {"delete line", "A\033[2;1HB\033[1;1H\033[M", 0, 0, "B", 0, 0},
        {"erase display", "ABC\033[2J", 0, 0, "   ", 3, 0},
        {"alignment test", "\033#8", 12, 40, "EEE", 0, 0},
        {"full reset", "ABC\033[5;5H\033c", 0, 0, "   ", 0, 0},
        {"csi with 17 parameters", "\033[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17HQ", 0, 0, "17HQ", 4, 0},
        {"utf-8 two bytes", "\xc3\xa9x", 0, 0, "\xe9x", 2, 0},
        {"utf-8 beyond the font", "\xe2\x82\xac" "A", 0, 0, "A", 1, 0},
        {"utf-8 broken sequence", "\xc3" "A", 0, 0, "A", 1, 0},
        {"utf-8 overlong form", "\xc0\x80" "B", 0, 0, "B", 1, 0},
        {"osc string ignores controls", "\033]0;ti\b\ttle\x07Z", 0, 0, "Z", 1, 0},
        {"function-key sequence", "\033[[AK", 0, 0, "K", 1, 0},
        {"insert mode", "BC\033[1G\033[4hA\033[4l", 0, 0, "ABC", 1, 0},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const struct seq_case *c = &cases[i];
        put("\033c");
        put(c->input);
        snap("/dev/vcsa1");
        int ok = strcmp(text(c->row, c->col, (int)strlen(c->want)), c->want) == 0;
        if (c->cur_x >= 0)
            ok = ok && scr[2] == c->cur_x && scr[3] == c->cur_y;
        if (!ok)
            tap_diag("got \"%s\" cursor %d,%d", text(c->row, c->col, (int)strlen(c->want)), scr[2], scr[3]);
        TAP_OK(ok, "%s", c->name);
    }
    put("\033c\033[?7h");
}

struct attr_case {
    const char *name;
    const char *input;
    int want;
};

static void test_renditions(void)
{
    static const struct attr_case cases[] = {
        {"default colours", "X", 0x07},
        {"red foreground", "\033[31mX", 0x04},
        {"bold on blue", "\033[1;44mX", 0x1f},
        {"reverse", "\033[7mX", 0x70},
        {"half-bright", "\033[2mX", 0x08},
        {"underline colour", "\033[4mX", 0x03},
        {"blink", "\033[5mX", 0x87},
        {"reset", "\033[1;31;7m\033[0mX", 0x07},
        {"true colour red", "\033[38;2;255;0;0mX", 0x0c},
        {"true colour needs three values", "\033[38;2mX", 0x07},
        {"cube black", "\033[38;5;16mX", 0x00},
        {"256-colour bright", "\033[48;5;12mX", 0x17},
        {"default foreground", "\033[32;45m\033[39mX", 0x57},
        {"reverse screen", "\033[?5hX", 0x70},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        put("\033c");
        put(cases[i].input);
        snap("/dev/vcsa1");
        TAP_IS(attr(0, 0), cases[i].want, "%s", cases[i].name);
        TAP_OK(glyph(0, 0) == 'X', "%s draws the glyph", cases[i].name);
    }
    put("\033c");
}

static long reply(const char *query, char *out, size_t size)
{
    ioctl(tty1, TCFLSH, TCIFLUSH);
    put(query);
    long n = 0, r;
    while (n < (long)size - 1 && (r = read(tty1, out + n, size - 1 - n)) > 0) {
        n += r;
        if (out[n - 1] == 'R' || out[n - 1] == 'n' || out[n - 1] == 'c')
            break;
    }
    out[n < 0 ? 0 : n] = 0;
    return n;
}

static void test_replies(void)
{
    char got[32];
    put("\033c");
    reply("\033[4;6H\033[6n", got, sizeof(got));
    tap_is_str(got, "\033[4;6R", "cursor position report");
    reply("\033[5n", got, sizeof(got));
    tap_is_str(got, "\033[0n", "status report");
    reply("\033[c", got, sizeof(got));
    tap_is_str(got, "\033[?6c", "identify");
    reply("\033Z", got, sizeof(got));
    tap_is_str(got, "\033[?6c", "identify by ESC Z");
    put("\033c");
}

static void test_screen_writes(void)
{
    put("\033c\033[31mabc");
    int fd = open("/dev/vcs1", O_RDWR);
    TAP_OK(fd >= 0 && at_write(fd, "XY", 2, 1) == 2, "write through vcs1");
    snap("/dev/vcsa1");
    TAP_OK(strcmp(text(0, 0, 3), "aXY") == 0 && attr(0, 1) == 0x04, "text write keeps the attributes");
    char b[8];
    TAP_OK(at_read(fd, b, 3, COLS) == 3 && memcmp(b, "   ", 3) == 0, "vcs read at a row start");
    TAP_IS(lseek(fd, 0, SEEK_END), COLS * ROWS, "vcs size is rows times columns");
    close(fd);
    fd = open("/dev/vcsa1", O_RDWR);
    unsigned char cell[2] = {'Q', 0x1e};
    TAP_OK(fd >= 0 && at_write(fd, cell, 2, 4 + 2 * 5) == 2, "cell write through vcsa1");
    unsigned char pos[2] = {7, 3};
    TAP_IS(at_write(fd, pos, 2, 2), 2, "cursor write through vcsa1");
    unsigned char one;
    TAP_OK(at_read(fd, &one, 1, 5) == 1 && one == 0x04, "attribute byte at position 5");
    close(fd);
    snap("/dev/vcsa1");
    TAP_OK(glyph(0, 5) == 'Q' && attr(0, 5) == 0x1e, "cell landed");
    TAP_OK(scr[2] == 7 && scr[3] == 3, "cursor moved by the header write");
    put("\033c");
}

static void test_ioctls(void)
{
    struct vt_stat st;
    TAP_OK(ioctl(tty1, VT_GETSTATE, &st) == 0 && st.v_active == 1 && (st.v_state & 3) == 3,
           "state: console 1 active and open");
    int free_vt = 0;
    TAP_OK(ioctl(tty1, VT_OPENQRY, &free_vt) == 0 && free_vt >= 2, "first free console (%d)", free_vt);
    unsigned int mode = 9;
    TAP_OK(ioctl(tty1, KDGETMODE, &mode) == 0 && mode == KD_TEXT, "text mode");
    TAP_IS(ioctl(tty1, KDSETMODE, KD_GRAPHICS), 0, "graphics mode set");
    TAP_OK(ioctl(tty1, KDGETMODE, &mode) == 0 && mode == KD_GRAPHICS, "graphics mode read back");
    errno = 0;
    TAP_OK(ioctl(tty1, KDSETMODE, 7) < 0 && errno == EINVAL, "bad display mode");
    TAP_IS(ioctl(tty1, KDSETMODE, KD_TEXT), 0, "back to text mode");
    unsigned int kb = 9;
    TAP_OK(ioctl(tty1, KDGKBMODE, &kb) == 0 && kb == K_UNICODE, "keyboard in Unicode mode");
    TAP_OK(ioctl(tty1, KDSKBMODE, K_XLATE) == 0 && ioctl(tty1, KDGKBMODE, &kb) == 0 && kb == K_XLATE,
           "keyboard mode set");
    errno = 0;
    TAP_OK(ioctl(tty1, KDSKBMODE, 9) < 0 && errno == EINVAL, "bad keyboard mode");
    ioctl(tty1, KDSKBMODE, K_UNICODE);
    unsigned char type = 0;
    TAP_OK(ioctl(tty1, KDGKBTYPE, &type) == 0 && type == KB_101, "keyboard type");
    errno = 0;
    TAP_OK(ioctl(tty1, VT_ACTIVATE, 0) < 0 && errno == ENXIO, "activate 0");
    errno = 0;
    TAP_OK(ioctl(tty1, VT_ACTIVATE, 64) < 0 && errno == ENXIO, "activate 64");
    struct vt_event ev = {.event = 0x10};
    errno = 0;
    TAP_OK(ioctl(tty1, VT_WAITEVENT, &ev) < 0 && errno == EINVAL, "event mask beyond the known events");

    /* Switching allocates the target; /dev/vcs and tty0 follow it. */
    TAP_IS(ioctl(tty1, VT_ACTIVATE, 3), 0, "activate console 3");
    TAP_IS(ioctl(tty1, VT_WAITACTIVE, 3), 0, "console 3 became active");
    TAP_OK(ioctl(tty1, VT_GETSTATE, &st) == 0 && st.v_active == 3, "state shows console 3");
    int fd = open("/sys/class/tty/tty0/active", O_RDONLY);
    char b[16] = {0};
    TAP_OK(fd >= 0 && read(fd, b, sizeof(b) - 1) > 0 && strcmp(b, "tty3\n") == 0, "tty0 active attribute");
    if (fd >= 0)
        close(fd);
    int t0 = open("/dev/tty0", O_WRONLY | O_NOCTTY);
    TAP_OK(t0 >= 0 && write(t0, "\033[HON3", 6) == 6, "tty0 writes to the active console");
    if (t0 >= 0)
        close(t0);
    snap("/dev/vcsa3");
    TAP_OK(strcmp(text(0, 0, 3), "ON3") == 0, "console 3 got the text");
    snap("/dev/vcsa");
    TAP_OK(strcmp(text(0, 0, 3), "ON3") == 0, "vcsa follows the active console");
    errno = 0;
    TAP_OK(ioctl(tty1, VT_DISALLOCATE, 3) < 0 && errno == EBUSY, "active console is busy");
    TAP_IS(ioctl(tty1, VT_ACTIVATE, 1), 0, "back to console 1");
    TAP_IS(ioctl(tty1, VT_WAITACTIVE, 1), 0, "console 1 active again");
    TAP_IS(ioctl(tty1, VT_DISALLOCATE, 3), 0, "console 3 freed");
    errno = 0;
    TAP_OK(open("/dev/vcs3", O_RDONLY) < 0, "freed console's screen device is gone");
    errno = 0;
    TAP_OK(ioctl(tty1, VT_DISALLOCATE, 1) < 0 && errno == EBUSY, "first console is never freed");

    /* Process-controlled switching whose controller has exited. */
    int t2 = open("/dev/tty2", O_RDWR | O_NOCTTY);
    pid_t child = fork();
    if (child == 0) {
        struct vt_mode m = {.mode = VT_PROCESS, .relsig = SIGUSR1, .acqsig = SIGUSR2};
        _exit(ioctl(t2, VT_SETMODE, &m) == 0 ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    TAP_OK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "switching mode set by a child");
    struct vt_mode got;
    TAP_OK(ioctl(t2, VT_GETMODE, &got) == 0 && got.mode == VT_PROCESS && got.relsig == SIGUSR1,
           "switching mode read back");
    TAP_IS(ioctl(tty1, VT_ACTIVATE, 2), 0, "activate console 2");
    TAP_IS(ioctl(tty1, VT_WAITACTIVE, 2), 0, "console 2 active");
    TAP_IS(ioctl(tty1, VT_ACTIVATE, 1), 0, "switch away from the orphaned console");
    TAP_IS(ioctl(tty1, VT_WAITACTIVE, 1), 0, "switched at once");
    TAP_OK(ioctl(t2, VT_GETMODE, &got) == 0 && got.mode == VT_AUTO, "orphaned console back to automatic");
    close(t2);

    /* Resizing every console; the window size follows. */
    struct vt_sizes sz = {.v_rows = 10, .v_cols = 40};
    TAP_IS(ioctl(tty1, VT_RESIZE, &sz), 0, "resize to 40x10");
    struct winsize ws;
    TAP_OK(ioctl(tty1, TIOCGWINSZ, &ws) == 0 && ws.ws_row == 10 && ws.ws_col == 40, "window size follows");
    TAP_IS(snap("/dev/vcsa1"), 4 + 2 * 40 * 10, "vcsa size follows");
    sz.v_rows = ROWS;
    sz.v_cols = COLS;
    TAP_IS(ioctl(tty1, VT_RESIZE, &sz), 0, "resize back");
    char code = 12;
    TAP_IS(ioctl(tty1, TIOCVEXLO, &code), 0, "special ioctl: the foreground console number");
    code = 99;
    errno = 0;
    TAP_OK(ioctl(tty1, TIOCVEXLO, &code) < 0 && errno == EINVAL, "special ioctl: unknown code");
}

/* Sends a selection record: 1-based start and end, and the mode. */
static int select_cells(int xs, int ys, int xe, int ye, int mode)
{
    char rec[11];
    unsigned short v[5] = {(unsigned short)xs, (unsigned short)ys, (unsigned short)xe, (unsigned short)ye,
                           (unsigned short)mode};
    rec[0] = 2;
    memcpy(rec + 1, v, sizeof(v));
    return ioctl(tty1, TIOCVEXLO, rec);
}

/* Pastes the selection into console 1 and reads back what its line got. */
static const char *pasted(void)
{
    static char got[128];
    char code = 3;
    memset(got, 0, sizeof(got));
    if (ioctl(tty1, TIOCVEXLO, &code) != 0)
        return "(paste failed)";
    long n = read(tty1, got, sizeof(got) - 1);
    if (n < 0)
        return "(read failed)";
    return got;
}

static void test_selection(void)
{
    put("\033[H\033[2J\033[3;1Habc def\033[4;1Hxy");
    TAP_IS(select_cells(6, 3, 6, 3, 1), 0, "word selection inside the second word");
    TAP_OK(strcmp(pasted(), "def") == 0, "word selection copies exactly that word");
    snap("/dev/vcsa1");
    TAP_OK(attr(2, 4) != attr(2, 0) && attr(2, 6) == attr(2, 4) && attr(2, 3) == attr(2, 0),
           "the selected word is shown inverted, its neighbours not");
    TAP_IS(select_cells(1, 4, 80, 4, 2), 0, "line selection");
    TAP_OK(strcmp(pasted(), "xy\r") == 0, "two letters and 78 blanks copy as the letters and one CR");
    snap("/dev/vcsa1");
    TAP_OK(attr(2, 4) == attr(2, 0) && attr(3, 0) != attr(2, 0), "old selection restored, new one inverted");
    TAP_IS(select_cells(1, 3, 3, 3, 0), 0, "character selection");
    TAP_OK(strcmp(pasted(), "abc") == 0, "characters as given");
    TAP_IS(select_cells(1, 1, 1, 1, 4), 0, "clear the selection");
    snap("/dev/vcsa1");
    TAP_OK(attr(2, 0) == attr(2, 4) && attr(2, 0) == attr(0, 0), "nothing inverted after clearing");
    errno = 0;
    TAP_OK(select_cells(1, 1, 1, 1, 7) < 0 && errno == EINVAL, "unknown selection mode");

    /* An empty word table: a word selection keeps only the cell itself. */
    char lut[36] = {5};
    TAP_IS(ioctl(tty1, TIOCVEXLO, lut), 0, "word table loaded");
    select_cells(6, 3, 6, 3, 1);
    const char *one = pasted();
    TAP_OK(strcmp(one, "e") == 0, "no word characters: only the cell itself (%s)", one);
    unsigned int words[8] = {0, 0x03FF0000, 0x87FFFFFE, 0x07FFFFFE, 0, 0, 0xFF7FFFFF, 0xFF7FFFFF};
    memcpy(lut + 4, words, sizeof(words));
    ioctl(tty1, TIOCVEXLO, lut);
    select_cells(1, 1, 1, 1, 4);
}

static void test_keyboard_ioctls(void)
{
    struct kbentry e = {.kb_table = 0, .kb_index = 30};
    TAP_OK(ioctl(tty1, KDGKBENT, &e) == 0 && e.kb_value == 0x0B61, "key 30 is the letter a (%#x)", e.kb_value);
    e.kb_table = 1;
    TAP_OK(ioctl(tty1, KDGKBENT, &e) == 0 && e.kb_value == 0x0B41, "shifted it is A");
    static struct kbsentry s = {.kb_func = 0};
    TAP_OK(ioctl(tty1, KDGKBSENT, &s) == 0 && strcmp((char *)s.kb_string, "\033[[A") == 0, "F1 string");
    unsigned char leds = 0xee;
    TAP_OK(ioctl(tty1, KDGKBLED, &leds) == 0 && leds == 0, "no lock lights");
    unsigned int meta = 0;
    TAP_OK(ioctl(tty1, KDGKBMETA, &meta) == 0 && meta == K_ESCPREFIX, "Meta sends an ESC prefix");
    static unsigned char font[8192];
    errno = 0;
    TAP_OK(ioctl(tty1, GIO_FONT, font) < 0 && errno == EIO, "the dummy console has no 8-wide font");
    struct console_font_op op = {.op = KD_FONT_OP_GET, .width = 32, .height = 32, .charcount = 512};
    TAP_OK(ioctl(tty1, KDFONTOP, &op) == 0 && op.width == 0 && op.height == 0 && op.charcount == 0,
           "font operation get gives an empty font");
    struct unimapdesc ud = {0, 0};
    errno = 0;
    TAP_OK(ioctl(tty1, GIO_UNIMAP, &ud) < 0 && errno == EINVAL, "no Unicode map to read");
    TAP_IS(ioctl(tty1, PIO_UNIMAP, &ud), 0, "Unicode map write accepted");
}

int main(void)
{
    tap_plan("vt", 147);
    mount("devtmpfs", "/dev", "devtmpfs", 0, 0);
    mkdir("/sys", 0755);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    tty1 = open("/dev/tty1", O_RDWR | O_NOCTTY);
    if (tty1 < 0) {
        TAP_OK(0, "open /dev/tty1: %d", errno);
        return tap_done();
    }
    raw_mode(tty1);
    test_nodes();
    test_sequences();
    test_renditions();
    test_replies();
    test_screen_writes();
    test_ioctls();
    test_selection();
    test_keyboard_ioctls();
    close(tty1);
    return tap_done();
}
