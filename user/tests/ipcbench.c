/* Costs of System V IPC operations in virtual time, reported like the bench
 * program's ("utest: # bench NAME NANOSECONDS ITERATIONS"): one semaphore
 * operation, a message sent and received on one System V queue and on
 * one POSIX queue, and a key searched for and read back. */
#include <tap.h>
#include <uapi/asm/ipc.h>
#include <unistd.h>

#include "benchtime.h"

static int semid, msqid, mqd;

static int sem_op(void)
{
    /* Up and down in turn, so the value stays in range. */
    static struct sembuf op = {0, -1, 0};
    op.sem_op = (short)-op.sem_op;
    return syscall(__NR_ipc, SEMOP, semid, 1, 0, &op, 0) == 0;
}

static int msg_send_receive(void)
{
    static struct {
        long type;
        char text[64];
    } m = {1, "sixty-four bytes of text, give or take a few"};
    return syscall(__NR_ipc, MSGSND, msqid, 64, 0, &m, 0) == 0 &&
           syscall(__NR_ipc, MSGRCV | (1 << 16), msqid, 64, 0, &m, 0) == 64;
}

static int mq_send_receive(void)
{
    static char m[64];
    return syscall(__NR_mq_timedsend, mqd, m, 64, 0, 0) == 0 &&
           syscall(__NR_mq_timedreceive, mqd, m, 8192, 0, 0) == 64;
}

static long keyring, keyid;

static int key_search(void)
{
    return syscall(__NR_keyctl, 10, keyring, "user", "bench-key", 0) == keyid;
}

static int key_read(void)
{
    static char data[64];
    return syscall(__NR_keyctl, 11, keyid, data, sizeof(data)) == 32;
}

int main(void)
{
    tap_plan("ipcbench", 5);
    semid = syscall(__NR_ipc, SEMGET, IPC_PRIVATE, 1, 0600, 0, 0);
    msqid = syscall(__NR_ipc, MSGGET, IPC_PRIVATE, 0600, 0, 0, 0);
    tap_ok(semid >= 0 && measure("semop", sem_op, 256), "semop");
    tap_ok(msqid >= 0 && measure("msgsnd_msgrcv_64", msg_send_receive, 128), "msgsnd_msgrcv");
    mqd = syscall(__NR_mq_open, "bench", O_CREAT | O_RDWR, 0600, 0);
    tap_ok(mqd >= 0 && measure("mq_send_receive_64", mq_send_receive, 128), "mq_send_receive");
    syscall(__NR_mq_unlink, "bench");
    keyring = syscall(__NR_add_key, "keyring", "bench-ring", 0, 0, -3);
    keyid = syscall(__NR_add_key, "user", "bench-key", "thirty-two bytes of key payload!", 32, keyring);
    tap_ok(keyid > 0 && measure("keyctl_search", key_search, 128), "keyctl_search");
    tap_ok(keyid > 0 && measure("keyctl_read_32", key_read, 128), "keyctl_read");
    syscall(__NR_ipc, SEMCTL, semid, 0, IPC_RMID, &semid, 0);
    syscall(__NR_ipc, MSGCTL, msqid, IPC_RMID, 0, 0, 0);
    return tap_done();
}
