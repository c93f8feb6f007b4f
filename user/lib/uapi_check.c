/* Compiles every ABI header as C for the target, so their layout checks run
 * in the build; nothing is linked from here. */
#include <uapi/asm/auxvec.h>
#include <uapi/asm/blkdev.h>
#include <uapi/asm/dirent.h>
#include <uapi/asm/epoll.h>
#include <uapi/asm/errno.h>
#include <uapi/asm/eventfd.h>
#include <uapi/asm/fcntl.h>
#include <uapi/asm/ioctls.h>
#include <uapi/asm/ipc.h>
#include <uapi/asm/mman.h>
#include <uapi/asm/mount.h>
#include <uapi/asm/poll.h>
#include <uapi/asm/reboot.h>
#include <uapi/asm/resource.h>
#include <uapi/asm/sched.h>
#include <uapi/asm/sigcontext.h>
#include <uapi/asm/signal.h>
#include <uapi/asm/signalfd.h>
#include <uapi/asm/stat.h>
#include <uapi/asm/termios.h>
#include <uapi/asm/time.h>
#include <uapi/asm/types.h>
#include <uapi/asm/uio.h>
#include <uapi/asm/unistd.h>
#include <uapi/asm/utsname.h>
#include <uapi/asm/wait.h>
