// What the /proc test cases share: a private mount of /proc, whole files
// read through an opened file, and the names of a directory listing.
#pragma once

#include <vexlo/err.h>
#include <vexlo/fs.h>
#include <vexlo/kernel.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>

extern "C" long sys_mkdir(const char *pathname, int mode);
extern "C" long sys_mount(const char *dev_name, const char *dir_name, const char *type,
                          unsigned long flags, void *data);

namespace proc_ktest_util {

// Mounts /proc once at `dir` for a file's cases.
inline void mount_proc_at(ktest *t, const char *dir, bool *mounted)
{
    if (*mounted)
        return;
    sys_mkdir(dir, 0555);
    KT_EXPECT_EQ(t, sys_mount("proc", dir, "proc", 0, nullptr), 0);
    *mounted = true;
}

// The whole file, NUL-terminated; its length or the first error.
inline long read_file(const char *path, char *buf, size_t size)
{
    struct file *f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    long total = 0;
    for (;;) {
        int n = kernel_read(f, total, buf + total, size - 1 - total);
        if (n < 0) {
            total = n;
            break;
        }
        if (n == 0)
            break;
        total += n;
    }
    if (total >= 0)
        buf[total] = 0;
    filp_close(f, nullptr);
    return total;
}

// A directory's names, each after a '/': "/a/b/c".
struct listing {
    struct dir_context ctx;
    char names[2048];
};

inline int collect(struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned type)
{
    listing *l = container_of(ctx, listing, ctx);
    size_t n = strlen(l->names);
    if (n + len + 2 < sizeof(l->names)) {
        l->names[n] = '/';
        memcpy(l->names + n + 1, name, len);
        l->names[n + 1 + len] = 0;
    }
    return 0;
}

inline long list_dir(const char *path, listing *l)
{
    memset(l, 0, sizeof(*l));
    l->ctx.actor = collect;
    struct file *dir = filp_open(path, O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(dir))
        return PTR_ERR(dir);
    long err = iterate_dir(dir, &l->ctx);
    filp_close(dir, nullptr);
    return err;
}

}  // namespace proc_ktest_util
