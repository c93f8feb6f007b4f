#include <unistd.h>
#include <uapi/asm/mount.h>
