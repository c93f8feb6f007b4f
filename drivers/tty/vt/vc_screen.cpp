// Screen devices: /dev/vcs* give a console's text one byte per cell,
// /dev/vcsa* a 4-byte header (rows, columns, cursor) and the raw cells.
// Minor 0 and 128 follow the console on display. Also the selection (a
// region of the displayed console in reverse video, copied as text and
// pasted as if typed) and the special console requests.
#include <asm/uaccess.h>
#include <vexlo/cdev.h>
#include <vexlo/console_struct.h>
#include <vexlo/cred.h>
#include <vexlo/fasync.h>
#include <vexlo/fs.h>
#include <vexlo/gfp.h>
#include <vexlo/init.h>
#include <vexlo/kdev_t.h>
#include <vexlo/poll.h>
#include <vexlo/printk.h>
#include <vexlo/sched/signal.h>
#include <vexlo/slab.h>

#define VCS_MAJOR 7
#define HEADER_SIZE 4
#define CON_BUF_SIZE 4096

namespace {

struct class_ *vc_class;

bool use_attributes(const struct inode *inode) { return iminor(inode) & 128; }

struct vcs_poll_state {
    struct notifier_block notifier;
    unsigned int cons_num;
    int event;  // the last console event not yet read, 0 when seen
    wait_queue_head_t waitq;
    struct fasync_struct *fasync;
};

int vcs_notifier(struct notifier_block *nb, unsigned long code, void *_param)
{
    auto *param = static_cast<struct vt_notify_param *>(_param);
    struct vc_console *vc = param->vc;
    auto *poll = container_of(nb, struct vcs_poll_state, notifier);
    if (code != VT_UPDATE)
        return NOTIFY_DONE;
    unsigned int currcons = poll->cons_num ? poll->cons_num - 1 : static_cast<unsigned>(fg_console);
    if (currcons != vc->num)
        return NOTIFY_DONE;
    poll->event = static_cast<int>(code);
    wake_up_interruptible(&poll->waitq);
    kill_fasync(&poll->fasync, SIGIO, POLL_IN);
    return NOTIFY_OK;
}

struct vcs_poll_state *vcs_poll_data_get(struct file *file)
{
    auto *poll = static_cast<struct vcs_poll_state *>(file->private_data);
    if (poll)
        return poll;
    poll = static_cast<struct vcs_poll_state *>(kzalloc(sizeof(*poll), GFP_KERNEL));
    if (!poll)
        return nullptr;
    poll->cons_num = iminor(file_inode(file)) & 127;
    init_waitqueue_head(&poll->waitq);
    poll->notifier.notifier_call = vcs_notifier;
    // A fresh descriptor reports the screen as changed until its first read.
    poll->event = VT_UPDATE;
    if (register_vt_notifier(&poll->notifier) != 0) {
        kfree(poll);
        return nullptr;
    }
    spin_lock(&file->f_lock);
    if (!file->private_data) {
        file->private_data = poll;
    } else {
        // Another thread made one first: ours goes.
        spin_unlock(&file->f_lock);
        unregister_vt_notifier(&poll->notifier);
        kfree(poll);
        return static_cast<struct vcs_poll_state *>(file->private_data);
    }
    spin_unlock(&file->f_lock);
    return poll;
}

// The console of a screen-device file; console lock held.
struct vc_console *vcs_vc(struct inode *inode, bool *viewed)
{
    unsigned int currcons = iminor(inode) & 127;
    if (currcons == 0) {
        currcons = static_cast<unsigned>(fg_console);
        if (viewed)
            *viewed = true;
    } else {
        currcons--;
        if (viewed)
            *viewed = false;
    }
    return vc_cons_allocated(currcons) ? vc_cons[currcons].d : nullptr;
}

int vcs_size(struct vc_console *vc, bool attr)
{
    int size = static_cast<int>(vc->rows * vc->cols);
    if (attr)
        size = 2 * size + HEADER_SIZE;
    return size;
}

loff_t vcs_lseek(struct file *file, loff_t offset, int orig)
{
    int size;
    {
        console_guard guard;
        struct vc_console *vc = vcs_vc(file_inode(file), nullptr);
        if (!vc)
            return -ENXIO;
        size = vcs_size(vc, use_attributes(file_inode(file)));
    }
    return fixed_size_llseek(file, offset, orig, size);
}

ssize_t vcs_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    struct inode *inode = file_inode(file);
    bool attr = use_attributes(inode), viewed;
    auto *con_buf = reinterpret_cast<unsigned char *>(__get_free_page(GFP_KERNEL));
    if (!con_buf)
        return -ENOMEM;
    ssize_t read = 0;
    int ret;
    console_lock();
    loff_t pos = *ppos;
    {
        struct vc_console *vc = vcs_vc(inode, &viewed);
        ret = -ENXIO;
        if (!vc)
            goto unlock_out;
        ret = -EINVAL;
        if (pos < 0)
            goto unlock_out;
        auto *poll = static_cast<struct vcs_poll_state *>(file->private_data);
        if (count && poll)
            poll->event = 0;
    }
    ret = 0;
    while (count) {
        struct vc_console *vc = vcs_vc(inode, &viewed);
        if (!vc) {
            if (read == 0)
                ret = -ENXIO;
            break;
        }
        int size = vcs_size(vc, attr);
        if (pos >= size)
            break;
        long this_round = size - pos;
        if (static_cast<size_t>(this_round) > count)
            this_round = static_cast<long>(count);
        if (this_round > CON_BUF_SIZE)
            this_round = CON_BUF_SIZE;
        unsigned char *con_buf0 = con_buf;
        long orig_count = this_round;
        if (!attr) {
            long p = static_cast<long>(pos);
            for (long i = 0; i < this_round; i++, p++)
                *con_buf0++ = static_cast<unsigned char>(
                    vcs_scr_readw(vc, screen_pos(vc, static_cast<int>(p), viewed)) & 0xff);
        } else {
            long p = static_cast<long>(pos);
            long left = this_round;
            if (p < HEADER_SIZE) {
                unsigned char header[HEADER_SIZE];
                header[0] = static_cast<unsigned char>(vc->rows);
                header[1] = static_cast<unsigned char>(vc->cols);
                getconsxy(vc, header + 2);
                while (p < HEADER_SIZE && left > 0) {
                    *con_buf0++ = header[p++];
                    left--;
                }
            }
            p -= HEADER_SIZE;
            long cell = p / 2;
            if ((p & 1) && left > 0) {
                unsigned short w = vcs_scr_readw(vc, screen_pos(vc, static_cast<int>(cell), viewed));
                *con_buf0++ = static_cast<unsigned char>(w >> 8);
                left--;
                cell++;
            }
            while (left > 0) {
                unsigned short w = vcs_scr_readw(vc, screen_pos(vc, static_cast<int>(cell), viewed));
                *con_buf0++ = static_cast<unsigned char>(w & 0xff);
                if (--left > 0) {
                    *con_buf0++ = static_cast<unsigned char>(w >> 8);
                    left--;
                }
                cell++;
            }
        }
        console_unlock();
        ret = static_cast<int>(copy_to_user(buf, con_buf, static_cast<unsigned long>(orig_count)));
        console_lock();
        if (ret) {
            read += orig_count - ret;
            ret = -EFAULT;
            break;
        }
        buf += orig_count;
        pos += orig_count;
        read += orig_count;
        count -= static_cast<size_t>(orig_count);
    }
    *ppos += read;
    if (read)
        ret = static_cast<int>(read);
unlock_out:
    console_unlock();
    free_pages(reinterpret_cast<unsigned long>(con_buf), 0);
    return ret;
}

ssize_t vcs_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    struct inode *inode = file_inode(file);
    bool attr = use_attributes(inode), viewed;
    auto *con_buf = reinterpret_cast<unsigned char *>(__get_free_page(GFP_KERNEL));
    if (!con_buf)
        return -ENOMEM;
    ssize_t written = 0;
    int ret;
    console_lock();
    loff_t pos = *ppos;
    struct vc_console *vc = vcs_vc(inode, &viewed);
    {
        ret = -ENXIO;
        if (!vc)
            goto unlock_out;
        int size = vcs_size(vc, attr);
        ret = -EINVAL;
        if (pos < 0 || pos > size)
            goto unlock_out;
        if (count > static_cast<size_t>(size - pos))
            count = static_cast<size_t>(size - pos);
    }
    ret = 0;
    while (count) {
        long this_round = static_cast<long>(count);
        if (this_round > CON_BUF_SIZE)
            this_round = CON_BUF_SIZE;
        console_unlock();
        unsigned long left = copy_from_user(con_buf, buf, static_cast<unsigned long>(this_round));
        console_lock();
        if (left) {
            this_round -= static_cast<long>(left);
            if (this_round == 0) {
                if (written == 0)
                    ret = -EFAULT;
                break;
            }
        }
        vc = vcs_vc(inode, &viewed);
        if (!vc) {
            if (written == 0)
                ret = -ENXIO;
            break;
        }
        int size = vcs_size(vc, attr);
        if (pos >= size)
            break;
        if (this_round > size - pos)
            this_round = static_cast<long>(size - pos);
        unsigned char *con_buf0 = con_buf;
        long orig_count = this_round;
        long p = static_cast<long>(pos);
        unsigned short *org0 = nullptr, *org = nullptr;
        if (!attr) {
            org0 = org = screen_pos(vc, static_cast<int>(p), viewed);
            while (this_round > 0) {
                unsigned char c = *con_buf0++;
                this_round--;
                vcs_scr_writew(vc, static_cast<unsigned short>((vcs_scr_readw(vc, org) & 0xff00) | c), org);
                org++;
                if (++p % vc->cols == 0)
                    org = screen_pos(vc, static_cast<int>(p), viewed);
            }
        } else {
            if (p < HEADER_SIZE) {
                unsigned char header[HEADER_SIZE];
                getconsxy(vc, header + 2);
                while (p < HEADER_SIZE && this_round > 0) {
                    this_round--;
                    header[p++] = *con_buf0++;
                }
                if (!viewed)
                    putconsxy(vc, header + 2);
            }
            p -= HEADER_SIZE;
            long cell = p / 2;
            if (this_round > 0)
                org0 = org = screen_pos(vc, static_cast<int>(cell), viewed);
            if ((p & 1) && this_round > 0) {
                unsigned char c = *con_buf0++;
                this_round--;
                vcs_scr_writew(vc, static_cast<unsigned short>((vcs_scr_readw(vc, org) & 0xff) | (c << 8)), org);
                org = screen_pos(vc, static_cast<int>(++cell), viewed);
            }
            while (this_round > 1) {
                unsigned short w = static_cast<unsigned short>(con_buf0[0] | (con_buf0[1] << 8));
                con_buf0 += 2;
                this_round -= 2;
                vcs_scr_writew(vc, w, org);
                org = screen_pos(vc, static_cast<int>(++cell), viewed);
            }
            if (this_round > 0) {
                unsigned char c = *con_buf0;
                vcs_scr_writew(vc, static_cast<unsigned short>((vcs_scr_readw(vc, org) & 0xff00) | c), org);
                org++;
            }
        }
        count -= static_cast<size_t>(orig_count);
        written += orig_count;
        buf += orig_count;
        pos += orig_count;
        if (org0 && org > org0)
            update_region(vc, reinterpret_cast<unsigned long>(org0), static_cast<int>(org - org0));
    }
    *ppos += written;
    ret = static_cast<int>(written) ? static_cast<int>(written) : ret;
    if (written && vc)
        vcs_scr_updated(vc);
unlock_out:
    console_unlock();
    free_pages(reinterpret_cast<unsigned long>(con_buf), 0);
    return ret;
}

unsigned int vcs_poll(struct file *file, poll_table *wait)
{
    struct vcs_poll_state *poll = vcs_poll_data_get(file);
    unsigned int ret = DEFAULT_POLLMASK | POLLERR | POLLPRI;
    if (poll) {
        poll_wait(file, &poll->waitq, wait);
        ret = DEFAULT_POLLMASK;
        if (poll->event)
            ret |= POLLERR | POLLPRI;
    }
    return ret;
}

int vcs_fasync(int fd, struct file *file, int on)
{
    auto *poll = static_cast<struct vcs_poll_state *>(file->private_data);
    if (!poll) {
        if (!on)
            return 0;
        poll = vcs_poll_data_get(file);
        if (!poll)
            return -ENOMEM;
    }
    return fasync_helper(fd, file, on, &poll->fasync);
}

int vcs_open(struct inode *inode, struct file *)
{
    unsigned int currcons = iminor(inode) & 127;
    console_guard guard;
    if (currcons && !vc_cons_allocated(currcons - 1))
        return -ENXIO;
    return 0;
}

int vcs_release(struct inode *, struct file *file)
{
    auto *poll = static_cast<struct vcs_poll_state *>(file->private_data);
    if (poll) {
        unregister_vt_notifier(&poll->notifier);
        kfree(poll);
    }
    return 0;
}

const struct file_operations vcs_fops = {
    .llseek = vcs_lseek,
    .read = vcs_read,
    .write = vcs_write,
    .poll = vcs_poll,
    .open = vcs_open,
    .release = vcs_release,
    .fasync = vcs_fasync,
};

}  // namespace

extern "C" {

void vcs_make_sysfs(int index)
{
    if (!vc_class)
        return;
    device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, index + 1), nullptr, "vcs%u", index + 1);
    device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, index + 129), nullptr, "vcsa%u", index + 1);
}

void vcs_remove_sysfs(int index)
{
    if (!vc_class)
        return;
    device_destroy(vc_class, MKDEV(VCS_MAJOR, index + 1));
    device_destroy(vc_class, MKDEV(VCS_MAJOR, index + 129));
}

int __init vcs_init(void)
{
    if (__register_chrdev(VCS_MAJOR, 0, 256, "vcs", &vcs_fops))
        panic("unable to get major %d for vcs device", VCS_MAJOR);
    vc_class = class_create(nullptr, "vc");
    if (IS_ERR(vc_class)) {
        vc_class = nullptr;
        return 0;
    }
    device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, 0), nullptr, "vcs");
    device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, 128), nullptr, "vcsa");
    for (int i = 0; i < MIN_NR_CONSOLES; i++)
        vcs_make_sysfs(i);
    return 0;
}

// ---- selection -------------------------------------------------------------

namespace {

// The selection, under the console lock.
struct vc_console *sel_cons;
int sel_start = -1, sel_end;
char *sel_buffer;
int sel_buffer_lth;
bool use_unicode;
// Characters that belong to words: digits, letters, underscore and the
// Latin-1 letters.
u32 inwordLut[8] = {0x00000000, 0x03FF0000, 0x87FFFFFE, 0x07FFFFFE,
                    0x00000000, 0x00000000, 0xFF7FFFFF, 0xFF7FFFFF};

bool inword(u32 c) { return c > 0xff || ((inwordLut[c >> 5] >> (c & 31)) & 1); }
bool sel_isspace(u32 c) { return c == ' '; }
bool atedge(int p, int size_row) { return !(p % size_row) || !((p + 2) % size_row); }
u32 sel_pos(int n) { return static_cast<u32>(screen_glyph(sel_cons, n)); }
void highlight(int b, int e) { invert_screen(sel_cons, b, e - b + 2, 1); }
void highlight_pointer(int where) { complement_pos(sel_cons, where); }

int store_utf8(u32 c, char *p)
{
    if (c < 0x80) {
        p[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        p[0] = static_cast<char>(0xc0 | (c >> 6));
        p[1] = static_cast<char>(0x80 | (c & 0x3f));
        return 2;
    }
    p[0] = static_cast<char>(0xe0 | (c >> 12));
    p[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    p[2] = static_cast<char>(0x80 | (c & 0x3f));
    return 3;
}

int clamp_pos(unsigned int v, unsigned int limit)
{
    int x = static_cast<int>(v) - 1;
    if (x < 0)
        x = 0;
    return x > static_cast<int>(limit) ? static_cast<int>(limit) : x;
}

// The selection record, as copied in: 1-based start and end, and the mode.
int set_selection(const unsigned short *rec, struct tty_struct *tty)
{
    struct vc_console *vc = vc_cons[fg_console].d;
    poke_blanked_console();
    int xs = clamp_pos(rec[0], vc->cols - 1), ys = clamp_pos(rec[1], vc->rows - 1);
    int xe = clamp_pos(rec[2], vc->cols - 1), ye = clamp_pos(rec[3], vc->rows - 1);
    int sel_mode = rec[4];
    int size_row = static_cast<int>(vc->row_bytes);
    int ps = ys * size_row + (xs << 1);
    int pe = ye * size_row + (xe << 1);
    if (sel_mode == 4) {
        clear_selection();
        return 0;
    }
    if (vc->report_mouse && (sel_mode & 16)) {
        mouse_report(tty, sel_mode & 15, xs, ys);
        return 0;
    }
    if (ps > pe) {
        int tmp = ps;
        ps = pe;
        pe = tmp;
    }
    if (sel_cons != vc) {
        clear_selection();
        sel_cons = vc;
    }
    use_unicode = vt_do_kdgkbmode(fg_console) == K_UNICODE;

    int new_sel_start, new_sel_end;
    switch (sel_mode) {
    case 0:
        new_sel_start = ps;
        new_sel_end = pe;
        break;
    case 1: {
        bool spc = sel_isspace(sel_pos(ps));
        for (new_sel_start = ps;; ps -= 2) {
            if ((spc && !sel_isspace(sel_pos(ps))) || (!spc && !inword(sel_pos(ps))))
                break;
            new_sel_start = ps;
            if (!(ps % size_row))
                break;
        }
        spc = sel_isspace(sel_pos(pe));
        for (new_sel_end = pe;; pe += 2) {
            if ((spc && !sel_isspace(sel_pos(pe))) || (!spc && !inword(sel_pos(pe))))
                break;
            new_sel_end = pe;
            if (!((pe + 2) % size_row))
                break;
        }
        break;
    }
    case 2:
        new_sel_start = ps - ps % size_row;
        new_sel_end = pe + size_row - pe % size_row - 2;
        break;
    case 3:
        highlight_pointer(pe);
        return 0;
    default:
        return -EINVAL;
    }

    highlight_pointer(-1);
    // Trailing blanks select to the end of the row.
    if (new_sel_end > new_sel_start && !atedge(new_sel_end, size_row) && sel_isspace(sel_pos(new_sel_end))) {
        for (pe = new_sel_end + 2;; pe += 2)
            if (!sel_isspace(sel_pos(pe)) || atedge(pe, size_row))
                break;
        if (sel_isspace(sel_pos(pe)))
            new_sel_end = pe;
    }
    if (sel_start == -1) {
        highlight(new_sel_start, new_sel_end);
    } else if (new_sel_start == sel_start) {
        if (new_sel_end == sel_end)
            return 0;
        if (new_sel_end > sel_end)
            highlight(sel_end + 2, new_sel_end);
        else
            highlight(new_sel_end + 2, sel_end);
    } else if (new_sel_end == sel_end) {
        if (new_sel_start < sel_start)
            highlight(new_sel_start, sel_start - 2);
        else
            highlight(sel_start, new_sel_start - 2);
    } else {
        clear_selection();
        highlight(new_sel_start, new_sel_end);
    }
    sel_start = new_sel_start;
    sel_end = new_sel_end;

    int multiplier = use_unicode ? 3 : 1;
    size_t cells = static_cast<size_t>((sel_end - sel_start) / 2 + 1);
    char *bp = static_cast<char *>(kmalloc((cells + 1) * static_cast<size_t>(multiplier), GFP_KERNEL));
    if (!bp) {
        pr_warn("selection: kmalloc() failed\n");
        clear_selection();
        return -ENOMEM;
    }
    kfree(sel_buffer);
    sel_buffer = bp;
    char *obp = bp;
    for (int i = sel_start; i <= sel_end; i += 2) {
        u32 c = sel_pos(i);
        if (use_unicode)
            bp += store_utf8(c, bp);
        else
            *bp++ = static_cast<char>(c);
        if (!sel_isspace(c))
            obp = bp;
        if (!((i + 2) % size_row)) {
            // Trailing spaces of a row become one CR.
            if (obp != bp) {
                bp = obp;
                *bp++ = '\r';
            }
            obp = bp;
        }
    }
    sel_buffer_lth = static_cast<int>(bp - sel_buffer);
    return 0;
}

// Hands the selection to the terminal's line discipline as if typed. A
// throttled terminal is waited for; a signal ends the paste.
int paste_selection(struct tty_struct *tty)
{
    auto *vc = static_cast<struct vc_console *>(tty->driver_data);
    {
        console_guard guard;
        poke_blanked_console();
    }
    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    tty_buffer_lock_exclusive(&vc->port);
    DECLARE_WAITQUEUE(wait, current);
    add_wait_queue(&vc->paste_wait, &wait);
    int pasted = 0, ret = 0;
    while (sel_buffer && sel_buffer_lth > pasted) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (signal_pending(current)) {
            ret = -EINTR;
            break;
        }
        if (test_bit(TTY_THROTTLED, &tty->flags)) {
            schedule();
            continue;
        }
        __set_current_state(TASK_RUNNING);
        int count = sel_buffer_lth - pasted;
        auto *cp = reinterpret_cast<const unsigned char *>(sel_buffer + pasted);
        if (ld->ops->receive_buf2) {
            count = ld->ops->receive_buf2(tty, cp, nullptr, count);
        } else {
            if (count > static_cast<int>(tty->receive_room))
                count = static_cast<int>(tty->receive_room);
            if (count)
                ld->ops->receive_buf(tty, cp, nullptr, count);
        }
        pasted += count;
        if (!count)
            schedule_timeout_interruptible(1);  // no room and not throttled: wait a tick, never spin
    }
    remove_wait_queue(&vc->paste_wait, &wait);
    __set_current_state(TASK_RUNNING);
    tty_buffer_unlock_exclusive(&vc->port);
    tty_ldisc_deref(ld);
    return ret;
}

int sel_loadlut(const char *p)
{
    u32 tmplut[8];
    if (copy_from_user(tmplut, p + 4, sizeof(tmplut)))
        return -EFAULT;
    memcpy(inwordLut, tmplut, sizeof(inwordLut));
    return 0;
}

}  // namespace

// Called with the console lock held.
void clear_selection(void)
{
    highlight_pointer(-1);
    if (sel_start != -1) {
        highlight(sel_start, sel_end);
        sel_start = -1;
    }
}

bool vc_is_sel(struct vc_console *vc) { return vc == sel_cons; }

int tiocvexlo(struct tty_struct *tty, unsigned long arg)
{
    auto *p = reinterpret_cast<char *>(arg);
    char type, data;
    if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (get_user(type, p))
        return -EFAULT;
    switch (type) {
    case 2: {
        unsigned short rec[5];
        if (copy_from_user(rec, p + 1, sizeof(rec)))
            return -EFAULT;
        console_guard guard;
        return set_selection(rec, tty);
    }
    case 3:
        return paste_selection(tty);
    case 5:
        return sel_loadlut(p);
    case 4: {
        console_guard guard;
        unblank_screen();
        return 0;
    }
    case 6:
        data = static_cast<char>(vt_get_shift_state());
        return put_user(data, p);
    case 7:
        data = static_cast<char>(vc_cons[fg_console].d->report_mouse);
        return put_user(data, p);
    case 10: {
        if (get_user(data, p + 1))
            return -EFAULT;
        console_guard guard;
        vesa_blank_mode = data > 3 ? 0 : data;
        return 0;
    }
    case 11:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (get_user(data, p + 1))
            return -EFAULT;
        return 0;
    case 12:
        return fg_console;
    case 13: {
        int lines;
        if (get_user(lines, reinterpret_cast<int *>(p + 4)))
            return -EFAULT;
        console_guard guard;
        if (!lines)
            lines = static_cast<int>(vc_cons[fg_console].d->rows / 2);
        scrollback_delta += lines;
        schedule_console_callback();
        return 0;
    }
    case 14: {
        console_guard guard;
        ignore_poke = 1;
        do_blank_screen(0);
        return 0;
    }
    case 15:
        return console_blanked;
    case 17:
        return put_user(static_cast<char>(0), p);
    default:
        return -EINVAL;
    }
}

}  // extern "C"
