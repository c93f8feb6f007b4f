/* System V IPC: the ipc call's operations, flags and commands, and the user
 * records of message queues, semaphore arrays and shared-memory segments
 * (o32 layouts, little-endian). */
#ifndef _UAPI_ASM_IPC_H
#define _UAPI_ASM_IPC_H

#include <uapi/asm/types.h>

/* Operations of the ipc call (low 16 bits of its first argument). */
#define SEMOP      1
#define SEMGET     2
#define SEMCTL     3
#define SEMTIMEDOP 4
#define MSGSND     11
#define MSGRCV     12
#define MSGGET     13
#define MSGCTL     14
#define SHMAT      21
#define SHMDT      22
#define SHMGET     23
#define SHMCTL     24

#define IPC_PRIVATE 0

/* Get flags (beside the permission bits 0777). */
#define IPC_CREAT  00001000
#define IPC_EXCL   00002000
#define IPC_NOWAIT 00004000

/* Commands shared by the three kinds; IPC_64 selects the 64-bit-style
 * records. */
#define IPC_RMID 0
#define IPC_SET  1
#define IPC_STAT 2
#define IPC_INFO 3
#define IPC_64   0x0100

/* Message queues. */
#define MSG_NOERROR 010000
#define MSG_EXCEPT  020000
#define MSG_COPY    040000
#define MSG_STAT    11
#define MSG_INFO    12

/* Semaphores. */
#define SEM_UNDO 0x1000
#define GETPID   11
#define GETVAL   12
#define GETALL   13
#define GETNCNT  14
#define GETZCNT  15
#define SETVAL   16
#define SETALL   17
#define SEM_STAT 18
#define SEM_INFO 19
#define SEMVMX   32767

/* Shared memory. */
#define SHM_RDONLY 010000
#define SHM_RND    020000
#define SHM_REMAP  040000
#define SHM_EXEC   0100000
#define SHM_HUGETLB 04000
#define SHM_NORESERVE 010000
#define SHM_DEST   01000
#define SHM_LOCKED 02000
#define SHM_LOCK   11
#define SHM_UNLOCK 12
#define SHM_STAT   13
#define SHM_INFO   14
#define SHMLBA     0x40000

#ifndef __ASSEMBLY__
__uapi_begin

/* The 64-bit-style permission record: 36 bytes. */
struct ipc64_perm {
    __s32 key;
    __u32 uid;
    __u32 gid;
    __u32 cuid;
    __u32 cgid;
    __u32 mode;
    __u16 seq;
    __u16 __pad1;
    __u32 __unused1;
    __u32 __unused2;
};
__uapi_size(struct ipc64_perm, 36);
__uapi_off(struct ipc64_perm, mode, 20);
__uapi_off(struct ipc64_perm, seq, 24);

/* The old permission record: 28 bytes. */
struct ipc_perm {
    __s32 key;
    __u32 uid;
    __u32 gid;
    __u32 cuid;
    __u32 cgid;
    __u32 mode;
    __u16 seq;
    __u16 __pad;
};
__uapi_size(struct ipc_perm, 28);
__uapi_off(struct ipc_perm, seq, 24);

/* Message queue status, 64-bit style: 88 bytes. */
struct msqid64_ds {
    struct ipc64_perm msg_perm;
    __u32 msg_stime;
    __u32 __unused1;
    __u32 msg_rtime;
    __u32 __unused2;
    __u32 msg_ctime;
    __u32 __unused3;
    __u32 msg_cbytes;
    __u32 msg_qnum;
    __u32 msg_qbytes;
    __s32 msg_lspid;
    __s32 msg_lrpid;
    __u32 __unused4;
    __u32 __unused5;
};
__uapi_size(struct msqid64_ds, 88);
__uapi_off(struct msqid64_ds, msg_stime, 36);
__uapi_off(struct msqid64_ds, msg_rtime, 44);
__uapi_off(struct msqid64_ds, msg_ctime, 52);
__uapi_off(struct msqid64_ds, msg_cbytes, 60);
__uapi_off(struct msqid64_ds, msg_lspid, 72);

/* Message queue status, old style: 72 bytes. */
struct msqid_ds {
    struct ipc_perm msg_perm;
    __u32 msg_first; /* unused pointers */
    __u32 msg_last;
    __u32 msg_stime;
    __u32 msg_rtime;
    __u32 msg_ctime;
    __u32 msg_lcbytes;
    __u32 msg_lqbytes;
    __u16 msg_cbytes;
    __u16 msg_qnum;
    __u16 msg_qbytes;
    __u16 __pad;
    __s32 msg_lspid;
    __s32 msg_lrpid;
};
__uapi_size(struct msqid_ds, 72);
__uapi_off(struct msqid_ds, msg_stime, 36);
__uapi_off(struct msqid_ds, msg_lcbytes, 48);
__uapi_off(struct msqid_ds, msg_cbytes, 56);
__uapi_off(struct msqid_ds, msg_qbytes, 60);
__uapi_off(struct msqid_ds, msg_lspid, 64);

/* Message queue limits and usage: 32 bytes. */
struct msginfo {
    __s32 msgpool;
    __s32 msgmap;
    __s32 msgmax;
    __s32 msgmnb;
    __s32 msgmni;
    __s32 msgssz;
    __s32 msgtql;
    __u16 msgseg;
    __u16 __pad;
};
__uapi_size(struct msginfo, 32);
__uapi_off(struct msginfo, msgseg, 28);

/* One semaphore operation: 6 bytes. */
struct sembuf {
    __u16 sem_num;
    __s16 sem_op;
    __s16 sem_flg;
};
__uapi_size(struct sembuf, 6);

/* Semaphore array status, 64-bit style: 56 bytes. */
struct semid64_ds {
    struct ipc64_perm sem_perm;
    __u32 sem_otime;
    __u32 sem_ctime;
    __u32 sem_nsems;
    __u32 __unused1;
    __u32 __unused2;
};
__uapi_size(struct semid64_ds, 56);
__uapi_off(struct semid64_ds, sem_otime, 36);
__uapi_off(struct semid64_ds, sem_nsems, 44);

/* Semaphore array status, old style: 56 bytes. */
struct semid_ds {
    struct ipc_perm sem_perm;
    __u32 sem_otime;
    __u32 sem_ctime;
    __u32 sem_base; /* unused pointers */
    __u32 sem_pending;
    __u32 sem_pending_last;
    __u32 undo;
    __u16 sem_nsems;
    __u16 __pad;
};
__uapi_size(struct semid_ds, 56);
__uapi_off(struct semid_ds, sem_otime, 28);
__uapi_off(struct semid_ds, sem_nsems, 52);

/* Semaphore limits and usage: 40 bytes. */
struct seminfo {
    __s32 semmap;
    __s32 semmni;
    __s32 semmns;
    __s32 semmnu;
    __s32 semmsl;
    __s32 semopm;
    __s32 semume;
    __s32 semusz;
    __s32 semvmx;
    __s32 semaem;
};
__uapi_size(struct seminfo, 40);

/* Shared-memory segment status, 64-bit style: 72 bytes. */
struct shmid64_ds {
    struct ipc64_perm shm_perm;
    __u32 shm_segsz;
    __u32 shm_atime;
    __u32 shm_dtime;
    __u32 shm_ctime;
    __s32 shm_cpid;
    __s32 shm_lpid;
    __u32 shm_nattch;
    __u32 __unused1;
    __u32 __unused2;
};
__uapi_size(struct shmid64_ds, 72);
__uapi_off(struct shmid64_ds, shm_segsz, 36);
__uapi_off(struct shmid64_ds, shm_cpid, 52);
__uapi_off(struct shmid64_ds, shm_nattch, 60);

/* Shared-memory segment status, old style: 64 bytes. */
struct shmid_ds {
    struct ipc_perm shm_perm;
    __s32 shm_segsz;
    __s32 shm_atime;
    __s32 shm_dtime;
    __s32 shm_ctime;
    __s32 shm_cpid;
    __s32 shm_lpid;
    __u16 shm_nattch;
    __u16 shm_unused;
    __u32 shm_unused2; /* unused pointers */
    __u32 shm_unused3;
};
__uapi_size(struct shmid_ds, 64);
__uapi_off(struct shmid_ds, shm_segsz, 28);
__uapi_off(struct shmid_ds, shm_nattch, 52);

/* Shared-memory limits, 64-bit style: 36 bytes. */
struct shminfo64 {
    __u32 shmmax;
    __u32 shmmin;
    __u32 shmmni;
    __u32 shmseg;
    __u32 shmall;
    __u32 __unused1;
    __u32 __unused2;
    __u32 __unused3;
    __u32 __unused4;
};
__uapi_size(struct shminfo64, 36);

/* Shared-memory limits, old style: 20 bytes. */
struct shminfo {
    __s32 shmmax;
    __s32 shmmin;
    __s32 shmmni;
    __s32 shmseg;
    __s32 shmall;
};
__uapi_size(struct shminfo, 20);

/* Shared-memory usage: 24 bytes. */
struct shm_info {
    __s32 used_ids;
    __u32 shm_tot;
    __u32 shm_rss;
    __u32 shm_swp;
    __u32 swap_attempts;
    __u32 swap_successes;
};
__uapi_size(struct shm_info, 24);

__uapi_end
#endif /* __ASSEMBLY__ */

#endif
