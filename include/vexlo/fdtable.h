/* Descriptor tables. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/compiler.h>
#include <vexlo/rcupdate.h>
#include <vexlo/spinlock.h>

struct file;
struct task_struct;

#define NR_OPEN_DEFAULT 32

struct fdtable {
    unsigned int max_fds;
    struct file **fd;
    unsigned long *close_on_exec;
    unsigned long *open_fds;
    struct rcu_head rcu;
};

struct files_struct {
    atomic_t count;
    struct fdtable *fdt;
    struct fdtable fdtab;
    spinlock_t file_lock __aligned(32);  // fdt replacement, slots, bitmaps, next_fd
    unsigned int next_fd;
    unsigned long close_on_exec_init[1];
    unsigned long open_fds_init[1];
    struct file *fd_array[NR_OPEN_DEFAULT];
};

struct fd {
    struct file *file;
    unsigned int flags;
};
#define FDPUT_FPUT 1
#define FDPUT_POS_UNLOCK 2

__BEGIN_C
extern struct files_struct init_files;
extern unsigned int sysctl_nr_open;
int __alloc_fd(struct files_struct *files, unsigned start, unsigned end, unsigned flags);
void __fd_install(struct files_struct *files, unsigned int fd, struct file *file);
struct file *__fget(unsigned int fd, unsigned int mask);
unsigned long __fdget(unsigned int fd);
unsigned long __fdget_raw(unsigned int fd);
unsigned long __fdget_pos(unsigned int fd);
void __f_unlock_pos(struct file *f);
struct files_struct *dup_fd(struct files_struct *oldf, int *errorp);
struct files_struct *get_files_struct(struct task_struct *task);
void put_files_struct(struct files_struct *fs);
void reset_files_struct(struct files_struct *files);
void exit_files(struct task_struct *tsk);
void do_close_on_exec(struct files_struct *files);
int iterate_fd(struct files_struct *files, unsigned n, int (*f)(const void *, struct file *, unsigned),
               const void *p);
__END_C

static inline struct fd __to_fd(unsigned long v)
{
    return (struct fd){(struct file *)(v & ~3UL), (unsigned int)(v & 3)};
}
static inline struct fd fdget(unsigned int fd) { return __to_fd(__fdget(fd)); }
static inline struct fd fdget_raw(unsigned int fd) { return __to_fd(__fdget_raw(fd)); }
static inline struct fd fdget_pos(int fd) { return __to_fd(__fdget_pos(fd)); }
__BEGIN_C
void fput(struct file *file);
__END_C
static inline void fdput(struct fd fd)
{
    if (fd.flags & FDPUT_FPUT)
        fput(fd.file);
}
static inline void fdput_pos(struct fd f)
{
    if (f.flags & FDPUT_POS_UNLOCK)
        __f_unlock_pos(f.file);
    fdput(f);
}
