// The frame-buffer core: the table of registered frame buffers behind
// /dev/fbN (major 29), their ioctls, plain read/write and mmap of the pixel
// memory, mode setting, panning and blanking, the listener chain, the
// "video=" boot option and /proc/fb.
#include <asm/pgtable-bits.h>
#include <asm/uaccess.h>
#include <vexlo/cdev.h>
#include <vexlo/device.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/fb.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/kdev_t.h>
#include <vexlo/kmod.h>
#include <vexlo/mm_area.h>
#include <vexlo/mm_types.h>
#include <vexlo/module.h>
#include <vexlo/printk.h>
#include <vexlo/proc_fs.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

extern "C" {

struct fb_info *registered_fb[FB_MAX];  // guarded by registration_lock
int num_registered_fb;                  // guarded by registration_lock
struct class_ *fb_class;
char *fb_mode_option;
char *video_options[FB_MAX];
int ofonly;
DEFINE_MUTEX(registration_lock);  // the table, its count and /proc/fb
BLOCKING_NOTIFIER_HEAD(fb_notifier_list);

}  // extern "C"

namespace {

constexpr u32 VGA_FB_PHYS = 0xA0000;

struct fb_info *get_fb_info(unsigned int idx)
{
    if (idx >= FB_MAX)
        return nullptr;
    vx::mutex_guard g(registration_lock);
    struct fb_info *info = registered_fb[idx];
    if (info)
        atomic_inc(&info->count);
    return info;
}

void put_fb_info(struct fb_info *info)
{
    if (!atomic_dec_and_test(&info->count))
        return;
    if (info->fbops && info->fbops->fb_destroy)
        info->fbops->fb_destroy(info);
}

// The info an open file refers to, or none once its frame buffer left the
// table (a newer one in the same slot is not the file's).
struct fb_info *file_fb_info(struct file *file)
{
    unsigned int idx = iminor(file_inode(file));
    struct fb_info *info = registered_fb[idx];
    if (info != file->private_data)
        info = nullptr;
    return info;
}

unsigned long fb_total(const struct fb_info *info)
{
    return info->screen_size ? info->screen_size : info->fix.smem_len;
}

ssize_t fb_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    struct fb_info *info = file_fb_info(file);
    if (!info || !info->screen_base)
        return -ENODEV;
    if (info->state != FBINFO_STATE_RUNNING)
        return -EPERM;
    if (info->fbops->fb_read)
        return info->fbops->fb_read(info, buf, count, ppos);
    unsigned long p = *ppos;
    unsigned long total = fb_total(info);
    if (*ppos < 0 || p >= total)
        return 0;
    if (count >= total)
        count = total;
    if (count + p > total)
        count = total - p;
    if (!count)
        return 0;
    u8 *buffer = static_cast<u8 *>(kmalloc(count > PAGE_SIZE ? PAGE_SIZE : count, GFP_KERNEL));
    if (!buffer)
        return -ENOMEM;
    const u8 *src = reinterpret_cast<const u8 *>(info->screen_base + p);
    if (info->fbops->fb_sync)
        info->fbops->fb_sync(info);
    ssize_t cnt = 0;
    int err = 0;
    while (count) {
        size_t c = count > PAGE_SIZE ? PAGE_SIZE : count;
        memcpy(buffer, src, c);
        src += c;
        if (copy_to_user(buf, buffer, c)) {
            err = -EFAULT;
            break;
        }
        *ppos += c;
        buf += c;
        cnt += c;
        count -= c;
    }
    kfree(buffer);
    return err ? err : cnt;
}

ssize_t fb_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    struct fb_info *info = file_fb_info(file);
    if (!info || !info->screen_base)
        return -ENODEV;
    if (info->state != FBINFO_STATE_RUNNING)
        return -EPERM;
    if (info->fbops->fb_write)
        return info->fbops->fb_write(info, buf, count, ppos);
    unsigned long p = *ppos;
    unsigned long total = fb_total(info);
    if (*ppos < 0 || p > total)
        return -EFBIG;
    int err = 0;
    if (count > total) {
        err = -EFBIG;
        count = total;
    }
    if (count + p > total) {
        if (!err)
            err = -ENOSPC;
        count = total - p;
    }
    if (!count)
        return err;
    u8 *buffer = static_cast<u8 *>(kmalloc(count > PAGE_SIZE ? PAGE_SIZE : count, GFP_KERNEL));
    if (!buffer)
        return -ENOMEM;
    u8 *dst = reinterpret_cast<u8 *>(info->screen_base + p);
    if (info->fbops->fb_sync)
        info->fbops->fb_sync(info);
    ssize_t cnt = 0;
    while (count) {
        size_t c = count > PAGE_SIZE ? PAGE_SIZE : count;
        if (copy_from_user(buffer, buf, c)) {
            err = -EFAULT;
            break;
        }
        memcpy(dst, buffer, c);
        dst += c;
        *ppos += c;
        buf += c;
        cnt += c;
        count -= c;
    }
    kfree(buffer);
    return cnt ? cnt : err;
}

// Takes the console lock and the info's lock, in that order; false (with
// nothing held) when the driver has gone.
bool lock_console_and_fb(struct fb_info *info)
{
    console_lock();
    if (!lock_fb_info(info)) {
        console_unlock();
        return false;
    }
    return true;
}

void unlock_console_and_fb(struct fb_info *info)
{
    unlock_fb_info(info);
    console_unlock();
}

long do_fb_ioctl(struct fb_info *info, unsigned int cmd, unsigned long arg)
{
    void *argp = reinterpret_cast<void *>(arg);
    struct fb_var_info var;
    struct fb_event event;
    struct fb_con2fbmap con2fb;
    struct fb_cmap_user cmap_from;
    long ret = 0;

    switch (cmd) {
    case FBIOGET_VSCREENINFO:
        if (!lock_fb_info(info))
            return -ENODEV;
        var = info->var;
        unlock_fb_info(info);
        return copy_to_user(argp, &var, sizeof(var)) ? -EFAULT : 0;
    case FBIOPUT_VSCREENINFO:
        if (copy_from_user(&var, argp, sizeof(var)))
            return -EFAULT;
        if (!lock_console_and_fb(info))
            return -ENODEV;
        info->flags |= FBINFO_MISC_USEREVENT;
        ret = fb_set_var(info, &var);
        info->flags &= ~FBINFO_MISC_USEREVENT;
        unlock_console_and_fb(info);
        if (!ret && copy_to_user(argp, &var, sizeof(var)))
            ret = -EFAULT;
        return ret;
    case FBIOGET_FSCREENINFO: {
        struct fb_fix_info fix;
        if (!lock_fb_info(info))
            return -ENODEV;
        fix = info->fix;
        unlock_fb_info(info);
        return copy_to_user(argp, &fix, sizeof(fix)) ? -EFAULT : 0;
    }
    case FBIOPUTCMAP:
        if (copy_from_user(&cmap_from, argp, sizeof(cmap_from)))
            return -EFAULT;
        return fb_set_user_cmap(&cmap_from, info);
    case FBIOGETCMAP: {
        if (copy_from_user(&cmap_from, argp, sizeof(cmap_from)))
            return -EFAULT;
        if (!lock_fb_info(info))
            return -ENODEV;
        // Copied out under the lock so a concurrent map change cannot
        // free the arrays while they are read.
        ret = fb_cmap_to_user(&info->cmap, &cmap_from);
        unlock_fb_info(info);
        return ret;
    }
    case FBIOPAN_DISPLAY:
        if (copy_from_user(&var, argp, sizeof(var)))
            return -EFAULT;
        if (!lock_console_and_fb(info))
            return -ENODEV;
        ret = fb_pan_display(info, &var);
        unlock_console_and_fb(info);
        if (!ret && copy_to_user(argp, &var, sizeof(var)))
            return -EFAULT;
        return ret;
    case FBIO_CURSOR:
        return -EINVAL;
    case FBIOGET_CON2FBMAP:
        if (copy_from_user(&con2fb, argp, sizeof(con2fb)))
            return -EFAULT;
        if (con2fb.console < 1 || con2fb.console > 63)
            return -EINVAL;
        con2fb.framebuffer = u32(-1);
        event.data = &con2fb;
        if (!lock_fb_info(info))
            return -ENODEV;
        event.info = info;
        fb_notifier_call_chain(FB_EVENT_GET_CONSOLE_MAP, &event);
        unlock_fb_info(info);
        return copy_to_user(argp, &con2fb, sizeof(con2fb)) ? -EFAULT : 0;
    case FBIOPUT_CON2FBMAP:
        if (copy_from_user(&con2fb, argp, sizeof(con2fb)))
            return -EFAULT;
        if (con2fb.console < 1 || con2fb.console > 63)
            return -EINVAL;
        if (con2fb.framebuffer >= FB_MAX)
            return -EINVAL;
        if (!registered_fb[con2fb.framebuffer])
            (void)request_module("fb%d", con2fb.framebuffer);
        if (!registered_fb[con2fb.framebuffer])
            return -EINVAL;
        event.data = &con2fb;
        if (!lock_console_and_fb(info))
            return -ENODEV;
        event.info = info;
        ret = fb_notifier_call_chain(FB_EVENT_SET_CONSOLE_MAP, &event);
        unlock_console_and_fb(info);
        return ret;
    case FBIOBLANK:
        if (!lock_console_and_fb(info))
            return -ENODEV;
        info->flags |= FBINFO_MISC_USEREVENT;
        ret = fb_blank(info, int(arg));
        info->flags &= ~FBINFO_MISC_USEREVENT;
        unlock_console_and_fb(info);
        return ret;
    default:
        if (!lock_fb_info(info))
            return -ENODEV;
        ret = info->fbops->fb_ioctl ? info->fbops->fb_ioctl(info, cmd, arg) : -ENOTTY;
        unlock_fb_info(info);
        return ret;
    }
}

long fb_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct fb_info *info = file_fb_info(file);
    if (!info)
        return -ENODEV;
    return do_fb_ioctl(info, cmd, arg);
}

int fb_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct fb_info *info = file_fb_info(file);
    if (!info)
        return -ENODEV;
    const struct fb_ops *fb = info->fbops;
    if (!fb)
        return -ENODEV;
    vx::mutex_guard g(info->mm_lock);
    if (fb->fb_mmap)
        return fb->fb_mmap(info, vma);
    // The pixel memory first, then the register area in the pages after it.
    unsigned long start = info->fix.smem_start;
    u32 len = info->fix.smem_len;
    unsigned long mmio_pgoff = PAGE_ALIGN((start & ~PAGE_MASK) + len) >> PAGE_SHIFT;
    if (vma->vm_pgoff >= mmio_pgoff) {
        if (info->var.accel_flags)
            return -EINVAL;
        vma->vm_pgoff -= mmio_pgoff;
        start = info->fix.mmio_start;
        len = info->fix.mmio_len;
    }
    vma->vm_page_prot = (vma->vm_page_prot & ~_CACHE_MASK) | _CACHE_UNCACHED;
    return vm_iomap_memory(vma, start, len);
}

int fb_open(struct inode *inode, struct file *file)
{
    unsigned int fbidx = iminor(inode);
    if (fbidx >= FB_MAX)
        return -ENODEV;
    struct fb_info *info = get_fb_info(fbidx);
    if (!info) {
        (void)request_module("fb%d", fbidx);
        info = get_fb_info(fbidx);
        if (!info)
            return -ENODEV;
    }
    int res = 0;
    {
        vx::mutex_guard g(info->lock);
        if (!info->fbops || !try_module_get(info->fbops->owner)) {
            res = -ENODEV;
        } else {
            file->private_data = info;
            if (info->fbops->fb_open) {
                res = info->fbops->fb_open(info, 1);
                if (res)
                    module_put(info->fbops->owner);
            }
        }
    }
    if (res)
        put_fb_info(info);
    return res;
}

int fb_release(struct inode *inode, struct file *file)
{
    auto *info = static_cast<struct fb_info *>(file->private_data);
    {
        vx::mutex_guard g(info->lock);
        // A driver that has gone cleared its operations; there is nothing
        // of it left to call.
        if (info->fbops) {
            if (info->fbops->fb_release)
                info->fbops->fb_release(info, 1);
            module_put(info->fbops->owner);
        }
    }
    put_fb_info(info);
    return 0;
}

const struct file_operations fb_fops = {
    .owner = THIS_MODULE,
    .read = fb_read,
    .write = fb_write,
    .unlocked_ioctl = fb_ioctl,
    .mmap = fb_mmap,
    .open = fb_open,
    .release = fb_release,
};

void *fb_seq_start(struct seq_file *m, loff_t *pos)
{
    mutex_lock(&registration_lock);
    return (*pos < FB_MAX) ? pos : nullptr;
}

void *fb_seq_next(struct seq_file *m, void *v, loff_t *pos)
{
    (*pos)++;
    return (*pos < FB_MAX) ? pos : nullptr;
}

void fb_seq_stop(struct seq_file *m, void *v) { mutex_unlock(&registration_lock); }

int fb_seq_show(struct seq_file *m, void *v)
{
    int i = int(*static_cast<loff_t *>(v));
    struct fb_info *fi = registered_fb[i];
    if (fi)
        seq_printf(m, "%d %s\n", fi->node, fi->fix.id);
    return 0;
}

const struct seq_operations proc_fb_seq_ops = {
    .start = fb_seq_start,
    .stop = fb_seq_stop,
    .next = fb_seq_next,
    .show = fb_seq_show,
};

int proc_fb_open(struct inode *inode, struct file *file) { return seq_open(file, &proc_fb_seq_ops); }

const struct file_operations fb_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_fb_open,
    .release = seq_release,
};

bool apertures_overlap(const struct fb_aperture *gen, const struct fb_aperture *hw)
{
    if (gen->base == hw->base)
        return true;
    return gen->base > hw->base && gen->base < hw->base + hw->size;
}

bool fb_do_apertures_overlap(const struct apertures_struct *gena, const struct apertures_struct *hwa)
{
    if (!hwa || !gena)
        return false;
    for (unsigned i = 0; i < hwa->count; i++) {
        const struct fb_aperture *h = &hwa->ranges[i];
        for (unsigned j = 0; j < gena->count; j++) {
            const struct fb_aperture *g = &gena->ranges[j];
            pr_debug("checking generic (%llx %llx) vs hw (%llx %llx)\n", (unsigned long long)g->base,
                     (unsigned long long)g->size, (unsigned long long)h->base, (unsigned long long)h->size);
            if (apertures_overlap(g, h))
                return true;
        }
    }
    return false;
}

int do_unregister_framebuffer(struct fb_info *fb_info);

int do_remove_conflicting_framebuffers(struct apertures_struct *a, const char *name, bool primary)
{
    for (int i = 0; i < FB_MAX; i++) {
        struct fb_info *registered = registered_fb[i];
        if (!registered || !(registered->flags & FBINFO_MISC_FIRMWARE))
            continue;
        struct apertures_struct *gen = registered->apertures;
        if (fb_do_apertures_overlap(gen, a) ||
            (primary && gen && gen->count && gen->ranges[0].base == VGA_FB_PHYS)) {
            printk(KERN_INFO "fb: switching to %s from %s\n", name, registered->fix.id);
            int ret = do_unregister_framebuffer(registered);
            if (ret)
                return ret;
        }
    }
    return 0;
}

int do_register_checked(struct fb_info *fb_info, bool foreign)
{
    if (foreign) {
        printk(KERN_ERR "%s: enable CONFIG_FB_BIG_ENDIAN to support this framebuffer\n", fb_info->fix.id);
        return -ENOSYS;
    }
    int ret = do_remove_conflicting_framebuffers(fb_info->apertures, fb_info->fix.id, false);
    if (ret)
        return ret;
    if (num_registered_fb == FB_MAX)
        return -ENXIO;
    num_registered_fb++;
    int i = 0;
    while (i < FB_MAX && registered_fb[i])
        i++;
    fb_info->node = i;
    atomic_set(&fb_info->count, 1);
    __mutex_init(&fb_info->lock, "&fb_info->lock", nullptr);
    __mutex_init(&fb_info->mm_lock, "&fb_info->mm_lock", nullptr);

    fb_info->dev = fb_class ? device_create(fb_class, fb_info->device, MKDEV(FB_MAJOR, i), nullptr, "fb%d", i)
                            : static_cast<struct device *>(ERR_PTR(-ENODEV));
    if (IS_ERR(fb_info->dev)) {
        printk(KERN_WARNING "Unable to create device for framebuffer %d; errno = %ld\n", i,
               PTR_ERR(fb_info->dev));
        fb_info->dev = nullptr;
    } else {
        (void)fb_init_device(fb_info);
    }

    if (!fb_info->pixmap.addr) {
        fb_info->pixmap.addr = static_cast<u8 *>(kmalloc(FB_PIXMAP_SIZE, GFP_KERNEL));
        if (fb_info->pixmap.addr) {
            fb_info->pixmap.size = FB_PIXMAP_SIZE;
            fb_info->pixmap.buf_align = 1;
            fb_info->pixmap.scan_align = 1;
            fb_info->pixmap.access_align = 32;
            fb_info->pixmap.flags = FB_PIXMAP_DEFAULT;
        }
    }
    fb_info->pixmap.offset = 0;
    if (!fb_info->pixmap.blit_x)
        fb_info->pixmap.blit_x = ~0u;
    if (!fb_info->pixmap.blit_y)
        fb_info->pixmap.blit_y = ~0u;
    if (!fb_info->modelist.prev || !fb_info->modelist.next)
        INIT_LIST_HEAD(&fb_info->modelist);

    struct fb_video_mode mode;
    fb_var_to_videomode(&mode, &fb_info->var);
    (void)fb_add_videomode(&mode, &fb_info->modelist);
    registered_fb[i] = fb_info;

    struct fb_event event = {.info = fb_info, .data = nullptr};
    if (!lock_console_and_fb(fb_info))
        return -ENODEV;
    fb_notifier_call_chain(FB_EVENT_FB_REGISTERED, &event);
    unlock_console_and_fb(fb_info);
    return 0;
}

int do_unregister_framebuffer(struct fb_info *fb_info)
{
    int i = fb_info->node;
    if (i < 0 || i >= FB_MAX || registered_fb[i] != fb_info)
        return -EINVAL;
    struct fb_event event = {.info = fb_info, .data = nullptr};
    if (!lock_console_and_fb(fb_info))
        return -ENODEV;
    int ret = fb_notifier_call_chain(FB_EVENT_FB_UNBIND, &event);
    unlock_console_and_fb(fb_info);
    if (ret)
        return -EINVAL;

    unlink_framebuffer(fb_info);
    if (fb_info->pixmap.addr && (fb_info->pixmap.flags & FB_PIXMAP_DEFAULT)) {
        kfree(fb_info->pixmap.addr);
        fb_info->pixmap.addr = nullptr;
    }
    fb_destroy_modelist(&fb_info->modelist);
    registered_fb[i] = nullptr;
    num_registered_fb--;
    fb_cleanup_device(fb_info);
    console_lock();
    fb_notifier_call_chain(FB_EVENT_FB_UNREGISTERED, &event);
    console_unlock();
    put_fb_info(fb_info);
    return 0;
}

}  // namespace

extern "C" {

int fb_register_client(struct notifier_block *nb) { return blocking_notifier_chain_register(&fb_notifier_list, nb); }

int fb_unregister_client(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&fb_notifier_list, nb);
}

int fb_notifier_call_chain(unsigned long val, void *v)
{
    return blocking_notifier_call_chain(&fb_notifier_list, val, v);
}

int lock_fb_info(struct fb_info *info)
{
    mutex_lock(&info->lock);
    if (!info->fbops) {
        mutex_unlock(&info->lock);
        return 0;
    }
    return 1;
}

int register_framebuffer(struct fb_info *fb_info)
{
    // The flag is cleared and set again as it was: it now stands for pixel
    // arithmetic of the other byte order, which this system lacks.
    bool foreign = fb_info->flags & FBINFO_FOREIGN_ENDIAN;
    fb_info->flags &= ~FBINFO_FOREIGN_ENDIAN;
    if (foreign)
        fb_info->flags |= FBINFO_FOREIGN_ENDIAN;
    vx::mutex_guard g(registration_lock);
    return do_register_checked(fb_info, foreign);
}

int unregister_framebuffer(struct fb_info *fb_info)
{
    vx::mutex_guard g(registration_lock);
    return do_unregister_framebuffer(fb_info);
}

void unlink_framebuffer(struct fb_info *fb_info)
{
    int i = fb_info->node;
    if (i < 0 || i >= FB_MAX || registered_fb[i] != fb_info)
        return;
    if (fb_info->dev) {
        device_destroy(fb_class, MKDEV(FB_MAJOR, i));
        fb_info->dev = nullptr;
    }
}

int remove_conflicting_framebuffers(struct apertures_struct *a, const char *name, bool primary)
{
    vx::mutex_guard g(registration_lock);
    return do_remove_conflicting_framebuffers(a, name, primary);
}

int fb_pan_display(struct fb_info *info, struct fb_var_info *var)
{
    const struct fb_fix_info *fix = &info->fix;
    u32 xres = info->var.xres, yres = info->var.yres;
    int err = 0;
    if (var->yoffset > 0) {
        if (var->vmode & FB_VMODE_YWRAP) {
            if (!fix->ywrapstep || (var->yoffset % fix->ywrapstep))
                err = -EINVAL;
            else
                yres = 0;
        } else if (!fix->ypanstep || (var->yoffset % fix->ypanstep)) {
            err = -EINVAL;
        }
    }
    if (var->xoffset > 0 && (!fix->xpanstep || (var->xoffset % fix->xpanstep)))
        err = -EINVAL;
    if (err || !info->fbops->fb_pan_display || var->yoffset > info->var.yres_virtual - yres ||
        var->xoffset > info->var.xres_virtual - xres)
        return -EINVAL;
    err = info->fbops->fb_pan_display(var, info);
    if (err)
        return err;
    info->var.xoffset = var->xoffset;
    info->var.yoffset = var->yoffset;
    if (var->vmode & FB_VMODE_YWRAP)
        info->var.vmode |= FB_VMODE_YWRAP;
    else
        info->var.vmode &= ~FB_VMODE_YWRAP;
    return 0;
}

namespace {

int fb_check_caps(struct fb_info *info, struct fb_var_info *var, u32 activate)
{
    struct fb_blit_caps caps = {}, fbcaps = {};
    caps.flags = (activate & FB_ACTIVATE_ALL) ? 1 : 0;
    struct fb_event event = {.info = info, .data = &caps};
    fb_notifier_call_chain(FB_EVENT_GET_REQ, &event);
    info->fbops->fb_get_caps(info, &fbcaps, var);
    if (((fbcaps.x ^ caps.x) & caps.x) || ((fbcaps.y ^ caps.y) & caps.y) || fbcaps.len < caps.len)
        return -EINVAL;
    return 0;
}

bool bitfield_zero(const struct fb_bitfield &b) { return !b.offset && !b.length && !b.msb_right; }

}  // namespace

int fb_set_var(struct fb_info *info, struct fb_var_info *var)
{
    int flags = info->flags;
    int ret = 0;
    if (var->activate & FB_ACTIVATE_INV_MODE) {
        struct fb_video_mode mode1, mode2;
        fb_var_to_videomode(&mode1, var);
        fb_var_to_videomode(&mode2, &info->var);
        // The mode in use cannot be removed.
        if (fb_mode_is_equal(&mode1, &mode2))
            return -EINVAL;
        struct fb_event event = {.info = info, .data = &mode1};
        if (fb_notifier_call_chain(FB_EVENT_MODE_DELETE, &event))
            return -EINVAL;
        fb_delete_videomode(&mode1, &info->modelist);
        return 0;
    }
    if (!(var->activate & FB_ACTIVATE_FORCE) && !memcmp(&info->var, var, sizeof(*var)))
        return 0;

    u32 activate = var->activate;
    if ((info->fix.capabilities & FB_CAP_FOURCC) && var->grayscale > 1) {
        if (!bitfield_zero(var->red) || !bitfield_zero(var->green) || !bitfield_zero(var->blue) ||
            !bitfield_zero(var->transp))
            return -EINVAL;
    }
    if (!info->fbops->fb_check_var) {
        *var = info->var;
        return 0;
    }
    ret = info->fbops->fb_check_var(var, info);
    if (ret)
        return ret;
    if ((var->activate & FB_ACTIVATE_MASK) != FB_ACTIVATE_NOW)
        return 0;
    if (info->fbops->fb_get_caps) {
        ret = fb_check_caps(info, var, activate);
        if (ret)
            return ret;
    }
    struct fb_var_info old_var = info->var;
    info->var = *var;
    if (info->fbops->fb_set_par) {
        ret = info->fbops->fb_set_par(info);
        if (ret) {
            info->var = old_var;
            printk(KERN_WARNING "detected fb_set_par error, error code: %d\n", ret);
            return ret;
        }
    }
    (void)fb_pan_display(info, &info->var);
    (void)fb_set_cmap(&info->cmap, info);
    struct fb_video_mode mode;
    fb_var_to_videomode(&mode, &info->var);
    if (info->modelist.prev && info->modelist.next && !list_empty(&info->modelist))
        ret = fb_add_videomode(&mode, &info->modelist);
    if (ret)
        return ret;
    if (flags & FBINFO_MISC_USEREVENT) {
        info->flags &= ~FBINFO_MISC_USEREVENT;
        int evnt = (activate & FB_ACTIVATE_ALL) ? FB_EVENT_MODE_CHANGE_ALL : FB_EVENT_MODE_CHANGE;
        struct fb_event event = {.info = info, .data = &mode};
        fb_notifier_call_chain(evnt, &event);
    }
    return 0;
}

int fb_blank(struct fb_info *info, int blank)
{
    if (blank > FB_BLANK_POWERDOWN)
        blank = FB_BLANK_POWERDOWN;
    struct fb_event event = {.info = info, .data = &blank};
    int early_ret = fb_notifier_call_chain(FB_EARLY_EVENT_BLANK, &event);
    int ret = info->fbops->fb_blank ? info->fbops->fb_blank(blank, info) : -EINVAL;
    if (!ret)
        fb_notifier_call_chain(FB_EVENT_BLANK, &event);
    else if (!early_ret)
        fb_notifier_call_chain(FB_R_EARLY_EVENT_BLANK, &event);
    return ret;
}

void fb_set_suspend(struct fb_info *info, int state)
{
    struct fb_event event = {.info = info, .data = nullptr};
    if (state) {
        fb_notifier_call_chain(FB_EVENT_SUSPEND, &event);
        info->state = FBINFO_STATE_SUSPENDED;
    } else {
        info->state = FBINFO_STATE_RUNNING;
        fb_notifier_call_chain(FB_EVENT_RESUME, &event);
    }
}

int fb_get_color_depth(struct fb_var_info *var, struct fb_fix_info *fix)
{
    if (fix->visual == FB_VISUAL_MONO01 || fix->visual == FB_VISUAL_MONO10)
        return 1;
    if (var->green.length == var->blue.length && var->green.length == var->red.length &&
        var->green.offset == var->blue.offset && var->green.offset == var->red.offset)
        return int(var->green.length);
    return int(var->green.length + var->red.length + var->blue.length);
}

u8 *fb_get_buffer_offset(struct fb_info *info, struct fb_pixmap *buf, u32 size)
{
    u32 align = buf->buf_align - 1;
    u8 *addr = buf->addr;
    bool sync = info->fbops->fb_sync && (buf->flags & FB_PIXMAP_SYNC);
    if (buf->flags & FB_PIXMAP_IO) {
        if (sync)
            info->fbops->fb_sync(info);
        return addr;
    }
    u32 offset = (buf->offset + align) & ~align;
    if (offset + size > buf->size) {
        if (sync)
            info->fbops->fb_sync(info);
        offset = 0;
    }
    buf->offset = offset + size;
    return addr + offset;
}

void fb_pad_aligned_buffer(u8 *dst, u32 d_pitch, u8 *src, u32 s_pitch, u32 height)
{
    for (u32 i = 0; i < height; i++) {
        memcpy(dst, src, s_pitch);
        src += s_pitch;
        dst += d_pitch;
    }
}

void fb_pad_unaligned_buffer(u8 *dst, u32 d_pitch, u8 *src, u32 idx, u32 height, u32 shift_high,
                             u32 shift_low, u32 mod)
{
    u8 mask = u8(0xff << shift_high);
    for (u32 i = 0; i < height; i++) {
        for (u32 j = 0; j < idx; j++) {
            dst[j] = u8((dst[j] & mask) | (*src >> shift_low));
            dst[j + 1] = u8(*src << shift_high);
            src++;
        }
        dst[idx] = u8((dst[idx] & mask) | (*src >> shift_low));
        if (shift_high < mod)
            dst[idx + 1] = u8(*src << shift_high);
        src++;
        dst += d_pitch;
    }
}

int fb_new_modelist(struct fb_info *info)
{
    struct list_head *pos, *n;
    struct fb_var_info var = info->var;
    int err = 1;
    list_for_each_safe(pos, n, &info->modelist) {
        auto *modelist = list_entry(pos, struct fb_mode_entry, list);
        struct fb_video_mode *m = &modelist->mode;
        fb_videomode_to_var(&var, m);
        var.activate = FB_ACTIVATE_TEST;
        err = fb_set_var(info, &var);
        // A mode the driver refuses or would change is not offered.
        struct fb_video_mode tried;
        fb_var_to_videomode(&tried, &var);
        if (err || !fb_mode_is_equal(m, &tried)) {
            list_del(pos);
            kfree(pos);
        }
    }
    err = 1;
    if (!list_empty(&info->modelist)) {
        struct fb_event event = {.info = info, .data = nullptr};
        err = fb_notifier_call_chain(FB_EVENT_NEW_MODELIST, &event);
    }
    return err;
}

int fb_prepare_logo(struct fb_info *info, int rotate) { return 0; }
int fb_show_logo(struct fb_info *info, int rotate) { return 0; }

int fb_get_options(const char *name, char **option)
{
    char *options = nullptr;
    int retval = 0;
    size_t name_len = strlen(name);
    if (name_len && ofonly && strncmp(name, "offb", 4))
        retval = 1;
    if (name_len && !retval) {
        for (int i = 0; i < FB_MAX; i++) {
            char *opt = video_options[i];
            if (!opt || !opt[0])
                continue;
            if (!strncmp(name, opt, name_len) && opt[name_len] == ':')
                options = opt + name_len + 1;
        }
    }
    if (!options && option && fb_mode_option)
        options = kstrdup(fb_mode_option, GFP_KERNEL);
    if (options && !strncmp(options, "off", 3))
        retval = 1;
    if (option)
        *option = options;
    return retval;
}

int video_setup(char *options)
{
    if (!options || !*options)
        return 1;
    if (!strncmp(options, "ofonly", 6)) {
        ofonly = 1;
        return 1;
    }
    if (!strchr(options, ':')) {
        fb_mode_option = options;
        return 1;
    }
    for (int i = 0; i < FB_MAX; i++) {
        if (!video_options[i]) {
            video_options[i] = options;
            break;
        }
    }
    return 1;
}
__setup("video=", video_setup);

int __init fbmem_init(void)
{
    (void)proc_create("fb", 0, nullptr, &fb_proc_fops);
    if (__register_chrdev(FB_MAJOR, 0, 256, "fb", &fb_fops) < 0)
        printk("unable to get major %d for fb devs\n", FB_MAJOR);
    fb_class = class_create(THIS_MODULE, "graphics");
    if (IS_ERR(fb_class)) {
        printk(KERN_WARNING "Unable to create fb class; errno = %ld\n", PTR_ERR(fb_class));
        fb_class = nullptr;
    }
    return 0;
}
subsys_initcall(fbmem_init);

}  // extern "C"
