/* Moving pages between files and pipes without copying through user memory. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct file;
struct page;
struct pipe_inode_info;
struct pipe_buf;
struct pipe_buf_operations;

/* One draining request: the bytes wanted and where they go. */
struct splice_desc {
    size_t total_left;   // bytes still wanted
    unsigned int chunk;  // bytes of the current slot offered to the actor
    unsigned int flags;  // SPLICE_F_*
    void *target;        // the output file, or the user iterator for vmsplice
    loff_t pos;          // output position
    loff_t *out_pos;     // caller's output position (direct splicing only)
    size_t moved;        // bytes moved so far
    bool wake_writers;   // a slot was freed in a pipe with open files
};

struct page_part {
    unsigned int offset;
    unsigned int len;
    unsigned long private_word;
};

/* Pages to feed into a pipe; the arrays start on the caller's stack. */
struct splice_pipe_desc {
    struct page **pages;
    struct page_part *parts;
    int nr_pages;
    unsigned int max_pages;
    unsigned int flags;
    const struct pipe_buf_operations *ops;
    void (*release_page)(struct splice_pipe_desc *, unsigned int);
};

typedef int(splice_actor)(struct pipe_inode_info *, struct pipe_buf *, struct splice_desc *);
typedef int(splice_direct_actor)(struct pipe_inode_info *, struct splice_desc *);

__BEGIN_C
extern const struct pipe_buf_operations page_cache_pipe_buf_ops;
extern const struct pipe_buf_operations default_pipe_buf_ops;
extern const struct pipe_buf_operations user_page_pipe_buf_ops;
extern const struct pipe_buf_operations nosteal_pipe_buf_ops;

ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
void spd_release_page(struct splice_pipe_desc *spd, unsigned int i);
int splice_grow_spd(const struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
void splice_shrink_spd(struct splice_pipe_desc *spd);
ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                                 unsigned int flags);
ssize_t default_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                                 unsigned int flags);
ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor);
ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                         unsigned int flags, splice_actor *actor);
int pipe_to_sendpage(struct pipe_inode_info *pipe, struct pipe_buf *buf, struct splice_desc *sd);
ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                               unsigned int flags);
ssize_t default_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                                  unsigned int flags);
ssize_t generic_splice_sendpage(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                                unsigned int flags);
ssize_t splice_direct_to_actor(struct file *in, struct splice_desc *sd, splice_direct_actor *actor);
long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
                      unsigned int flags);
ssize_t kernel_write(struct file *file, const char *buf, size_t count, loff_t pos);
/* The internal pipe of direct splicing, freed when its task exits. */
void splice_release_task_pipe(struct task_struct *task);
long sys_splice(int fd_in, loff_t *off_in, int fd_out, loff_t *off_out, size_t len, unsigned int flags);
long sys_tee(int fdin, int fdout, size_t len, unsigned int flags);
long sys_vmsplice(int fd, const struct iovec *iov, unsigned long nr_segs, unsigned int flags);
long sys_sendfile(int out_fd, int in_fd, long *offset, size_t count);
long sys_sendfile64(int out_fd, int in_fd, loff_t *offset, size_t count);
__END_C
