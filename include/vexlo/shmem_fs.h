/* tmpfs: files that live only in the page cache, and the unlinked kernel
 * files behind shared anonymous memory and memfd. */
#pragma once

#include <vexlo/fs.h>
#include <vexlo/list.h>
#include <vexlo/spinlock.h>

#define TMPFS_MAGIC 0x01021994

#define F_SEAL_SEAL 0x0001
#define F_SEAL_SHRINK 0x0002
#define F_SEAL_GROW 0x0004
#define F_SEAL_WRITE 0x0008

#define MFD_CLOEXEC 0x0001U
#define MFD_ALLOW_SEALING 0x0002U

#ifndef VM_NORESERVE
#define VM_NORESERVE 0x00200000
#endif
#ifndef VM_LOCKED
#define VM_LOCKED 0x00002000
#endif

#ifndef FALLOC_FL_KEEP_SIZE
#define FALLOC_FL_KEEP_SIZE 0x01
#define FALLOC_FL_PUNCH_HOLE 0x02
#endif

struct shmem_inode_info {
    spinlock_t lock;  // alloced, swapped, the block count
    unsigned int seals;
    unsigned long flags;
    unsigned long alloced;
    union {
        unsigned long swapped;
        char *symlink;
    };
    struct list_head swaplist;
    struct list_head xattrs;
    struct inode vfs_inode;
};

struct shmem_sb_info {
    unsigned long max_blocks;
    long used_blocks;  // under stat_lock
    unsigned long max_inodes;
    unsigned long free_inodes;
    spinlock_t stat_lock;  // the limits and counts above
    kuid_t uid;
    kgid_t gid;
    umode_t mode;
};

enum sgp_type { SGP_READ, SGP_CACHE, SGP_DIRTY, SGP_WRITE, SGP_FALLOC };

static inline struct shmem_inode_info *SHMEM_I(struct inode *inode)
{
    return container_of(inode, struct shmem_inode_info, vfs_inode);
}

__BEGIN_C
extern const struct file_operations shmem_file_operations;
int shmem_init(void);
int shmem_fill_super(struct super_block *sb, void *data, int silent);
struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags);
int shmem_zero_setup(struct vm_area_struct *vma);
bool shmem_mapping(struct address_space *mapping);
struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp);
int shmem_getpage_gfp(struct inode *inode, unsigned long index, struct page **pagep, enum sgp_type sgp,
                      gfp_t gfp, int *fault_type);
void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend);
struct inode *shmem_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev,
                              unsigned long flags);
struct user_struct;
int shmem_lock(struct file *file, int lock, struct user_struct *user);
int shmem_add_seals(struct file *file, unsigned int seals);
int shmem_get_seals(struct file *file);
long shmem_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
long sys_memfd_create(const char *uname, unsigned int flags);
__END_C
