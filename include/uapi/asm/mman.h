/* Memory-mapping calls: protections, mapping flags and advice (o32 values). */
#ifndef _UAPI_ASM_MMAN_H
#define _UAPI_ASM_MMAN_H

#define PROT_NONE      0x0
#define PROT_READ      0x1
#define PROT_WRITE     0x2
#define PROT_EXEC      0x4
#define PROT_SEM       0x10
#define PROT_GROWSDOWN 0x01000000
#define PROT_GROWSUP   0x02000000

#define MAP_SHARED     0x001
#define MAP_PRIVATE    0x002
#define MAP_TYPE       0x00f
#define MAP_FIXED      0x010
#define MAP_NORESERVE  0x0400
#define MAP_ANONYMOUS  0x0800
#define MAP_GROWSDOWN  0x1000
#define MAP_DENYWRITE  0x2000
#define MAP_EXECUTABLE 0x4000
#define MAP_LOCKED     0x8000
#define MAP_POPULATE   0x10000
#define MAP_NONBLOCK   0x20000
#define MAP_HUGETLB    0x80000
#define MAP_FAILED     ((void *)-1)

#define MREMAP_MAYMOVE 0x1
#define MREMAP_FIXED   0x2

#define MCL_CURRENT 0x1
#define MCL_FUTURE  0x2

#define MS_ASYNC      0x1
#define MS_INVALIDATE 0x2
#define MS_SYNC       0x4

#define MADV_NORMAL     0
#define MADV_RANDOM     1
#define MADV_SEQUENTIAL 2
#define MADV_WILLNEED   3
#define MADV_DONTNEED   4
#define MADV_REMOVE     9
#define MADV_DONTFORK   10
#define MADV_DOFORK     11
#define MADV_DONTDUMP   16
#define MADV_DODUMP     17

#define POSIX_FADV_NORMAL     0
#define POSIX_FADV_RANDOM     1
#define POSIX_FADV_SEQUENTIAL 2
#define POSIX_FADV_WILLNEED   3
#define POSIX_FADV_DONTNEED   4
#define POSIX_FADV_NOREUSE    5

#endif
