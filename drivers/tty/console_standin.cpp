// The least console device on 5:1 until the terminal layer's /dev/console
// exists: writes go to the kernel's consoles, reads see the end of input.
// If the terminal layer registered 5:1 first, this one stays out.
#include <asm/uaccess.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/timer.h>

extern "C" {

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const struct file_operations *fops);

namespace {

ssize_t console_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    char chunk[128];
    size_t done = 0;
    while (done < count) {
        size_t n = count - done < sizeof(chunk) ? count - done : sizeof(chunk);
        if (copy_from_user(chunk, buf + done, n))
            return done ? (ssize_t)done : -EFAULT;
        for (struct console *c = console_drivers; c; c = c->next)
            if ((c->flags & CON_ENABLED) && c->write)
                c->write(c, chunk, n);
        done += n;
    }
    return done;
}

// No input yet: the receiver belongs to the serial driver, which this
// stand-in does not reach; a read is the end of input.
ssize_t console_read(struct file *file, char *buf, size_t count, loff_t *ppos) { return 0; }

int console_open(struct inode *inode, struct file *file) { return 0; }

const struct file_operations console_standin_fops = {
    .owner = nullptr,
    .read = console_read,
    .write = console_write,
    .open = console_open,
};

}  // namespace

static int __init console_standin_init(void)
{
    __register_chrdev(5, 1, 1, "/dev/console", &console_standin_fops);
    return 0;
}
late_initcall(console_standin_init);

}  // extern "C"
