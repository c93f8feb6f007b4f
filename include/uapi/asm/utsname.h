/* System identity and information records. */
#ifndef _UAPI_ASM_UTSNAME_H
#define _UAPI_ASM_UTSNAME_H

#include <uapi/asm/types.h>

#define UTSNAME_LENGTH 65
#define OLD_UTSNAME_LENGTH 9

#ifndef __ASSEMBLY__
__uapi_begin

/* newuname: six fields, 390 bytes. */
struct new_utsname {
    char sysname[UTSNAME_LENGTH];
    char nodename[UTSNAME_LENGTH];
    char release[UTSNAME_LENGTH];
    char version[UTSNAME_LENGTH];
    char machine[UTSNAME_LENGTH];
    char domainname[UTSNAME_LENGTH];
};
__uapi_size(struct new_utsname, 390);

/* uname: the first five fields, 325 bytes. */
struct old_utsname {
    char sysname[UTSNAME_LENGTH];
    char nodename[UTSNAME_LENGTH];
    char release[UTSNAME_LENGTH];
    char version[UTSNAME_LENGTH];
    char machine[UTSNAME_LENGTH];
};
__uapi_size(struct old_utsname, 325);

/* olduname: five fields of 9 bytes. */
struct oldold_utsname {
    char sysname[OLD_UTSNAME_LENGTH];
    char nodename[OLD_UTSNAME_LENGTH];
    char release[OLD_UTSNAME_LENGTH];
    char version[OLD_UTSNAME_LENGTH];
    char machine[OLD_UTSNAME_LENGTH];
};
__uapi_size(struct oldold_utsname, 45);

/* sysinfo: 64 bytes. */
struct sysinfo {
    __s32 uptime;
    __u32 loads[3]; /* 16 fraction bits */
    __u32 totalram;
    __u32 freeram;
    __u32 sharedram;
    __u32 bufferram;
    __u32 totalswap;
    __u32 freeswap;
    __u16 procs;
    __u16 pad;
    __u32 totalhigh;
    __u32 freehigh;
    __u32 mem_unit;
    char _f[8];
};
__uapi_size(struct sysinfo, 64);
__uapi_off(struct sysinfo, procs, 40);
__uapi_off(struct sysinfo, totalhigh, 44);
__uapi_off(struct sysinfo, mem_unit, 52);

__uapi_end
#endif

#endif
