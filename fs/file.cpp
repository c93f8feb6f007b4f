// Descriptor tables: reservation of the lowest free descriptor, growth in
// powers of two from 256 slots, installation, lookup, close and dup.
#include <vexlo/fsnotify.h>
#include <vexlo/bitmap.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/vmalloc.h>
#include "internal.h"

extern "C" {

unsigned int sysctl_nr_open = 1024 * 1024;
const unsigned int sysctl_nr_open_min = NR_OPEN_DEFAULT;
const unsigned int sysctl_nr_open_max = 0x3fffffe0;

struct files_struct init_files = {
    .count = ATOMIC_INIT(1),
    .fdt = &init_files.fdtab,
    .fdtab = {
        .max_fds = NR_OPEN_DEFAULT,
        .fd = &init_files.fd_array[0],
        .close_on_exec = init_files.close_on_exec_init,
        .open_fds = init_files.open_fds_init,
    },
    .file_lock = __SPIN_LOCK_UNLOCKED(init_files.file_lock),
};

// Without a resource-limit record every task has the default soft limit.
static unsigned int nofile_limit(void) { return INR_OPEN_CUR; }

static void *alloc_fdmem(size_t size)
{
    if (size <= 32768) {
        void *p = kmalloc(size, GFP_KERNEL | GFP_QUIET | GFP_NO_RETRY);
        if (p)
            return p;
    }
    return vmalloc(size);
}

static void free_fdtable(struct fdtable *fdt)
{
    kvfree(fdt->fd);
    kvfree(fdt->open_fds);
    kfree(fdt);
}

static struct fdtable *alloc_fdtable(unsigned int nr)
{
    nr /= 256;
    nr = nr ? 1u << fls(nr) : 1;
    nr *= 256;
    if (nr > sysctl_nr_open)
        nr = ((sysctl_nr_open - 1) | 31) + 1;
    struct fdtable *fdt = static_cast<struct fdtable *>(kmalloc(sizeof(*fdt), GFP_KERNEL));
    if (!fdt)
        return nullptr;
    fdt->max_fds = nr;
    fdt->fd = static_cast<struct file **>(alloc_fdmem(nr * sizeof(struct file *)));
    char *bits = static_cast<char *>(alloc_fdmem(max_t(size_t, nr / 4, 64)));
    if (!fdt->fd || !bits) {
        kvfree(fdt->fd);
        kvfree(bits);
        kfree(fdt);
        return nullptr;
    }
    fdt->open_fds = reinterpret_cast<unsigned long *>(bits);
    fdt->close_on_exec = reinterpret_cast<unsigned long *>(bits + nr / 8);
    return fdt;
}

static void free_fdtable_rcu(struct rcu_head *rcu) { free_fdtable(container_of(rcu, struct fdtable, rcu)); }

static void copy_fdtable(struct fdtable *nfdt, struct fdtable *ofdt)
{
    unsigned int cpy = ofdt->max_fds * sizeof(struct file *);
    memcpy(nfdt->fd, ofdt->fd, cpy);
    memset(reinterpret_cast<char *>(nfdt->fd) + cpy, 0, nfdt->max_fds * sizeof(struct file *) - cpy);
    cpy = ofdt->max_fds / 8;
    unsigned int set = nfdt->max_fds / 8;
    memcpy(nfdt->open_fds, ofdt->open_fds, cpy);
    memset(reinterpret_cast<char *>(nfdt->open_fds) + cpy, 0, set - cpy);
    memcpy(nfdt->close_on_exec, ofdt->close_on_exec, cpy);
    memset(reinterpret_cast<char *>(nfdt->close_on_exec) + cpy, 0, set - cpy);
}

// Entered and left with file_lock held; 1 when the caller must look again.
static int expand_fdtable(struct files_struct *files, unsigned int nr)
{
    spin_unlock(&files->file_lock);
    struct fdtable *new_fdt = alloc_fdtable(nr);
    spin_lock(&files->file_lock);
    if (!new_fdt)
        return -ENOMEM;
    if (new_fdt->max_fds <= nr) {
        free_fdtable(new_fdt);
        return -EMFILE;
    }
    struct fdtable *cur = files->fdt;
    if (nr >= cur->max_fds) {
        copy_fdtable(new_fdt, cur);
        rcu_assign_pointer(files->fdt, new_fdt);
        if (cur != &files->fdtab)
            call_rcu_sched(&cur->rcu, free_fdtable_rcu);
    } else {
        free_fdtable(new_fdt);
    }
    return 1;
}

static int expand_files(struct files_struct *files, unsigned int nr)
{
    if (nr < files->fdt->max_fds)
        return 0;
    if (nr >= sysctl_nr_open)
        return -EMFILE;
    return expand_fdtable(files, nr);
}

int __alloc_fd(struct files_struct *files, unsigned start, unsigned end, unsigned flags)
{
    int error;
    spin_lock(&files->file_lock);
repeat:
    struct fdtable *fdt = files->fdt;
    unsigned int fd = max(start, files->next_fd);
    if (fd < fdt->max_fds)
        fd = find_next_zero_bit(fdt->open_fds, fdt->max_fds, fd);
    error = -EMFILE;
    if (fd >= end)
        goto out;
    error = expand_files(files, fd);
    if (error < 0)
        goto out;
    if (error)
        goto repeat;
    if (start <= files->next_fd)
        files->next_fd = fd + 1;
    __set_bit(fd, fdt->open_fds);
    if (flags & O_CLOEXEC)
        __set_bit(fd, fdt->close_on_exec);
    else
        __clear_bit(fd, fdt->close_on_exec);
    if (fdt->fd[fd]) {
        printk(KERN_WARNING "alloc_fd: slot %d not NULL!\n", fd);
        rcu_assign_pointer(fdt->fd[fd], nullptr);
    }
    error = fd;
out:
    spin_unlock(&files->file_lock);
    return error;
}

int get_unused_fd_flags(unsigned flags)
{
    return __alloc_fd(current->files, 0, nofile_limit(), flags);
}

static void __put_unused_fd(struct files_struct *files, unsigned int fd)
{
    __clear_bit(fd, files->fdt->open_fds);
    if (fd < files->next_fd)
        files->next_fd = fd;
}

void put_unused_fd(unsigned int fd)
{
    struct files_struct *files = current->files;
    spin_lock(&files->file_lock);
    __put_unused_fd(files, fd);
    spin_unlock(&files->file_lock);
}

void __fd_install(struct files_struct *files, unsigned int fd, struct file *file)
{
    spin_lock(&files->file_lock);
    struct fdtable *fdt = files->fdt;
    BUG_ON(fdt->fd[fd] != nullptr);
    rcu_assign_pointer(fdt->fd[fd], file);
    spin_unlock(&files->file_lock);
}

void fd_install(unsigned int fd, struct file *file) { __fd_install(current->files, fd, file); }

struct file *__fget(unsigned int fd, unsigned int mask)
{
    struct files_struct *files = current->files;
    rcu_read_lock();
    struct fdtable *fdt = rcu_dereference(files->fdt);
    struct file *file = nullptr;
    if (fd < fdt->max_fds) {
        file = rcu_dereference(fdt->fd[fd]);
        if (file && ((file->f_mode & mask) || !atomic_inc_not_zero(&file->f_count)))
            file = nullptr;
    }
    rcu_read_unlock();
    return file;
}

struct file *fget(unsigned int fd) { return __fget(fd, FMODE_PATH); }
struct file *fget_raw(unsigned int fd) { return __fget(fd, 0); }

static unsigned long __fget_light(unsigned int fd, fmode_t mask)
{
    struct files_struct *files = current->files;
    if (atomic_read(&files->count) == 1) {
        struct fdtable *fdt = files->fdt;
        struct file *file = fd < fdt->max_fds ? fdt->fd[fd] : nullptr;
        if (!file || (file->f_mode & mask))
            return 0;
        return (unsigned long)file;
    }
    struct file *file = __fget(fd, mask);
    return file ? FDPUT_FPUT | (unsigned long)file : 0;
}

unsigned long __fdget(unsigned int fd) { return __fget_light(fd, FMODE_PATH); }
unsigned long __fdget_raw(unsigned int fd) { return __fget_light(fd, 0); }

unsigned long __fdget_pos(unsigned int fd)
{
    unsigned long v = __fdget(fd);
    struct file *file = (struct file *)(v & ~3UL);
    if (file && (file->f_mode & FMODE_ATOMIC_POS) && file_count(file) > 1) {
        v |= FDPUT_POS_UNLOCK;
        mutex_lock(&file->f_pos_lock);
    }
    return v;
}

void __f_unlock_pos(struct file *f) { mutex_unlock(&f->f_pos_lock); }

int filp_close(struct file *filp, fl_owner_t id)
{
    if (!file_count(filp)) {
        printk(KERN_ERR "VFS: Close: file count is 0\n");
        return 0;
    }
    int retval = 0;
    if (filp->f_op->flush)
        retval = filp->f_op->flush(filp, id);
    if (!(filp->f_mode & FMODE_PATH)) {
        dnotify_flush(filp, id);
        locks_remove_posix(filp, id);
    }
    fput(filp);
    return retval;
}

int __close_fd(struct files_struct *files, unsigned int fd)
{
    spin_lock(&files->file_lock);
    struct fdtable *fdt = files->fdt;
    struct file *file = fd < fdt->max_fds ? fdt->fd[fd] : nullptr;
    if (!file) {
        spin_unlock(&files->file_lock);
        return -EBADF;
    }
    rcu_assign_pointer(fdt->fd[fd], nullptr);
    __clear_bit(fd, fdt->close_on_exec);
    __put_unused_fd(files, fd);
    spin_unlock(&files->file_lock);
    return filp_close(file, files);
}

long sys_close(unsigned int fd)
{
    int retval = __close_fd(current->files, fd);
    if (retval == -512 || retval == -513 || retval == -514 || retval == -516)
        retval = -EINTR;
    return retval;
}

void set_close_on_exec(unsigned int fd, int flag)
{
    struct files_struct *files = current->files;
    spin_lock(&files->file_lock);
    if (flag)
        __set_bit(fd, files->fdt->close_on_exec);
    else
        __clear_bit(fd, files->fdt->close_on_exec);
    spin_unlock(&files->file_lock);
}

bool get_close_on_exec(unsigned int fd)
{
    struct fdtable *fdt = current->files->fdt;
    return fd < fdt->max_fds && test_bit(fd, fdt->close_on_exec);
}

// Entered with file_lock held; leaves it released.
static int do_dup2(struct files_struct *files, struct file *file, unsigned fd, unsigned flags)
{
    struct fdtable *fdt = files->fdt;
    struct file *tofree = fdt->fd[fd];
    if (!tofree && test_bit(fd, fdt->open_fds)) {
        spin_unlock(&files->file_lock);
        return -EBUSY;
    }
    get_file(file);
    rcu_assign_pointer(fdt->fd[fd], file);
    __set_bit(fd, fdt->open_fds);
    if (flags & O_CLOEXEC)
        __set_bit(fd, fdt->close_on_exec);
    else
        __clear_bit(fd, fdt->close_on_exec);
    spin_unlock(&files->file_lock);
    if (tofree)
        filp_close(tofree, files);
    return fd;
}

int replace_fd(unsigned fd, struct file *file, unsigned flags)
{
    struct files_struct *files = current->files;
    if (!file)
        return __close_fd(files, fd);
    if (fd >= nofile_limit())
        return -EBADF;
    spin_lock(&files->file_lock);
    int err = expand_files(files, fd);
    if (err < 0) {
        spin_unlock(&files->file_lock);
        return err;
    }
    return do_dup2(files, file, fd, flags);
}

long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags)
{
    struct files_struct *files = current->files;
    if ((flags & ~O_CLOEXEC) != 0 || oldfd == newfd)
        return -EINVAL;
    if (newfd >= nofile_limit())
        return -EBADF;
    spin_lock(&files->file_lock);
    int err = expand_files(files, newfd);
    struct fdtable *fdt = files->fdt;
    struct file *file = oldfd < fdt->max_fds ? fdt->fd[oldfd] : nullptr;
    if (!file) {
        spin_unlock(&files->file_lock);
        return -EBADF;
    }
    if (err < 0) {
        spin_unlock(&files->file_lock);
        return err == -EMFILE ? -EBADF : err;
    }
    return do_dup2(files, file, newfd, flags);
}

long sys_dup2(unsigned int oldfd, unsigned int newfd)
{
    if (oldfd == newfd) {
        struct file *f = fget_raw(oldfd);
        if (!f)
            return -EBADF;
        fput(f);
        return newfd;
    }
    return sys_dup3(oldfd, newfd, 0);
}

long sys_dup(unsigned int fildes)
{
    struct file *file = fget_raw(fildes);
    if (!file)
        return -EBADF;
    int ret = get_unused_fd_flags(0);
    if (ret >= 0)
        fd_install(ret, file);
    else
        fput(file);
    return ret;
}

int f_dupfd(unsigned int from, struct file *file, unsigned flags)
{
    if (from >= nofile_limit())
        return -EINVAL;
    int err = __alloc_fd(current->files, from, nofile_limit(), flags);
    if (err >= 0) {
        get_file(file);
        fd_install(err, file);
    }
    return err;
}

static struct files_struct *alloc_files(void)
{
    struct files_struct *newf =
        static_cast<struct files_struct *>(kzalloc(sizeof(struct files_struct), GFP_KERNEL));
    if (!newf)
        return nullptr;
    atomic_set(&newf->count, 1);
    spin_lock_init(&newf->file_lock);
    newf->fdtab.max_fds = NR_OPEN_DEFAULT;
    newf->fdtab.close_on_exec = newf->close_on_exec_init;
    newf->fdtab.open_fds = newf->open_fds_init;
    newf->fdtab.fd = newf->fd_array;
    newf->fdt = &newf->fdtab;
    return newf;
}

static unsigned int count_open_files(struct fdtable *fdt)
{
    unsigned int size = fdt->max_fds;
    int i;
    for (i = size / BITS_PER_LONG; i > 0;)
        if (fdt->open_fds[--i])
            break;
    return max((unsigned)((i + 1) * BITS_PER_LONG), (unsigned)NR_OPEN_DEFAULT);
}

struct files_struct *dup_fd(struct files_struct *oldf, int *errorp)
{
    *errorp = -ENOMEM;
    struct files_struct *newf = alloc_files();
    if (!newf)
        return nullptr;
    struct fdtable *new_fdt = &newf->fdtab;
    spin_lock(&oldf->file_lock);
    struct fdtable *old_fdt = oldf->fdt;
    unsigned int open_files = count_open_files(old_fdt);
    while (open_files > new_fdt->max_fds) {
        spin_unlock(&oldf->file_lock);
        if (new_fdt != &newf->fdtab)
            free_fdtable(new_fdt);
        new_fdt = alloc_fdtable(open_files - 1);
        if (!new_fdt) {
            kfree(newf);
            return nullptr;
        }
        if (new_fdt->max_fds < open_files) {
            free_fdtable(new_fdt);
            *errorp = -EMFILE;
            kfree(newf);
            return nullptr;
        }
        spin_lock(&oldf->file_lock);
        old_fdt = oldf->fdt;
        open_files = count_open_files(old_fdt);
    }
    memcpy(new_fdt->close_on_exec, old_fdt->close_on_exec, open_files / 8);
    // open_files is whole bitmap words. A slot reserved but not yet
    // installed (no file) is not open in the copy.
    struct file **from = old_fdt->fd, **to = new_fdt->fd;
    for (unsigned int w = 0; w < open_files / BITS_PER_LONG; w++) {
        unsigned long installed = 0;
        for (unsigned int b = 0; b < BITS_PER_LONG; b++, from++, to++) {
            struct file *f = *from;
            *to = f;
            if (f) {
                get_file(f);
                installed |= 1UL << b;
            }
        }
        new_fdt->open_fds[w] = old_fdt->open_fds[w] & installed;
    }
    spin_unlock(&oldf->file_lock);
    unsigned int rest = (new_fdt->max_fds - open_files);
    if (rest) {
        memset(&new_fdt->fd[open_files], 0, rest * sizeof(struct file *));
        memset(reinterpret_cast<char *>(new_fdt->open_fds) + open_files / 8, 0, rest / 8);
        memset(reinterpret_cast<char *>(new_fdt->close_on_exec) + open_files / 8, 0, rest / 8);
    }
    rcu_assign_pointer(newf->fdt, new_fdt);
    return newf;
}

static void close_files(struct files_struct *files)
{
    // Nobody else reaches the table now: its open bits are read a word at
    // a time, and only the set ones are visited.
    struct fdtable *fdt = files->fdt;
    for (unsigned int w = 0; w < fdt->max_fds / BITS_PER_LONG; w++) {
        unsigned int i = w * BITS_PER_LONG;
        for (unsigned long set = fdt->open_fds[w]; set; set >>= 1, i++) {
            if (!(set & 1))
                continue;
            struct file *file = xchg(&fdt->fd[i], nullptr);
            if (file) {
                filp_close(file, files);
                cond_resched();
            }
        }
    }
}

struct files_struct *get_files_struct(struct task_struct *task)
{
    struct files_struct *files = task->files;
    if (files)
        atomic_inc(&files->count);
    return files;
}

void put_files_struct(struct files_struct *files)
{
    if (!atomic_dec_and_test(&files->count))
        return;
    close_files(files);
    if (files->fdt != &files->fdtab)
        free_fdtable(files->fdt);
    if (files != &init_files)
        kfree(files);
}

void reset_files_struct(struct files_struct *files)
{
    struct files_struct *old = current->files;
    current->files = files;
    put_files_struct(old);
}

void exit_files(struct task_struct *tsk)
{
    struct files_struct *files = tsk->files;
    if (files) {
        tsk->files = nullptr;
        put_files_struct(files);
    }
}

void do_close_on_exec(struct files_struct *files)
{
    spin_lock(&files->file_lock);
    for (unsigned i = 0;; i++) {
        struct fdtable *fdt = files->fdt;
        unsigned fd = i * BITS_PER_LONG;
        if (fd >= fdt->max_fds)
            break;
        unsigned long set = fdt->close_on_exec[i];
        if (!set)
            continue;
        fdt->close_on_exec[i] = 0;
        for (; set; fd++, set >>= 1) {
            if (!(set & 1))
                continue;
            struct file *file = fdt->fd[fd];
            if (!file)
                continue;
            rcu_assign_pointer(fdt->fd[fd], nullptr);
            __put_unused_fd(files, fd);
            spin_unlock(&files->file_lock);
            filp_close(file, files);
            spin_lock(&files->file_lock);
        }
    }
    spin_unlock(&files->file_lock);
}

int iterate_fd(struct files_struct *files, unsigned n, int (*f)(const void *, struct file *, unsigned),
               const void *p)
{
    int res = 0;
    if (!files)
        return 0;
    spin_lock(&files->file_lock);
    for (struct fdtable *fdt = files->fdt; n < fdt->max_fds; n++, fdt = files->fdt) {
        struct file *file = fdt->fd[n];
        if (!file)
            continue;
        res = f(p, file, n);
        if (res)
            break;
    }
    spin_unlock(&files->file_lock);
    return res;
}

}  // extern "C"
