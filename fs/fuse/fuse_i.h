/* File systems served from user space: the connection between a mount and
 * its server's /dev/fuse file, the request records queued on it, the
 * cached inodes and open files. */
#pragma once

#include <uapi/asm/fuse.h>
#include <vexlo/atomic.h>
#include <vexlo/backing-dev.h>
#include <vexlo/bitops.h>
#include <vexlo/completion.h>
#include <vexlo/fs.h>
#include <vexlo/list.h>
#include <vexlo/mutex.h>
#include <vexlo/rbtree.h>
#include <vexlo/rwsem.h>
#include <vexlo/spinlock.h>
#include <vexlo/wait.h>

#define FUSE_MAX_PAGES_PER_REQ 32
#define FUSE_NAME_MAX 1024
#define FUSE_SUPER_MAGIC 0x65735546
#define FUSE_CTL_SUPER_MAGIC 0x65735543
#define FUSE_DEFAULT_MAX_BACKGROUND 12
#define FUSE_DEFAULT_CONGESTION_THRESHOLD 9
#define FUSE_CTL_NUM_DENTRIES 5
#define FUSE_MISC_MINOR 229
#define FUSE_DEFAULT_BLKSIZE 512
#define MAX_LFS_FILESIZE_FUSE ((1LL << 43) - 1)
/* The offered INIT features. */
#define FUSE_INIT_FLAGS_OFFERED 0x3f7fb

/* Mount flags of the connection. */
#define FUSE_DEFAULT_PERMISSIONS (1 << 0)
#define FUSE_ALLOW_OTHER (1 << 1)

/* fuse_inode state bits */
#define FUSE_I_ADVISE_RDPLUS 0
#define FUSE_I_INIT_RDPLUS 1
#define FUSE_I_SIZE_UNSTABLE 2

/* Request flag bits (changed under the connection's lock). */
#define FR_EXPECTS_REPLY 0
#define FR_FORCE 1
#define FR_ABORTED 2
#define FR_BACKGROUND 3
#define FR_INTERRUPTED 4
#define FR_LOCKED 5
#define FR_WAITING 6

struct fuse_conn;
struct fuse_req;
struct fuse_file;

extern "C" {

enum fuse_req_state { REQ_INIT = 0, REQ_PENDING, REQ_READING, REQ_SENT, REQ_WRITING, REQ_FINISHED };

struct fuse_arg {
    unsigned size;
    void *value;
};

struct fuse_page_desc {
    unsigned length;
    unsigned offset;
};

struct fuse_args {
    u32 opcode;
    u64 node_id;
    struct {
        unsigned numargs;
        struct fuse_arg args[3];
    } in;
    struct {
        unsigned argvar : 1;
        unsigned numargs;
        struct fuse_arg args[2];
    } out;
};

struct fuse_forget_link {
    u64 node_id;
    u64 nlookup;
    struct fuse_forget_link *next;
};

struct fuse_req {
    struct list_head list_link;
    struct list_head interrupt_link;
    atomic_t refcount;
    u64 interrupt_unique;
    unsigned long flags; // FR_* bits
    enum fuse_req_state state;
    struct {
        struct fuse_request_header header;
        unsigned argpages : 1;
        unsigned numargs;
        struct fuse_arg args[3];
    } in;
    struct {
        struct fuse_reply_header header;
        unsigned argvar : 1;
        unsigned argpages : 1;
        unsigned page_zeroing : 1;
        unsigned page_replace : 1;
        unsigned numargs;
        struct fuse_arg args[2];
    } out;
    wait_queue_head_t waitq;
    union {
        struct {
            struct fuse_release_request in;
            struct inode *inode;
        } release;
        struct fuse_init_request init_in;
        struct fuse_init_reply init_out;
        struct {
            struct fuse_read_request in;
            u64 attr_ver;
        } read;
        struct {
            struct fuse_write_request in;
            struct fuse_write_reply out;
            // Write-back of a page whose earlier write-back is still in
            // flight waits here, sent when the request it hangs on ends.
            struct fuse_req *next;
        } write;
        struct fuse_retrieve_reply_record retrieve_in;
    } misc;
    struct page **pages;
    struct fuse_page_desc *page_descs;
    unsigned max_pages;
    struct page *inline_page;
    struct fuse_page_desc inline_desc;
    unsigned num_pages;
    struct fuse_file *ff;
    struct inode *inode;
    void *io;
    struct list_head writepages_link;
    void (*end)(struct fuse_conn *, struct fuse_req *);
    struct file *stolen_file;
};

struct fuse_conn {
    spinlock_t lock;
    atomic_t count;
    struct rcu_head rcu;
    kuid_t user_id;
    kgid_t group_id;
    unsigned flags;
    unsigned max_read;
    unsigned max_write;
    wait_queue_head_t waitq;
    struct list_head pending;
    struct list_head processing;
    struct list_head io;
    u64 khctr;
    struct rb_root polled_files;
    unsigned max_background;
    unsigned congestion_threshold;
    unsigned num_background;
    unsigned active_background;
    struct list_head bg_queue;
    struct list_head interrupts;
    struct fuse_forget_link forget_list_head;
    struct fuse_forget_link *forget_list_tail;
    int forget_batch;
    int initialized;
    int blocked;
    wait_queue_head_t blocked_waitq;
    wait_queue_head_t reserved_req_waitq;
    u64 reqctr;
    unsigned connected;
    unsigned conn_error : 1;
    unsigned conn_init : 1;
    unsigned async_read : 1;
    unsigned atomic_o_trunc : 1;
    unsigned export_support : 1;
    unsigned bdi_initialized : 1;
    unsigned writeback_cache : 1;
    unsigned no_open : 1;
    unsigned no_fsync : 1;
    unsigned no_fsyncdir : 1;
    unsigned no_flush : 1;
    unsigned no_setxattr : 1;
    unsigned no_getxattr : 1;
    unsigned no_listxattr : 1;
    unsigned no_removexattr : 1;
    unsigned no_lock : 1;
    unsigned no_access : 1;
    unsigned no_create : 1;
    unsigned no_interrupt : 1;
    unsigned no_bmap : 1;
    unsigned no_poll : 1;
    unsigned big_writes : 1;
    unsigned dont_mask : 1;
    unsigned no_flock : 1;
    unsigned no_fallocate : 1;
    unsigned no_rename2 : 1;
    unsigned auto_inval_data : 1;
    unsigned do_readdirplus : 1;
    unsigned readdirplus_auto : 1;
    unsigned async_dio : 1;
    atomic_t num_waiting;
    unsigned minor;
    struct backing_dev_info bdi;
    struct list_head entry;
    dev_t dev;
    struct dentry *ctl_dentry[FUSE_CTL_NUM_DENTRIES];
    int ctl_ndents;
    struct fasync_struct *fasync;
    u32 scramble_key[4];
    struct fuse_req *destroy_req;
    u64 attr_version;
    void (*release)(struct fuse_conn *);
    struct super_block *sb;
    struct rw_semaphore killsb;
};

struct fuse_inode {
    struct inode inode;
    u64 nodeid;
    u64 nlookup;
    struct fuse_forget_link *forget;
    u64 i_time;
    umode_t orig_i_mode;
    u64 orig_ino;
    u64 attr_version;
    struct list_head write_files;
    struct list_head queued_writes;
    int writectr;
    wait_queue_head_t page_waitq;
    struct list_head writepages;
    unsigned long state;
};

// One direct transfer: its requests, and the result gathered from them
// when they run in the background.
struct fuse_io_context {
    atomic_t refcnt;
    bool async;
    spinlock_t lock;
    unsigned reqs;
    ssize_t bytes; // first short transfer from the start, -1 while none
    size_t size;
    u64 offset;
    bool write;
    int err;
    struct kiocb *iocb;
    struct file *file;
    struct completion *done;
};

// fuse_direct_io flags
#define FUSE_DIO_WRITE (1 << 0)
#define FUSE_DIO_NO_WB_SYNC (1 << 1)

struct fuse_file {
    struct fuse_conn *fc;
    struct fuse_req *reserved_req;
    u64 kh;
    u64 fh;
    u64 nodeid;
    atomic_t count;
    u32 open_flags;
    struct list_head write_entry;
    struct rb_node polled_node;
    wait_queue_head_t poll_wait;
    bool flock;
};

/* dev.cpp: requests and the device */
extern const struct file_operations fuse_dev_operations;
struct fuse_req *fuse_request_alloc(unsigned npages);
struct fuse_req *fuse_request_alloc_nofs(unsigned npages);
void fuse_request_free(struct fuse_req *req);
struct fuse_req *fuse_get_req(struct fuse_conn *fc, unsigned npages);
struct fuse_req *fuse_get_req_for_background(struct fuse_conn *fc, unsigned npages);
struct fuse_req *fuse_get_req_nofail_nopages(struct fuse_conn *fc, struct file *file);
void __fuse_get_request(struct fuse_req *req);
void fuse_put_request(struct fuse_conn *fc, struct fuse_req *req);
void fuse_request_send(struct fuse_conn *fc, struct fuse_req *req);
void __fuse_request_send(struct fuse_conn *fc, struct fuse_req *req);
void fuse_request_send_background(struct fuse_conn *fc, struct fuse_req *req);
void fuse_request_send_background_locked(struct fuse_conn *fc, struct fuse_req *req);
ssize_t fuse_simple_request(struct fuse_conn *fc, struct fuse_args *args);
void fuse_queue_forget(struct fuse_conn *fc, struct fuse_forget_link *forget, u64 nodeid,
                       u64 nlookup);
void fuse_force_forget(struct file *file, u64 nodeid);
void fuse_abort_conn(struct fuse_conn *fc);
void fuse_set_initialized(struct fuse_conn *fc);
int fuse_dev_release(struct inode *inode, struct file *file);
int fuse_dev_init(void);
void fuse_dev_cleanup(void);

/* inode.cpp: connection, mount, inode cache */
extern struct list_head fuse_conn_list;
extern struct mutex fuse_mutex;
extern unsigned max_user_bgreq;
extern unsigned max_user_congthresh;
void fuse_conn_init(struct fuse_conn *fc);
struct fuse_conn *fuse_conn_get(struct fuse_conn *fc);
void fuse_conn_put(struct fuse_conn *fc);
struct inode *fuse_iget(struct super_block *sb, u64 nodeid, int generation,
                        struct fuse_attr_record *attr, u64 attr_valid, u64 attr_version);
void fuse_change_attributes(struct inode *inode, struct fuse_attr_record *attr, u64 attr_valid,
                            u64 attr_version);
void fuse_change_attributes_common(struct inode *inode, struct fuse_attr_record *attr,
                                   u64 attr_valid);
int fuse_reverse_inval_inode(struct super_block *sb, u64 nodeid, loff_t offset, loff_t len);
struct fuse_forget_link *fuse_alloc_forget(void);
bool fuse_allow_current_process(struct fuse_conn *fc);
bool fuse_valid_type(int m);
struct inode *fuse_ilookup(struct fuse_conn *fc, u64 nodeid);
extern const struct export_operations fuse_export_operations;

/* dir.cpp */
extern const struct dentry_operations fuse_dentry_operations;
void fuse_init_common(struct inode *inode);
void fuse_init_dir(struct inode *inode);
void fuse_init_symlink(struct inode *inode);
int fuse_lookup_name(struct super_block *sb, u64 nodeid, struct qstr *name,
                     struct fuse_entry_reply *outarg, struct inode **inode);
int fuse_update_attributes(struct inode *inode, struct kstat *stat, struct file *file,
                           bool *refreshed);
void fuse_invalidate_attr(struct inode *inode);
void fuse_invalidate_atime(struct inode *inode);
void fuse_invalidate_entry_cache(struct dentry *entry);
u64 fuse_get_attr_version(struct fuse_conn *fc);
int fuse_do_setattr(struct inode *inode, struct iattr *attr, struct file *file);
int fuse_flush_times(struct inode *inode, struct fuse_file *ff);
void fuse_set_nowrite(struct inode *inode);
void fuse_release_nowrite(struct inode *inode);
int fuse_reverse_inval_entry(struct super_block *sb, u64 parent_nodeid, u64 child_nodeid,
                             struct qstr *name);
u64 fuse_time_to_jiffies(u64 sec, u32 nsec);

/* file.cpp */
void fuse_init_file_inode(struct inode *inode);
struct fuse_file *fuse_file_alloc(struct fuse_conn *fc);
void fuse_file_free(struct fuse_file *ff);
struct fuse_file *fuse_file_get(struct fuse_file *ff);
int fuse_do_open(struct fuse_conn *fc, u64 nodeid, struct file *file, bool isdir);
int fuse_open_common(struct inode *inode, struct file *file, bool isdir);
void fuse_finish_open(struct inode *inode, struct file *file);
void fuse_release_common(struct file *file, int opcode);
void fuse_sync_release(struct fuse_file *ff, int flags);
int fuse_fsync_common(struct file *file, loff_t start, loff_t end, int datasync, int isdir);
void fuse_read_fill(struct fuse_req *req, struct file *file, loff_t pos, size_t count, int opcode);
bool fuse_write_update_size(struct inode *inode, loff_t pos);
void fuse_flush_writepages(struct inode *inode);
ssize_t fuse_direct_io(struct fuse_io_context *io, struct iov_iter *iter, loff_t *ppos, int flags);
int fuse_write_inode(struct inode *inode, struct writeback_control *wbc);
long fuse_ioctl_common(struct file *file, unsigned cmd, unsigned long arg, unsigned flags);
int fuse_notify_poll_wakeup(struct fuse_conn *fc, struct fuse_poll_wakeup_notice *outarg);
u64 fuse_lock_owner_id(struct fuse_conn *fc, fl_owner_t id);

/* control.cpp */
int fuse_ctl_add_conn(struct fuse_conn *fc);
void fuse_ctl_remove_conn(struct fuse_conn *fc);
int fuse_ctl_init(void);
void fuse_ctl_cleanup(void);

} // extern "C"

static inline struct fuse_inode *get_fuse_inode(struct inode *inode)
{
    return container_of(inode, struct fuse_inode, inode);
}
static inline struct fuse_conn *get_fuse_conn_super(struct super_block *sb)
{
    return static_cast<struct fuse_conn *>(sb->s_fs_info);
}
static inline struct fuse_conn *get_fuse_conn(struct inode *inode)
{
    return get_fuse_conn_super(inode->i_sb);
}
static inline u64 get_node_id(struct inode *inode)
{
    return get_fuse_inode(inode)->nodeid;
}
// A request of one input record and one output record (either may be
// absent: size 0), the shape of most operations.
static inline void fuse_args_simple(struct fuse_args *args, u32 opcode, u64 nodeid, unsigned insize,
                                    void *in, unsigned outsize, void *out)
{
    args->opcode = opcode;
    args->node_id = nodeid;
    if (insize) {
        args->in.numargs = 1;
        args->in.args[0].size = insize;
        args->in.args[0].value = in;
    }
    if (outsize) {
        args->out.numargs = 1;
        args->out.args[0].size = outsize;
        args->out.args[0].value = out;
    }
}
static inline unsigned fuse_ilog2(unsigned v)
{
    return fls(v) - 1;
}
static inline bool invalid_nodeid(u64 nodeid)
{
    return !nodeid || nodeid == FUSE_ROOT_ID;
}
