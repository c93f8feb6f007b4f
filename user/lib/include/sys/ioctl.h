#include <unistd.h>
#include <uapi/asm/ioctls.h>
#include <uapi/asm/termios.h>
