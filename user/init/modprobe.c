/* /sbin/modprobe as the kernel runs it for module requests:
 *
 *   modprobe -q -- NAME
 *
 * loads /lib/modules/NAME.ko with its default parameters. Exits 0 when the
 * module is loaded (or already was), 1 otherwise. When /tmp/modprobe.log
 * exists, each request is appended to it as a line. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    int quiet = 0, i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (!strcmp(argv[i], "--")) {
            i++;
            break;
        }
        if (!strcmp(argv[i], "-q"))
            quiet = 1;
    }
    if (i >= argc)
        return 1;
    const char *name = argv[i];
    int log = open("/tmp/modprobe.log", O_WRONLY | O_APPEND);
    if (log >= 0) {
        write(log, name, strlen(name));
        write(log, "\n", 1);
        close(log);
    }
    /* A name is a file name under /lib/modules, never a path. */
    if (strchr(name, '/') || strlen(name) > 56)
        return 1;
    char path[96];
    snprintf(path, sizeof(path), "/lib/modules/%s.ko", name);
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        if (!quiet)
            printf("modprobe: module %s not found\n", name);
        return 1;
    }
    long r = syscall(__NR_finit_module, fd, "", 0);
    int err = errno;
    close(fd);
    if (r == 0 || err == EEXIST)
        return 0;
    if (!quiet)
        printf("modprobe: %s: error %d\n", name, err);
    return 1;
}
