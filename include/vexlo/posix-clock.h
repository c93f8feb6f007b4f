/* Dynamic POSIX clocks: a driver publishes a clock as a character device,
 * and a program uses it through the clock and timer calls with an id made
 * from the open descriptor. */
#pragma once

#include <vexlo/cdev.h>
#include <vexlo/compiler.h>
#include <vexlo/fs.h>
#include <vexlo/kref.h>
#include <vexlo/rwsem.h>
#include <vexlo/types.h>

struct k_itimer;
struct itimerspec;
struct poll_table_struct;
struct posix_clock;
struct timespec;
struct timex;
struct vm_area_struct;

/* The driver's operations; any may be left empty. */
struct posix_clock_operations {
    struct module *owner;
    int (*clock_adjtime)(struct posix_clock *pc, struct timex *tx);
    int (*clock_gettime)(struct posix_clock *pc, struct timespec *ts);
    int (*clock_getres)(struct posix_clock *pc, struct timespec *ts);
    int (*clock_settime)(struct posix_clock *pc, const struct timespec *ts);
    int (*timer_create)(struct posix_clock *pc, struct k_itimer *kit);
    int (*timer_delete)(struct posix_clock *pc, struct k_itimer *kit);
    void (*timer_gettime)(struct posix_clock *pc, struct k_itimer *kit, struct itimerspec *tsp);
    int (*timer_settime)(struct posix_clock *pc, struct k_itimer *kit, int flags, struct itimerspec *tsp,
                         struct itimerspec *old);
    int (*fasync)(struct posix_clock *pc, int fd, struct file *file, int on);
    long (*ioctl)(struct posix_clock *pc, unsigned int cmd, unsigned long arg);
    int (*mmap)(struct posix_clock *pc, struct vm_area_struct *vma);
    int (*open)(struct posix_clock *pc, fmode_t f_mode);
    unsigned int (*poll)(struct posix_clock *pc, struct file *file, struct poll_table_struct *wait);
    int (*release)(struct posix_clock *pc);
    ssize_t (*read)(struct posix_clock *pc, unsigned int flags, char *buf, size_t cnt);
};

/* Embedded in the driver's record. The record may outlive its
 * registration: open files hold references, and `release` runs when the
 * last one goes. */
struct posix_clock {
    struct posix_clock_operations ops;
    struct cdev cdev;
    struct kref kref;         // 1 for the registration, 1 per open file
    struct rw_semaphore rwsem;  // read: every forwarded call; write: unregistration
    bool zombie;              // unregistered: every call now fails
    void (*release)(struct posix_clock *clk);
};

__BEGIN_C
[[nodiscard]] int posix_clock_register(struct posix_clock *clk, u32 devid);
void posix_clock_unregister(struct posix_clock *clk);
extern struct k_clock clock_posix_dynamic;
__END_C
