// Console ioctls: display and keyboard modes, switching between consoles
// (with the protocol by which a controlling process agrees to give up its
// console), allocation and freeing, resizing, events and the special
// console requests.
#include <asm/uaccess.h>
#include <vexlo/console_struct.h>
#include <vexlo/cred.h>
#include <vexlo/jiffies.h>
#include <vexlo/keyboard.h>
#include <vexlo/pid.h>
#include <vexlo/preempt.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>

namespace {

// A waiter for console events; lives on its sleeper's stack.
struct vt_event_wait {
    struct list_head list;
    struct vt_event event;
    int done;
};

DEFINE_SPINLOCK(vt_event_lock);  // vt_events
LIST_HEAD(vt_events);
DECLARE_WAIT_QUEUE_HEAD(vt_event_waitqueue);


void __vt_event_queue(struct vt_event_wait *vw)
{
    INIT_LIST_HEAD(&vw->list);
    vw->done = 0;
    unsigned long flags;
    spin_lock_irqsave(&vt_event_lock, flags);
    list_add(&vw->list, &vt_events);
    spin_unlock_irqrestore(&vt_event_lock, flags);
}

void __vt_event_wait(struct vt_event_wait *vw)
{
    (void)wait_event_interruptible(vt_event_waitqueue, vw->done);
}

void __vt_event_dequeue(struct vt_event_wait *vw)
{
    unsigned long flags;
    spin_lock_irqsave(&vt_event_lock, flags);
    list_del(&vw->list);
    spin_unlock_irqrestore(&vt_event_lock, flags);
}

int vt_event_wait_ioctl(struct vt_event *event)
{
    struct vt_event_wait vw;
    if (copy_from_user(&vw.event, event, sizeof(struct vt_event)))
        return -EFAULT;
    if (vw.event.event & ~VT_MAX_EVENT)
        return -EINVAL;
    __vt_event_queue(&vw);
    __vt_event_wait(&vw);
    __vt_event_dequeue(&vw);
    if (!vw.done)
        return -EINTR;
    if (copy_to_user(event, &vw.event, sizeof(struct vt_event)))
        return -EFAULT;
    return 0;
}

int vt_waitactive(int n)
{
    struct vt_event_wait vw;
    do {
        vw.event.event = VT_EVENT_SWITCH;
        __vt_event_queue(&vw);
        if (n == fg_console + 1) {
            __vt_event_dequeue(&vw);
            break;
        }
        __vt_event_wait(&vw);
        __vt_event_dequeue(&vw);
        if (!vw.done)
            return -EINTR;
    } while (vw.event.newev != static_cast<unsigned int>(n));
    return 0;
}

bool vt_busy(int i)
{
    struct vc_console *vc = vc_cons[i].d;
    if (vc->port.tty)
        return true;
    return i == fg_console || vc_is_sel(vc);
}

void vc_release(struct vc_console *vc)
{
    tty_port_destroy(&vc->port);
    kfree(vc);
}

int vt_disallocate(unsigned int vc_num)
{
    struct vc_console *vc = nullptr;
    int ret = 0;
    {
        console_guard guard;
        if (vt_busy(static_cast<int>(vc_num)))
            ret = -EBUSY;
        else if (vc_num)
            vc = vc_deallocate(vc_num);
    }
    if (vc)
        vc_release(vc);
    return ret;
}

void vt_disallocate_all(void)
{
    struct vc_console *vc[MAX_NR_CONSOLES];
    {
        console_guard guard;
        for (int i = 1; i < MAX_NR_CONSOLES; i++)
            vc[i] = vc_cons_allocated(static_cast<unsigned>(i)) && !vt_busy(i) ? vc_deallocate(static_cast<unsigned>(i))
                                                                              : nullptr;
    }
    for (int i = 1; i < MAX_NR_CONSOLES; i++)
        if (vc[i])
            vc_release(vc[i]);
}

int do_kdsk_mode(struct vc_console *vc, unsigned long arg)
{
    switch (arg) {
    case KD_GRAPHICS:
        break;
    case KD_TEXT0:
    case KD_TEXT1:
        arg = KD_TEXT;
        [[fallthrough]];
    case KD_TEXT:
        break;
    default:
        return -EINVAL;
    }
    if (vc->mode == static_cast<unsigned char>(arg))
        return 0;
    vc->mode = static_cast<unsigned char>(arg);
    if (vc->num != fg_console)
        return 0;
    console_guard guard;
    if (arg == KD_TEXT)
        do_unblank_screen(1);
    else
        do_blank_screen(1);
    return 0;
}

// The caller's console mode becomes the process-controlled one.
void vt_set_controller(struct vc_console *vc, const struct vt_mode *mode)
{
    vc->switch_mode = *mode;
    vc->switch_mode.frsig = 0;
    put_pid(vc->switch_pid);
    vc->switch_pid = get_pid(task_pid(current));
    vc->new_vt = -1;
}

int vt_resizex(struct vc_console *vc, struct vt_consize *cs)
{
    struct vt_consize v;
    if (copy_from_user(&v, cs, sizeof(v)))
        return -EFAULT;
    if (!v.v_vlin)
        v.v_vlin = static_cast<unsigned short>(vc->scan_lines);
    if (v.v_clin) {
        unsigned int rows = v.v_vlin / v.v_clin;
        if (v.v_rows != rows) {
            if (v.v_rows)
                return -EINVAL;
            v.v_rows = static_cast<unsigned short>(rows);
        }
    }
    if (v.v_vcol && v.v_ccol) {
        unsigned int cols = v.v_vcol / v.v_ccol;
        if (v.v_cols != cols) {
            if (v.v_cols)
                return -EINVAL;
            v.v_cols = static_cast<unsigned short>(cols);
        }
    }
    if (v.v_clin > 32)
        return -EINVAL;
    for (unsigned int i = 0; i < MAX_NR_CONSOLES; i++) {
        console_guard guard;
        struct vc_console *vcp = vc_cons[i].d;
        if (!vcp)
            continue;
        if (v.v_vlin)
            vcp->scan_lines = v.v_vlin;
        if (v.v_clin)
            vcp->font.height = v.v_clin;
        vcp->resize_user = 1;
        (void)vc_resize(vcp, v.v_cols, v.v_rows);
    }
    return 0;
}


// ---- fonts ---------------------------------------------------------------

constexpr unsigned int max_font_size = 65536;

int con_font_get(struct vc_console *vc, struct console_font_op *op)
{
    struct console_font font = {};
    unsigned char *buf = nullptr;
    if (op->data) {
        buf = static_cast<unsigned char *>(kmalloc(max_font_size, GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
    }
    font.data = buf;
    int rc;
    {
        console_guard guard;
        if (vc->mode != KD_TEXT)
            rc = -EINVAL;
        else if (!vc->driver->font_get)
            rc = -ENOSYS;
        else
            rc = vc->driver->font_get(vc, &font);
    }
    if (!rc) {
        unsigned int c = (font.width + 7) / 8 * 32 * font.charcount;
        if (op->data && font.charcount > op->charcount)
            rc = -ENOSPC;
        else if (op->flags & KD_FONT_FLAG_OLD) {
            if (font.width != 8)
                rc = -EIO;
            else if ((op->height && font.height > op->height) || font.height > 32)
                rc = -ENOSPC;
        } else if (font.width > op->width || font.height > op->height) {
            rc = -ENOSPC;
        }
        if (!rc) {
            op->width = font.width;
            op->height = font.height;
            op->charcount = font.charcount;
            if (op->data && copy_to_user(reinterpret_cast<void *>(op->data), buf, c > max_font_size ? max_font_size : c))
                rc = -EFAULT;
        }
    }
    kfree(buf);
    return rc;
}

int con_font_set(struct vc_console *vc, struct console_font_op *op)
{
    if (vc->mode != KD_TEXT || !op->data || op->charcount > 512)
        return -EINVAL;
    unsigned int size = (op->width + 7) / 8 * 32 * op->charcount;
    if (op->width < 1 || op->width > 32 || op->height > 32)
        return -EINVAL;
    if (!op->height && !(op->flags & KD_FONT_FLAG_OLD))
        return -EINVAL;
    if (size > max_font_size)
        return -ENOSPC;
    auto *buf = static_cast<unsigned char *>(kmalloc(size ? size : 1, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    if (copy_from_user(buf, reinterpret_cast<const void *>(op->data), size)) {
        kfree(buf);
        return -EFAULT;
    }
    if (!op->height) {
        // Guess the height: the lowest row any glyph uses.
        unsigned int h = 32;
        for (; h > 0; h--) {
            unsigned int i = 0;
            for (; i < op->charcount; i++)
                if (buf[32 * i + h - 1])
                    break;
            if (i < op->charcount)
                break;
        }
        if (!h) {
            kfree(buf);
            return -EINVAL;
        }
        op->height = h;
    }
    struct console_font font = {op->width, op->height, op->charcount, buf};
    int rc;
    {
        console_guard guard;
        if (vc->mode != KD_TEXT)
            rc = -EINVAL;
        else if (!vc->driver->font_set)
            rc = -ENOSYS;
        else
            rc = vc->driver->font_set(vc, &font, op->flags);
    }
    kfree(buf);
    return rc;
}

int con_font_default(struct vc_console *vc, struct console_font_op *op)
{
    struct console_font font = {op->width, op->height, 0, nullptr};
    char name[32];
    char *s = name;
    if (!op->data) {
        s = nullptr;
    } else if (strncpy_from_user(name, reinterpret_cast<const char *>(op->data), sizeof(name) - 1) < 0) {
        return -EFAULT;
    } else {
        name[sizeof(name) - 1] = 0;
    }
    console_guard guard;
    if (vc->mode != KD_TEXT)
        return -EINVAL;
    if (!vc->driver->font_default)
        return -ENOSYS;
    int rc = vc->driver->font_default(vc, &font, s);
    if (!rc) {
        op->width = font.width;
        op->height = font.height;
    }
    return rc;
}

int con_font_copy(struct vc_console *vc, struct console_font_op *op)
{
    int con = static_cast<int>(op->height);
    console_guard guard;
    if (vc->mode != KD_TEXT)
        return -EINVAL;
    if (!vc->driver->font_copy)
        return -ENOSYS;
    if (con < 0 || !vc_cons_allocated(static_cast<unsigned>(con)))
        return -ENOTTY;
    if (con == vc->num)
        return 0;
    return vc->driver->font_copy(vc, con);
}

// Unicode maps: there are no translation tables, so reads find none and
// writes change nothing; the records are still read and checked.
int do_unimap_ioctl(unsigned int cmd, struct unimapdesc *up, int perm, struct vc_console *vc)
{
    struct unimapdesc tmp;
    if (copy_from_user(&tmp, up, sizeof(tmp)))
        return -EFAULT;
    if (tmp.entries && !access_ok(VERIFY_WRITE, reinterpret_cast<void *>(tmp.entries), tmp.entry_ct * 4u))
        return -EFAULT;
    if (cmd == PIO_UNIMAP)
        return perm ? 0 : -EPERM;
    if (!perm && fg_console != vc->num)
        return -EPERM;
    return -EINVAL;
}

}  // namespace

extern "C" {

int vt_dont_switch;
int disable_vt_switch;
struct vt_spawn_console vt_spawn_con = {__SPIN_LOCK_UNLOCKED(vt_spawn_con.lock), nullptr, 0};

void vt_event_post(unsigned int event, unsigned int old_vc, unsigned int new_vc)
{
    struct vt_event_wait *ve;
    int wake = 0;
    unsigned long flags;
    spin_lock_irqsave(&vt_event_lock, flags);
    list_for_each_entry(ve, &vt_events, list)
    {
        if (ve->event.event & event) {
            ve->event.event = event;
            ve->event.oldev = old_vc + 1;
            ve->event.newev = new_vc + 1;
            wake = 1;
            ve->done = 1;
        }
    }
    spin_unlock_irqrestore(&vt_event_lock, flags);
    if (wake)
        wake_up_interruptible(&vt_event_waitqueue);
}

void complete_change_console(struct vc_console *vc)
{
    last_console = fg_console;
    unsigned char old_vc_mode = vc_cons[fg_console].d->mode;
    redraw_screen(vc, 1);
    if (old_vc_mode != vc->mode) {
        if (vc->mode == KD_TEXT)
            do_unblank_screen(1);
        else
            do_blank_screen(1);
    }
    if (vc->switch_mode.mode == VT_PROCESS) {
        if (kill_pid(vc->switch_pid, vc->switch_mode.acqsig, 1) != 0) {
            // The controlling process is gone: the console switches freely.
            reset_vc(vc);
            if (old_vc_mode != vc->mode) {
                if (vc->mode == KD_TEXT)
                    do_unblank_screen(1);
                else
                    do_blank_screen(1);
            }
        }
    }
    vt_event_post(VT_EVENT_SWITCH, static_cast<unsigned>(last_console), vc->num);
}

void change_console(struct vc_console *new_vc)
{
    if (!new_vc || new_vc->num == fg_console || vt_dont_switch)
        return;
    struct vc_console *vc = vc_cons[fg_console].d;
    if (vc->switch_mode.mode == VT_PROCESS) {
        vc->new_vt = new_vc->num;
        if (kill_pid(vc->switch_pid, vc->switch_mode.relsig, 1) == 0)
            return;
        reset_vc(vc);
    }
    if (vc->mode == KD_GRAPHICS)
        return;
    complete_change_console(new_vc);
}

void vc_SAK(struct work_struct *work)
{
    struct vc_slot *vc_con = container_of(work, struct vc_slot, SAK_work);
    console_guard guard;
    struct vc_console *vc = vc_con->d;
    if (vc) {
        struct tty_struct *tty = vc->port.tty;
        if (tty)
            __do_SAK(tty);
        reset_vc(vc);
    }
}

int vt_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    auto *vc = static_cast<struct vc_console *>(tty->driver_data);
    void *up = reinterpret_cast<void *>(arg);
    if (!vc || !vc_cons_allocated(vc->num))
        return -ENOIOCTLCMD;
    bool perm = current->signal->tty == tty || capable(CAP_SYS_TTY_CONFIG);
    unsigned int console = vc->num;
    switch (cmd) {
    case TIOCVEXLO:
        return tiocvexlo(tty, arg);
    case KIOCSOUND:
        if (!perm)
            return -EPERM;
        kd_mksound(arg ? 1193182 / static_cast<unsigned int>(arg) : 0, 0);
        return 0;
    case KDMKTONE: {
        if (!perm)
            return -EPERM;
        unsigned int ticks = static_cast<unsigned int>(HZ * ((arg >> 16) & 0xffff) / 1000);
        unsigned int count = ticks ? static_cast<unsigned int>(arg & 0xffff) : 0;
        kd_mksound(count ? 1193182 / count : 0, ticks);
        return 0;
    }
    case KDGKBTYPE:
        return put_user(static_cast<unsigned char>(KB_101), static_cast<unsigned char *>(up));
    case KDSETMODE:
        if (!perm)
            return -EPERM;
        return do_kdsk_mode(vc, arg);
    case KDGETMODE:
        return put_user(static_cast<unsigned int>(vc->mode), static_cast<unsigned int *>(up));
    case KDMAPDISP:
    case KDUNMAPDISP:
    case GIO_SCRNMAP:
    case GIO_UNISCRNMAP:
        return -EINVAL;
    case PIO_SCRNMAP:
    case PIO_UNISCRNMAP:
        return perm ? 0 : -EPERM;
    case KDSKBMODE: {
        if (!perm)
            return -EPERM;
        int ret = vt_do_kdskbmode(static_cast<int>(console), static_cast<unsigned int>(arg));
        if (ret == 0)
            tty_ldisc_flush(tty);
        return ret;
    }
    case KDGKBMODE:
        return put_user(static_cast<unsigned int>(vt_do_kdgkbmode(static_cast<int>(console))),
                        static_cast<unsigned int *>(up));
    case GIO_CMAP: {
        unsigned char colormap[48];
        {
            console_guard guard;
            for (int i = 0, k = 0; i < 16; i++) {
                colormap[k++] = default_red[i];
                colormap[k++] = default_grn[i];
                colormap[k++] = default_blu[i];
            }
        }
        return copy_to_user(up, colormap, sizeof(colormap)) ? -EFAULT : 0;
    }
    case PIO_CMAP: {
        if (!perm)
            return -EPERM;
        unsigned char colormap[48];
        if (copy_from_user(colormap, up, sizeof(colormap)))
            return -EFAULT;
        console_guard guard;
        for (int i = 0, k = 0; i < 16; i++) {
            default_red[i] = colormap[k++];
            default_grn[i] = colormap[k++];
            default_blu[i] = colormap[k++];
        }
        for (int i = 0; i < MAX_NR_CONSOLES; i++) {
            if (!vc_cons_allocated(static_cast<unsigned>(i)))
                continue;
            for (int j = 0, k = 0; j < 16; j++) {
                vc_cons[i].d->palette[k++] = default_red[j];
                vc_cons[i].d->palette[k++] = default_grn[j];
                vc_cons[i].d->palette[k++] = default_blu[j];
            }
            set_palette(vc_cons[i].d);
        }
        return 0;
    }
    case VT_OPENQRY: {
        int i;
        for (i = 0; i < MAX_NR_CONSOLES; ++i)
            if (!vc_cons_allocated(static_cast<unsigned>(i)) || !vc_cons[i].d->port.tty)
                break;
        return put_user(i < MAX_NR_CONSOLES ? i + 1 : -1, static_cast<int *>(up));
    }
    case VT_GETMODE: {
        struct vt_mode tmp;
        {
            console_guard guard;
            tmp = vc->switch_mode;
        }
        return copy_to_user(up, &tmp, sizeof(tmp)) ? -EFAULT : 0;
    }
    case VT_SETMODE: {
        if (!perm)
            return -EPERM;
        struct vt_mode tmp;
        if (copy_from_user(&tmp, up, sizeof(tmp)))
            return -EFAULT;
        if (tmp.mode != VT_AUTO && tmp.mode != VT_PROCESS)
            return -EINVAL;
        console_guard guard;
        vt_set_controller(vc, &tmp);
        return 0;
    }
    case VT_GETSTATE: {
        auto *vtstat = static_cast<struct vt_stat *>(up);
        unsigned short state = 1;
        if (put_user(static_cast<unsigned short>(fg_console + 1), &vtstat->v_active))
            return -EFAULT;
        for (int i = 0; i < 15; ++i)
            if (vc_cons_allocated(static_cast<unsigned>(i)) && vc_cons[i].d->port.tty)
                state = static_cast<unsigned short>(state | (1u << (i + 1)));
        return put_user(state, &vtstat->v_state);
    }
    case VT_ACTIVATE: {
        if (!perm)
            return -EPERM;
        if (arg == 0 || arg > MAX_NR_CONSOLES)
            return -ENXIO;
        {
            console_guard guard;
            int ret = vc_allocate(static_cast<unsigned>(arg - 1));
            if (ret)
                return ret;
        }
        (void)set_console(static_cast<int>(arg - 1));
        return 0;
    }
    case VT_SETACTIVATE: {
        if (!perm)
            return -EPERM;
        struct vt_setactivate vsa;
        if (copy_from_user(&vsa, up, sizeof(vsa)))
            return -EFAULT;
        if (vsa.console == 0 || vsa.console > MAX_NR_CONSOLES)
            return -ENXIO;
        {
            console_guard guard;
            int ret = vc_allocate(vsa.console - 1);
            if (ret)
                return ret;
            vt_set_controller(vc_cons[vsa.console - 1].d, &vsa.mode);
        }
        (void)set_console(static_cast<int>(vsa.console - 1));
        return 0;
    }
    case VT_WAITACTIVE:
        if (!perm)
            return -EPERM;
        if (arg == 0 || arg > MAX_NR_CONSOLES)
            return -ENXIO;
        return vt_waitactive(static_cast<int>(arg));
    case VT_RELDISP: {
        if (!perm)
            return -EPERM;
        console_guard guard;
        if (vc->switch_mode.mode != VT_PROCESS)
            return -EINVAL;
        if (vc->new_vt != -1) {
            if (arg == 0) {
                vc->new_vt = -1;
                return 0;
            }
            int newvt = vc->new_vt;
            vc->new_vt = -1;
            int ret = vc_allocate(static_cast<unsigned>(newvt));
            if (ret)
                return ret;
            complete_change_console(vc_cons[newvt].d);
            return 0;
        }
        return arg == VT_ACKACQ ? 0 : -EINVAL;
    }
    case VT_DISALLOCATE:
        if (arg > MAX_NR_CONSOLES)
            return -ENXIO;
        if (arg == 0) {
            vt_disallocate_all();
            return 0;
        }
        return vt_disallocate(static_cast<unsigned>(arg - 1));
    case VT_RESIZE: {
        if (!perm)
            return -EPERM;
        struct vt_sizes v;
        if (copy_from_user(&v, up, sizeof(v)))
            return -EFAULT;
        for (int i = 0; i < MAX_NR_CONSOLES; i++) {
            console_guard guard;
            struct vc_console *vcp = vc_cons[i].d;
            if (vcp) {
                vcp->resize_user = 1;
                (void)vc_resize(vcp, v.v_cols, v.v_rows);
            }
        }
        return 0;
    }
    case VT_RESIZEX:
        if (!perm)
            return -EPERM;
        return vt_resizex(vc, static_cast<struct vt_consize *>(up));
    case VT_LOCKSWITCH:
    case VT_UNLOCKSWITCH:
        if (!capable(CAP_SYS_TTY_CONFIG))
            return -EPERM;
        vt_dont_switch = cmd == VT_LOCKSWITCH;
        return 0;
    case VT_GETHIFONTMASK:
        return put_user(vc->hi_font_mask, static_cast<unsigned short *>(up));
    case VT_WAITEVENT:
        return vt_event_wait_ioctl(static_cast<struct vt_event *>(up));
    case KDGETLED:
    case KDSETLED:
    case KDGKBLED:
    case KDSKBLED:
        return vt_do_kdskled(static_cast<int>(console), static_cast<int>(cmd), arg, perm);
    case KDGKBMETA:
        return put_user(static_cast<unsigned int>(vt_do_kdgkbmeta(static_cast<int>(console))),
                        static_cast<unsigned int *>(up));
    case KDSKBMETA:
        if (!perm)
            return -EPERM;
        return vt_do_kdskbmeta(static_cast<int>(console), static_cast<unsigned int>(arg));
    case KDGETKEYCODE:
    case KDSETKEYCODE:
        if (!capable(CAP_SYS_TTY_CONFIG))
            perm = false;
        return vt_do_kbkeycode_ioctl(static_cast<int>(cmd), static_cast<struct kbkeycode *>(up), perm);
    case KDGKBENT:
    case KDSKBENT:
        return vt_do_kdsk_ioctl(static_cast<int>(cmd), static_cast<struct kbentry *>(up), perm,
                                static_cast<int>(console));
    case KDGKBSENT:
    case KDSKBSENT:
        if (!capable(CAP_SYS_TTY_CONFIG))
            perm = false;
        return vt_do_kdgkb_ioctl(static_cast<int>(cmd), static_cast<struct kbsentry *>(up), perm);
    case KDGKBDIACR:
    case KDGKBDIACRUC:
    case KDSKBDIACR:
    case KDSKBDIACRUC:
        return vt_do_diacrit(cmd, up, perm);
    case KDKBDREP: {
        if (!capable(CAP_SYS_TTY_CONFIG))
            return -EPERM;
        struct kbd_repeat kbrep;
        if (copy_from_user(&kbrep, up, sizeof(kbrep)))
            return -EFAULT;
        int ret = kbd_rate(&kbrep);
        if (ret)
            return ret;
        return copy_to_user(up, &kbrep, sizeof(kbrep)) ? -EFAULT : 0;
    }
    case GIO_FONT: {
        struct console_font_op op = {KD_FONT_OP_GET, KD_FONT_FLAG_OLD, 8, 32, 256, static_cast<unsigned int>(arg)};
        return con_font_get(vc_cons[fg_console].d, &op);
    }
    case PIO_FONT: {
        if (!perm)
            return -EPERM;
        struct console_font_op op = {KD_FONT_OP_SET, KD_FONT_FLAG_OLD | KD_FONT_FLAG_DONT_RECALC, 8, 0, 256,
                                     static_cast<unsigned int>(arg)};
        return con_font_set(vc_cons[fg_console].d, &op);
    }
    case GIO_FONTX:
    case PIO_FONTX: {
        struct consolefontdesc cfdarg;
        if (copy_from_user(&cfdarg, up, sizeof(cfdarg)))
            return -EFAULT;
        struct console_font_op op = {0, KD_FONT_FLAG_OLD, 8, cfdarg.charheight, cfdarg.charcount, cfdarg.chardata};
        if (cmd == PIO_FONTX) {
            if (!perm)
                return -EPERM;
            op.op = KD_FONT_OP_SET;
            return con_font_set(vc_cons[fg_console].d, &op);
        }
        op.op = KD_FONT_OP_GET;
        int ret = con_font_get(vc_cons[fg_console].d, &op);
        if (ret)
            return ret;
        cfdarg.charheight = static_cast<unsigned short>(op.height);
        cfdarg.charcount = static_cast<unsigned short>(op.charcount);
        return copy_to_user(up, &cfdarg, sizeof(cfdarg)) ? -EFAULT : 0;
    }
    case PIO_FONTRESET: {
        if (!perm)
            return -EPERM;
        struct console_font_op op = {KD_FONT_OP_SET_DEFAULT, 0, 0, 0, 0, 0};
        return con_font_default(vc_cons[fg_console].d, &op);
    }
    case KDFONTOP: {
        struct console_font_op op;
        if (copy_from_user(&op, up, sizeof(op)))
            return -EFAULT;
        if (!perm && op.op != KD_FONT_OP_GET)
            return -EPERM;
        int ret;
        switch (op.op) {
        case KD_FONT_OP_SET: ret = con_font_set(vc, &op); break;
        case KD_FONT_OP_GET: ret = con_font_get(vc, &op); break;
        case KD_FONT_OP_SET_DEFAULT: ret = con_font_default(vc, &op); break;
        case KD_FONT_OP_COPY: ret = con_font_copy(vc, &op); break;
        default: ret = -ENOSYS;
        }
        if (ret)
            return ret;
        return copy_to_user(up, &op, sizeof(op)) ? -EFAULT : 0;
    }
    case GIO_UNIMAP:
    case PIO_UNIMAP:
        if (cmd == PIO_UNIMAP && !perm)
            return -EPERM;
        return do_unimap_ioctl(cmd, static_cast<struct unimapdesc *>(up), perm, vc);
    case PIO_UNIMAPCLR: {
        if (!perm)
            return -EPERM;
        struct unimapinit ui;
        return copy_from_user(&ui, up, sizeof(ui)) ? -EFAULT : 0;
    }
    case KDSIGACCEPT: {
        if (!perm || !capable(CAP_KILL))
            return -EPERM;
        if (arg < 1 || arg > 128 || arg == SIGKILL)
            return -EINVAL;
        struct pid *old;
        spin_lock_irq(&vt_spawn_con.lock);
        old = vt_spawn_con.pid;
        vt_spawn_con.pid = get_pid(task_pid(current));
        vt_spawn_con.sig = static_cast<int>(arg);
        spin_unlock_irq(&vt_spawn_con.lock);
        put_pid(old);
        return 0;
    }
    default:
        return -ENOIOCTLCMD;
    }
}

int vt_move_to_console(unsigned int vt, int alloc)
{
    int prev;
    {
        console_guard guard;
        if (disable_vt_switch)
            return 0;
        prev = fg_console;
        if (alloc && vc_allocate(vt))
            return -ENOSPC;
    }
    if (set_console(static_cast<int>(vt)))
        return -EIO;
    if (vt_waitactive(static_cast<int>(vt) + 1))
        return -EINTR;
    return prev;
}

void pm_set_vt_switch(int do_switch)
{
    console_guard guard;
    disable_vt_switch = !do_switch;
}

}  // extern "C"
