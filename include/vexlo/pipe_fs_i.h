/* Pipes: a ring of page-sized slots shared by the open files of both ends. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/mutex.h>
#include <vexlo/types.h>
#include <vexlo/wait.h>

struct page;
struct file;
struct inode;
struct fasync_struct;
struct pipe_inode_info;

#define PIPE_BUF_ON_LRU 0x01
#define PIPE_BUF_GIFT 0x04
#define PIPE_BUF_PACKET 0x08
#define PIPE_DEF_BUFFERS 16
#define PIPE_BUF 4096
#define PIPEFS_MAGIC 0x50495045

struct pipe_buf_operations;

struct pipe_buf {
    struct page *page;
    unsigned int offset, len;
    const struct pipe_buf_operations *ops;  // NULL while the slot is empty
    unsigned int flags;
    unsigned long private_word;
};

struct pipe_buf_operations {
    int mergeable;
    int (*confirm)(struct pipe_inode_info *, struct pipe_buf *);
    void (*release)(struct pipe_inode_info *, struct pipe_buf *);
    int (*steal)(struct pipe_inode_info *, struct pipe_buf *);
    void (*get)(struct pipe_inode_info *, struct pipe_buf *);
};

struct pipe_inode_info {
    struct mutex lock;  // everything below
    wait_queue_head_t waitq;
    unsigned int nr_full, head, nr_slots;
    unsigned int readers, writers;
    unsigned int files;  // under the inode's i_lock
    unsigned int blocked_writers;
    unsigned int reader_opens, writer_opens;
    struct page *spare_page;
    struct fasync_struct *async_readers;
    struct fasync_struct *async_writers;
    struct pipe_buf *slots;
};

static inline int pipe_buf_confirm(struct pipe_inode_info *p, struct pipe_buf *b) { return b->ops->confirm(p, b); }
static inline void pipe_buf_release(struct pipe_inode_info *p, struct pipe_buf *b)
{
    const struct pipe_buf_operations *ops = b->ops;
    b->ops = nullptr;
    ops->release(p, b);
}
static inline void pipe_buf_get(struct pipe_inode_info *p, struct pipe_buf *b) { b->ops->get(p, b); }
static inline unsigned pipe_slot(const struct pipe_inode_info *p, unsigned i) { return i & (p->nr_slots - 1); }

__BEGIN_C
extern unsigned int pipe_max_size, pipe_min_size;
extern const struct file_operations pipefifo_fops;
extern const struct pipe_buf_operations anon_pipe_buf_ops;
extern const struct pipe_buf_operations packet_pipe_buf_ops;
void pipe_lock(struct pipe_inode_info *pipe);
void pipe_unlock(struct pipe_inode_info *pipe);
void pipe_double_lock(struct pipe_inode_info *a, struct pipe_inode_info *b);
void pipe_wait(struct pipe_inode_info *pipe);
struct pipe_inode_info *alloc_pipe_info(void);
void free_pipe_info(struct pipe_inode_info *pipe);
struct pipe_inode_info *get_pipe_info(struct file *file);
int create_pipe_files(struct file **files, int flags);
int do_pipe_flags(int *fd, int flags);
long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
void pipe_wake_readers(struct pipe_inode_info *pipe);
void pipe_wake_writers(struct pipe_inode_info *pipe);
int generic_pipe_buf_confirm(struct pipe_inode_info *, struct pipe_buf *);
void generic_pipe_buf_get(struct pipe_inode_info *, struct pipe_buf *);
void generic_pipe_buf_release(struct pipe_inode_info *, struct pipe_buf *);
int generic_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buf *);
int generic_pipe_buf_nosteal(struct pipe_inode_info *, struct pipe_buf *);
long sys_pipe2(int *fildes, int flags);
long sys_pipe(int *fildes);
__END_C
