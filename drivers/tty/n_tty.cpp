// The N_TTY line discipline: received characters into the read buffer with
// canonical editing, echo, signal characters and software flow control;
// output post-processing; the settings that decide which characters are
// special.
#include <vexlo/ctype.h>
#include <vexlo/jiffies.h>
#include <vexlo/sched/signal.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/fs.h>
#include <vexlo/poll.h>
#include <vexlo/sched.h>
#include <vexlo/tty.h>
#include <vexlo/printk.h>
#include <vexlo/bug.h>
#include <vexlo/ratelimit.h>
#include <vexlo/workqueue.h>

extern "C" {
int is_current_pgrp_orphaned(void);
void kill_fasync(struct fasync_struct **fp, int sig, int band);
}
#include <asm/uaccess.h>


namespace {

constexpr unsigned N_TTY_BUF_SIZE = 4096;
constexpr unsigned TTY_THRESHOLD_THROTTLE = 128;
constexpr unsigned TTY_THRESHOLD_UNTHROTTLE = 128;
constexpr unsigned ECHO_OP_START = 0xff;
constexpr unsigned ECHO_OP_MOVE_BACK_COL = 0x80;
constexpr unsigned ECHO_OP_SET_CANON_COL = 0x81;
constexpr unsigned ECHO_OP_ERASE_TAB = 0x82;
constexpr unsigned ECHO_COMMIT_WATERMARK = 256;
constexpr unsigned ECHO_BLOCK = 256;
constexpr unsigned ECHO_DISCARD_WATERMARK = N_TTY_BUF_SIZE - (ECHO_BLOCK + 32);

struct n_tty_data {
    size_t read_head;
    size_t commit_head;
    size_t canon_head;
    size_t echo_head;
    size_t echo_commit;
    size_t echo_mark;
    unsigned long char_map[256 / (8 * sizeof(unsigned long))];
    unsigned long overrun_time;
    int num_overrun;
    bool no_room;
    unsigned char lnext : 1, erasing : 1, raw : 1, real_raw : 1, icanon : 1, push : 1;
    char read_buf[N_TTY_BUF_SIZE];
    unsigned long read_flags[N_TTY_BUF_SIZE / (8 * sizeof(unsigned long))];
    unsigned char echo_buf[N_TTY_BUF_SIZE];
    int minimum_to_wake;
    size_t read_tail;
    size_t line_start;
    unsigned int column;
    unsigned int canon_column;
    size_t echo_tail;
    struct mutex atomic_read_lock;
    struct mutex output_lock;
};

constexpr unsigned BITS = 8 * sizeof(unsigned long);
inline bool test_bit_(size_t nr, const unsigned long *a) { return (a[nr / BITS] >> (nr % BITS)) & 1; }
inline void set_bit_(size_t nr, unsigned long *a) { a[nr / BITS] |= 1ul << (nr % BITS); }
inline void clear_bit_(size_t nr, unsigned long *a) { a[nr / BITS] &= ~(1ul << (nr % BITS)); }

inline struct n_tty_data *ldata_of(struct tty_struct *tty) { return static_cast<struct n_tty_data *>(tty->disc_data); }

inline size_t read_cnt(struct n_tty_data *ldata) { return ldata->read_head - ldata->read_tail; }
inline unsigned char read_buf(struct n_tty_data *ldata, size_t i) { return ldata->read_buf[i & (N_TTY_BUF_SIZE - 1)]; }
inline char *read_buf_addr(struct n_tty_data *ldata, size_t i) { return &ldata->read_buf[i & (N_TTY_BUF_SIZE - 1)]; }
inline unsigned char echo_buf(struct n_tty_data *ldata, size_t i) { return ldata->echo_buf[i & (N_TTY_BUF_SIZE - 1)]; }
inline unsigned char *echo_buf_addr(struct n_tty_data *ldata, size_t i) { return &ldata->echo_buf[i & (N_TTY_BUF_SIZE - 1)]; }

#define L_FLAG(tty, f) ((tty)->termios.c_lflag & (f))
#define I_FLAG(tty, f) ((tty)->termios.c_iflag & (f))
#define O_FLAG(tty, f) ((tty)->termios.c_oflag & (f))
#define CC(tty, i) ((tty)->termios.c_cc[i])

inline bool is_utf8_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }
inline bool is_continuation(unsigned char c, struct tty_struct *tty) { return I_FLAG(tty, IUTF8) && is_utf8_continuation(c); }

// Lower case as this system's character table has it (Latin-1 letters too).
inline unsigned char lower(unsigned char c) { return isupper(c) ? c + 32 : c; }
inline bool latin1_lower(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 0xdf && c != 0xf7); }

// Characters refused while the buffer was full wait in the port's flip
// buffer: once the reader has made room, the flip-buffer work hands them on.
void n_tty_kick_worker(struct tty_struct *tty)
{
    struct n_tty_data *ldata = ldata_of(tty);
    if (likely(!ldata->no_room))
        return;
    ldata->no_room = false;
    struct tty_port *port = tty->port;
    if (!port)
        return;  // a terminal without a port has no flip buffer
    static DEFINE_RATELIMIT_STATE(itty_rs, 5000 * HZ / 1000, 10);
    static DEFINE_RATELIMIT_STATE(halted_rs, 5000 * HZ / 1000, 10);
    WARN(!port->itty && __ratelimit(&itty_rs), "scheduling with invalid itty\n");
    WARN(test_bit(TTY_LDISC_HALTED, &tty->flags) && __ratelimit(&halted_rs),
         "scheduling buffer work for halted ldisc\n");
    queue_work(system_unbound_wq, &port->buf.work);
}

void reset_buffer_flags(struct n_tty_data *ldata)
{
    ldata->read_head = ldata->canon_head = ldata->read_tail = 0;
    ldata->echo_head = ldata->echo_tail = ldata->echo_commit = 0;
    ldata->echo_mark = 0;
    ldata->line_start = 0;
    ldata->commit_head = 0;
    ldata->erasing = 0;
    memset(ldata->read_flags, 0, sizeof(ldata->read_flags));
    ldata->push = 0;
}

void n_tty_packet_mode_flush(struct tty_struct *tty)
{
    if (tty->link && tty->link->packet) {
        unsigned long flags;
        spin_lock_irqsave(&tty->ctrl_lock, flags);
        tty->ctrl_status |= TIOCPKT_FLUSHREAD;
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        wake_up_interruptible(&tty->link->read_wait);
    }
}

inline void put_tty_queue(unsigned char c, struct n_tty_data *ldata)
{
    *read_buf_addr(ldata, ldata->read_head) = c;
    ldata->read_head++;
}

// Output post-processing of one character; the positions used, 0 for a
// dropped character, -1 when it does not fit.
int do_output_char(unsigned char c, struct tty_struct *tty, int space)
{
    struct n_tty_data *ldata = ldata_of(tty);
    int spaces;
    if (!space)
        return -1;
    switch (c) {
    case '\n':
        if (O_FLAG(tty, ONLRET))
            ldata->column = 0;
        if (O_FLAG(tty, ONLCR)) {
            if (space < 2)
                return -1;
            ldata->canon_column = ldata->column = 0;
            tty->ops->write(tty, reinterpret_cast<const unsigned char *>("\r\n"), 2);
            return 2;
        }
        ldata->canon_column = ldata->column;
        break;
    case '\r':
        if (O_FLAG(tty, ONOCR) && ldata->column == 0)
            return 0;
        if (O_FLAG(tty, OCRNL)) {
            c = '\n';
            if (O_FLAG(tty, ONLRET))
                ldata->canon_column = ldata->column = 0;
            break;
        }
        ldata->canon_column = ldata->column = 0;
        break;
    case '\t':
        spaces = 8 - (ldata->column & 7);
        if ((tty->termios.c_oflag & TABDLY) == TAB3) {
            if (space < spaces)
                return -1;
            ldata->column += spaces;
            tty->ops->write(tty, reinterpret_cast<const unsigned char *>("        "), spaces);
            return spaces;
        }
        ldata->column += spaces;
        break;
    case '\b':
        if (ldata->column > 0)
            ldata->column--;
        break;
    default:
        if (!iscntrl(c)) {
            if (O_FLAG(tty, OLCUC) && latin1_lower(c))
                c -= 32;
            if (!is_continuation(c, tty))
                ldata->column++;
        }
        break;
    }
    tty_put_char(tty, c);
    return 1;
}

int process_output(unsigned char c, struct tty_struct *tty)
{
    struct n_tty_data *ldata = ldata_of(tty);
    mutex_lock(&ldata->output_lock);
    int space = tty_write_room(tty);
    int retval = do_output_char(c, tty, space);
    mutex_unlock(&ldata->output_lock);
    return retval < 0 ? -1 : 0;
}

// Writes the longest run that needs no post-processing with one driver
// write, keeping the column as processing would.
ssize_t process_output_block(struct tty_struct *tty, const unsigned char *buf, unsigned int nr)
{
    struct n_tty_data *ldata = ldata_of(tty);
    int space;
    ssize_t i;
    const unsigned char *cp;
    mutex_lock(&ldata->output_lock);
    space = tty_write_room(tty);
    if (!space) {
        mutex_unlock(&ldata->output_lock);
        return 0;
    }
    if (nr > (unsigned)space)
        nr = space;
    for (i = 0, cp = buf; i < (ssize_t)nr; i++, cp++) {
        unsigned char c = *cp;
        switch (c) {
        case '\n':
            if (O_FLAG(tty, ONLRET))
                ldata->column = 0;
            if (O_FLAG(tty, ONLCR))
                goto break_out;
            ldata->canon_column = ldata->column;
            break;
        case '\r':
            if (O_FLAG(tty, ONOCR) && ldata->column == 0)
                goto break_out;
            if (O_FLAG(tty, OCRNL))
                goto break_out;
            ldata->canon_column = ldata->column = 0;
            break;
        case '\t':
            goto break_out;
        case '\b':
            if (ldata->column > 0)
                ldata->column--;
            break;
        default:
            if (!iscntrl(c)) {
                if (O_FLAG(tty, OLCUC))
                    goto break_out;
                if (!is_continuation(c, tty))
                    ldata->column++;
            }
            break;
        }
    }
break_out:
    i = tty->ops->write(tty, buf, i);
    mutex_unlock(&ldata->output_lock);
    return i;
}

size_t __process_echoes(struct tty_struct *tty)
{
    struct n_tty_data *ldata = ldata_of(tty);
    int space, old_space;
    size_t tail;
    unsigned char c;

    old_space = space = tty_write_room(tty);
    tail = ldata->echo_tail;
    while (ldata->echo_commit != tail) {
        c = echo_buf(ldata, tail);
        if (c == ECHO_OP_START) {
            unsigned char op;
            int no_space_left = 0;
            op = echo_buf(ldata, tail + 1);
            switch (op) {
                unsigned int num_chars, num_bs;
            case ECHO_OP_ERASE_TAB:
                num_chars = echo_buf(ldata, tail + 2);
                if (!(num_chars & 0x80))
                    num_chars += ldata->canon_column;
                num_bs = 8 - (num_chars & 7);
                if ((int)num_bs > space) {
                    no_space_left = 1;
                    break;
                }
                space -= num_bs;
                while (num_bs--) {
                    tty_put_char(tty, '\b');
                    if (ldata->column > 0)
                        ldata->column--;
                }
                tail += 3;
                break;
            case ECHO_OP_SET_CANON_COL:
                ldata->canon_column = ldata->column;
                tail += 2;
                break;
            case ECHO_OP_MOVE_BACK_COL:
                if (ldata->column > 0)
                    ldata->column--;
                tail += 2;
                break;
            case ECHO_OP_START:
                if (space < 1) {
                    no_space_left = 1;
                    break;
                }
                tty_put_char(tty, ECHO_OP_START);
                ldata->column++;
                space--;
                tail += 2;
                break;
            default:
                if (space < 2) {
                    no_space_left = 1;
                    break;
                }
                tty_put_char(tty, '^');
                tty_put_char(tty, op ^ 0100);
                ldata->column += 2;
                space -= 2;
                tail += 2;
            }
            if (no_space_left)
                break;
        } else {
            if (O_FLAG(tty, OPOST)) {
                int retval = do_output_char(c, tty, space);
                if (retval < 0)
                    break;
                space -= retval;
            } else {
                if (!space)
                    break;
                tty_put_char(tty, c);
                space -= 1;
            }
            tail += 1;
        }
    }
    // Keep a later commit from overrunning unread echo bytes.
    while (ldata->echo_commit - tail >= ECHO_DISCARD_WATERMARK) {
        if (echo_buf(ldata, tail) == ECHO_OP_START) {
            if (echo_buf(ldata, tail + 1) == ECHO_OP_ERASE_TAB)
                tail += 3;
            else
                tail += 2;
        } else {
            tail++;
        }
    }
    ldata->echo_tail = tail;
    return old_space - space;
}

void commit_echoes(struct tty_struct *tty)
{
    struct n_tty_data *ldata = ldata_of(tty);
    size_t nr, old, echoed;
    size_t head = ldata->echo_head;
    ldata->echo_mark = head;
    old = ldata->echo_commit - ldata->echo_tail;
    nr = head - ldata->echo_tail;
    if (nr < ECHO_COMMIT_WATERMARK || (nr % ECHO_BLOCK > old % ECHO_BLOCK))
        return;
    mutex_lock(&ldata->output_lock);
    ldata->echo_commit = head;
    echoed = __process_echoes(tty);
    mutex_unlock(&ldata->output_lock);
    if (echoed && tty->ops->flush_chars)
        tty->ops->flush_chars(tty);
}

void process_echoes(struct tty_struct *tty)
{
    struct n_tty_data *ldata = ldata_of(tty);
    if (ldata->echo_mark == ldata->echo_tail)
        return;
    mutex_lock(&ldata->output_lock);
    ldata->echo_commit = ldata->echo_mark;
    size_t echoed = __process_echoes(tty);
    mutex_unlock(&ldata->output_lock);
    if (echoed && tty->ops->flush_chars)
        tty->ops->flush_chars(tty);
}

void flush_echoes(struct tty_struct *tty)
{
    struct n_tty_data *ldata = ldata_of(tty);
    if ((!L_FLAG(tty, ECHO) && !L_FLAG(tty, ECHONL)) || ldata->echo_commit == ldata->echo_head)
        return;
    mutex_lock(&ldata->output_lock);
    ldata->echo_commit = ldata->echo_head;
    __process_echoes(tty);
    mutex_unlock(&ldata->output_lock);
}

inline void add_echo_byte(unsigned char c, struct n_tty_data *ldata)
{
    *echo_buf_addr(ldata, ldata->echo_head++) = c;
}

void echo_move_back_col(struct n_tty_data *ldata)
{
    add_echo_byte(ECHO_OP_START, ldata);
    add_echo_byte(ECHO_OP_MOVE_BACK_COL, ldata);
}

void echo_set_canon_col(struct n_tty_data *ldata)
{
    add_echo_byte(ECHO_OP_START, ldata);
    add_echo_byte(ECHO_OP_SET_CANON_COL, ldata);
}

void echo_erase_tab(unsigned int num_chars, int after_tab, struct n_tty_data *ldata)
{
    add_echo_byte(ECHO_OP_START, ldata);
    add_echo_byte(ECHO_OP_ERASE_TAB, ldata);
    num_chars &= 7;
    if (after_tab)
        num_chars |= 0x80;
    add_echo_byte(num_chars, ldata);
}

void echo_char_raw(unsigned char c, struct n_tty_data *ldata)
{
    if (c == ECHO_OP_START) {
        add_echo_byte(ECHO_OP_START, ldata);
        add_echo_byte(ECHO_OP_START, ldata);
    } else {
        add_echo_byte(c, ldata);
    }
}

void echo_char(unsigned char c, struct tty_struct *tty)
{
    struct n_tty_data *ldata = ldata_of(tty);
    if (c == ECHO_OP_START) {
        add_echo_byte(ECHO_OP_START, ldata);
        add_echo_byte(ECHO_OP_START, ldata);
    } else {
        if (L_FLAG(tty, ECHOCTL) && iscntrl(c) && c != '\t')
            add_echo_byte(ECHO_OP_START, ldata);
        add_echo_byte(c, ldata);
    }
}

inline void finish_erasing(struct n_tty_data *ldata)
{
    if (ldata->erasing) {
        echo_char_raw('/', ldata);
        ldata->erasing = 0;
    }
}

void eraser(unsigned char c, struct tty_struct *tty)
{
    struct n_tty_data *ldata = ldata_of(tty);
    enum { ERASE, WERASE, KILL } kill_type;
    size_t head;
    size_t cnt;
    int seen_alnums;

    if (ldata->read_head == ldata->canon_head)
        return;
    if (c == CC(tty, VERASE))
        kill_type = ERASE;
    else if (c == CC(tty, VWERASE))
        kill_type = WERASE;
    else {
        if (!L_FLAG(tty, ECHO)) {
            ldata->read_head = ldata->canon_head;
            return;
        }
        if (!L_FLAG(tty, ECHOK) || !L_FLAG(tty, ECHOKE) || !L_FLAG(tty, ECHOE)) {
            ldata->read_head = ldata->canon_head;
            finish_erasing(ldata);
            echo_char(CC(tty, VKILL), tty);
            if (L_FLAG(tty, ECHOK))
                echo_char_raw('\n', ldata);
            return;
        }
        kill_type = KILL;
    }

    seen_alnums = 0;
    while (ldata->read_head != ldata->canon_head) {
        head = ldata->read_head;
        do {
            head--;
            c = read_buf(ldata, head);
        } while (is_continuation(c, tty) && head != ldata->canon_head);
        if (is_continuation(c, tty))
            break;
        if (kill_type == WERASE) {
            if (isalnum(c) || c == '_')
                seen_alnums++;
            else if (seen_alnums)
                break;
        }
        cnt = ldata->read_head - head;
        ldata->read_head = head;
        if (L_FLAG(tty, ECHO)) {
            if (L_FLAG(tty, ECHOPRT)) {
                if (!ldata->erasing) {
                    echo_char_raw('\\', ldata);
                    ldata->erasing = 1;
                }
                echo_char(c, tty);
                while (--cnt > 0) {
                    head++;
                    echo_char_raw(read_buf(ldata, head), ldata);
                    echo_move_back_col(ldata);
                }
            } else if (kill_type == ERASE && !L_FLAG(tty, ECHOE)) {
                echo_char(CC(tty, VERASE), tty);
            } else if (c == '\t') {
                unsigned int num_chars = 0;
                int after_tab = 0;
                size_t tail = ldata->read_head;
                while (tail != ldata->canon_head) {
                    tail--;
                    c = read_buf(ldata, tail);
                    if (c == '\t') {
                        after_tab = 1;
                        break;
                    } else if (iscntrl(c)) {
                        if (L_FLAG(tty, ECHOCTL))
                            num_chars += 2;
                    } else if (!is_continuation(c, tty)) {
                        num_chars++;
                    }
                }
                echo_erase_tab(num_chars, after_tab, ldata);
            } else {
                if (iscntrl(c) && L_FLAG(tty, ECHOCTL)) {
                    echo_char_raw('\b', ldata);
                    echo_char_raw(' ', ldata);
                    echo_char_raw('\b', ldata);
                }
                if (!iscntrl(c) || L_FLAG(tty, ECHOCTL)) {
                    echo_char_raw('\b', ldata);
                    echo_char_raw(' ', ldata);
                    echo_char_raw('\b', ldata);
                }
            }
        }
        if (kill_type == ERASE)
            break;
    }
    if (ldata->read_head == ldata->canon_head && L_FLAG(tty, ECHO))
        finish_erasing(ldata);
}

void isig(int sig, struct tty_struct *tty)
{
    struct pid *tty_pgrp = tty_get_pgrp(tty);
    if (tty_pgrp) {
        kill_pgrp(tty_pgrp, sig, 1);
        put_pid(tty_pgrp);
    }
}

// What a signal from the keyboard throws away: pending echoes, the driver's
// output and all input. (The settings semaphore goes from read to write
// hold around it; in its least form it is one lock its caller holds.)
void signal_flush(struct tty_struct *tty)
{
    struct n_tty_data *ldata = ldata_of(tty);
    mutex_lock(&ldata->output_lock);
    ldata->echo_head = ldata->echo_tail = 0;
    ldata->echo_mark = ldata->echo_commit = 0;
    mutex_unlock(&ldata->output_lock);
    tty_driver_flush_buffer(tty);
    reset_buffer_flags(ldata);
    n_tty_packet_mode_flush(tty);
}

void n_tty_receive_signal_char(struct tty_struct *tty, int signal, unsigned char c)
{
    if (L_FLAG(tty, NOFLSH)) {
        isig(signal, tty);
    } else {
        isig(signal, tty);
        signal_flush(tty);
    }
    if (I_FLAG(tty, IXON))
        start_tty(tty);
    if (L_FLAG(tty, ECHO)) {
        echo_char(c, tty);
        commit_echoes(tty);
    } else {
        process_echoes(tty);
    }
}

void n_tty_receive_break(struct tty_struct *tty)
{
    struct n_tty_data *ldata = ldata_of(tty);
    if (I_FLAG(tty, IGNBRK))
        return;
    if (I_FLAG(tty, BRKINT)) {
        isig(SIGINT, tty);
        if (!L_FLAG(tty, NOFLSH))
            signal_flush(tty);
        return;
    }
    if (I_FLAG(tty, PARMRK)) {
        put_tty_queue('\377', ldata);
        put_tty_queue('\0', ldata);
    }
    put_tty_queue('\0', ldata);
    wake_up_interruptible(&tty->read_wait);
}

void n_tty_receive_overrun(struct tty_struct *tty)
{
    struct n_tty_data *ldata = ldata_of(tty);
    ldata->num_overrun++;
    if ((long)(jiffies - (ldata->overrun_time + 1000)) > 0 || (long)(ldata->overrun_time - jiffies) > 0) {
        printk(KERN_WARNING "%s: %d input overrun(s)\n", tty->name, ldata->num_overrun);
        ldata->overrun_time = jiffies;
        ldata->num_overrun = 0;
    }
}

void n_tty_receive_parity_error(struct tty_struct *tty, unsigned char c)
{
    struct n_tty_data *ldata = ldata_of(tty);
    if (I_FLAG(tty, INPCK)) {
        if (I_FLAG(tty, IGNPAR))
            return;
        if (I_FLAG(tty, PARMRK)) {
            put_tty_queue('\377', ldata);
            put_tty_queue('\0', ldata);
            put_tty_queue(c, ldata);
        } else {
            put_tty_queue('\0', ldata);
        }
    } else {
        put_tty_queue(c, ldata);
    }
    wake_up_interruptible(&tty->read_wait);
}

void n_tty_receive_char_flagged(struct tty_struct *tty, unsigned char c, char flag)
{
    switch (flag) {
    case TTY_BREAK:
        n_tty_receive_break(tty);
        break;
    case TTY_PARITY:
    case TTY_FRAME:
        n_tty_receive_parity_error(tty, c);
        break;
    case TTY_OVERRUN:
        n_tty_receive_overrun(tty);
        break;
    default:
        printk(KERN_ERR "%s: unknown flag %d\n", tty->name, flag);
        break;
    }
}

// Tells SIGIO listeners and sleeping readers and pollers that input was
// published.
void announce_input(struct tty_struct *tty)
{
    if (tty->fasync)
        kill_fasync(&tty->fasync, SIGIO, __SI_CODE(__SI_POLL, POLL_IN));
    __wake_up(&tty->read_wait, TASK_INTERRUPTIBLE, 1, poll_key(POLLIN));
}

void n_tty_end_line(struct tty_struct *tty, unsigned char c)
{
    struct n_tty_data *ldata = ldata_of(tty);
    set_bit_(ldata->read_head & (N_TTY_BUF_SIZE - 1), ldata->read_flags);
    put_tty_queue(c, ldata);
    smp_store_release(&ldata->canon_head, ldata->read_head);
    announce_input(tty);
}

// The special-character handler; returns 1 when literal-next was typed.
int n_tty_receive_char_special(struct tty_struct *tty, unsigned char c)
{
    struct n_tty_data *ldata = ldata_of(tty);

    if (I_FLAG(tty, IXON)) {
        if (c == CC(tty, VSTART)) {
            start_tty(tty);
            process_echoes(tty);
            return 0;
        }
        if (c == CC(tty, VSTOP)) {
            stop_tty(tty);
            return 0;
        }
    }
    if (L_FLAG(tty, ISIG)) {
        if (c == CC(tty, VINTR)) {
            n_tty_receive_signal_char(tty, SIGINT, c);
            return 0;
        } else if (c == CC(tty, VQUIT)) {
            n_tty_receive_signal_char(tty, SIGQUIT, c);
            return 0;
        } else if (c == CC(tty, VSUSP)) {
            n_tty_receive_signal_char(tty, SIGTSTP, c);
            return 0;
        }
    }
    if (tty->stopped && !tty->flow_stopped && I_FLAG(tty, IXON) && I_FLAG(tty, IXANY)) {
        start_tty(tty);
        process_echoes(tty);
    }
    if (c == '\r') {
        if (I_FLAG(tty, IGNCR))
            return 0;
        if (I_FLAG(tty, ICRNL))
            c = '\n';
    } else if (c == '\n' && I_FLAG(tty, INLCR)) {
        c = '\r';
    }
    if (ldata->icanon) {
        if (c == CC(tty, VERASE) || c == CC(tty, VKILL) || (c == CC(tty, VWERASE) && L_FLAG(tty, IEXTEN))) {
            eraser(c, tty);
            commit_echoes(tty);
            return 0;
        }
        if (c == CC(tty, VLNEXT) && L_FLAG(tty, IEXTEN)) {
            ldata->lnext = 1;
            if (L_FLAG(tty, ECHO)) {
                finish_erasing(ldata);
                if (L_FLAG(tty, ECHOCTL)) {
                    echo_char_raw('^', ldata);
                    echo_char_raw('\b', ldata);
                    commit_echoes(tty);
                }
            }
            return 1;
        }
        if (c == CC(tty, VREPRINT) && L_FLAG(tty, ECHO) && L_FLAG(tty, IEXTEN)) {
            size_t tail = ldata->canon_head;
            finish_erasing(ldata);
            echo_char(c, tty);
            echo_char_raw('\n', ldata);
            while (tail != ldata->read_head) {
                echo_char(read_buf(ldata, tail), tty);
                tail++;
            }
            commit_echoes(tty);
            return 0;
        }
        if (c == '\n') {
            if (L_FLAG(tty, ECHO) || L_FLAG(tty, ECHONL)) {
                echo_char_raw('\n', ldata);
                commit_echoes(tty);
            }
            n_tty_end_line(tty, c);
            return 0;
        }
        if (c == CC(tty, VEOF)) {
            c = 0;  // EOF ends the line as a stored 0
            n_tty_end_line(tty, c);
            return 0;
        }
        if ((c == CC(tty, VEOL)) || (c == CC(tty, VEOL2) && L_FLAG(tty, IEXTEN))) {
            if (L_FLAG(tty, ECHO)) {
                if (ldata->canon_head == ldata->read_head)
                    echo_set_canon_col(ldata);
                echo_char(c, tty);
                commit_echoes(tty);
            }
            if (c == (unsigned char)'\377' && I_FLAG(tty, PARMRK))
                put_tty_queue(c, ldata);
            n_tty_end_line(tty, c);
            return 0;
        }
    }
    if (L_FLAG(tty, ECHO)) {
        finish_erasing(ldata);
        if (c == '\n') {
            echo_char_raw('\n', ldata);
        } else {
            if (ldata->canon_head == ldata->read_head)
                echo_set_canon_col(ldata);
            echo_char(c, tty);
        }
        commit_echoes(tty);
    }
    if (c == (unsigned char)'\377' && I_FLAG(tty, PARMRK))
        put_tty_queue(c, ldata);
    put_tty_queue(c, ldata);
    return 0;
}

void n_tty_receive_char_inline(struct tty_struct *tty, unsigned char c, bool parmrk_doubling)
{
    struct n_tty_data *ldata = ldata_of(tty);
    if (tty->stopped && !tty->flow_stopped && I_FLAG(tty, IXON) && I_FLAG(tty, IXANY)) {
        start_tty(tty);
        process_echoes(tty);
    }
    if (L_FLAG(tty, ECHO)) {
        finish_erasing(ldata);
        if (ldata->canon_head == ldata->read_head)
            echo_set_canon_col(ldata);
        echo_char(c, tty);
        commit_echoes(tty);
    }
    if (parmrk_doubling && c == (unsigned char)'\377' && I_FLAG(tty, PARMRK))
        put_tty_queue(c, ldata);
    put_tty_queue(c, ldata);
}

void n_tty_receive_char_lnext(struct tty_struct *tty, unsigned char c, char flag)
{
    struct n_tty_data *ldata = ldata_of(tty);
    ldata->lnext = 0;
    if (likely(flag == TTY_NORMAL)) {
        if (I_FLAG(tty, ISTRIP))
            c &= 0x7f;
        if (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN))
            c = lower(c);
        n_tty_receive_char_inline(tty, c, true);
    } else {
        n_tty_receive_char_flagged(tty, c, flag);
    }
}

void n_tty_receive_buf_real_raw(struct tty_struct *tty, const unsigned char *cp, int count)
{
    struct n_tty_data *ldata = ldata_of(tty);
    size_t n, head;
    head = ldata->read_head & (N_TTY_BUF_SIZE - 1);
    n = N_TTY_BUF_SIZE - head;
    if ((int)n > count)
        n = count;
    memcpy(read_buf_addr(ldata, head), cp, n);
    ldata->read_head += n;
    cp += n;
    count -= n;
    head = ldata->read_head & (N_TTY_BUF_SIZE - 1);
    n = N_TTY_BUF_SIZE - head;
    if ((int)n > count)
        n = count;
    memcpy(read_buf_addr(ldata, head), cp, n);
    ldata->read_head += n;
}

void n_tty_receive_buf_raw(struct tty_struct *tty, const unsigned char *cp, char *fp, int count)
{
    struct n_tty_data *ldata = ldata_of(tty);
    char flag = TTY_NORMAL;
    while (count--) {
        if (fp)
            flag = *fp++;
        if (likely(flag == TTY_NORMAL))
            put_tty_queue(*cp++, ldata);
        else
            n_tty_receive_char_flagged(tty, *cp++, flag);
    }
}

void n_tty_receive_buf_closing(struct tty_struct *tty, const unsigned char *cp, char *fp, int count)
{
    char flag = TTY_NORMAL;
    while (count--) {
        if (fp)
            flag = *fp++;
        unsigned char c = *cp++;
        if (likely(flag == TTY_NORMAL)) {
            if (I_FLAG(tty, ISTRIP))
                c &= 0x7f;
            if (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN))
                c = lower(c);
            if (I_FLAG(tty, IXON)) {
                if (c == CC(tty, VSTOP))
                    stop_tty(tty);
                else if (c == CC(tty, VSTART) ||
                         (tty->stopped && !tty->flow_stopped && I_FLAG(tty, IXANY) && c != CC(tty, VINTR) &&
                          c != CC(tty, VQUIT) && c != CC(tty, VSUSP))) {
                    start_tty(tty);
                    process_echoes(tty);
                }
            }
        } else {
            n_tty_receive_char_flagged(tty, c, flag);
        }
    }
}

void n_tty_receive_buf_standard(struct tty_struct *tty, const unsigned char *cp, char *fp, int count, bool fast)
{
    struct n_tty_data *ldata = ldata_of(tty);
    char flag = TTY_NORMAL;
    while (count--) {
        if (fp)
            flag = *fp++;
        unsigned char c = *cp++;
        if (likely(flag == TTY_NORMAL)) {
            if (!fast) {
                if (I_FLAG(tty, ISTRIP))
                    c &= 0x7f;
                if (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN))
                    c = lower(c);
            }
            if (L_FLAG(tty, EXTPROC)) {
                put_tty_queue(c, ldata);
                continue;
            }
            if (!test_bit_(c, ldata->char_map)) {
                n_tty_receive_char_inline(tty, c, !fast);
            } else if (n_tty_receive_char_special(tty, c) && count) {
                if (fp)
                    flag = *fp++;
                n_tty_receive_char_lnext(tty, *cp++, flag);
                count--;
            }
        } else {
            n_tty_receive_char_flagged(tty, c, flag);
        }
    }
}

void __receive_buf(struct tty_struct *tty, const unsigned char *cp, char *fp, int count)
{
    struct n_tty_data *ldata = ldata_of(tty);
    bool preops = I_FLAG(tty, ISTRIP) || (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN));

    if (ldata->real_raw) {
        n_tty_receive_buf_real_raw(tty, cp, count);
    } else if (ldata->raw || (L_FLAG(tty, EXTPROC) && !preops)) {
        n_tty_receive_buf_raw(tty, cp, fp, count);
    } else if (tty->closing && !L_FLAG(tty, EXTPROC)) {
        n_tty_receive_buf_closing(tty, cp, fp, count);
    } else {
        if (ldata->lnext) {
            char flag = TTY_NORMAL;
            if (fp)
                flag = *fp++;
            n_tty_receive_char_lnext(tty, *cp++, flag);
            count--;
        }
        if (!preops && !I_FLAG(tty, PARMRK))
            n_tty_receive_buf_standard(tty, cp, fp, count, true);
        else
            n_tty_receive_buf_standard(tty, cp, fp, count, false);
        flush_echoes(tty);
        if (tty->ops->flush_chars)
            tty->ops->flush_chars(tty);
    }
    if (ldata->icanon && !L_FLAG(tty, EXTPROC))
        return;
    smp_store_release(&ldata->commit_head, ldata->read_head);
    // Non-canonical readers are woken once what is held reaches what they
    // (or the SIGIO listeners) asked for, not for every character.
    size_t held = ldata->commit_head - smp_load_acquire(&ldata->read_tail);
    if (held >= (size_t)READ_ONCE(ldata->minimum_to_wake) || L_FLAG(tty, EXTPROC))
        announce_input(tty);
}

void n_tty_check_throttle(struct tty_struct *tty)
{
    struct n_tty_data *ldata = ldata_of(tty);
    if (ldata->icanon && ldata->canon_head == ldata->read_tail)
        return;
    while (1) {
        tty->flow_change = 1;
        if (N_TTY_BUF_SIZE - read_cnt(ldata) >= TTY_THRESHOLD_THROTTLE)
            break;
        if (!tty_throttle_safe(tty))
            break;
    }
    tty->flow_change = 0;
}

void n_tty_check_unthrottle(struct tty_struct *tty)
{
    struct n_tty_data *ldata = ldata_of(tty);
    // A pseudo-terminal is never throttled: its writer, the other side,
    // waits for room in this side's flip buffer and is woken here.
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY) {
        size_t held = (ldata->icanon ? ldata->canon_head : ldata->commit_head) - ldata->read_tail;
        if (held > TTY_THRESHOLD_UNTHROTTLE || !tty->count)
            return;
        n_tty_kick_worker(tty);
        tty_wakeup(tty->link);
        return;
    }
    while (1) {
        tty->flow_change = 2;
        if (N_TTY_BUF_SIZE - read_cnt(ldata) < N_TTY_BUF_SIZE - TTY_THRESHOLD_UNTHROTTLE)
            break;
        n_tty_kick_worker(tty);
        if (!tty_unthrottle_safe(tty))
            break;
    }
    tty->flow_change = 0;
}

int n_tty_receive_buf_common(struct tty_struct *tty, const unsigned char *cp, char *fp, int count, int flow)
{
    struct n_tty_data *ldata = ldata_of(tty);
    int room, n, rcvd = 0, overflow;

    while (1) {
        size_t tail = smp_load_acquire(&ldata->read_tail);
        room = N_TTY_BUF_SIZE - (ldata->read_head - tail);
        if (I_FLAG(tty, PARMRK))
            room = (room + 2) / 3;
        room--;
        if (room <= 0) {
            overflow = ldata->icanon && ldata->canon_head == tail;
            if (overflow && room < 0)
                ldata->read_head--;
            room = overflow;
            ldata->no_room = flow && !room;
        } else {
            overflow = 0;
        }
        n = room < count ? room : count;
        if (!n)
            break;
        // A line without end that fills the buffer: the last character is replaced.
        if (!overflow || !fp || *fp != TTY_PARITY)
            __receive_buf(tty, cp, fp, n);
        cp += n;
        if (fp)
            fp += n;
        count -= n;
        rcvd += n;
    }
    tty->receive_room = room;
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY) {
        if (overflow) {
            tty->flow_change = 2;
            tty_unthrottle_safe(tty);
            tty->flow_change = 0;
        }
    } else {
        n_tty_check_throttle(tty);
    }
    return rcvd;
}

}  // namespace

extern "C" {

void n_tty_set_termios(struct tty_struct *tty, struct ktermios *old)
{
    struct n_tty_data *ldata = ldata_of(tty);
    if (!old || (old->c_lflag ^ tty->termios.c_lflag) & ICANON) {
        memset(ldata->read_flags, 0, sizeof(ldata->read_flags));
        ldata->line_start = ldata->read_tail;
        if (!L_FLAG(tty, ICANON) || !read_cnt(ldata)) {
            ldata->canon_head = ldata->read_tail;
            ldata->push = 0;
        } else {
            set_bit_((ldata->read_head - 1) & (N_TTY_BUF_SIZE - 1), ldata->read_flags);
            ldata->canon_head = ldata->read_head;
            ldata->push = 1;
        }
        ldata->commit_head = ldata->read_head;
        ldata->erasing = 0;
        ldata->lnext = 0;
    }
    ldata->icanon = (L_FLAG(tty, ICANON) != 0);
    if (I_FLAG(tty, ISTRIP) || I_FLAG(tty, IUCLC) || I_FLAG(tty, IGNCR) || I_FLAG(tty, ICRNL) ||
        I_FLAG(tty, INLCR) || L_FLAG(tty, ICANON) || I_FLAG(tty, IXON) || L_FLAG(tty, ISIG) ||
        L_FLAG(tty, ECHO) || I_FLAG(tty, PARMRK)) {
        memset(ldata->char_map, 0, sizeof(ldata->char_map));
        if (I_FLAG(tty, IGNCR) || I_FLAG(tty, ICRNL))
            set_bit_('\r', ldata->char_map);
        if (I_FLAG(tty, INLCR))
            set_bit_('\n', ldata->char_map);
        if (L_FLAG(tty, ICANON)) {
            set_bit_(CC(tty, VERASE), ldata->char_map);
            set_bit_(CC(tty, VKILL), ldata->char_map);
            set_bit_(CC(tty, VEOF), ldata->char_map);
            set_bit_('\n', ldata->char_map);
            set_bit_(CC(tty, VEOL), ldata->char_map);
            if (L_FLAG(tty, IEXTEN)) {
                set_bit_(CC(tty, VWERASE), ldata->char_map);
                set_bit_(CC(tty, VLNEXT), ldata->char_map);
                set_bit_(CC(tty, VEOL2), ldata->char_map);
                if (L_FLAG(tty, ECHO))
                    set_bit_(CC(tty, VREPRINT), ldata->char_map);
            }
        }
        if (I_FLAG(tty, IXON)) {
            set_bit_(CC(tty, VSTART), ldata->char_map);
            set_bit_(CC(tty, VSTOP), ldata->char_map);
        }
        if (L_FLAG(tty, ISIG)) {
            set_bit_(CC(tty, VINTR), ldata->char_map);
            set_bit_(CC(tty, VQUIT), ldata->char_map);
            set_bit_(CC(tty, VSUSP), ldata->char_map);
        }
        clear_bit_(0, ldata->char_map);  // 0 is the disabled value
        ldata->raw = 0;
        ldata->real_raw = 0;
    } else {
        ldata->raw = 1;
        if ((I_FLAG(tty, IGNBRK) || (!I_FLAG(tty, BRKINT) && !I_FLAG(tty, PARMRK))) &&
            (I_FLAG(tty, IGNPAR) || !I_FLAG(tty, INPCK)) && (tty->driver->flags & TTY_DRIVER_REAL_RAW))
            ldata->real_raw = 1;
        else
            ldata->real_raw = 0;
    }
    if (old && (old->c_iflag & IXON) && !I_FLAG(tty, IXON) && !tty->flow_stopped) {
        start_tty(tty);
        process_echoes(tty);
    }
    // A sleeping reader or writer re-tests against the new modes.
    wake_up_interruptible(&tty->write_wait);
    wake_up_interruptible(&tty->read_wait);
}

void n_tty_flush_buffer(struct tty_struct *tty)
{
    struct n_tty_data *ldata = ldata_of(tty);
    mutex_lock(&tty->termios_mutex);
    reset_buffer_flags(ldata);
    n_tty_kick_worker(tty);
    if (tty->link)
        n_tty_packet_mode_flush(tty);
    mutex_unlock(&tty->termios_mutex);
}

ssize_t n_tty_chars_in_buffer(struct tty_struct *tty)
{
    struct n_tty_data *ldata = ldata_of(tty);
    static bool warned;
    if (!warned) {
        warned = true;
        printk(KERN_WARNING "%s:%d %s is deprecated and scheduled for removal.\n", __FILE__, __LINE__,
               "n_tty_chars_in_buffer");
    }
    mutex_lock(&tty->termios_mutex);
    ssize_t n = ldata->icanon ? ldata->canon_head - ldata->read_tail : ldata->commit_head - ldata->read_tail;
    mutex_unlock(&tty->termios_mutex);
    return n;
}

// The readable count of TIOCINQ: in canonical mode EOF markers do not count.
int n_tty_inq(struct tty_struct *tty)
{
    struct n_tty_data *ldata = ldata_of(tty);
    size_t nr, head, tail;
    mutex_lock(&tty->termios_mutex);
    if (L_FLAG(tty, ICANON)) {
        head = ldata->canon_head;
        tail = ldata->read_tail;
        nr = head - tail;
        while (head != tail) {
            if (test_bit_(tail & (N_TTY_BUF_SIZE - 1), ldata->read_flags) && read_buf(ldata, tail) == 0)
                nr--;
            tail++;
        }
    } else {
        nr = read_cnt(ldata);
    }
    mutex_unlock(&tty->termios_mutex);
    return (int)nr;
}

// Takes up to nr readable bytes into buf without waiting: one canonical
// line (its end included, an EOF marker not) or what non-canonical input
// holds. The read path's copy step.
ssize_t n_tty_copy_read_buf(struct tty_struct *tty, unsigned char *buf, size_t nr)
{
    struct n_tty_data *ldata = ldata_of(tty);
    if (ldata->icanon && !L_FLAG(tty, EXTPROC)) {
        size_t tail = ldata->read_tail & (N_TTY_BUF_SIZE - 1);
        size_t n = smp_load_acquire(&ldata->canon_head) - ldata->read_tail;
        if (n > nr)
            n = nr;
        if (!n)
            return 0;
        size_t size = tail + n;
        size_t eol = N_TTY_BUF_SIZE;
        for (size_t i = tail; i < size; i++)
            if (test_bit_(i & (N_TTY_BUF_SIZE - 1), ldata->read_flags)) {
                eol = i & (N_TTY_BUF_SIZE - 1);
                break;
            }
        bool found = eol != N_TTY_BUF_SIZE;
        n = found ? ((eol - tail) & (N_TTY_BUF_SIZE - 1)) + 1 : n;
        size_t c = n;
        if (found && !ldata->push && read_buf(ldata, eol) == 0)
            n--;  // the EOF marker is not handed out
        size_t first = N_TTY_BUF_SIZE - tail;
        if (first > n)
            first = n;
        memcpy(buf, read_buf_addr(ldata, tail), first);
        memcpy(buf + first, ldata->read_buf, n - first);
        if (found)
            clear_bit_(eol, ldata->read_flags);
        smp_store_release(&ldata->read_tail, ldata->read_tail + c);
        if (found) {
            if (!ldata->push)
                ldata->line_start = ldata->read_tail;
            else
                ldata->push = 0;
        }
        n_tty_check_unthrottle(tty);
        return n;
    }
    size_t copied = 0;
    for (int pass = 0; pass < 2; pass++) {
        size_t head = smp_load_acquire(&ldata->commit_head);
        size_t tail = ldata->read_tail & (N_TTY_BUF_SIZE - 1);
        size_t n = head - ldata->read_tail;
        if (n > N_TTY_BUF_SIZE - tail)
            n = N_TTY_BUF_SIZE - tail;
        if (n > nr - copied)
            n = nr - copied;
        memcpy(buf + copied, read_buf_addr(ldata, tail), n);
        smp_store_release(&ldata->read_tail, ldata->read_tail + n);
        copied += n;
    }
    n_tty_check_unthrottle(tty);
    return copied;
}

void n_tty_receive_buf(struct tty_struct *tty, const unsigned char *cp, char *fp, int count)
{
    n_tty_receive_buf_common(tty, cp, fp, count, 0);
}

int n_tty_receive_buf2(struct tty_struct *tty, const unsigned char *cp, char *fp, int count)
{
    return n_tty_receive_buf_common(tty, cp, fp, count, 1);
}

int n_tty_open(struct tty_struct *tty)
{
    auto *ldata = static_cast<struct n_tty_data *>(kzalloc(sizeof(struct n_tty_data), GFP_KERNEL));
    if (!ldata)
        return -ENOMEM;
    ldata->overrun_time = jiffies;
    mutex_init(&ldata->atomic_read_lock);
    mutex_init(&ldata->output_lock);
    tty->disc_data = ldata;
    reset_buffer_flags(ldata);
    ldata->column = 0;
    ldata->canon_column = 0;
    ldata->minimum_to_wake = 1;
    ldata->num_overrun = 0;
    ldata->no_room = 0;
    ldata->lnext = 0;
    tty->closing = 0;
    tty->flags &= ~(1ul << TTY_LDISC_HALTED);
    n_tty_set_termios(tty, nullptr);
    tty_unthrottle(tty);
    return 0;
}

void n_tty_close(struct tty_struct *tty)
{
    if (tty->link)
        n_tty_packet_mode_flush(tty);
    kfree(tty->disc_data);
    tty->disc_data = nullptr;
}

// Writes with output processing. Sleeping until the driver has room comes
// with wait queues and the file layer: until then a write ends, as a
// non-blocking one does, once the driver takes nothing more, returning what
// was written or -EAGAIN.
ssize_t n_tty_write(struct tty_struct *tty, struct file *file, const unsigned char *buf, size_t nr)
{
    const unsigned char *b = buf;
    ssize_t retval = 0;
    int c;
    // With TOSTOP, background writers are stopped like setting changers.
    if (L_FLAG(tty, TOSTOP) && !tty_is_console_file(file)) {
        retval = tty_check_change(tty);
        if (retval)
            return retval;
    }
    process_echoes(tty);
    while (1) {
        if (O_FLAG(tty, OPOST)) {
            while (nr > 0) {
                ssize_t num = process_output_block(tty, b, nr);
                if (num < 0) {
                    if (num == -EAGAIN)
                        break;
                    retval = num;
                    goto break_out;
                }
                b += num;
                nr -= num;
                if (nr == 0)
                    break;
                c = *b;
                if (process_output(c, tty) < 0)
                    break;
                b++;
                nr--;
            }
            if (tty->ops->flush_chars)
                tty->ops->flush_chars(tty);
        } else {
            struct n_tty_data *ldata = ldata_of(tty);
            while (nr > 0) {
                mutex_lock(&ldata->output_lock);
                c = tty->ops->write(tty, b, nr);
                mutex_unlock(&ldata->output_lock);
                if (c < 0) {
                    retval = c;
                    goto break_out;
                }
                if (!c)
                    break;
                b += c;
                nr -= c;
            }
        }
        if (!nr)
            break;
        // The driver took nothing more: non-blocking writers (and kernel
        // callers without a file) stop here, others wait for room.
        if (!file || (file->f_flags & O_NONBLOCK)) {
            retval = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        {
            wait_queue_t wait;
            init_waitqueue_entry(&wait, current);
            add_wait_queue(&tty->write_wait, &wait);
            set_current_state(TASK_INTERRUPTIBLE);
            if (tty_write_room(tty) == 0)
                schedule_timeout(msecs_to_jiffies(10));
            __set_current_state(TASK_RUNNING);
            remove_wait_queue(&tty->write_wait, &wait);
        }
    }
break_out:
    return (b - buf) ? b - buf : retval;
}

namespace {

bool input_available_p(struct tty_struct *tty, size_t amt)
{
    struct n_tty_data *ldata = ldata_of(tty);
    if (ldata->icanon && !L_FLAG(tty, EXTPROC))
        return ldata->canon_head != ldata->read_tail;
    return ldata->commit_head - ldata->read_tail >= amt;
}

}  // namespace

// Reads one canonical line, or in non-canonical mode what the minimum
// count and the timer ask for: MIN > 0 waits for that many bytes (with
// TIME as the gap allowed between bytes once the first came), MIN = 0
// waits at most TIME for any byte.
namespace {

// Readers outside the foreground group of their controlling terminal are
// stopped with SIGTTIN, or refused when they cannot be stopped.
int job_control(struct tty_struct *tty, struct file *file)
{
    if (!file || tty_is_console_file(file) || current->signal->tty != tty)
        return 0;
    struct pid *pgrp = task_pgrp(current);
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    if (!tty->pgrp)
        printk(KERN_ERR "n_tty_read: no tty->pgrp!\n");
    else if (tty->pgrp != pgrp) {
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        if (sigismember(&current->blocked, SIGTTIN) ||
            current->sighand->action[SIGTTIN - 1].sa.sa_handler == SIG_IGN || is_current_pgrp_orphaned())
            return -EIO;
        kill_pgrp(pgrp, SIGTTIN, 1);
        set_tsk_thread_flag(current, TIF_SIGPENDING);
        return -ERESTARTSYS;
    }
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    return 0;
}

}  // namespace

ssize_t n_tty_read(struct tty_struct *tty, struct file *file, unsigned char *buf, size_t nr)
{
    struct n_tty_data *ldata = ldata_of(tty);
    bool nonblock = file && (file->f_flags & O_NONBLOCK);
    int jc = job_control(tty, file);
    if (jc < 0)
        return jc;
    if (nonblock) {
        if (!mutex_trylock(&ldata->atomic_read_lock))
            return -EAGAIN;
    } else if (mutex_lock_interruptible(&ldata->atomic_read_lock)) {
        return -ERESTARTSYS;
    }
    size_t minimum = 1;
    long timeout = MAX_SCHEDULE_TIMEOUT;
    long time = 0;
    // What the receive path is told to wait for once no reader is left: a
    // canonical reader is woken by each line, whatever the count.
    int wake_after = 0;
    if (!ldata->icanon) {
        minimum = tty->termios.c_cc[VMIN];
        time = (long)msecs_to_jiffies(tty->termios.c_cc[VTIME] * 100);
        wake_after = (int)minimum;
        if (!minimum) {
            // Any byte within TIME (or none at all when TIME is 0).
            timeout = time;
            minimum = 1;
            time = 0;
            wake_after = 1;
            ldata->minimum_to_wake = 1;
        } else if (!time) {
            // MIN bytes with no timer: one wake-up when they are all here.
            if (!waitqueue_active(&tty->read_wait) || ldata->minimum_to_wake > (int)minimum)
                ldata->minimum_to_wake = (int)minimum;
        } else {
            // The gap timer TIME starts with the first byte.
            ldata->minimum_to_wake = 1;
        }
    }
    if (minimum > nr)
        minimum = nr;
    size_t chunk = nr < 4096 ? nr : 4096;
    auto *kbuf = static_cast<unsigned char *>(kmalloc(chunk ? chunk : 1, GFP_KERNEL));
    if (!kbuf) {
        mutex_unlock(&ldata->atomic_read_lock);
        return -ENOMEM;
    }
    ssize_t retval = 0;
    size_t copied = 0;
    wait_queue_t wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&tty->read_wait, &wait);
    bool packet = tty->packet;
    while (nr) {
        // A packet-mode master reads a pending status change as one byte.
        if (packet && tty->link->ctrl_status) {
            if (copied)
                break;
            spin_lock_irq(&tty->link->ctrl_lock);
            unsigned char cs = tty->link->ctrl_status;
            tty->link->ctrl_status = 0;
            spin_unlock_irq(&tty->link->ctrl_lock);
            if (put_user(cs, buf)) {
                retval = -EFAULT;
                break;
            }
            copied = 1;
            nr--;
            break;
        }
        // Wake no later than when the bytes still missing are here.
        if (copied < minimum && (int)(minimum - copied) < ldata->minimum_to_wake)
            ldata->minimum_to_wake = (int)(minimum - copied);
        set_current_state(TASK_INTERRUPTIBLE);
        if (!input_available_p(tty, 1)) {
            if (test_bit(TTY_OTHER_DONE, &tty->flags)) {
                retval = -EIO;
                break;
            }
            if (file && tty_hung_up_p(file))
                break;
            if (!timeout)
                break;
            if (nonblock) {
                retval = -EAGAIN;
                break;
            }
            if (signal_pending(current)) {
                retval = -ERESTARTSYS;
                break;
            }
            timeout = schedule_timeout(timeout);
            continue;
        }
        __set_current_state(TASK_RUNNING);
        if (packet && !copied && !(ldata->icanon && !L_FLAG(tty, EXTPROC))) {
            // Data follows the marker byte.
            if (put_user((unsigned char)TIOCPKT_DATA, buf)) {
                retval = -EFAULT;
                break;
            }
            buf++;
            nr--;
            copied++;
            minimum++;
            if (!nr)
                break;
        }
        size_t want = nr < chunk ? nr : chunk;
        ssize_t n = n_tty_copy_read_buf(tty, kbuf, want);
        if (n > 0 && copy_to_user(buf, kbuf, n)) {
            retval = -EFAULT;
            break;
        }
        buf += n;
        nr -= n;
        copied += n;
        if (ldata->icanon && !L_FLAG(tty, EXTPROC))
            break;
        if (copied >= minimum)
            break;
        if (time)
            timeout = time;
    }
    __set_current_state(TASK_RUNNING);
    if (copied)
        n_tty_kick_worker(tty);
    remove_wait_queue(&tty->read_wait, &wait);
    if (!waitqueue_active(&tty->read_wait))
        ldata->minimum_to_wake = wake_after;
    kfree(kbuf);
    mutex_unlock(&ldata->atomic_read_lock);
    if (copied)
        retval = (ssize_t)copied;
    return retval;
}

unsigned int n_tty_poll(struct tty_struct *tty, struct file *file, poll_table *wait)
{
    unsigned int mask = 0;
    poll_wait(file, &tty->read_wait, wait);
    poll_wait(file, &tty->write_wait, wait);
    // Without a timer a non-canonical reader wants MIN bytes, so a poller
    // is told of input only when they are all held.
    int vmin = tty->termios.c_cc[VMIN];
    int amt = vmin && !tty->termios.c_cc[VTIME] ? vmin : 1;
    if (input_available_p(tty, amt))
        mask |= POLLIN | POLLRDNORM;
    if (test_bit(TTY_OTHER_DONE, &tty->flags))
        mask |= POLLHUP;
    if (tty->packet && tty->link->ctrl_status)
        mask |= POLLPRI | POLLIN | POLLRDNORM;
    if (file && tty_hung_up_p(file))
        mask |= POLLHUP;
    if (!mask)
        ldata_of(tty)->minimum_to_wake = amt;
    if (tty->ops->write && tty_chars_in_buffer(tty) < 256 && tty_write_room(tty) > 0)
        mask |= POLLOUT | POLLWRNORM;
    return mask;
}

int n_tty_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case TIOCOUTQ:
        return put_user(tty_chars_in_buffer(tty), reinterpret_cast<int *>(arg));
    case TIOCINQ:
        return put_user(n_tty_inq(tty), reinterpret_cast<int *>(arg));
    default:
        return n_tty_ioctl_helper(tty, file, cmd, arg);
    }
}

void n_tty_write_wakeup(struct tty_struct *tty)
{
    if (tty->fasync && test_and_clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags))
        kill_fasync(&tty->fasync, SIGIO, __SI_CODE(__SI_POLL, POLL_OUT));
}

// With SIGIO listeners every character is news; without them, and with no
// reader to say otherwise, a full buffer is the first thing worth a wake-up.
void n_tty_fasync(struct tty_struct *tty, int on)
{
    struct n_tty_data *ldata = ldata_of(tty);
    if (waitqueue_active(&tty->read_wait))
        return;
    if (on)
        ldata->minimum_to_wake = 1;
    else if (!tty->fasync)
        ldata->minimum_to_wake = N_TTY_BUF_SIZE;
}

struct tty_ldisc_ops tty_ldisc_N_TTY = {
    .magic = TTY_LDISC_MAGIC,
    .name = "n_tty",
    .open = n_tty_open,
    .close = n_tty_close,
    .flush_buffer = n_tty_flush_buffer,
    .chars_in_buffer = n_tty_chars_in_buffer,
    .read = n_tty_read,
    .write = n_tty_write,
    .ioctl = n_tty_ioctl,
    .set_termios = n_tty_set_termios,
    .poll = n_tty_poll,
    .receive_buf = n_tty_receive_buf,
    .write_wakeup = n_tty_write_wakeup,
    .fasync = n_tty_fasync,
    .receive_buf2 = n_tty_receive_buf2,
};

void n_tty_inherit_ops(struct tty_ldisc_ops *ops)
{
    *ops = tty_ldisc_N_TTY;
    ops->owner = nullptr;
    ops->refcount = ops->flags = 0;
}

}  // extern "C"
