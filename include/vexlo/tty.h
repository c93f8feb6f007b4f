/* Terminals: drivers, terminal objects, settings, ports and the flip
 * buffers between a driver and the line discipline. */
#pragma once

#include <uapi/asm/ioctls.h>
#include <uapi/asm/termios.h>
#include <vexlo/device.h>
#include <vexlo/kref.h>
#include <vexlo/llist.h>
#include <vexlo/mutex.h>
#include <vexlo/spinlock.h>
#include <vexlo/wait.h>
#include <vexlo/workqueue.h>

struct ktermios {
    u32 c_iflag;
    u32 c_oflag;
    u32 c_cflag;
    u32 c_lflag;
    u8 c_line;
    u8 c_cc[NCCS];
    u32 c_ispeed;
    u32 c_ospeed;
};

struct tty_struct;
struct tty_driver;
struct tty_port;
struct file;
struct pid;
struct serial_icounter_struct;
struct winsize;
struct termiox;

struct tty_operations {
    struct tty_struct *(*lookup)(struct tty_driver *driver, struct file *filp, int idx);
    int (*install)(struct tty_driver *driver, struct tty_struct *tty);
    void (*remove)(struct tty_driver *driver, struct tty_struct *tty);
    int (*open)(struct tty_struct *tty, struct file *filp);
    void (*close)(struct tty_struct *tty, struct file *filp);
    void (*shutdown)(struct tty_struct *tty);
    void (*cleanup)(struct tty_struct *tty);
    int (*write)(struct tty_struct *tty, const unsigned char *buf, int count);
    int (*put_char)(struct tty_struct *tty, unsigned char ch);
    void (*flush_chars)(struct tty_struct *tty);
    int (*write_room)(struct tty_struct *tty);
    int (*chars_in_buffer)(struct tty_struct *tty);
    int (*ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
    long (*compat_ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
    void (*set_termios)(struct tty_struct *tty, struct ktermios *old);
    void (*throttle)(struct tty_struct *tty);
    void (*unthrottle)(struct tty_struct *tty);
    void (*stop)(struct tty_struct *tty);
    void (*start)(struct tty_struct *tty);
    void (*hangup)(struct tty_struct *tty);
    int (*break_ctl)(struct tty_struct *tty, int state);
    void (*flush_buffer)(struct tty_struct *tty);
    void (*set_ldisc)(struct tty_struct *tty);
    void (*wait_until_sent)(struct tty_struct *tty, int timeout);
    void (*send_xchar)(struct tty_struct *tty, char ch);
    int (*tiocmget)(struct tty_struct *tty);
    int (*tiocmset)(struct tty_struct *tty, unsigned int set, unsigned int clear);
    int (*resize)(struct tty_struct *tty, struct winsize *ws);
    int (*set_termiox)(struct tty_struct *tty, struct termiox *tnew);
    int (*get_icount)(struct tty_struct *tty, struct serial_icounter_struct *icount);
    const void *proc_fops;
};

struct tty_driver {
    int magic;
    struct kref kref;
    void *cdevs;
    struct module *owner;
    const char *driver_name;
    const char *name;
    int name_base;
    int major;
    int minor_start;
    unsigned int num;
    short type;
    short subtype;
    struct ktermios init_termios;
    unsigned long flags;
    void *proc_entry;
    struct tty_driver *other;
    struct tty_struct **ttys;
    struct tty_port **ports;
    struct ktermios **termios;
    void *driver_state;
    const struct tty_operations *ops;
    struct list_head tty_drivers;
};

#define TTY_DRIVER_MAGIC 0x5402

/* Driver types and subtypes. */
#define TTY_DRIVER_TYPE_SYSTEM 0x0001
#define TTY_DRIVER_TYPE_CONSOLE 0x0002
#define TTY_DRIVER_TYPE_SERIAL 0x0003
#define TTY_DRIVER_TYPE_PTY 0x0004
#define PTY_TYPE_MASTER 0x0001
#define PTY_TYPE_SLAVE 0x0002
#define SERIAL_TYPE_NORMAL 1

/* Driver flags. */
#define TTY_DRIVER_INSTALLED 0x0001
#define TTY_DRIVER_RESET_TERMIOS 0x0002
#define TTY_DRIVER_REAL_RAW 0x0004
#define TTY_DRIVER_DYNAMIC_DEV 0x0008
#define TTY_DRIVER_DEVPTS_MEM 0x0010
#define TTY_DRIVER_HARDWARE_BREAK 0x0020
#define TTY_DRIVER_DYNAMIC_ALLOC 0x0040
#define TTY_DRIVER_UNNUMBERED_NODE 0x0080

struct termiox {
    u16 x_hflag;
    u16 x_cflag;
    u16 x_rflag[5];
    u16 x_sflag;
};

/* Terminal flag bits. */
#define TTY_THROTTLED 0
#define TTY_IO_ERROR 1
#define TTY_OTHER_CLOSED 2
#define TTY_EXCLUSIVE 3
#define TTY_DO_WRITE_WAKEUP 5
#define TTY_OTHER_DONE 6
#define TTY_LDISC_OPEN 11
#define TTY_PTY_LOCK 16
#define TTY_NO_WRITE_SPLIT 17
#define TTY_HUPPED 18
#define TTY_HUPPING 21
#define TTY_LDISC_HALTED 22

struct fasync_struct;
struct task_struct;

/* The line-discipline semaphore: every use of a terminal's discipline
 * holds it for reading, a change of discipline holds it for writing. Both
 * sides take time limits; once a writer waits, new readers queue behind
 * it, and a writer's release lets all waiting readers in together. */
struct ld_semaphore {
    spinlock_t wait_lock;  // the counts below
    int readers;           // active read holds
    int writer;            // 1 while write-held
    unsigned int wait_readers, wait_writers;
    wait_queue_head_t wq;  // readers and writers waiting
};

struct tty_struct {
    int magic;
    struct kref kref;
    struct device *dev;
    struct tty_driver *driver;
    const struct tty_operations *ops;
    int index;
    struct mutex ldisc_mutex;  // serialises discipline changes
    void *ldisc;
    struct mutex atomic_write_lock;
    struct mutex legacy_mutex;
    struct mutex throttle_mutex;
    struct mutex termios_mutex;  // the settings semaphore in its least form
    spinlock_t ctrl_lock;  // pgrp, session, packet state
    spinlock_t flow_lock;  // stopped, flow_stopped
    struct ktermios termios, termios_locked;
    char name[64];
    unsigned long flags;
    int count;
    struct winsize winsize;
    unsigned long stopped : 1, flow_stopped : 1, unused : 30;
    unsigned char packet : 1, closing : 1;
    struct pid *pgrp;
    int hw_stopped;
    unsigned char ctrl_status;
    unsigned int receive_room;
    int flow_change;
    struct tty_struct *link;
    void *disc_data;
    void *driver_data;
    struct tty_port *port;
    wait_queue_head_t read_wait, write_wait;  // readers and writers of the line
    struct pid *session;
    struct mutex winsize_mutex;
    unsigned char *write_buf;  // bounce buffer of tty_write, under atomic_write_lock
    int write_cnt;
    struct list_head tty_files;  // tty_file_private records, under tty_files_lock
    struct ld_semaphore ldisc_sem;
    struct work_struct hangup_work;  // the hangup, then the final free
    struct fasync_struct *fasync;    // files that asked for SIGIO
    struct work_struct SAK_work;     // the secure attention key's kill
};

/* One open file of a terminal (the file's private_data). */
struct tty_file_private {
    struct tty_struct *tty;
    struct file *file;
    struct list_head list;
};

#define TTY_MAGIC 0x5401

/* Line disciplines. */
#define NR_LDISCS 30
#define N_TTY 0
#define TTY_LDISC_MAGIC 0x5403

struct poll_table_struct;
struct tty_ldisc_ops {
    int magic;
    const char *name;
    int num;
    int flags;
    int (*open)(struct tty_struct *);
    void (*close)(struct tty_struct *);
    void (*flush_buffer)(struct tty_struct *tty);
    ssize_t (*chars_in_buffer)(struct tty_struct *tty);
    ssize_t (*read)(struct tty_struct *tty, struct file *file, unsigned char *buf, size_t nr);
    ssize_t (*write)(struct tty_struct *tty, struct file *file, const unsigned char *buf, size_t nr);
    int (*ioctl)(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
    long (*compat_ioctl)(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
    void (*set_termios)(struct tty_struct *tty, struct ktermios *old);
    unsigned int (*poll)(struct tty_struct *, struct file *, struct poll_table_struct *);
    int (*hangup)(struct tty_struct *tty);
    void (*receive_buf)(struct tty_struct *, const unsigned char *cp, char *fp, int count);
    void (*write_wakeup)(struct tty_struct *);
    void (*dcd_change)(struct tty_struct *, unsigned int);
    void (*fasync)(struct tty_struct *tty, int on);
    int (*receive_buf2)(struct tty_struct *, const unsigned char *cp, char *fp, int count);
    struct module *owner;
    int refcount;
};

struct tty_ldisc {
    struct tty_ldisc_ops *ops;
    struct tty_struct *tty;
};

/* One chunk of received characters with a flag per character (none when
 * the chunk is normal-only: its whole data area holds characters). */
struct tty_buffer {
    union {
        struct tty_buffer *next;
        struct llist_node free;  // on the free list of recycled chunks
    };
    int used;
    int size;
    int commit;
    int read;
    int flags;
    // The characters, then as many flag bytes, follow the record.
};

#define TTY_BUFFER_PAGE (((4096 - sizeof(struct tty_buffer)) / 2) & ~0xFF)
#define TTYB_NORMAL 1  // tty_buffer flags: characters only, all of flag 0

struct tty_bufhead {
    struct tty_buffer *head;  // being consumed
    struct work_struct work;  // hands committed input to the discipline
    struct mutex lock;        // held by the consumer and by flushes
    atomic_t priority;        // parties wanting exclusive use
    struct tty_buffer sentinel;
    struct llist_head free;   // recycled 256-character chunks
    atomic_t mem_used;        // capacity of the queued chunks
    int mem_limit;
    struct tty_buffer *tail;  // being filled
};

/* Flag values stored per received character. */
#define TTY_NORMAL 0
#define TTY_BREAK 1
#define TTY_FRAME 2
#define TTY_PARITY 3
#define TTY_OVERRUN 4

struct tty_port_operations {
    int (*carrier_raised)(struct tty_port *port);
    void (*dtr_rts)(struct tty_port *port, int raise);
    void (*shutdown)(struct tty_port *port);
    int (*activate)(struct tty_port *port, struct tty_struct *tty);
    void (*destruct)(struct tty_port *port);
};

struct tty_port {
    struct tty_bufhead buf;
    struct tty_struct *tty;
    struct tty_struct *itty;
    const struct tty_port_operations *ops;
    spinlock_t lock;  // count, blocked_open
    int blocked_open;
    int count;
    wait_queue_head_t open_wait, close_wait, delta_msr_wait;
    unsigned long flags;
    unsigned char console : 1, low_latency : 1;
    struct mutex mutex;
    struct mutex buf_mutex;
    unsigned char *xmit_buf;
    unsigned int close_delay;
    unsigned int closing_wait;
    int drain_delay;
    struct kref kref;
};

/* tty_port flag bits. */
#define ASYNCB_HUP_NOTIFY 0
#define ASYNC_HUP_NOTIFY (1u << ASYNCB_HUP_NOTIFY)
#define ASYNCB_CLOSING 27
#define ASYNCB_NORMAL_ACTIVE 29
#define ASYNCB_SUSPENDED 30
#define ASYNCB_INITIALIZED 31
#define ASYNC_CLOSING (1u << ASYNCB_CLOSING)
#define ASYNC_NORMAL_ACTIVE (1u << ASYNCB_NORMAL_ACTIVE)
#define ASYNC_SUSPENDED (1u << ASYNCB_SUSPENDED)
#define ASYNC_INITIALIZED (1u << ASYNCB_INITIALIZED)

#define TTY_MAJOR 4
#define TTYAUX_MAJOR 5

__BEGIN_C
extern struct ktermios tty_std_termios;
extern struct class_ *tty_class;
extern const struct attribute_group tty_dev_attr_group;

struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags);
void put_tty_driver(struct tty_driver *driver);
void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op);
int tty_register_driver(struct tty_driver *driver);
int tty_unregister_driver(struct tty_driver *driver);
struct device *tty_register_device(struct tty_driver *driver, unsigned index, struct device *dev);
struct device *tty_register_device_attr(struct tty_driver *driver, unsigned index, struct device *device,
                                        void *drvdata, const struct attribute_group **attr_grp);
void tty_unregister_device(struct tty_driver *driver, unsigned index);
void tty_kref_put(struct tty_struct *tty);
int tty_init(void);
int tty_mode_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
int n_tty_ioctl_helper(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
void tty_wait_until_sent(struct tty_struct *tty, long timeout);
int tty_hung_up_p(struct file *filp);
struct tty_struct *tty_lookup_by_file(struct file *file);
struct tty_ldisc;
void tty_buffer_flush(struct tty_struct *tty, struct tty_ldisc *ld);
void tty_wakeup(struct tty_struct *tty);
void tty_hangup(struct tty_struct *tty);
void tty_vhangup(struct tty_struct *tty);
int tty_termios_baud_rate(struct ktermios *termios);
int tty_termios_input_baud_rate(struct ktermios *termios);
void tty_termios_encode_baud_rate(struct ktermios *termios, u32 ibaud, u32 obaud);
void tty_termios_copy_hw(struct ktermios *new_, struct ktermios *old);
int tty_termios_hw_change(struct ktermios *a, struct ktermios *b);

int tty_register_ldisc(int disc, struct tty_ldisc_ops *new_ldisc);
int tty_unregister_ldisc(int disc);
void tty_ldisc_begin(void);
struct tty_ldisc *tty_ldisc_get(struct tty_struct *tty, int disc);
void tty_ldisc_put(struct tty_ldisc *ld);
extern struct tty_ldisc_ops tty_ldisc_N_TTY;
void n_tty_inherit_ops(struct tty_ldisc_ops *ops);

void start_tty(struct tty_struct *tty);
void stop_tty(struct tty_struct *tty);
int tty_put_char(struct tty_struct *tty, unsigned char c);
int tty_write_room(struct tty_struct *tty);
int tty_chars_in_buffer(struct tty_struct *tty);
void tty_driver_flush_buffer(struct tty_struct *tty);
void tty_throttle(struct tty_struct *tty);
void tty_unthrottle(struct tty_struct *tty);
int tty_perform_flush(struct tty_struct *tty, unsigned long arg);
int tty_send_xchar(struct tty_struct *tty, char ch);
int tty_throttle_safe(struct tty_struct *tty);
int tty_unthrottle_safe(struct tty_struct *tty);
struct pid *tty_get_pgrp(struct tty_struct *tty);

/* Controlling terminals and job control. */
struct tty_struct *get_current_tty(void);
int tty_check_change(struct tty_struct *tty);
int tty_is_console_file(struct file *file);
void proc_clear_tty(struct task_struct *p);
void disassociate_ctty(int on_exit);
void no_tty(void);
void tty_vhangup_self(void);
void do_SAK(struct tty_struct *tty);
void __do_SAK(struct tty_struct *tty);
void tty_vhangup_session(struct tty_struct *tty);
int tty_do_resize(struct tty_struct *tty, struct winsize *ws);
int tty_signal_session_leader(struct tty_struct *tty, int exit_session);
void __proc_set_tty(struct tty_struct *tty);
void session_clear_tty(struct pid *session);
long tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file,
                       unsigned int cmd, unsigned long arg);
static inline struct tty_struct *tty_kref_get(struct tty_struct *tty)
{
    if (tty)
        kref_get(&tty->kref);
    return tty;
}
int tty_lock_interruptible(struct tty_struct *tty);
void tty_lock(struct tty_struct *tty);
void tty_unlock(struct tty_struct *tty);

/* The discipline semaphore and counted access to a terminal's discipline. */
void __init_ldsem(struct ld_semaphore *sem);
int ldsem_down_read(struct ld_semaphore *sem, long timeout);
int ldsem_down_read_trylock(struct ld_semaphore *sem);
int ldsem_down_write(struct ld_semaphore *sem, long timeout);
int ldsem_down_write_trylock(struct ld_semaphore *sem);
void ldsem_up_read(struct ld_semaphore *sem);
void ldsem_up_write(struct ld_semaphore *sem);
struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty);
struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty);
void tty_ldisc_deref(struct tty_ldisc *ld);
int tty_set_ldisc(struct tty_struct *tty, int disc);
void tty_ldisc_hangup(struct tty_struct *tty);
void tty_ldisc_release(struct tty_struct *tty);
void tty_ldisc_flush(struct tty_struct *tty);

void tty_port_init(struct tty_port *port);
void tty_port_destroy(struct tty_port *port);
void tty_port_put(struct tty_port *port);
struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver,
                                             unsigned index, struct device *device, void *drvdata,
                                             const struct attribute_group **attr_grp);
struct tty_struct *tty_port_tty_get(struct tty_port *port);
void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty);
void tty_port_tty_hangup(struct tty_port *port, bool check_clocal);
void tty_port_tty_wakeup(struct tty_port *port);

void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned index);
struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver, unsigned index,
                                        struct device *device);
int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty);
int tty_port_alloc_xmit_buf(struct tty_port *port);
void tty_port_free_xmit_buf(struct tty_port *port);
int tty_port_carrier_raised(struct tty_port *port);
void tty_port_raise_dtr_rts(struct tty_port *port);
void tty_port_lower_dtr_rts(struct tty_port *port);
int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp);
int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp);
void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp);
int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp);
void tty_port_close_end(struct tty_port *port, struct tty_struct *tty);
void tty_port_hangup(struct tty_port *port);
void tty_set_lock_subclass(struct tty_struct *tty);
int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty);
struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx);
void tty_add_file(struct tty_struct *tty, struct file *file, struct tty_file_private *priv);
int tty_alloc_file(struct file *file);
void tty_free_file(struct file *file);
int tty_release(struct inode *inode, struct file *filp);
void tty_default_fops(struct file_operations *fops);
extern struct mutex tty_mutex;

void tty_buffer_init(struct tty_port *port);
void tty_buffer_free_all(struct tty_port *port);
int tty_insert_flip_string_fixed_flag(struct tty_port *port, const unsigned char *chars, char flag, size_t size);
int tty_insert_flip_string_flags(struct tty_port *port, const unsigned char *chars, const char *flags, size_t size);
void tty_flip_buffer_push(struct tty_port *port);
int tty_buffer_request_room(struct tty_port *port, size_t size);
int tty_prepare_flip_string(struct tty_port *port, unsigned char **chars, size_t size);
void tty_schedule_flip(struct tty_port *port);
int tty_buffer_set_limit(struct tty_port *port, int limit);
int tty_buffer_space_avail(struct tty_port *port);
void tty_buffer_lock_exclusive(struct tty_port *port);
void tty_buffer_unlock_exclusive(struct tty_port *port);
void tty_buffer_set_lock_subclass(struct tty_port *port);
__END_C

#define tty_alloc_driver(lines, flags) __tty_alloc_driver((lines), nullptr, (flags))

static inline struct tty_driver *alloc_tty_driver(unsigned int lines)
{
    struct tty_driver *ret = tty_alloc_driver(lines, 0);
    return IS_ERR(ret) ? nullptr : ret;
}

static inline int tty_insert_flip_char(struct tty_port *port, unsigned char ch, char flag)
{
    struct tty_buffer *tb = port->buf.tail;
    int change = (tb->flags & TTYB_NORMAL) && flag != TTY_NORMAL;
    if (!change && tb->used < tb->size) {
        unsigned char *data = reinterpret_cast<unsigned char *>(tb + 1);
        if (~tb->flags & TTYB_NORMAL)
            data[tb->size + tb->used] = (unsigned char)flag;
        data[tb->used++] = ch;
        return 1;
    }
    return tty_insert_flip_string_flags(port, &ch, &flag, 1);
}

static inline int tty_insert_flip_string(struct tty_port *port, const unsigned char *chars, size_t size)
{
    return tty_insert_flip_string_fixed_flag(port, chars, TTY_NORMAL, size);
}

static inline unsigned int tty_termios_cflag(const struct ktermios *t) { return t->c_cflag; }
#define C_BAUD(tty) ((tty)->termios.c_cflag & CBAUD)
#define C_CRTSCTS(tty) ((tty)->termios.c_cflag & CRTSCTS)
#define C_CLOCAL(tty) ((tty)->termios.c_cflag & CLOCAL)
#define C_HUPCL(tty) ((tty)->termios.c_cflag & HUPCL)
#define I_IXOFF(tty) ((tty)->termios.c_iflag & IXOFF)
#define START_CHAR(tty) ((tty)->termios.c_cc[VSTART])
#define STOP_CHAR(tty) ((tty)->termios.c_cc[VSTOP])
