/* Costs of a user-space file system in virtual time, reported like the
 * bench program's ("utest: # bench NAME NANOSECONDS ITERATIONS"): a stat
 * that asks the server for attributes every time (GETATTR round trip), and
 * a 4 KiB read of a direct-I/O file (READ round trip with its data). The
 * server (fusesrv.h) runs in a child process on the same processor. */
#include <string.h>
#include <sys/mount.h>
#include <tap.h>
#include <unistd.h>

#include "benchtime.h"
#include "fusesrv.h"

static struct fs_state srv;
static int bfd;
static char data[4096];

static int getattr_round_trip(void)
{
    struct stat64 st;
    return fstat64(bfd, &st) == 0 && st.st_size == sizeof(data);
}

static int read_4k(void) { return pread64(bfd, data, sizeof(data), 0) == sizeof(data); }

int main(void)
{
    tap_plan("fusebench", 2);
    unsigned long cpu0 = 1;
    sched_setaffinity(0, sizeof(cpu0), &cpu0);
    mkdir("/tmp/fb", 0755);
    mknod("/tmp/fuse-bdev", S_IFCHR | 0600, uapi_new_encode_dev(10, 229));
    int fd = open("/tmp/fuse-bdev", O_RDWR);
    char opts[96];
    snprintf(opts, sizeof(opts), "fd=%d,rootmode=40000,user_id=0,group_id=0", fd);
    int ok = fd >= 0 && mount("memfs", "/tmp/fb", "fuse.memfs", 0, opts) == 0;
    pid_t server = ok ? fork() : -1;
    if (server == 0) {
        fs_init(&srv, fd);
        while (fs_serve_one(&srv))
            ;
        _exit(0);
    }
    close(fd);
    bfd = open("/tmp/fb/direct-bench", O_CREAT | O_RDWR, 0644);
    ok &= bfd >= 0 && write(bfd, data, sizeof(data)) == sizeof(data);
    tap_ok(ok && measure("fuse_getattr_round_trip", getattr_round_trip, 16), "fuse_getattr_round_trip");
    tap_ok(ok && measure("fuse_read_4k", read_4k, 16), "fuse_read_4k");
    close(bfd);
    umount2("/tmp/fb", 0);
    if (server > 0) {
        int st;
        wait4(server, &st, 0, 0);
    }
    return tap_done();
}
