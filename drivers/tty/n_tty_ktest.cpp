/* N_TTY on a terminal whose driver records what is written to it. */
#include <vexlo/ktest.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/tty.h>

extern "C" {
ssize_t n_tty_copy_read_buf(struct tty_struct *tty, unsigned char *buf, size_t nr);
int n_tty_inq(struct tty_struct *tty);
}

namespace {

char out[512];
int nout;
int room;

int rec_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
    if (count > room)
        count = room;
    memcpy(out + nout, buf, count);
    nout += count;
    room -= count;
    return count;
}
int rec_put_char(struct tty_struct *tty, unsigned char ch) { return rec_write(tty, &ch, 1); }
int rec_write_room(struct tty_struct *tty) { return room; }

const struct tty_operations rec_ops = {
    .write = rec_write,
    .put_char = rec_put_char,
    .write_room = rec_write_room,
};

struct tty_driver rec_driver = {.type = TTY_DRIVER_TYPE_SERIAL, .flags = TTY_DRIVER_REAL_RAW};

struct tty_struct *make_tty(u32 lflag_set = 0, u32 lflag_clear = 0, u32 iflag_set = 0)
{
    auto *tty = static_cast<struct tty_struct *>(kzalloc(sizeof(struct tty_struct), GFP_KERNEL));
    tty->driver = &rec_driver;
    tty->ops = &rec_ops;
    tty->termios = tty_std_termios;
    tty->termios.c_lflag = (tty->termios.c_lflag | lflag_set) & ~lflag_clear;
    tty->termios.c_iflag |= iflag_set;
    mutex_init(&tty->termios_mutex);
    mutex_init(&tty->throttle_mutex);
    init_waitqueue_head(&tty->read_wait);
    init_waitqueue_head(&tty->write_wait);
    strcpy(tty->name, "kt");
    nout = 0;
    room = sizeof(out);
    tty_ldisc_N_TTY.open(tty);
    return tty;
}

void drop_tty(struct tty_struct *tty)
{
    tty_ldisc_N_TTY.close(tty);
    kfree(tty);
}

void feed(struct tty_struct *tty, const char *s, size_t n = 0)
{
    tty_ldisc_N_TTY.receive_buf2(tty, reinterpret_cast<const unsigned char *>(s), nullptr, n ? (int)n : (int)strlen(s));
}

const char *outs()
{
    out[nout] = 0;
    return out;
}

}  // namespace

// Canonical lines: echo with column-aware erase, kill, caret echo of
// control characters, and lines handed out whole.
KTEST(n_tty, canonical_editing)
{
    static const struct {
        const char *in;
        const char *echo;
        const char *line;
    } cases[] = {
        {"abc\n", "abc\r\n", "abc\n"},
        {"abx\177c\n", "abx\b \bc\r\n", "abc\n"},                 // erase
        {"ab\001\177\n", "ab^A\b \b\b \b\r\n", "ab\n"},            // a control character takes two columns
        {"junk\025ok\n", "junk\b \b\b \b\b \b\b \bok\r\n", "ok\n"}, // kill with ECHOKE erases visibly
        {"one two\027x\n", "one two\b \b\b \b\b \bx\r\n", "one x\n"}, // word erase
        {"ab\t\177\n", "ab\t\b\b\b\b\b\b\r\n", "ab\n"},            // a tab after two columns: 6 backspaces
    };
    for (const auto &c : cases) {
        struct tty_struct *tty = make_tty();
        feed(tty, c.in);
        unsigned char line[64];
        ssize_t n = n_tty_copy_read_buf(tty, line, sizeof(line));
        line[n > 0 ? n : 0] = 0;
        if (strcmp(outs(), c.echo) != 0 || strcmp(reinterpret_cast<char *>(line), c.line) != 0)
            ktest_fail(t, __FILE__, __LINE__, "input '%s': echo '%s' line '%s'", c.in, outs(), line);
        drop_tty(tty);
    }
}

KTEST(n_tty, kill_without_echoke_and_eof)
{
    // Kill with ECHOK but not ECHOKE: the kill character and a newline.
    struct tty_struct *tty = make_tty(0, ECHOKE);
    feed(tty, "abc\025");
    KT_EXPECT_STREQ(t, outs(), "abc^U\r\n");
    drop_tty(tty);

    // EOF at the start of a line reads as end of file; after text it ends
    // the line without being handed out.
    tty = make_tty();
    feed(tty, "\004xy\004");
    unsigned char line[16];
    KT_EXPECT_EQ(t, n_tty_copy_read_buf(tty, line, sizeof(line)), 0);
    KT_EXPECT_EQ(t, n_tty_inq(tty), 2);
    KT_EXPECT_EQ(t, n_tty_copy_read_buf(tty, line, sizeof(line)), 2);
    KT_EXPECT_MEMEQ(t, line, "xy", 2);
    drop_tty(tty);
}

KTEST(n_tty, signals_and_flow)
{
    // ^C echoes as a caret pair and throws away the line typed so far.
    struct tty_struct *tty = make_tty();
    feed(tty, "half");
    feed(tty, "\003");
    KT_EXPECT_STREQ(t, outs(), "half^C");
    KT_EXPECT_EQ(t, n_tty_inq(tty), 0);
    feed(tty, "next\n");
    unsigned char line[16];
    KT_EXPECT_EQ(t, n_tty_copy_read_buf(tty, line, sizeof(line)), 5);
    // The stop character stops output and is not stored; start resumes it.
    feed(tty, "\023");
    KT_EXPECT_EQ(t, (int)tty->stopped, 1);
    feed(tty, "\021");
    KT_EXPECT_EQ(t, (int)tty->stopped, 0);
    KT_EXPECT_EQ(t, n_tty_inq(tty), 0);
    drop_tty(tty);
}

KTEST(n_tty, raw_input_and_limits)
{
    // Non-canonical: everything is readable at once; carriage return still maps.
    struct tty_struct *tty = make_tty(0, ICANON | ECHO);
    feed(tty, "ab\rc");
    unsigned char buf[8];
    KT_EXPECT_EQ(t, n_tty_copy_read_buf(tty, buf, sizeof(buf)), 4);
    KT_EXPECT_MEMEQ(t, buf, "ab\nc", 4);
    drop_tty(tty);

    // PARMRK: room is counted in thirds, each block re-measured, so the
    // buffer fills up to the last third of a position and no further.
    tty = make_tty(0, ICANON, PARMRK);
    static char many[5000];
    memset(many, 'p', sizeof(many));
    room = 0;  // no echo output room: echoes wait
    int took = tty_ldisc_N_TTY.receive_buf2(tty, reinterpret_cast<unsigned char *>(many), nullptr, 5000);
    KT_EXPECT_TRUE(t, took >= 4090 && took < 4096);
    KT_EXPECT_EQ(t, n_tty_inq(tty), took);
    drop_tty(tty);

    // A canonical line without end that fills the buffer: each further
    // character replaces the last, and a newline still ends the line.
    tty = make_tty(0, ECHO);
    static char fill[4200];
    memset(fill, 'q', sizeof(fill));
    fill[4199] = '\n';
    tty_ldisc_N_TTY.receive_buf2(tty, reinterpret_cast<unsigned char *>(fill), nullptr, 4200);
    KT_EXPECT_EQ(t, n_tty_inq(tty), 4096);
    static unsigned char whole[4096];
    KT_EXPECT_EQ(t, n_tty_copy_read_buf(tty, whole, sizeof(whole)), 4096);
    KT_EXPECT_EQ(t, whole[4095], '\n');
    KT_EXPECT_EQ(t, whole[4094], 'q');
    drop_tty(tty);

    // A 0xFF with PARMRK reads back doubled; echoed, it goes out once.
    tty = make_tty(0, ICANON, PARMRK);
    feed(tty, "\377", 1);
    KT_EXPECT_EQ(t, n_tty_copy_read_buf(tty, buf, sizeof(buf)), 2);
    KT_EXPECT_EQ(t, buf[0], 0xff);
    KT_EXPECT_EQ(t, buf[1], 0xff);
    KT_EXPECT_EQ(t, nout, 1);
    KT_EXPECT_EQ(t, (unsigned char)out[0], 0xff);
    drop_tty(tty);

    // A parity error on 'a' with INPCK and PARMRK: 0xFF 0 'a'.
    tty = make_tty(0, ICANON | ECHO, PARMRK | INPCK);
    char flag = TTY_PARITY;
    tty_ldisc_N_TTY.receive_buf2(tty, reinterpret_cast<const unsigned char *>("a"), &flag, 1);
    KT_EXPECT_EQ(t, n_tty_copy_read_buf(tty, buf, sizeof(buf)), 3);
    KT_EXPECT_MEMEQ(t, buf, "\377\0a", 3);
    drop_tty(tty);
}

// Output processing: newlines become carriage return and newline, tabs
// expand under TAB3 by the column, a newline that does not fit whole is
// not written at all.
KTEST(n_tty, output_processing)
{
    static const struct {
        u32 oflag_set;
        const char *in;
        const char *out;
    } cases[] = {
        {0, "ab\ncd\n", "ab\r\ncd\r\n"},
        {TAB3, "ab\tc\n", "ab      c\r\n"},
        {OLCUC, "Hi there\n", "HI THERE\r\n"},
        {ONOCR, "\rx\r", "x\r"},
    };
    for (const auto &c : cases) {
        struct tty_struct *tty = make_tty();
        tty->termios.c_oflag |= c.oflag_set;
        ssize_t n = tty_ldisc_N_TTY.write(tty, nullptr, reinterpret_cast<const unsigned char *>(c.in), strlen(c.in));
        if (n != (ssize_t)strlen(c.in) || strcmp(outs(), c.out) != 0)
            ktest_fail(t, __FILE__, __LINE__, "'%s': %d '%s'", c.in, (int)n, outs());
        drop_tty(tty);
    }
    struct tty_struct *tty = make_tty();
    room = 3;
    KT_EXPECT_EQ(t, tty_ldisc_N_TTY.write(tty, nullptr, reinterpret_cast<const unsigned char *>("ab\n"), 3), 2);
    KT_EXPECT_STREQ(t, outs(), "ab");
    room = 0;
    KT_EXPECT_EQ(t, tty_ldisc_N_TTY.write(tty, nullptr, reinterpret_cast<const unsigned char *>("x"), 1), -EAGAIN);
    drop_tty(tty);
}
