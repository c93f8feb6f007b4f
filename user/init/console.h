/* Both /init programs start with descriptors 0-2 on the console; when the
 * kernel did not open them, they open /dev/console themselves. Process 1
 * then leads a session with the console as its controlling terminal, so
 * that ^C, ^Z and ^\ typed there reach the foreground process group. */
#ifndef UINIT_CONSOLE_H
#define UINIT_CONSOLE_H

#include <sys/ioctl.h>
#include <unistd.h>

#ifndef TCSBRK
#define TCSBRK 0x5405 /* with a non-zero argument: wait until all is sent */
#endif

static inline void console(void)
{
    if (fcntl(1, F_GETFD) < 0) {
        int fd = open("/dev/console", O_RDWR);
        if (fd < 0)
            return;
        for (int i = 0; i < 3; i++)
            if (fd != i)
                dup2(fd, i);
        if (fd > 2)
            close(fd);
    }
    setsid();
    ioctl(0, TIOCSCTTY, 0);
}

/* Waits until everything written to the console has gone out on the line,
 * so that nothing is lost when the box powers off right after. */
static inline void console_drain(void)
{
    ioctl(1, TCSBRK, 1);
}

#endif
