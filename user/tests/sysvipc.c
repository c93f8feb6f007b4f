/* System V IPC through the ipc call: message queues (type searches, direct
 * hand-over to a sleeping receiver, capacity), semaphore arrays (atomic
 * lists, undo at exit, wake-ups, removal), shared-memory segments (attach,
 * detach, removal while attached, forced removal), identifiers, permissions,
 * /proc/sysvipc and the limits under /proc/sys/kernel. */
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <tap.h>
#include <uapi/asm/ipc.h>
#include <unistd.h>

#include "util.h"

static long ipc(unsigned call, long first, long second, long third, void *ptr, long fifth)
{
    return syscall(__NR_ipc, call, first, second, third, ptr, fifth);
}

static int msgget(int key, int flg) { return (int)ipc(MSGGET, key, flg, 0, 0, 0); }
static int msgsnd(int id, const void *msg, size_t sz, int flg) { return (int)ipc(MSGSND, id, sz, flg, (void *)msg, 0); }
static long msgrcv(int id, void *msg, size_t sz, long type, int flg)
{
    return ipc(MSGRCV | (1 << 16), id, sz, flg, msg, type);
}
static int msgctl(int id, int cmd, void *buf) { return (int)ipc(MSGCTL, id, cmd, 0, buf, 0); }
static int semget(int key, int n, int flg) { return (int)ipc(SEMGET, key, n, flg, 0, 0); }
static int semop(int id, struct sembuf *ops, unsigned n) { return (int)ipc(SEMOP, id, n, 0, ops, 0); }
static int semtimedop(int id, struct sembuf *ops, unsigned n, struct timespec *t)
{
    return (int)ipc(SEMTIMEDOP, id, n, 0, ops, (long)t);
}
static int semctl(int id, int num, int cmd, unsigned long arg) { return (int)ipc(SEMCTL, id, num, cmd, &arg, 0); }
static int shmget(int key, size_t size, int flg) { return (int)ipc(SHMGET, key, size, flg, 0, 0); }
static void *shmat(int id, const void *addr, int flg)
{
    unsigned long raddr;
    long r = ipc(SHMAT, id, flg, (long)&raddr, (void *)addr, 0);
    return r < 0 ? (void *)-1 : (void *)raddr;
}
static int shmdt(const void *addr) { return (int)ipc(SHMDT, 0, 0, 0, (void *)addr, 0); }
static int shmctl(int id, int cmd, void *buf) { return (int)ipc(SHMCTL, id, cmd, 0, buf, 0); }

struct msg {
    long type;
    char text[64];
};

static char fbuf[512];

static long get(const char *path) { return read_text(path, fbuf, sizeof(fbuf)); }
static long put(const char *path, const char *text) { return write_text(path, text); }

static int send_type(int q, long type, const char *text)
{
    struct msg m = {type, {0}};
    strcpy(m.text, text);
    return msgsnd(q, &m, strlen(text), 0);
}

static void test_core(void)
{
    TAP_IS(ipc(5, 0, 0, 0, 0, 0) == -1 ? errno : 0, ENOSYS, "ipc call 5 is not an operation");
    TAP_IS(ipc(25, 0, 0, 0, 0, 0) == -1 ? errno : 0, ENOSYS, "ipc call 25 is not an operation");

    /* A private key always creates, even without IPC_CREAT. */
    int a = msgget(IPC_PRIVATE, 0600), b = msgget(IPC_PRIVATE, 0600);
    TAP_OK(a >= 0 && b >= 0 && a != b, "private key creates a new queue each time");

    /* Keyed get: ENOENT, create, find again, EEXIST. */
    int key = 0x51a0;
    TAP_OK(fails_with(msgget(key, 0600), ENOENT), "missing key without IPC_CREAT: ENOENT");
    int k = msgget(key, IPC_CREAT | 0600);
    TAP_OK(k >= 0 && msgget(key, 0) == k, "keyed create and lookup");
    TAP_OK(fails_with(msgget(key, IPC_CREAT | IPC_EXCL | 0600), EEXIST), "IPC_EXCL on an existing key");

    /* Removal and re-creation at the same index: the old identifier is stale. */
    msgctl(a, IPC_RMID, 0);
    int c = msgget(IPC_PRIVATE, 0600);
    TAP_OK(c % 32768 == a % 32768 && c != a, "a new object at the same index gets a new sequence");
    struct msqid64_ds ds;
    TAP_OK(fails_with(msgctl(a, IPC_STAT | IPC_64, &ds), EIDRM), "stale identifier: EIDRM");
    TAP_OK(msgctl(c, IPC_STAT | IPC_64, &ds) == 0, "new identifier works");
    msgctl(b, IPC_RMID, 0);
    msgctl(c, IPC_RMID, 0);
    msgctl(k, IPC_RMID, 0);
}

static void test_msg_search(void)
{
    int q = msgget(IPC_PRIVATE, 0600);
    send_type(q, 7, "seven");
    send_type(q, 3, "three-a");
    send_type(q, 5, "five");
    send_type(q, 3, "three-b");
    struct msg m;
    memset(&m, 0, sizeof(m));
    long n = msgrcv(q, &m, sizeof(m.text), -5, IPC_NOWAIT);
    TAP_OK(n == 7 && m.type == 3 && memcmp(m.text, "three-a", 7) == 0,
           "type -5 takes the first of the lowest type (got %ld, type %ld)", n, m.type);
    n = msgrcv(q, &m, sizeof(m.text), 5, MSG_EXCEPT | IPC_NOWAIT);
    TAP_OK(n == 5 && m.type == 7, "MSG_EXCEPT takes the first other type");
    n = msgrcv(q, &m, 2, 0, IPC_NOWAIT);
    TAP_OK(fails_with(n, E2BIG), "a too-small buffer: E2BIG");
    struct msqid64_ds ds;
    msgctl(q, IPC_STAT | IPC_64, &ds);
    TAP_IS(ds.msg_qnum, 2, "the refused message stays queued");
    memset(&m, 0, sizeof(m));
    n = msgrcv(q, &m, 2, 0, IPC_NOWAIT | MSG_NOERROR);
    TAP_OK(n == 2 && memcmp(m.text, "fi", 2) == 0, "MSG_NOERROR truncates");
    msgctl(q, IPC_STAT | IPC_64, &ds);
    TAP_IS(ds.msg_qnum, 1, "the truncated message is gone whole");

    /* Empty text, and an empty queue without waiting. */
    m.type = 9;
    TAP_IS(msgsnd(q, &m, 0, 0), 0, "a message with empty text is accepted");
    TAP_IS(msgrcv(q, &m, sizeof(m.text), 9, IPC_NOWAIT), 0, "and received");
    TAP_OK(fails_with(msgrcv(q, &m, sizeof(m.text), 42, IPC_NOWAIT), ENOMSG), "nothing to take: ENOMSG");
    m.type = 0;
    TAP_OK(fails_with(msgsnd(q, &m, 1, 0), EINVAL), "type 0: EINVAL");

    /* The old-style record caps its 16-bit counts. */
    struct msqid_ds old;
    TAP_OK(msgctl(q, IPC_STAT, &old) == 0 && old.msg_qnum == 1 && old.msg_lqbytes == 16384 &&
               old.msg_qbytes == 16384,
           "old-style status record");
    msgctl(q, IPC_RMID, 0);
}

static int handq;

static void receiver(void *arg)
{
    struct msg m;
    long n = msgrcv(handq, &m, sizeof(m.text), 4, 0);
    _exit(n == 4 && memcmp(m.text, "four", 4) == 0 ? 0 : 1);
}

static void small_receiver(void *arg)
{
    struct msg m;
    long n = msgrcv(handq, &m, 2, 0, 0);
    _exit(n == -1 && errno == E2BIG ? 0 : 1);
}

static void test_msg_handover(void)
{
    handq = msgget(IPC_PRIVATE, 0600);
    pid_t pid = fork();
    if (pid == 0)
        receiver(0);
    sleep_ms(50);
    send_type(handq, 4, "four");
    struct msqid64_ds ds;
    msgctl(handq, IPC_STAT | IPC_64, &ds);
    TAP_IS(ds.msg_qnum, 0, "a message for a sleeping receiver never enters the queue");
    int st;
    waitpid(pid, &st, 0);
    TAP_OK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "the receiver got it");

    /* A receiver too small for the message gets E2BIG; the message queues. */
    pid = fork();
    if (pid == 0)
        small_receiver(0);
    sleep_ms(50);
    send_type(handq, 1, "large text");
    waitpid(pid, &st, 0);
    msgctl(handq, IPC_STAT | IPC_64, &ds);
    TAP_OK(WIFEXITED(st) && WEXITSTATUS(st) == 0 && ds.msg_qnum == 1,
           "a small receiver gets E2BIG while the message is queued");

    /* A sender blocked on a full queue goes on when the capacity grows. */
    ds.msg_qbytes = 8;
    msgctl(handq, IPC_SET | IPC_64, &ds);
    pid = fork();
    if (pid == 0)
        _exit(send_type(handq, 2, "waits") == 0 ? 0 : 1);
    sleep_ms(50);
    int before = waitpid(pid, &st, WNOHANG);
    msgctl(handq, IPC_STAT | IPC_64, &ds);
    ds.msg_qbytes = 64;
    msgctl(handq, IPC_SET | IPC_64, &ds);
    waitpid(pid, &st, 0);
    TAP_OK(before == 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0, "a blocked sender goes on after IPC_SET");

    /* Removal wakes a sleeping receiver with EIDRM. */
    pid = fork();
    if (pid == 0) {
        struct msg m;
        _exit(msgrcv(handq, &m, sizeof(m.text), 99, 0) == -1 && errno == EIDRM ? 0 : 1);
    }
    sleep_ms(50);
    msgctl(handq, IPC_RMID, 0);
    waitpid(pid, &st, 0);
    TAP_OK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "removal wakes receivers with EIDRM");
}

static int sem_val(int id, int n) { return semctl(id, n, GETVAL, 0); }

static void test_sem_ops(void)
{
    int s = semget(IPC_PRIVATE, 3, 0600);
    TAP_OK(s >= 0, "semget");
    struct sembuf two[2] = {{0, 1, 0}, {0, -1, 0}};
    TAP_OK(semop(s, two, 2) == 0 && sem_val(s, 0) == 0, "+1 then -1 on one semaphore at 0");

    semctl(s, 1, SETVAL, 5);
    struct sembuf nowait[2] = {{1, 2, 0}, {0, -1, IPC_NOWAIT}};
    TAP_OK(fails_with(semop(s, nowait, 2), EAGAIN) && sem_val(s, 1) == 5, "IPC_NOWAIT block reverts all steps");

    semctl(s, 2, SETVAL, 32767);
    struct sembuf over[2] = {{1, 1, 0}, {2, 1, 0}};
    TAP_OK(fails_with(semop(s, over, 2), ERANGE) && sem_val(s, 1) == 5 && sem_val(s, 2) == 32767,
           "past 32767: ERANGE and earlier steps reverted");
    struct sembuf bad = {3, 1, 0};
    TAP_OK(fails_with(semop(s, &bad, 1), EFBIG), "semaphore index = size: EFBIG");
    TAP_OK(fails_with(semctl(s, 0, SETVAL, 40000), ERANGE), "SETVAL above 32767: ERANGE");

    unsigned short all[3] = {1, 2, 3}, got[3];
    semctl(s, 0, SETALL, (unsigned long)all);
    TAP_OK(semctl(s, 0, GETALL, (unsigned long)got) == 0 && got[0] == 1 && got[1] == 2 && got[2] == 3,
           "SETALL and GETALL");

    struct timespec t = {0, 20000000};
    struct sembuf dec = {0, -5, 0};
    TAP_OK(fails_with(semtimedop(s, &dec, 1, &t), EAGAIN), "semtimedop times out with EAGAIN");
    semctl(s, 0, IPC_RMID, 0);
}

static int semid;

static void undo_child(void *arg)
{
    struct sembuf op = {0, (short)(long)arg, SEM_UNDO};
    _exit(semop(semid, &op, 1) == 0 ? 0 : 1);
}

static void test_sem_undo(void)
{
    semid = semget(IPC_PRIVATE, 2, 0600);
    semctl(semid, 0, SETVAL, 3);
    in_child(undo_child, (void *)1L);
    TAP_IS(sem_val(semid, 0), 3, "+1 with SEM_UNDO is undone at exit");
    in_child(undo_child, (void *)-2L);
    TAP_IS(sem_val(semid, 0), 3, "-2 with SEM_UNDO is undone at exit");

    /* SETVAL clears that semaphore's adjustments; an exit adjustment that
     * would go below 0 leaves 0. */
    static const int setval_then[2] = {1, -1};
    for (int round = 0; round < 2; round++) {
        semctl(semid, 1, SETVAL, 1);
        pid_t pid = fork();
        if (pid == 0) {
            struct sembuf up = {0, 2, SEM_UNDO};
            struct sembuf wait0 = {1, 0, 0};
            semop(semid, &up, 1);
            semop(semid, &wait0, 1);
            _exit(0);
        }
        sleep_ms(50);
        if (setval_then[round] > 0) {
            semctl(semid, 0, SETVAL, 1);
        } else {
            struct sembuf take = {0, -3, 0};
            semop(semid, &take, 1);
        }
        semctl(semid, 1, SETVAL, 0);
        waitpid(pid, 0, 0);
        if (round == 0)
            TAP_IS(sem_val(semid, 0), 1, "SETVAL clears the adjustments of that semaphore");
        else
            TAP_IS(sem_val(semid, 0), 0, "an exit adjustment below 0 leaves 0");
    }
    semctl(semid, 0, IPC_RMID, 0);
}

static void test_sem_wake(void)
{
    int s = semget(IPC_PRIVATE, 2, 0600);
    semid = s;
    /* A waiter for zero runs as soon as the value reaches 0. */
    semctl(s, 0, SETVAL, 1);
    int fds[2];
    pipe(fds);
    pid_t z = fork();
    if (z == 0) {
        struct sembuf w = {0, 0, 0};
        int r = semop(s, &w, 1);
        char c = r == 0 ? 'z' : 'e';
        write(fds[1], &c, 1);
        _exit(0);
    }
    pid_t d = fork();
    if (d == 0) {
        sleep_ms(30);
        struct sembuf w2[2] = {{1, 0, 0}, {0, -5, 0}};
        int r = semop(s, w2, 2);
        char c = r == 0 ? 'd' : (errno == EIDRM ? 'i' : 'e');
        write(fds[1], &c, 1);
        _exit(0);
    }
    sleep_ms(80);
    TAP_IS(semctl(s, 0, GETZCNT, 0), 1, "GETZCNT counts the wait-for-zero sleeper");
    TAP_IS(semctl(s, 0, GETNCNT, 0), 1, "GETNCNT counts the two-step list on the semaphore it blocked on");
    TAP_IS(semctl(s, 1, GETNCNT, 0), 0, "and not on the other one");
    struct sembuf down = {0, -1, 0};
    semop(s, &down, 1);
    char c = 0;
    read(fds[0], &c, 1);
    TAP_IS(c, 'z', "reaching 0 wakes the zero waiter");
    semctl(s, 0, IPC_RMID, 0);
    read(fds[0], &c, 1);
    TAP_IS(c, 'i', "IPC_RMID wakes sleepers with EIDRM");
    waitpid(z, 0, 0);
    waitpid(d, 0, 0);
    close(fds[0]);
    close(fds[1]);
}

static void test_shm(void)
{
    TAP_OK(fails_with(shmget(IPC_PRIVATE, 0, 0600), EINVAL), "shmget of size 0: EINVAL");
    int id = shmget(0x5a1, 8192, IPC_CREAT | 0600);
    char *p = shmat(id, 0, 0);
    TAP_OK(p != (void *)-1, "shmat");
    strcpy(p, "hello");
    pid_t pid = fork();
    if (pid == 0) {
        strcpy(p + 100, "child");
        _exit(0);
    }
    waitpid(pid, 0, 0);
    TAP_OK(strcmp(p + 100, "child") == 0, "writes are shared across fork");

    struct shmid64_ds ds;
    shmctl(id, IPC_STAT | IPC_64, &ds);
    TAP_OK(ds.shm_segsz == 8192 && ds.shm_nattch == 1 && ds.shm_cpid == getpid(), "IPC_STAT");
    TAP_OK(shmat(id, (void *)0x20001000, 0) == (void *)-1 && errno == EINVAL,
           "an address not aligned to 256 KB: EINVAL");
    char *q = shmat(id, (void *)0x20001000, SHM_RND);
    TAP_OK(q == (char *)0x20000000 && strcmp(q, "hello") == 0, "SHM_RND rounds down");
    TAP_OK(fails_with(shmdt(q + 4096), EINVAL), "shmdt inside an attach: EINVAL");
    TAP_IS(shmdt(q), 0, "shmdt");

    /* Removal while attached: gone from key lookups, alive for the attacher. */
    TAP_IS(shmctl(id, IPC_RMID, 0), 0, "IPC_RMID while attached");
    TAP_OK(fails_with(shmget(0x5a1, 0, 0600), ENOENT), "the key no longer finds it");
    TAP_OK(strcmp(p, "hello") == 0 && shmctl(id, IPC_STAT | IPC_64, &ds) == 0 && (ds.shm_perm.mode & SHM_DEST),
           "still attached and marked for destruction");
    shmdt(p);
    TAP_OK(fails_with(shmctl(id, IPC_STAT | IPC_64, &ds), EINVAL), "destroyed at the last detach");

    /* Locking twice and unlocking twice are quiet. */
    id = shmget(IPC_PRIVATE, 4096, 0600);
    TAP_OK(shmctl(id, SHM_LOCK, 0) == 0 && shmctl(id, SHM_LOCK, 0) == 0 && shmctl(id, SHM_UNLOCK, 0) == 0 &&
               shmctl(id, SHM_UNLOCK, 0) == 0,
           "SHM_LOCK and SHM_UNLOCK repeat harmlessly");
    shmctl(id, IPC_RMID, 0);

    /* Forced removal: a never-attached segment goes with its creator. */
    TAP_OK(put("/proc/sys/kernel/shm_rmid_forced", "2") == -EINVAL, "shm_rmid_forced 2: EINVAL");
    int fds[2];
    pipe(fds);
    pid = fork();
    if (pid == 0) {
        int cid = shmget(IPC_PRIVATE, 4096, 0600);
        write(fds[1], &cid, sizeof(cid));
        _exit(0);
    }
    int cid = -1;
    read(fds[0], &cid, sizeof(cid));
    waitpid(pid, 0, 0);
    TAP_OK(shmctl(cid, IPC_STAT | IPC_64, &ds) == 0, "without forcing, an orphan stays");
    put("/proc/sys/kernel/shm_rmid_forced", "1");
    TAP_OK(fails_with(shmctl(cid, IPC_STAT | IPC_64, &ds), EINVAL), "setting shm_rmid_forced destroys orphans");
    pid = fork();
    if (pid == 0) {
        int id2 = shmget(IPC_PRIVATE, 4096, 0600);
        write(fds[1], &id2, sizeof(id2));
        _exit(0);
    }
    read(fds[0], &cid, sizeof(cid));
    waitpid(pid, 0, 0);
    TAP_OK(fails_with(shmctl(cid, IPC_STAT | IPC_64, &ds), EINVAL), "with forcing, a creator's exit destroys it");
    put("/proc/sys/kernel/shm_rmid_forced", "0");
    close(fds[0]);
    close(fds[1]);
}

static int permq;

static void stranger(void *arg)
{
    if (syscall(__NR_setresuid, 1000, 1000, 1000) != 0)
        _exit(10);
    struct msg m = {1, "x"};
    if (!fails_with(msgsnd(permq, &m, 1, IPC_NOWAIT), EACCES))
        _exit(1);
    if (msgget(0x7e57, 0) != permq) /* asks for no permission */
        _exit(2);
    if (!fails_with(msgctl(permq, IPC_RMID, 0), EPERM))
        _exit(3);
    int s = semget(IPC_PRIVATE, 1, 0600);
    struct semid64_ds sd;
    if (s < 0 || semctl(s, 0, IPC_STAT | IPC_64, (unsigned long)&sd) != 0 || sd.sem_perm.uid != 1000)
        _exit(4);
    semctl(s, 0, IPC_RMID, 0);
    _exit(0);
}

static void test_perms(void)
{
    permq = msgget(0x7e57, IPC_CREAT | 0600);
    TAP_IS(in_child(stranger, 0), 0, "permission bits, get without asking, owner-only removal");
    msgctl(permq, IPC_RMID, 0);
}

static void test_proc(void)
{
    int q = msgget(0x1234, IPC_CREAT | 0640);
    send_type(q, 1, "abc");
    get("/proc/sysvipc/msg");
    char line[160];
    snprintf(line, sizeof(line), "      4660 %10d   640           3          1", q);
    TAP_OK(strncmp(fbuf, "       key      msqid perms", 27) == 0 && strstr(fbuf, line) != 0,
           "/proc/sysvipc/msg lists the queue");
    msgctl(q, IPC_RMID, 0);
    int s = semget(IPC_PRIVATE, 4, 0600);
    get("/proc/sysvipc/sem");
    snprintf(line, sizeof(line), "%10d   600          4", s);
    TAP_OK(strstr(fbuf, line) != 0, "/proc/sysvipc/sem lists the array");
    semctl(s, 0, IPC_RMID, 0);
    get("/proc/sysvipc/shm");
    TAP_OK(strncmp(fbuf, "       key      shmid perms       size", 38) == 0, "/proc/sysvipc/shm header");

    get("/proc/sys/kernel/sem");
    char saved[64];
    strcpy(saved, fbuf);
    put("/proc/sys/kernel/sem", "250 32000");
    get("/proc/sys/kernel/sem");
    TAP_OK(strncmp(fbuf, "250\t32000\t500\t32000", 19) == 0, "writing two numbers to sem sets the first two");
    put("/proc/sys/kernel/sem", saved);
    put("/proc/sys/kernel/auto_msgmni", "1");
    get("/proc/sys/kernel/auto_msgmni");
    TAP_IS(fbuf[0], '0', "auto_msgmni reads 0 after a write");
    get("/proc/sys/kernel/msgmnb");
    TAP_IS(fbuf[0], '1', "msgmnb readable");
}

int main(void)
{
    tap_plan("sysvipc", 66);
    if (access("/proc/sys", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, 0);
    test_core();
    test_msg_search();
    test_msg_handover();
    test_sem_ops();
    test_sem_undo();
    test_sem_wake();
    test_shm();
    test_perms();
    test_proc();
    return tap_done();
}
