#include <unistd.h>
#include <uapi/asm/reboot.h>
