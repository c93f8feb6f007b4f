/* The kernel's own files: /proc/config.gz (the build configuration, as a
 * gzip stream of a fixed size, read like a plain file). */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <tap.h>
#include <unistd.h>

#include "util.h"

static unsigned char gz[65536];

static void test_config_gz(void)
{
    struct stat64 st;
    int fd = open("/proc/config.gz", O_RDONLY);
    tap_ok(fd >= 0 && fstat64(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0444 && st.st_size > 100,
           "config_gz_regular_0444");
    long total = 0, n;
    while ((n = read(fd, gz + total, 1000)) > 0 && total < (long)sizeof(gz))
        total += n;
    tap_ok(total == st.st_size && gz[0] == 0x1f && gz[1] == 0x8b && gz[2] == 8, "config_gz_whole_gzip_stream");
    unsigned char tail[100];
    tap_ok(pread64(fd, tail, 100, st.st_size) == 0 && pread64(fd, tail, 100, st.st_size - 28) == 28 &&
               memcmp(tail, gz + st.st_size - 28, 28) == 0,
           "config_gz_reads_at_end");
    /* The trailer's size word: the configuration text's length. */
    unsigned long isize = gz[total - 4] | gz[total - 3] << 8 | gz[total - 2] << 16 | (unsigned long)gz[total - 1] << 24;
    tap_ok(isize > (unsigned long)total, "config_gz_trailer_size");
    close(fd);
}

int main(void)
{
    tap_plan("kconfig", 4);
    if (access("/proc/self", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, 0);
    test_config_gz();
    return tap_done();
}
