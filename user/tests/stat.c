/* File attributes: stat64 and its relatives, device numbers in the new
 * encoding, symbolic links, directory listings and time stamps. */
#include <stdint.h>
#include <string.h>
#include <tap.h>
#include <unistd.h>

#include "util.h"

static int pads_zero(const struct stat64 *st)
{
    return st->st_pad0[0] == 0 && st->st_pad0[1] == 0 && st->st_pad0[2] == 0 &&
           st->st_pad1[0] == 0 && st->st_pad1[1] == 0 && st->st_pad1[2] == 0 && st->st_pad2 == 0;
}

/* Whether the directory lists name with the given type, and its records
 * are well formed. */
static int lists(const char *dir, const char *name, int type, int *well_formed)
{
    static char buf[2048] __attribute__((aligned(8)));
    int fd = open(dir, O_RDONLY | O_DIRECTORY);
    int found = 0, dots = 0;
    *well_formed = fd >= 0;
    int n;
    while (fd >= 0 && (n = getdents64(fd, buf, sizeof(buf))) > 0) {
        for (int off = 0; off < n;) {
            struct dirent64 *d = (struct dirent64 *)(buf + off);
            size_t len = strlen(d->d_name);
            if (d->d_reclen % 8 || d->d_reclen < DIRENT64_RECLEN(len) || off + d->d_reclen > n)
                *well_formed = 0;
            if (!strcmp(d->d_name, name) && d->d_type == type)
                found = 1;
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
                dots++;
            off += d->d_reclen ? d->d_reclen : n;
        }
    }
    if (fd >= 0)
        close(fd);
    return found && dots == 2;
}

/* Names of a directory from the current position on, "." and ".." left
 * out; their count. */
static int names_from(int fd, char names[][8], int max)
{
    static char buf[2048] __attribute__((aligned(8)));
    int n, count = 0;
    while ((n = getdents64(fd, buf, sizeof(buf))) > 0)
        for (int off = 0; off < n;) {
            struct dirent64 *d = (struct dirent64 *)(buf + off);
            if (strcmp(d->d_name, ".") && strcmp(d->d_name, "..") && count < max)
                strncpy(names[count++], d->d_name, 7);
            off += d->d_reclen ? d->d_reclen : n;
        }
    return count;
}

/* A seek in an in-memory directory moves its reading place: position 2 + k
 * resumes after the k-th entry; only SEEK_SET and SEEK_CUR are allowed. */
static int directory_seek(void)
{
    char all[4][8] = {}, rest[4][8] = {};
    mkdir("/tmp/seekdir", 0755);
    static const char *const files[] = {"/tmp/seekdir/a", "/tmp/seekdir/b", "/tmp/seekdir/c"};
    for (int i = 0; i < 3; i++)
        close(open(files[i], O_CREAT | O_WRONLY, 0644));
    int fd = open("/tmp/seekdir", O_RDONLY | O_DIRECTORY);
    int ok = fd >= 0 && names_from(fd, all, 4) == 3;
    ok = ok && lseek64(fd, 3, SEEK_SET) == 3 && names_from(fd, rest, 4) == 2 && !strcmp(rest[0], all[1]) &&
         !strcmp(rest[1], all[2]);
    ok = ok && lseek64(fd, 2, SEEK_SET) == 2 && names_from(fd, rest, 4) == 3 && !strcmp(rest[0], all[0]);
    errno = 0;
    ok = ok && fails_with(lseek64(fd, 0, SEEK_END), EINVAL);
    if (fd >= 0)
        close(fd);
    for (int i = 0; i < 3; i++)
        unlink(files[i]);
    rmdir("/tmp/seekdir");
    return ok;
}

int main(void)
{
    tap_plan("stat", 15);
    struct stat64 st;

    memset(&st, 0xff, sizeof(st));
    int r = stat64("/dev/console", &st);
    tap_ok(r == 0 && S_ISCHR(st.st_mode), "console_is_char_device");
    tap_is(st.st_rdev, uapi_new_encode_dev(5, 1), "console_rdev_new_encoding");
    tap_ok(pads_zero(&st), "padding_zeroed");

    tap_ok(stat64("/tests", &st) == 0 && S_ISDIR(st.st_mode) && st.st_nlink >= 2, "directory");

    /* The program file, by name and by descriptor. */
    struct stat64 by_name, by_fd;
    int fd = open("/tests/stat", O_RDONLY);
    int ok = fd >= 0 && stat64("/tests/stat", &by_name) == 0 && fstat64(fd, &by_fd) == 0;
    tap_ok(ok && by_name.st_ino == by_fd.st_ino && by_name.st_dev == by_fd.st_dev &&
               S_ISREG(by_fd.st_mode) && (by_fd.st_mode & 0777) == 0755,
           "fstat_matches_stat");
    tap_ok(ok && by_fd.st_size > 0 && by_fd.st_size == lseek64(fd, 0, SEEK_END),
           "size_is_end_of_file");
    if (fd >= 0)
        close(fd);

    /* A file and a link to it in /tmp. */
    static const char text[] = "twelve bytes";
    fd = open("/tmp/stat-file", O_CREAT | O_TRUNC | O_WRONLY, 0640);
    ok = fd >= 0 && write(fd, text, 12) == 12;
    if (fd >= 0)
        close(fd);
    ok = ok && symlink("stat-file", "/tmp/stat-link") == 0;
    struct stat64 l, f;
    tap_ok(ok && lstat64("/tmp/stat-link", &l) == 0 && S_ISLNK(l.st_mode) && l.st_size == 9,
           "lstat_sees_link");
    tap_ok(stat64("/tmp/stat-link", &f) == 0 && S_ISREG(f.st_mode) && f.st_size == 12 &&
               (f.st_mode & 0777) == 0640,
           "stat_follows_link");

    /* fstatat64: relative to a directory descriptor, with and without
     * following the link. */
    int dfd = open("/tmp", O_RDONLY | O_DIRECTORY);
    struct stat64 a, b;
    tap_ok(dfd >= 0 && fstatat64(dfd, "stat-link", &a, 0) == 0 && a.st_ino == f.st_ino &&
               fstatat64(dfd, "stat-link", &b, AT_SYMLINK_NOFOLLOW) == 0 && b.st_ino == l.st_ino,
           "fstatat_follow_and_nofollow");
    errno = 0;
    tap_ok(fails_with(fstatat64(dfd, "stat-link", &a, 0x4000), EINVAL), "fstatat_bad_flag");

    int well_formed;
    tap_ok(lists("/tmp", "stat-file", DT_REG, &well_formed) && well_formed, "getdents_lists_file");
    tap_ok(lists("/tmp", "stat-link", DT_LNK, &well_formed), "getdents_link_type");
    tap_ok(directory_seek(), "directory_seek_moves_cursor");

    /* utimensat: given times, then UTIME_OMIT keeps the access time and
     * UTIME_NOW sets the modification time to now. */
    struct timespec t[2] = {{100, 5}, {200, 7}};
    ok = utimensat(dfd, "stat-file", t, 0) == 0 && stat64("/tmp/stat-file", &f) == 0;
    tap_ok(ok && f.st_atime == 100 && f.st_atime_nsec == 5 && f.st_mtime == 200 &&
               f.st_mtime_nsec == 7,
           "utimensat_given_times");
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct timespec u[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    ok = utimensat(dfd, "stat-file", u, 0) == 0 && stat64("/tmp/stat-file", &f) == 0;
    tap_ok(ok && f.st_atime == 100 && f.st_mtime >= now.tv_sec - 1, "utimensat_omit_and_now");

    unlink("/tmp/stat-link");
    unlink("/tmp/stat-file");
    if (dfd >= 0)
        close(dfd);
    return tap_done();
}
