/* Directory records of getdents and getdents64. */
#ifndef _UAPI_ASM_DIRENT_H
#define _UAPI_ASM_DIRENT_H

#include <uapi/asm/types.h>

/* Entry types, as the file system reports them. */
#define DT_UNKNOWN 0
#define DT_FIFO    1
#define DT_CHR     2
#define DT_DIR     4
#define DT_BLK     6
#define DT_REG     8
#define DT_LNK     10
#define DT_SOCK    12

#ifndef __ASSEMBLY__
__uapi_begin

/* getdents64: name + 20 bytes, rounded up to a multiple of 8. */
struct dirent64 {
    __u64 d_ino;
    __s64 d_off; /* position of the next entry */
    __u16 d_reclen;
    __u8 d_type;
    char d_name[1]; /* NUL-terminated, d_reclen - 19 bytes of room */
} __attribute__((aligned(8)));
__uapi_off(struct dirent64, d_off, 8);
__uapi_off(struct dirent64, d_reclen, 16);
__uapi_off(struct dirent64, d_type, 18);
__uapi_off(struct dirent64, d_name, 19);
#define DIRENT64_RECLEN(namelen) (((namelen) + 20 + 7) & ~7u)

/* getdents: name + 12 bytes rounded up to 4; the entry type is the record's
 * last byte. */
struct dirent32 {
    __u32 d_ino;
    __u32 d_off;
    __u16 d_reclen;
    char d_name[1];
};
__uapi_off(struct dirent32, d_reclen, 8);
__uapi_off(struct dirent32, d_name, 10);
#define DIRENT32_RECLEN(namelen) (((namelen) + 12 + 3) & ~3u)

__uapi_end
#endif

#endif
