// The firmware request library: each request fills a fresh IOCB on the
// stack, hands it to the firmware's entry point and reads the answer back.
#include <asm/cfe.h>

namespace {

u64 cfe_fw_handle;                    // set by cfe_init, never changed
int (*cfe_dispfunc)(long handle, long iocb);

// Kernel addresses and signed values are sign-extended into the 64-bit
// fields, string lengths zero-extended.
inline u64 xptr(const void *p) { return (u64)(s64)(s32)(u32)(unsigned long)p; }

size_t cfe_strlen(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

// A zeroed request with its function code.
inline void iocb_init(cfe_iocb &x, unsigned int fcode)
{
    volatile char *p = reinterpret_cast<volatile char *>(&x);
    for (size_t i = 0; i < sizeof(x); i++)
        p[i] = 0;
    x.fcode = fcode;
}

}  // namespace

extern "C" {

// Kept in initialised data: written before the zero-filled area is cleared.
u32 cfe_handle = 0xffffffffu;
u32 cfe_entry = 0xffffffffu;
u32 cfe_seal = 0xffffffffu;

int cfe_init(u64 handle, u32 ept)
{
    cfe_dispfunc = reinterpret_cast<int (*)(long, long)>(static_cast<unsigned long>(ept));
    cfe_fw_handle = handle;
    return 0;
}

int cfe_iocb_dispatch(struct cfe_iocb *iocb)
{
    if (!cfe_dispfunc)
        return -1;
    return cfe_dispfunc((long)(u32)cfe_fw_handle, (long)iocb);
}

int cfe_getfwinfo(struct cfe_fwinfo *info)
{
    cfe_iocb x;
    iocb_init(x, CFE_CMD_FW_GETINFO);
    x.psize = sizeof(cfe_iocb_fwinfo);
    cfe_iocb_dispatch(&x);
    if (x.status < 0)
        return (int)x.status;
    info->fwi_version = x.plist.fwinfo.version;
    info->fwi_totalmem = x.plist.fwinfo.totalmem;
    info->fwi_flags = x.plist.fwinfo.flags;
    info->fwi_boardid = x.plist.fwinfo.boardid;
    info->fwi_bootarea_va = x.plist.fwinfo.bootarea_va;
    info->fwi_bootarea_pa = x.plist.fwinfo.bootarea_pa;
    info->fwi_bootarea_size = x.plist.fwinfo.bootarea_size;
    return 0;
}

int cfe_exit(int warm, int status)
{
    cfe_iocb x;
    iocb_init(x, CFE_CMD_FW_RESTART);
    x.flags = warm ? CFE_FLG_WARMSTART : 0;
    x.psize = sizeof(cfe_iocb_exitstat);
    x.plist.exitstat.status = status;
    cfe_iocb_dispatch(&x);
    return (int)x.status;
}

int cfe_cpu_start(int cpu, void (*fn)(void), long sp, long gp, long a1)
{
    cfe_iocb x;
    iocb_init(x, CFE_CMD_FW_CPUCTL);
    x.psize = sizeof(cfe_iocb_cpuctl);
    x.plist.cpuctl.number = (u64)(s64)cpu;
    x.plist.cpuctl.command = CFE_CPU_CMD_START;
    x.plist.cpuctl.start_addr = xptr(reinterpret_cast<const void *>(fn));
    x.plist.cpuctl.gp = (u64)(s64)gp;
    x.plist.cpuctl.sp = (u64)(s64)sp;
    x.plist.cpuctl.a1 = (u64)(s64)a1;
    cfe_iocb_dispatch(&x);
    return (int)x.status;
}

int cfe_cpu_stop(int cpu)
{
    cfe_iocb x;
    iocb_init(x, CFE_CMD_FW_CPUCTL);
    x.psize = sizeof(cfe_iocb_cpuctl);
    x.plist.cpuctl.number = (u64)(s64)cpu;
    x.plist.cpuctl.command = CFE_CPU_CMD_STOP;
    cfe_iocb_dispatch(&x);
    return (int)x.status;
}

s64 cfe_getticks(void)
{
    cfe_iocb x;
    iocb_init(x, CFE_CMD_FW_GETTIME);
    x.psize = sizeof(cfe_iocb_time);
    x.plist.time.ticks = 0;
    cfe_iocb_dispatch(&x);
    return x.plist.time.ticks;
}

int cfe_enummem(int idx, int flags, u64 *start, u64 *length, u64 *type)
{
    cfe_iocb x;
    iocb_init(x, CFE_CMD_FW_MEMENUM);
    x.flags = (u64)(s64)flags;
    x.psize = sizeof(cfe_iocb_meminfo);
    x.plist.meminfo.index = idx;
    cfe_iocb_dispatch(&x);
    if (x.status < 0)
        return (int)x.status;
    *start = x.plist.meminfo.start;
    *length = x.plist.meminfo.size;
    *type = (u64)x.plist.meminfo.type;
    return 0;
}

int cfe_flushcache(int flags)
{
    cfe_iocb x;
    iocb_init(x, CFE_CMD_FW_FLUSHCACHE);
    x.flags = (u64)(s64)flags;
    cfe_iocb_dispatch(&x);
    return (int)x.status;
}

int cfe_getstdhandle(int flg)
{
    cfe_iocb x;
    iocb_init(x, CFE_CMD_DEV_GETHANDLE);
    x.flags = (u64)(s64)flg;
    cfe_iocb_dispatch(&x);
    if (x.status < 0)
        return (int)x.status;
    return (int)x.handle;
}

static void set_name(cfe_iocb &x, const char *name)
{
    x.psize = sizeof(cfe_iocb_buffer);
    x.plist.buffer.ptr = xptr(name);
    x.plist.buffer.length = cfe_strlen(name);
}

int cfe_open(const char *name)
{
    cfe_iocb x;
    iocb_init(x, CFE_CMD_DEV_OPEN);
    set_name(x, name);
    cfe_iocb_dispatch(&x);
    if (x.status < 0)
        return (int)x.status;
    return (int)x.handle;
}

int cfe_inpstat(int handle)
{
    cfe_iocb x;
    iocb_init(x, CFE_CMD_DEV_INPSTAT);
    x.handle = handle;
    x.psize = sizeof(cfe_iocb_inpstat);
    x.plist.inpstat.inpstatus = 0;
    cfe_iocb_dispatch(&x);
    if (x.status < 0)
        return (int)x.status;
    return (int)x.plist.inpstat.inpstatus;
}

static int blk_request(unsigned int fcode, int handle, s64 offset, const void *buffer, int length)
{
    cfe_iocb x;
    iocb_init(x, fcode);
    x.handle = handle;
    x.psize = sizeof(cfe_iocb_buffer);
    x.plist.buffer.offset = (u64)offset;
    x.plist.buffer.ptr = xptr(buffer);
    x.plist.buffer.length = (u64)(s64)length;
    cfe_iocb_dispatch(&x);
    if (x.status < 0)
        return (int)x.status;
    return (int)x.plist.buffer.retlen;
}

int cfe_readblk(int handle, s64 offset, unsigned char *buffer, int length)
{
    return blk_request(CFE_CMD_DEV_READ, handle, offset, buffer, length);
}

int cfe_writeblk(int handle, s64 offset, const unsigned char *buffer, int length)
{
    return blk_request(CFE_CMD_DEV_WRITE, handle, offset, buffer, length);
}

int cfe_read(int handle, unsigned char *buffer, int length) { return cfe_readblk(handle, 0, buffer, length); }
int cfe_write(int handle, const unsigned char *buffer, int length)
{
    return cfe_writeblk(handle, 0, buffer, length);
}

int cfe_ioctl(int handle, unsigned int ioctlnum, unsigned char *buffer, int length, int *retlen,
              u64 offset)
{
    cfe_iocb x;
    iocb_init(x, CFE_CMD_DEV_IOCTL);
    x.handle = handle;
    x.psize = sizeof(cfe_iocb_buffer);
    x.plist.buffer.offset = offset;
    x.plist.buffer.ioctlcmd = ioctlnum;
    x.plist.buffer.ptr = xptr(buffer);
    x.plist.buffer.length = (u64)(s64)length;
    cfe_iocb_dispatch(&x);
    if (retlen)
        *retlen = (int)x.plist.buffer.retlen;
    return (int)x.status;
}

int cfe_close(int handle)
{
    cfe_iocb x;
    iocb_init(x, CFE_CMD_DEV_CLOSE);
    x.handle = handle;
    cfe_iocb_dispatch(&x);
    return (int)x.status;
}

int cfe_getdevinfo(const char *name)
{
    cfe_iocb x;
    iocb_init(x, CFE_CMD_DEV_GETINFO);
    set_name(x, name);
    cfe_iocb_dispatch(&x);
    if (x.status < 0)
        return (int)x.status;
    return (int)x.plist.buffer.ioctlcmd;
}

static int env_request(unsigned int fcode, int idx, const char *name, int namelen, const char *val,
                       int vallen)
{
    cfe_iocb x;
    iocb_init(x, fcode);
    x.psize = sizeof(cfe_iocb_envbuf);
    x.plist.envbuf.index = idx;
    x.plist.envbuf.name_ptr = xptr(name);
    x.plist.envbuf.name_length = (u32)namelen;
    x.plist.envbuf.val_ptr = xptr(val);
    x.plist.envbuf.val_length = (u32)vallen;
    cfe_iocb_dispatch(&x);
    return (int)x.status;
}

int cfe_getenv(const char *name, char *dest, int destlen)
{
    *dest = '\0';
    return env_request(CFE_CMD_ENV_GET, 0, name, (int)cfe_strlen(name), dest, destlen);
}

int cfe_setenv(const char *name, const char *val)
{
    return env_request(CFE_CMD_ENV_SET, 0, name, (int)cfe_strlen(name), val, (int)cfe_strlen(val));
}

// The kernel never enumerates; the request carries the set-variable code.
int cfe_enumenv(int idx, char *name, int namelen, char *val, int vallen)
{
    return env_request(CFE_CMD_ENV_SET, idx, name, namelen, val, vallen);
}

}  // extern "C"
