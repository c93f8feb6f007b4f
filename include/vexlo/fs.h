/* The file-system object model: open files, inodes, super blocks, file-system
 * types, their operation tables and the calls of the generic layer. */
#pragma once

#include <asm/page.h>
#include <uapi/asm/fcntl.h>
#include <uapi/asm/stat.h>
#include <vexlo/atomic.h>
#include <vexlo/bitops.h>
#include <vexlo/bitmap.h>
#include <vexlo/bug.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/kernel.h>
#include <vexlo/rbtree.h>
#include <vexlo/rwsem.h>
#include <vexlo/string.h>
#include <vexlo/compiler.h>
#include <vexlo/cred.h>
#include <vexlo/dcache.h>
#include <vexlo/list.h>
#include <vexlo/kdev_t.h>
#include <vexlo/list_lru.h>
#include <vexlo/shrinker.h>
#include <vexlo/mutex.h>
#include <vexlo/wait.h>
#include <vexlo/path.h>
#include <vexlo/radix-tree.h>
#include <vexlo/rwsem.h>
#include <vexlo/spinlock.h>
#include <vexlo/time.h>
#include <vexlo/types.h>
#include <vexlo/uio.h>

struct page;
struct file;
struct inode;
struct kstat;
struct iattr;
struct super_block;
struct file_system_type;
struct vfsmount;
struct writeback_control;
struct backing_dev_info;
struct dir_context;
struct poll_table_struct;
struct vm_area_struct;
struct module;
struct kstatfs;
struct seq_file;
struct cdev;
struct walk_state;

typedef u64 sector_t;
typedef u64 blkcnt_t;
typedef unsigned long ino_t;
typedef u16 umode_t;
typedef u32 fmode_t;

static inline dev_t new_decode_dev(u32 dev)
{
    unsigned major = (dev & 0xfff00) >> 8;
    unsigned minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
    return MKDEV(major, minor);
}
static inline u32 new_encode_dev(dev_t dev)
{
    unsigned major = MAJOR(dev), minor = MINOR(dev);
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

#define READ 0
#define WRITE 1
#define MAX_RW_COUNT 0x7ffff000
#define MAX_LFS_FILESIZE 0x7fffffffffffffffLL
#define MAX_NON_LFS 0x7fffffff
#define MAX_LFS_FILESIZE_RAMFS 0x7ffffffffffLL

#ifndef SEEK_DATA
#define SEEK_DATA 3
#define SEEK_HOLE 4
#endif
#define SEEK_MAX SEEK_HOLE
#define INR_OPEN_CUR 1024 /* the default soft limit of descriptors */

#define S_IRWXUGO (S_IRWXU | S_IRWXG | S_IRWXO)
#define S_IALLUGO (S_ISUID | S_ISGID | S_ISVTX | S_IRWXUGO)

// A whiteout is a character node with these permission bits and device.
#define WHITEOUT_MODE 0
#define WHITEOUT_DEV 0
#define S_IRUGO (S_IRUSR | S_IRGRP | S_IROTH)
#define S_IWUGO (S_IWUSR | S_IWGRP | S_IWOTH)
#define S_IXUGO (S_IXUSR | S_IXGRP | S_IXOTH)
#define PATH_MAX 4096
#define NAME_MAX 255

/* f_mode bits */
#define FMODE_READ 0x1
#define FMODE_WRITE 0x2
#define FMODE_LSEEK 0x4
#define FMODE_PREAD 0x8
#define FMODE_PWRITE 0x10
#define FMODE_EXEC 0x20
#define FMODE_EXCL 0x80
#define FMODE_RANDOM 0x1000
#define FMODE_UNSIGNED_OFFSET 0x2000
#define FMODE_PATH 0x4000
#define FMODE_ATOMIC_POS 0x8000
#define FMODE_WRITER 0x10000
#define FMODE_CAN_READ 0x20000
#define FMODE_CAN_WRITE 0x40000
#define FMODE_NONOTIFY 0x4000000
#define OPEN_FMODE(flag) ((fmode_t)(((flag) + 1) & O_ACCMODE) | ((flag) & FMODE_NONOTIFY))

/* access bits of permission checks */
#define MAY_EXEC 0x1
#define MAY_WRITE 0x2
#define MAY_READ 0x4
#define MAY_APPEND 0x8
#define MAY_ACCESS 0x10
#define MAY_OPEN 0x20
#define MAY_CHDIR 0x40
#define MAY_NOT_BLOCK 0x80

/* mount flags (super block s_flags) */
#define MS_RDONLY 0x1
#define MS_NOSUID 0x2
#define MS_NODEV 0x4
#define MS_NOEXEC 0x8
#define MS_SYNCHRONOUS 0x10
#define MS_REMOUNT 0x20
#define MS_MANDLOCK 0x40
#define MS_DIRSYNC 0x80
#define MS_NOATIME 0x400
#define MS_NODIRATIME 0x800
#define MS_BIND 0x1000
#define MS_MOVE 0x2000
#define MS_REC 0x4000
#define MS_SILENT 0x8000
#define MS_UNBINDABLE 0x20000
#define MS_PRIVATE 0x40000
#define MS_SLAVE 0x80000
#define MS_SHARED 0x100000
#define MS_RELATIME 0x200000
#define MS_STRICTATIME 0x1000000
#define MS_KERNMOUNT 0x400000
#define MS_POSIXACL 0x10000
#define MS_I_VERSION 0x800000
#define MS_LAZYTIME 0x2000000
#define MS_NOSEC 0x10000000
#define MS_BORN 0x20000000
#define MS_ACTIVE 0x40000000
#define MS_NOUSER 0x80000000
#define MS_RMT_MASK 0x02800051

/* inode S_* flags */
#define S_SYNC 1
#define S_NOATIME 2
#define S_APPEND 4
#define S_IMMUTABLE 8
#define S_DEAD 16
#define S_NOQUOTA 32
#define S_DIRSYNC 64
#define S_NOCMTIME 128
#define S_SWAPFILE 256
#define S_PRIVATE 512
#define S_IMA 1024
#define S_AUTOMOUNT 2048
#define S_NOSEC 4096

/* inode i_state bits */
#define I_DIRTY_SYNC 0x1
#define I_DIRTY_DATASYNC 0x2
#define I_DIRTY_PAGES 0x4
#define __I_NEW 3
#define I_NEW 0x8
#define I_WILL_FREE 0x10
#define I_FREEING 0x20
#define I_CLEAR 0x40
#define I_SYNC 0x80
#define I_REFERENCED 0x100
#define I_LINKABLE 0x400
#define I_DIRTY_TIME 0x800
#define I_DIRTY_TIME_EXPIRED 0x1000
#define I_DIRTY (I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES)
#define I_DIRTY_ALL (I_DIRTY | I_DIRTY_TIME)

#define IOP_FASTPERM 0x1
#define IOP_LOOKUP 0x2
#define IOP_NOFOLLOW 0x4

/* iattr ia_valid bits */
#define ATTR_MODE (1 << 0)
#define ATTR_UID (1 << 1)
#define ATTR_GID (1 << 2)
#define ATTR_SIZE (1 << 3)
#define ATTR_ATIME (1 << 4)
#define ATTR_MTIME (1 << 5)
#define ATTR_CTIME (1 << 6)
#define ATTR_ATIME_SET (1 << 7)
#define ATTR_MTIME_SET (1 << 8)
#define ATTR_FORCE (1 << 9)
#define ATTR_KILL_SUID (1 << 11)
#define ATTR_KILL_SGID (1 << 12)
#define ATTR_FILE (1 << 13)
#define ATTR_KILL_PRIV (1 << 14)
#define ATTR_OPEN (1 << 15)
#define ATTR_TIMES_SET (1 << 16)

/* file-system type flags */
#define FS_REQUIRES_DEV 1
#define FS_BINARY_MOUNTDATA 2
#define FS_HAS_SUBTYPE 4
#define FS_USERNS_MOUNT 8
#define FS_USERNS_DEV_MOUNT 16
#define FS_USERNS_VISIBLE 32
#define FS_RENAME_DOES_D_MOVE 0x8000

/* page-operation answers */
#define AOP_WRITEPAGE_ACTIVATE 0x80000
#define AOP_TRUNCATED_PAGE 0x80001
#define AOP_FLAG_UNINTERRUPTIBLE 0x1
#define AOP_FLAG_CONT_EXPAND 0x2
#define AOP_FLAG_NOFS 0x4

#define IOCB_EVENTFD 0x1
#define IOCB_APPEND 0x2
#define IOCB_DIRECT 0x4

/* iattr: a change of attributes */
struct iattr {
    unsigned int ia_valid;
    umode_t ia_mode;
    kuid_t ia_uid;
    kgid_t ia_gid;
    loff_t ia_size;
    struct timespec ia_atime;
    struct timespec ia_mtime;
    struct timespec ia_ctime;
    struct file *ia_file;
};

struct kstat {
    u64 ino;
    dev_t dev;
    umode_t mode;
    unsigned int nlink;
    kuid_t uid;
    kgid_t gid;
    dev_t rdev;
    loff_t size;
    struct timespec atime;
    struct timespec mtime;
    struct timespec ctime;
    unsigned long blksize;
    unsigned long long blocks;
};

struct kiocb {
    struct file *ki_filp;
    loff_t ki_pos;
    void (*ki_complete)(struct kiocb *iocb, long ret, long ret2);
    void *private_;
    int ki_flags;
};

/* Readahead state of an open file. */
struct file_ra_state {
    unsigned long start;
    unsigned int size;
    unsigned int async_size;
    unsigned int ra_pages;
    unsigned int mmap_miss;
    loff_t prev_pos;
};

struct swap_info_struct;
struct address_space_operations {
    int (*writepage)(struct page *page, struct writeback_control *wbc);
    int (*readpage)(struct file *, struct page *);
    int (*writepages)(struct address_space *, struct writeback_control *);
    int (*set_page_dirty)(struct page *page);
    int (*readpages)(struct file *filp, struct address_space *mapping, struct list_head *pages,
                     unsigned nr_pages);
    int (*write_begin)(struct file *, struct address_space *mapping, loff_t pos, unsigned len,
                       unsigned flags, struct page **pagep, void **fsdata);
    int (*write_end)(struct file *, struct address_space *mapping, loff_t pos, unsigned len,
                     unsigned copied, struct page *page, void *fsdata);
    sector_t (*bmap)(struct address_space *, sector_t);
    void (*invalidatepage)(struct page *, unsigned int, unsigned int);
    int (*releasepage)(struct page *, gfp_t);
    void (*freepage)(struct page *);
    ssize_t (*direct_IO)(struct kiocb *, struct iov_iter *iter, loff_t offset);
    int (*migratepage)(struct address_space *, struct page *, struct page *, int);
    int (*launder_page)(struct page *);
    int (*is_partially_uptodate)(struct page *, unsigned long, unsigned long);
    int (*error_remove_page)(struct address_space *, struct page *);
    /* swap over a file through its own block mapping and direct I/O */
    int (*swap_activate)(struct swap_info_struct *sis, struct file *file, sector_t *span);
    void (*swap_deactivate)(struct file *file);
    /* the dirty and writeback state of a page as its private data sees it */
    void (*is_dirty_writeback)(struct page *page, bool *dirty, bool *writeback);
};

/* address_space flag bits above the allocation mask */
#define AS_EIO 25
#define AS_ENOSPC 26
#define AS_MM_ALL_LOCKS 27
#define AS_UNEVICTABLE 28
#define AS_EXITING 29

/* The page cache of one file. */
struct address_space {
    struct inode *host;
    struct radix_tree_root page_tree;  // pages by index, under tree_lock
    spinlock_t tree_lock;
    atomic_t i_mmap_writable;
    struct rb_root i_mmap;               // areas mapping it, by file page range
    struct rw_semaphore i_mmap_rwsem;    // guards i_mmap
    unsigned long nrpages;
    unsigned long nrshadows;
    unsigned long writeback_index;
    const struct address_space_operations *a_ops;
    unsigned long flags;  // allocation flags in the low bits, AS_* above
    spinlock_t private_lock;
    struct list_head private_list;
    void *private_data;
};

#define PAGECACHE_TAG_DIRTY 0
#define PAGECACHE_TAG_WRITEBACK 1
#define PAGECACHE_TAG_TOWRITE 2

struct inode_operations;
struct file_operations;

struct inode {
    umode_t i_mode;
    unsigned short i_opflags;
    kuid_t i_uid;
    kgid_t i_gid;
    unsigned int i_flags;
    const struct inode_operations *i_op;
    struct super_block *i_sb;
    struct address_space *i_mapping;
    unsigned long i_ino;
    union {
        const unsigned int i_nlink;
        unsigned int __i_nlink;
    };
    dev_t i_rdev;
    loff_t i_size;
    struct timespec i_atime;
    struct timespec i_mtime;
    struct timespec i_ctime;
    spinlock_t i_lock;  // i_state, i_dentry, i_blocks, i_bytes, i_version
    unsigned short i_bytes;
    unsigned int i_blkbits;
    blkcnt_t i_blocks;
    unsigned int i_size_seqcount;
    unsigned long i_state;
    struct mutex i_mutex;
    unsigned long dirtied_when;
    unsigned long dirtied_time_when;
    struct hlist_node i_hash;  // under inode_hash_lock
    struct list_head i_wb_list;
    struct list_head i_lru;
    struct list_head i_sb_list;  // under inode_sb_list_lock
    union {
        struct hlist_head i_dentry;
        struct rcu_head i_rcu;
    };
    u64 i_version;
    atomic_t i_count;
    atomic_t i_dio_count;
    atomic_t i_writecount;
    const struct file_operations *i_fop;
    struct file_lock_context *i_flctx;
    struct address_space i_data;
    struct list_head i_devices;
    union {
        struct pipe_inode_info *i_pipe;
        struct block_device *i_bdev;
        struct cdev *i_cdev;
        char *i_link;
    };
    u32 i_generation;
    u32 i_fsnotify_mask;
    struct hlist_head i_fsnotify_marks;
    void *i_private;
};

struct fown_struct {
    spinlock_t lock;
    struct pid *pid;
    int pid_type;
    kuid_t uid, euid;
    int signum;
};

struct file {
    union {
        struct file *fu_llist;
        struct rcu_head fu_rcuhead;
    } f_u;
    struct path f_path;
    struct inode *f_inode;
    const struct file_operations *f_op;
    spinlock_t f_lock;  // f_flags changes and SEEK_CUR updates
    atomic_long_t f_count;
    unsigned int f_flags;
    fmode_t f_mode;
    struct mutex f_pos_lock;
    loff_t f_pos;
    struct fown_struct f_owner;
    const struct cred *f_cred;
    struct file_ra_state f_ra;
    u64 f_version;
    void *private_data;
    struct list_head f_ep_links;
    struct list_head f_tfile_llink;
    struct address_space *f_mapping;
};

typedef struct files_struct *fl_owner_t;

struct file_operations {
    struct module *owner;
    loff_t (*llseek)(struct file *, loff_t, int);
    ssize_t (*read)(struct file *, char *, size_t, loff_t *);
    ssize_t (*write)(struct file *, const char *, size_t, loff_t *);
    ssize_t (*read_iter)(struct kiocb *, struct iov_iter *);
    ssize_t (*write_iter)(struct kiocb *, struct iov_iter *);
    int (*iterate)(struct file *, struct dir_context *);
    unsigned int (*poll)(struct file *, struct poll_table_struct *);
    long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
    long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
    int (*mmap)(struct file *, struct vm_area_struct *);
    int (*mremap)(struct file *, struct vm_area_struct *);
    int (*open)(struct inode *, struct file *);
    int (*flush)(struct file *, fl_owner_t id);
    int (*release)(struct inode *, struct file *);
    int (*fsync)(struct file *, loff_t, loff_t, int datasync);
    int (*aio_fsync)(struct kiocb *, int datasync);
    int (*fasync)(int, struct file *, int);
    int (*lock)(struct file *, int, struct file_lock *);
    ssize_t (*sendpage)(struct file *, struct page *, int, size_t, loff_t *, int);
    unsigned long (*get_unmapped_area)(struct file *, unsigned long, unsigned long, unsigned long,
                                       unsigned long);
    int (*check_flags)(int);
    int (*flock)(struct file *, int, struct file_lock *);
    ssize_t (*splice_write)(struct pipe_inode_info *, struct file *, loff_t *, size_t, unsigned int);
    ssize_t (*splice_read)(struct file *, loff_t *, struct pipe_inode_info *, size_t, unsigned int);
    int (*setlease)(struct file *, long, struct file_lock **, void **);
    long (*fallocate)(struct file *file, int mode, loff_t offset, loff_t len);
    void (*show_fdinfo)(struct seq_file *m, struct file *f);
};

struct inode_operations {
    struct dentry *(*lookup)(struct inode *, struct dentry *, unsigned int);
    void *(*follow_link)(struct dentry *, struct walk_state *);
    int (*permission)(struct inode *, int);
    struct posix_acl *(*get_acl)(struct inode *, int);
    int (*readlink)(struct dentry *, char *, int);
    void (*put_link)(struct dentry *, struct walk_state *, void *);
    int (*create)(struct inode *, struct dentry *, umode_t, bool);
    int (*link)(struct dentry *, struct inode *, struct dentry *);
    int (*unlink)(struct inode *, struct dentry *);
    int (*symlink)(struct inode *, struct dentry *, const char *);
    int (*mkdir)(struct inode *, struct dentry *, umode_t);
    int (*rmdir)(struct inode *, struct dentry *);
    int (*mknod)(struct inode *, struct dentry *, umode_t, dev_t);
    int (*rename)(struct inode *, struct dentry *, struct inode *, struct dentry *);
    int (*rename2)(struct inode *, struct dentry *, struct inode *, struct dentry *, unsigned int);
    int (*setattr)(struct dentry *, struct iattr *);
    int (*getattr)(struct vfsmount *mnt, struct dentry *, struct kstat *);
    int (*setxattr)(struct dentry *, const char *, const void *, size_t, int);
    ssize_t (*getxattr)(struct dentry *, const char *, void *, size_t);
    ssize_t (*listxattr)(struct dentry *, char *, size_t);
    int (*removexattr)(struct dentry *, const char *);
    int (*fiemap)(struct inode *, struct fiemap_extent_info *, u64 start, u64 len);
    int (*update_time)(struct inode *, struct timespec *, int);
    int (*atomic_open)(struct inode *, struct dentry *, struct file *, unsigned open_flag,
                       umode_t create_mode, int *opened);
    int (*tmpfile)(struct inode *, struct dentry *, umode_t);
    int (*set_acl)(struct inode *, struct posix_acl *, int);
};

struct super_operations {
    struct inode *(*alloc_inode)(struct super_block *sb);
    void (*destroy_inode)(struct inode *);
    void (*dirty_inode)(struct inode *, int flags);
    int (*write_inode)(struct inode *, struct writeback_control *wbc);
    int (*drop_inode)(struct inode *);
    void (*evict_inode)(struct inode *);
    void (*put_super)(struct super_block *);
    int (*sync_fs)(struct super_block *sb, int wait);
    int (*freeze_super)(struct super_block *);
    int (*freeze_fs)(struct super_block *);
    int (*thaw_super)(struct super_block *);
    int (*unfreeze_fs)(struct super_block *);
    int (*statfs)(struct dentry *, struct kstatfs *);
    int (*remount_fs)(struct super_block *, int *, char *);
    void (*umount_begin)(struct super_block *);
    int (*show_options)(struct seq_file *, struct dentry *);
    int (*show_devname)(struct seq_file *, struct dentry *);
    int (*show_path)(struct seq_file *, struct dentry *);
    int (*show_stats)(struct seq_file *, struct dentry *);
    int (*bdev_try_to_free_page)(struct super_block *, struct page *, gfp_t);
    long (*nr_cached_objects)(struct super_block *, struct shrink_request *);
    long (*free_cached_objects)(struct super_block *, struct shrink_request *);
};

#define SB_UNFROZEN 0
#define SB_FREEZE_WRITE 1
#define SB_FREEZE_PAGEFAULT 2
#define SB_FREEZE_FS 3
#define SB_FREEZE_COMPLETE 4
#define SB_FREEZE_LEVELS (SB_FREEZE_COMPLETE - 1)

struct sb_writers {
    atomic_t counter[SB_FREEZE_LEVELS];
    wait_queue_head_t wait;           // the freezer, waiting for writers to drain
    int frozen;
    wait_queue_head_t wait_unfrozen;  // writers, waiting for a thaw
};

struct mtd_device;

struct super_block {
    struct list_head s_list;  // in super_blocks, under sb_lock
    dev_t s_dev;
    unsigned char s_blocksize_bits;
    unsigned long s_blocksize;
    loff_t s_maxbytes;
    struct file_system_type *s_type;
    const struct super_operations *s_op;
    unsigned long s_flags;
    unsigned long s_magic;
    struct dentry *s_root;
    struct rw_semaphore s_umount;
    int s_count;       // passive references, under sb_lock
    atomic_t s_active;  // active references
    const struct xattr_handler **s_xattr;
    struct list_head s_inodes;  // under inode_sb_list_lock
    struct hlist_bl_head s_anon;
    struct list_head s_mounts;  // under mount_lock
    struct block_device *s_bdev;
    struct mtd_device *s_mtd;  // the flash device of a file system mounted on one
    struct backing_dev_info *s_bdi;
    struct hlist_node s_instances;  // in the type's fs_supers, under sb_lock
    struct sb_writers s_writers;
    char s_id[32];
    void *s_fs_info;
    unsigned int s_max_links;
    fmode_t s_mode;
    u32 s_time_gran;
    struct mutex s_vfs_rename_mutex;
    char *s_subtype;
    char *s_options;
    const struct dentry_operations *s_d_op;
    int cleancache_poolid;
    u8 s_uuid[16];  // identity shared by the nodes of a clustered file system
    atomic_long_t s_remove_count;
    int s_readonly_remount;
    struct hlist_head s_pins;
    struct list_lru s_dentry_lru;  // unused dentries
    struct list_lru s_inode_lru;   // unused inodes
    struct rcu_head s_rcu;
    struct shrinker s_shrink;  // trims the dentry and inode LRU lists under memory pressure
    struct workqueue_struct *s_dio_done_wq;  // completes asynchronous direct I/O that must sleep
    const struct export_operations *s_export_op;  // file handles, when the file system gives them
};

struct file_system_type {
    const char *name;
    int fs_flags;
    struct dentry *(*mount)(struct file_system_type *, int, const char *, void *);
    void (*kill_sb)(struct super_block *);
    struct module *owner;
    struct file_system_type *next;
    struct hlist_head fs_supers;
};

struct kstatfs {
    long f_type;
    long f_bsize;
    u64 f_blocks, f_bfree, f_bavail, f_files, f_ffree;
    u32 f_fsid[2];
    long f_namelen;
    long f_frsize;
    long f_flags;
    long f_spare[4];
};

typedef int (*filldir_t)(struct dir_context *, const char *, int, loff_t, u64, unsigned);
struct dir_context {
    filldir_t actor;
    loff_t pos;
};

#define DT_UNKNOWN 0
#define DT_FIFO 1
#define DT_CHR 2
#define DT_DIR 4
#define DT_BLK 6
#define DT_REG 8
#define DT_LNK 10
#define DT_SOCK 12

static inline bool dir_emit(struct dir_context *ctx, const char *name, int namelen, u64 ino,
                            unsigned type)
{
    return ctx->actor(ctx, name, namelen, ctx->pos, ino, type) == 0;
}

struct filename {
    const char *name;        // the kernel copy
    const char *uptr;        // the original user pointer
    struct audit_names *aname;
    int refcnt;
    const char iname[];
};

/* Inline helpers */
static inline int timespec_equal(const struct timespec *a, const struct timespec *b)
{
    return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}
static inline loff_t i_size_read(const struct inode *inode) { return READ_ONCE(inode->i_size); }
static inline void i_size_write(struct inode *inode, loff_t i_size) { inode->i_size = i_size; }
static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }
/* The open file's append and direct modes, which every path that builds an
 * I/O control block carries into it (vectors, splices, asynchronous I/O). */
static inline int iocb_flags(const struct file *file)
{
    return (file->f_flags & O_APPEND ? IOCB_APPEND : 0) | (file->f_flags & O_DIRECT ? IOCB_DIRECT : 0);
}
static inline unsigned iminor(const struct inode *inode) { return MINOR(inode->i_rdev); }
static inline unsigned imajor(const struct inode *inode) { return MAJOR(inode->i_rdev); }
static inline int sb_rdonly(const struct super_block *sb) { return sb->s_flags & MS_RDONLY; }
#define IS_RDONLY(inode) ((inode)->i_sb->s_flags & MS_RDONLY)
#define IS_APPEND(inode) ((inode)->i_flags & S_APPEND)
#define IS_IMMUTABLE(inode) ((inode)->i_flags & S_IMMUTABLE)
#define IS_DEADDIR(inode) ((inode)->i_flags & S_DEAD)
#define IS_NOATIME(inode) ((inode)->i_flags & S_NOATIME)
#define IS_SWAPFILE(inode) ((inode)->i_flags & S_SWAPFILE)
#define IS_SYNC(inode) (((inode)->i_sb->s_flags & MS_SYNCHRONOUS) || ((inode)->i_flags & S_SYNC))
#define HAS_UNMAPPED_ID(inode) (0)
static inline struct file *get_file(struct file *f)
{
    atomic_long_inc(&f->f_count);
    return f;
}
#define file_count(x) atomic_long_read(&(x)->f_count)
static inline void inode_lock(struct inode *inode) { mutex_lock(&inode->i_mutex); }
static inline void inode_unlock(struct inode *inode) { mutex_unlock(&inode->i_mutex); }
static inline int inode_unhashed(struct inode *inode) { return hlist_unhashed(&inode->i_hash); }
static inline int mapping_writably_mapped(struct address_space *mapping)
{
    return atomic_read(&mapping->i_mmap_writable) > 0;
}
/* Shared writable mappings count i_mmap_writable up; a seal that forbids
 * them counts it below zero. */
static inline int mapping_map_writable(struct address_space *mapping)
{
    for (int c = atomic_read(&mapping->i_mmap_writable); c >= 0;) {
        int old = atomic_cmpxchg(&mapping->i_mmap_writable, c, c + 1);
        if (old == c)
            return 0;
        c = old;
    }
    return -EPERM;
}
static inline void mapping_unmap_writable(struct address_space *mapping)
{
    atomic_dec(&mapping->i_mmap_writable);
}
static inline int mapping_deny_writable(struct address_space *mapping)
{
    for (int c = atomic_read(&mapping->i_mmap_writable); c <= 0;) {
        int old = atomic_cmpxchg(&mapping->i_mmap_writable, c, c - 1);
        if (old == c)
            return 0;
        c = old;
    }
    return -EBUSY;
}
static inline void mapping_allow_writable(struct address_space *mapping)
{
    atomic_inc(&mapping->i_mmap_writable);
}
static inline void mapping_set_unevictable(struct address_space *mapping)
{
    set_bit(AS_UNEVICTABLE, &mapping->flags);
}
static inline gfp_t mapping_gfp_mask(struct address_space *mapping)
{
    return (gfp_t)(mapping->flags & 0x1ffffff);
}
static inline void mapping_set_gfp_mask(struct address_space *m, gfp_t mask)
{
    m->flags = (m->flags & ~(unsigned long)0x1ffffff) | mask;
}

__BEGIN_C
extern struct super_block *blockdev_superblock;
extern const struct file_operations def_chr_fops;
extern const struct file_operations def_blk_fops;
extern const struct file_operations def_fifo_fops;
extern const struct file_operations bad_sock_fops;
extern const struct file_operations simple_dir_operations;
extern const struct inode_operations simple_dir_inode_operations;
extern const struct inode_operations page_symlink_inode_operations;
extern const struct inode_operations simple_symlink_inode_operations;
extern const struct address_space_operations empty_aops;
extern struct list_head super_blocks;
extern spinlock_t sb_lock;

/* open files and descriptors */
struct file *get_empty_filp(void);
struct file *alloc_file(const struct path *path, fmode_t mode, const struct file_operations *fop);
void put_filp(struct file *file);
void fput(struct file *file);
void __fput_sync(struct file *file);
void flush_delayed_fput(void);
unsigned long get_max_files(void);
void files_init(unsigned long mempages);
struct file *fget(unsigned int fd);
struct file *fget_raw(unsigned int fd);
int get_unused_fd_flags(unsigned flags);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, struct file *file);
int filp_close(struct file *filp, fl_owner_t id);
int __close_fd(struct files_struct *files, unsigned int fd);
void set_close_on_exec(unsigned int fd, int flag);
bool get_close_on_exec(unsigned int fd);
int f_dupfd(unsigned int from, struct file *file, unsigned flags);
int replace_fd(unsigned fd, struct file *file, unsigned flags);

/* read, write, seek */
int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count);
ssize_t __vfs_read(struct file *file, char *buf, size_t count, loff_t *pos);
ssize_t __vfs_write(struct file *file, const char *p, size_t count, loff_t *pos);
ssize_t vfs_read(struct file *file, char *buf, size_t count, loff_t *pos);
ssize_t vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos);
ssize_t __kernel_write(struct file *file, const char *buf, size_t count, loff_t *pos);
int kernel_read(struct file *file, loff_t offset, char *addr, unsigned long count);
ssize_t vfs_readv(struct file *file, const struct iovec *vec, unsigned long vlen, loff_t *pos);
ssize_t vfs_writev(struct file *file, const struct iovec *vec, unsigned long vlen, loff_t *pos);
ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *ppos);
ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *ppos);
ssize_t rw_copy_check_uvector(int type, const struct iovec *uvector, unsigned long nr_segs,
                              unsigned long fast_segs, struct iovec *fast_pointer,
                              struct iovec **ret_pointer);
unsigned long iov_shorten(struct iovec *iov, unsigned long nr_segs, size_t to);
loff_t vfs_llseek(struct file *file, loff_t offset, int whence);
loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize);
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize,
                                loff_t eof);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size);
loff_t default_llseek(struct file *file, loff_t offset, int whence);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
loff_t no_llseek(struct file *file, loff_t offset, int whence);
int nonseekable_open(struct inode *inode, struct file *filp);

/* super blocks and types */
struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
                         int (*set)(struct super_block *, void *), int flags, void *data);
struct dentry *mount_nodev(struct file_system_type *fs_type, int flags, void *data,
                           int (*fill_super)(struct super_block *, void *, int));
struct dentry *mount_single(struct file_system_type *fs_type, int flags, void *data,
                            int (*fill_super)(struct super_block *, void *, int));
struct dentry *mount_pseudo_flags(struct file_system_type *fs_type, int flags, const struct super_operations *ops,
                                  const struct dentry_operations *dops, unsigned long magic);
struct dentry *mount_pseudo(struct file_system_type *fs_type, const char *name, const struct super_operations *ops,
                            const struct dentry_operations *dops, unsigned long magic);
struct dentry *mount_fs(struct file_system_type *type, int flags, const char *name, void *data);
void deactivate_super(struct super_block *s);
void deactivate_locked_super(struct super_block *s);
void generic_shutdown_super(struct super_block *sb);
void kill_anon_super(struct super_block *sb);
void kill_litter_super(struct super_block *sb);
int set_anon_super(struct super_block *s, void *data);
int get_anon_bdev(dev_t *p);
void free_anon_bdev(dev_t dev);
void drop_super(struct super_block *sb);
void iterate_supers(void (*f)(struct super_block *, void *), void *arg);
void iterate_supers_type(struct file_system_type *type, void (*f)(struct super_block *, void *),
                         void *arg);
int do_remount_sb(struct super_block *sb, int flags, void *data, int force);
int freeze_super(struct super_block *sb);
int thaw_super(struct super_block *sb);
int __sb_start_write(struct super_block *sb, int level, bool wait);
void __sb_end_write(struct super_block *sb, int level);
int register_filesystem(struct file_system_type *fs);
int unregister_filesystem(struct file_system_type *fs);
struct file_system_type *get_fs_type(const char *name);
void get_filesystem(struct file_system_type *fs);
void put_filesystem(struct file_system_type *fs);
int get_filesystem_list(char *buf);

/* inodes */
struct inode *new_inode(struct super_block *sb);
struct inode *new_inode_pseudo(struct super_block *sb);
struct inode *alloc_anon_inode(struct super_block *s);
int inode_init_always(struct super_block *sb, struct inode *inode);
void inode_init_once(struct inode *inode);
void address_space_init_once(struct address_space *mapping);
struct inode *iget_locked(struct super_block *sb, unsigned long ino);
struct inode *iget5_locked(struct super_block *sb, unsigned long hashval,
                           int (*test)(struct inode *, void *), int (*set)(struct inode *, void *),
                           void *data);
struct inode *ilookup(struct super_block *sb, unsigned long ino);
struct inode *ilookup5(struct super_block *sb, unsigned long hashval,
                       int (*test)(struct inode *, void *), void *data);
struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval,
                              int (*test)(struct inode *, void *), void *data);
struct inode *find_inode_nowait(struct super_block *sb, unsigned long hashval,
                                int (*match)(struct inode *, unsigned long, void *), void *data);
void unlock_new_inode(struct inode *inode);
int insert_inode_locked(struct inode *inode);
int insert_inode_locked4(struct inode *inode, unsigned long hashval,
                         int (*test)(struct inode *, void *), void *data);
long get_nr_inodes(void);
void free_inode_nonrcu(struct inode *inode);
void __insert_inode_hash(struct inode *inode, unsigned long hashval);
void __remove_inode_hash(struct inode *inode);
ino_t iunique(struct super_block *sb, ino_t max_reserved);
struct inode *igrab(struct inode *inode);
sector_t bmap(struct inode *inode, sector_t block);
void ihold(struct inode *inode);
void __iget(struct inode *inode);
void iput(struct inode *inode);
int generic_delete_inode(struct inode *inode);
int generic_drop_inode(struct inode *inode);
void clear_inode(struct inode *inode);
void clear_nlink(struct inode *inode);
void set_nlink(struct inode *inode, unsigned int nlink);
void inc_nlink(struct inode *inode);
void drop_nlink(struct inode *inode);
unsigned int get_next_ino(void);
void inode_init_owner(struct inode *inode, const struct inode *dir, umode_t mode);
bool inode_owner_or_capable(const struct inode *inode);

/* Time-update request bits of update_time. */
#define S_ATIME 0x1
#define S_MTIME 0x2
#define S_CTIME 0x4
#define S_VERSION 0x8
void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev);
void make_bad_inode(struct inode *inode);
int is_bad_inode(struct inode *inode);
void evict_inodes(struct super_block *sb);
long prune_icache_sb(struct super_block *sb, unsigned long nr_to_scan);
void inode_add_lru(struct inode *inode);
void detach_mounts(struct dentry *dentry);
int invalidate_inodes(struct super_block *sb, bool kill_dirty);
void inode_init_early(void);
void inode_init(void);
void touch_atime(const struct path *path);
int file_update_time(struct file *file);
ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void *from, size_t count);
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);
int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count);
void simple_release_fs(struct vfsmount **mount, int *count);
int simple_nosetlease(struct file *filp, long arg, struct file_lock **flp, void **priv);
int generic_update_time(struct inode *inode, struct timespec *time, int flags);
int should_remove_suid(struct dentry *dentry);
int file_remove_suid(struct file *file);
void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask);
void lock_two_nondirectories(struct inode *a, struct inode *b);
void iget_failed(struct inode *inode);
int unshare_fs_struct(void);
void fsstack_copy_inode_size(struct inode *dst, struct inode *src);
void fsstack_copy_attr_all(struct inode *dest, const struct inode *src);
void unlock_two_nondirectories(struct inode *a, struct inode *b);
int file_remove_privs(struct file *file);
struct timespec current_fs_time(struct super_block *sb);
struct timespec timespec_trunc(struct timespec t, unsigned gran);
void inode_nohighmem(struct inode *inode);
void __mark_inode_dirty(struct inode *inode, int flags);
void inode_wb_list_del(struct inode *inode);
void inode_wait_for_writeback(struct inode *inode);
int sync_inode(struct inode *inode, struct writeback_control *wbc);
int inode_needs_sync(struct inode *inode);
void inode_dio_wait(struct inode *inode);

/* attributes */
int inode_change_ok(const struct inode *inode, struct iattr *attr);
int inode_newsize_ok(const struct inode *inode, loff_t offset);
void setattr_copy(struct inode *inode, const struct iattr *attr);
int notify_change(struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode);
void generic_fillattr(struct inode *inode, struct kstat *stat);
int vfs_getattr(struct path *path, struct kstat *stat);

/* permissions */
int generic_permission(struct inode *inode, int mask);
int inode_permission(struct inode *inode, int mask);
int __inode_permission(struct inode *inode, int mask);
int get_write_access(struct inode *inode);
int deny_write_access(struct file *file);
void put_write_access(struct inode *inode);
void allow_write_access(struct file *file);

/* simple file systems */
struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
int simple_unlink(struct inode *dir, struct dentry *dentry);
int simple_rmdir(struct inode *dir, struct dentry *dentry);
int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                  struct dentry *new_dentry);
int simple_empty(struct dentry *dentry);
int simple_setattr(struct dentry *dentry, struct iattr *iattr);
int simple_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
int simple_readpage(struct file *file, struct page *page);
int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                       unsigned flags, struct page **pagep, void **fsdata);
int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                     unsigned copied, struct page *page, void *fsdata);
int always_delete_dentry(const struct dentry *dentry);
int dcache_dir_open(struct inode *inode, struct file *file);
int dcache_dir_close(struct inode *inode, struct file *file);
loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence);
int dcache_readdir(struct file *file, struct dir_context *ctx);
ssize_t generic_read_dir(struct file *filp, char *buf, size_t siz, loff_t *ppos);
int noop_fsync(struct file *file, loff_t start, loff_t end, int datasync);
int generic_file_open(struct inode *inode, struct file *filp);
int simple_open(struct inode *inode, struct file *file);
int generic_show_options(struct seq_file *m, struct dentry *root);
void save_mount_options(struct super_block *sb, char *options);

/* page-cache I/O */
ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter);
ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
ssize_t generic_perform_write(struct file *file, struct iov_iter *i, loff_t pos);
ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from);
int generic_file_mmap(struct file *file, struct vm_area_struct *vma);
int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma);
ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from, loff_t pos);
void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping);
int filemap_write_and_wait(struct address_space *mapping);
int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend);
int filemap_fdatawrite(struct address_space *mapping);
int filemap_fdatawait(struct address_space *mapping);
int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end);
int filemap_flush(struct address_space *mapping);
int filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
void truncate_inode_pages(struct address_space *mapping, loff_t lstart);
void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages_final(struct address_space *mapping);
void truncate_pagecache(struct inode *inode, loff_t newsize);
void truncate_setsize(struct inode *inode, loff_t newsize);
void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to);
unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start,
                                       unsigned long end);
int invalidate_inode_pages2(struct address_space *mapping);
int __set_page_dirty_no_writeback(struct page *page);
int __set_page_dirty_nobuffers(struct page *page);
int set_page_dirty(struct page *page);
int clear_page_dirty_for_io(struct page *page);
void account_page_dirtied(struct page *page, struct address_space *mapping);
void balance_dirty_pages_ratelimited(struct address_space *mapping);
int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc,
                      int (*writepage)(struct page *, struct writeback_control *, void *),
                      void *data);
int do_writepages(struct address_space *mapping, struct writeback_control *wbc);

/* symbolic links in the page cache */
int page_symlink(struct inode *inode, const char *symname, int len);
int __page_symlink(struct inode *inode, const char *symname, int len, int nofs);
void *page_follow_link_light(struct dentry *dentry, struct walk_state *nd);
void page_put_link(struct dentry *dentry, struct walk_state *nd, void *cookie);
void nd_set_link(struct walk_state *nd, char *path);
char *nd_get_link(struct walk_state *nd);
void kfree_put_link(struct dentry *dentry, struct walk_state *nd, void *cookie);
int readlink_copy(char *buffer, int buflen, const char *link);
int page_readlink(struct dentry *dentry, char *buffer, int buflen);
int generic_readlink(struct dentry *dentry, char *buffer, int buflen);
int vfs_readlink(struct dentry *dentry, char *buffer, int buflen, const char *link);

/* name-space operations */
int vfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl);
int vfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode);
int vfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname);
int vfs_whiteout(struct inode *dir, struct dentry *dentry);
int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry,
             struct inode **delegated_inode);
int vfs_rmdir(struct inode *dir, struct dentry *dentry);
int vfs_unlink(struct inode *dir, struct dentry *dentry, struct inode **delegated_inode);
int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
               struct dentry *new_dentry, struct inode **delegated_inode, unsigned int flags);
struct dentry *lock_rename(struct dentry *p1, struct dentry *p2);
void dentry_unhash(struct dentry *dentry);
void unlock_rename(struct dentry *p1, struct dentry *p2);

/* opening */
struct file *filp_open(const char *filename, int flags, umode_t mode);
struct file *file_open_name(struct filename *name, int flags, umode_t mode);
int open_check_o_direct(struct file *f);
struct file *file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *filename,
                            int flags, umode_t mode);
struct file *dentry_open(const struct path *path, int flags, const struct cred *creds);
int vfs_open(const struct path *path, struct file *file, const struct cred *cred);
int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *),
                int *opened);
int finish_no_open(struct file *file, struct dentry *dentry);
/* The opened-state word of an open by name. */
#define FILE_CREATED 1
#define FILE_OPENED 2
long do_sys_open(int dfd, const char *filename, int flags, umode_t mode);
int do_truncate(struct dentry *dentry, loff_t start, unsigned int time_attrs, struct file *filp);
long vfs_truncate(const struct path *path, loff_t length);
int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len);

/* names */
struct filename *getname(const char *filename);
struct filename *getname_flags(const char *filename, int flags, int *empty);
struct filename *getname_kernel(const char *filename);
void putname(struct filename *name);
unsigned int full_name_hash(const unsigned char *name, unsigned int len);

/* sync */
int sync_filesystem(struct super_block *sb);
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync);
int vfs_fsync(struct file *file, int datasync);
int generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync);
int write_inode_now(struct inode *inode, int sync);
int sync_inode_metadata(struct inode *inode, int wait);

/* system calls */
long sys_open(const char *filename, int flags, int mode);
long sys_openat(int dfd, const char *filename, int flags, int mode);
long sys_creat(const char *pathname, int mode);
long sys_close(unsigned int fd);
long sys_dup(unsigned int fildes);
long sys_dup2(unsigned int oldfd, unsigned int newfd);
long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
long sys_read(unsigned int fd, char *buf, size_t count);
long sys_write(unsigned int fd, const char *buf, size_t count);
long sys_lseek(unsigned int fd, long offset, unsigned int whence);
long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low,
                loff_t *result, unsigned int whence);
long sys_pread64(unsigned int fd, char *buf, size_t count, loff_t pos);
long sys_pwrite64(unsigned int fd, const char *buf, size_t count, loff_t pos);
long sys_readv(unsigned long fd, const struct iovec *vec, unsigned long vlen);
long sys_writev(unsigned long fd, const struct iovec *vec, unsigned long vlen);
long sys_access(const char *filename, int mode);
long sys_faccessat(int dfd, const char *filename, int mode);
long sys_mknod(const char *filename, int mode, unsigned dev);
long sys_mknodat(int dfd, const char *filename, int mode, unsigned dev);
long sys_mkdir(const char *pathname, int mode);
long sys_mkdirat(int dfd, const char *pathname, int mode);
long sys_rmdir(const char *pathname);
long sys_unlink(const char *pathname);
long sys_unlinkat(int dfd, const char *pathname, int flag);
long sys_symlink(const char *oldname, const char *newname);
long sys_symlinkat(const char *oldname, int newdfd, const char *newname);
long sys_link(const char *oldname, const char *newname);
long sys_linkat(int olddfd, const char *oldname, int newdfd, const char *newname, int flags);
long sys_rename(const char *oldname, const char *newname);
long sys_renameat(int olddfd, const char *oldname, int newdfd, const char *newname);
long sys_renameat2(int olddfd, const char *oldname, int newdfd, const char *newname,
                   unsigned int flags);
long sys_chdir(const char *filename);
long sys_fchdir(unsigned int fd);
long sys_chroot(const char *filename);
long sys_getcwd(char *buf, unsigned long size);
long sys_truncate(const char *path, long length);
long sys_ftruncate(unsigned int fd, unsigned long length);
long sys_truncate64(const char *path, loff_t length);
long sys_ftruncate64(unsigned int fd, loff_t length);
long sys_chmod(const char *filename, umode_t mode);
long sys_fchmod(unsigned int fd, umode_t mode);
long sys_fchmodat(int dfd, const char *filename, umode_t mode);
long sys_chown(const char *filename, kuid_t user, kgid_t group);
long sys_lchown(const char *filename, kuid_t user, kgid_t group);
long sys_fchown(unsigned int fd, kuid_t user, kgid_t group);
long sys_fchownat(int dfd, const char *filename, kuid_t user, kgid_t group, int flag);
long sys_sync(void);
long sys_syncfs(int fd);
long sys_fsync(unsigned int fd);
long sys_fdatasync(unsigned int fd);
long sys_readlinkat(int dfd, const char *path, char *buf, int bufsiz);
long sys_readlink(const char *path, char *buf, int bufsiz);
long do_utimes(int dfd, const char *filename, struct timespec *times, int flags);
int vfs_lstat(const char *name, struct kstat *stat);
int vfs_stat(const char *name, struct kstat *stat);
int vfs_fstatat(int dfd, const char *filename, struct kstat *stat, int flag);
int vfs_fstat(unsigned int fd, struct kstat *stat);
int vfs_getattr_nosec(struct path *path, struct kstat *stat);
void inode_add_bytes(struct inode *inode, loff_t bytes);
void inode_sub_bytes(struct inode *inode, loff_t bytes);
void __inode_add_bytes(struct inode *inode, loff_t bytes);
void __inode_sub_bytes(struct inode *inode, loff_t bytes);
loff_t inode_get_bytes(struct inode *inode);
void inode_set_bytes(struct inode *inode, loff_t bytes);
int statfs_by_dentry(struct dentry *dentry, struct kstatfs *buf);
int vfs_statfs(struct path *path, struct kstatfs *buf);
int iterate_dir(struct file *file, struct dir_context *ctx);
long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
int do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_getdents64(unsigned int fd, void *dirent, unsigned int count);
long sys_getdents(unsigned int fd, void *dirent, unsigned int count);
long sys_stat64(const char *filename, struct stat64 *statbuf);
long sys_lstat64(const char *filename, struct stat64 *statbuf);
long sys_fstat64(unsigned long fd, struct stat64 *statbuf);
long sys_fstatat64(int dfd, const char *filename, struct stat64 *statbuf, int flag);
long sys_newstat(const char *filename, struct stat *statbuf);
long sys_newlstat(const char *filename, struct stat *statbuf);
long sys_newfstat(unsigned int fd, struct stat *statbuf);
long sys_utimensat(int dfd, const char *filename, struct timespec *utimes, int flags);
long sys_statfs64(const char *pathname, size_t sz, struct statfs64 *buf);
long sys_fstatfs64(unsigned int fd, size_t sz, struct statfs64 *buf);

/* start-up */
int kernel_execve(const char *filename, const char *const argv[], const char *const envp[]);
void prepare_namespace(void);
void load_default_elevator_module(void);
void buffer_init(void);
void proc_root_init(void);
void nsfs_init(void);
void mnt_init(void);
int init_rootfs(void);
int init_ramfs_fs(void);
__END_C

static inline void insert_inode_hash(struct inode *inode) { __insert_inode_hash(inode, inode->i_ino); }
static inline void remove_inode_hash(struct inode *inode)
{
    if (!inode_unhashed(inode))
        __remove_inode_hash(inode);
}
static inline void mark_inode_dirty(struct inode *inode) { __mark_inode_dirty(inode, I_DIRTY); }
static inline void mark_inode_dirty_sync(struct inode *inode) { __mark_inode_dirty(inode, I_DIRTY_SYNC); }
static inline void inode_inc_link_count(struct inode *inode)
{
    inc_nlink(inode);
    mark_inode_dirty(inode);
}
static inline void inode_dec_link_count(struct inode *inode)
{
    drop_nlink(inode);
    mark_inode_dirty(inode);
}
static inline void sb_start_write(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_WRITE, true); }
static inline int sb_start_write_trylock(struct super_block *sb)
{
    return __sb_start_write(sb, SB_FREEZE_WRITE, false);
}
static inline void sb_end_write(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_WRITE); }
static inline void file_start_write(struct file *file)
{
    if (S_ISREG(file_inode(file)->i_mode))
        __sb_start_write(file_inode(file)->i_sb, SB_FREEZE_WRITE, true);
}
static inline void file_end_write(struct file *file)
{
    if (S_ISREG(file_inode(file)->i_mode))
        __sb_end_write(file_inode(file)->i_sb, SB_FREEZE_WRITE);
}
static inline int execute_ok(struct inode *inode)
{
    return (inode->i_mode & 0111) || S_ISDIR(inode->i_mode);
}
static inline void file_accessed(struct file *file)
{
    if (!(file->f_flags & O_NOATIME))
        touch_atime(&file->f_path);
}
static inline struct inode *d_real_inode(struct dentry *dentry) { return dentry->d_inode; }

/* simple file systems: ready-made tables and small control files */
struct tree_descr {
    const char *name;  // NULL: no file at this index; "": end of the table
    const struct file_operations *ops;
    int mode;
};
struct fid;
struct export_operations;
#define SIMPLE_TRANSACTION_LIMIT (PAGE_SIZE - sizeof(s32))
__BEGIN_C
extern const struct super_operations simple_super_operations;
extern const struct dentry_operations simple_dentry_operations;
int anon_set_page_dirty(struct page *page);
void make_empty_dir_inode(struct inode *inode);
bool is_empty_dir_inode(struct inode *inode);
int simple_fill_super(struct super_block *s, unsigned long magic, const struct tree_descr *files);
char *simple_transaction_get(struct file *file, const char *buf, size_t size);
void simple_transaction_set(struct file *file, size_t n);
ssize_t simple_transaction_read(struct file *file, char *buf, size_t size, loff_t *pos);
int simple_transaction_release(struct inode *inode, struct file *file);
int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
                     const char *fmt);
int simple_attr_release(struct inode *inode, struct file *file);
ssize_t simple_attr_read(struct file *file, char *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write(struct file *file, const char *buf, size_t len, loff_t *ppos);
struct dentry *generic_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
                                    struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen));
struct dentry *generic_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
                                    struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen));
int __generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync);
int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks);
__END_C
