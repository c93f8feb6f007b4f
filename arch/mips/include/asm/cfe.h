/* Requests to the CFE boot firmware: a 120-byte request record (IOCB) handed
 * to the firmware's entry point with its handle. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

#define CFE_EPTSEAL 0x43464531u  /* "CFE1": the firmware identified itself */

#define CFE_CMD_FW_GETINFO  0
#define CFE_CMD_FW_RESTART  1
#define CFE_CMD_FW_CPUCTL   3
#define CFE_CMD_FW_GETTIME  4
#define CFE_CMD_FW_MEMENUM  5
#define CFE_CMD_FW_FLUSHCACHE 6
#define CFE_CMD_DEV_GETHANDLE 9
#define CFE_CMD_DEV_OPEN    11
#define CFE_CMD_DEV_INPSTAT 12
#define CFE_CMD_DEV_READ    13
#define CFE_CMD_DEV_WRITE   14
#define CFE_CMD_DEV_IOCTL   15
#define CFE_CMD_DEV_CLOSE   16
#define CFE_CMD_DEV_GETINFO 17
#define CFE_CMD_ENV_GET     22
#define CFE_CMD_ENV_SET     23

#define CFE_FLG_WARMSTART 1
#define CFE_STDHANDLE_CONSOLE 0
#define CFE_CPU_CMD_START 1
#define CFE_CPU_CMD_STOP 0
#define CFE_ERR (-1)

struct cfe_iocb_buffer {
    u64 offset, ptr, length, retlen, ioctlcmd;
};
struct cfe_iocb_inpstat {
    u64 inpstatus;
};
struct cfe_iocb_envbuf {
    s64 index;
    u64 name_ptr, name_length, val_ptr, val_length;
};
struct cfe_iocb_cpuctl {
    u64 number, command, start_addr, gp, sp, a1;
};
struct cfe_iocb_time {
    s64 ticks;
};
struct cfe_iocb_meminfo {
    s64 index, type;
    u64 start, size;
};
struct cfe_iocb_fwinfo {
    s64 version, totalmem, flags, boardid, bootarea_va, bootarea_pa, bootarea_size;
    s64 reserved1, reserved2, reserved3;
};
struct cfe_iocb_exitstat {
    s64 status;
};

struct cfe_iocb {
    u64 fcode;
    s64 status;
    s64 handle;
    u64 flags;
    u64 psize;
    union {
        struct cfe_iocb_buffer buffer;
        struct cfe_iocb_inpstat inpstat;
        struct cfe_iocb_envbuf envbuf;
        struct cfe_iocb_cpuctl cpuctl;
        struct cfe_iocb_time time;
        struct cfe_iocb_meminfo meminfo;
        struct cfe_iocb_fwinfo fwinfo;
        struct cfe_iocb_exitstat exitstat;
    } plist;
};
static_assert(sizeof(struct cfe_iocb) == 120);
static_assert(__builtin_offsetof(struct cfe_iocb, plist) == 40);

/* What cfe_getfwinfo copies out. */
struct cfe_fwinfo {
    s64 fwi_version, fwi_totalmem, fwi_flags, fwi_boardid;
    s64 fwi_bootarea_va, fwi_bootarea_pa, fwi_bootarea_size;
};

__BEGIN_C
extern u32 cfe_handle, cfe_entry, cfe_seal;

int cfe_init(u64 handle, u32 ept);
int cfe_iocb_dispatch(struct cfe_iocb *iocb);
int cfe_getfwinfo(struct cfe_fwinfo *info);
int cfe_exit(int warm, int status);
int cfe_cpu_start(int cpu, void (*fn)(void), long sp, long gp, long a1);
int cfe_cpu_stop(int cpu);
s64 cfe_getticks(void);
int cfe_enummem(int idx, int flags, u64 *start, u64 *length, u64 *type);
int cfe_flushcache(int flags);
int cfe_getstdhandle(int flg);
int cfe_open(const char *name);
int cfe_inpstat(int handle);
int cfe_readblk(int handle, s64 offset, unsigned char *buffer, int length);
int cfe_writeblk(int handle, s64 offset, const unsigned char *buffer, int length);
int cfe_read(int handle, unsigned char *buffer, int length);
int cfe_write(int handle, const unsigned char *buffer, int length);
int cfe_ioctl(int handle, unsigned int ioctlnum, unsigned char *buffer, int length,
              int *retlen, u64 offset);
int cfe_close(int handle);
int cfe_getdevinfo(const char *name);
int cfe_getenv(const char *name, char *dest, int destlen);
int cfe_setenv(const char *name, const char *val);
int cfe_enumenv(int idx, char *name, int namelen, char *val, int vallen);
void cfe_die(const char *fmt, ...) __printf(1, 2) __noreturn;
__END_C
