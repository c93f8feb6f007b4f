/* Asynchronous I/O: contexts and their mapped completion ring, the limits
 * in /proc/sys/fs, reads and writes (plain and vectored) on a tmpfs file,
 * eventfd notification, the submission and reaping errors, a full ring,
 * a head the process scribbled on, a moved ring, and contexts left behind
 * by an exiting process. */
#include <string.h>
#include <sys/mount.h>
#include <tap.h>
#include <thread.h>
#include <uapi/asm/aio_abi.h>
#include <uapi/asm/mman.h>
#include <unistd.h>

#include "util.h"

#define FILE1 "/tmp/aio/f"

static long setup(unsigned n, aio_context_t *c) { return syscall(__NR_io_setup, n, c); }
static long destroy(aio_context_t c) { return syscall(__NR_io_destroy, c); }
static long submit(aio_context_t c, long n, struct iocb **v) { return syscall(__NR_io_submit, c, n, v); }
static long getev(aio_context_t c, long min, long max, struct io_event *e, struct timespec *t)
{
    return syscall(__NR_io_getevents, c, min, max, e, t);
}

static long read_ulong(const char *path)
{
    char buf[32] = {0};
    int fd = open(path, O_RDONLY);
    long n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
    close(fd);
    return n > 0 ? strtol(buf, 0, 10) : -1;
}
static int write_file(const char *path, const char *v)
{
    int fd = open(path, O_WRONLY);
    int ok = fd >= 0 && write(fd, v, strlen(v)) == (long)strlen(v);
    close(fd);
    return ok;
}
static long aio_nr(void) { return read_ulong("/proc/sys/fs/aio-nr"); }

static void prep(struct iocb *cb, int op, int fd, void *buf, unsigned len, long long off, unsigned long long data)
{
    memset(cb, 0, sizeof(*cb));
    cb->aio_lio_opcode = op;
    cb->aio_fildes = fd;
    cb->aio_buf = (unsigned long)buf;
    cb->aio_nbytes = len;
    cb->aio_offset = off;
    cb->aio_data = data;
}

static void contexts(void)
{
    aio_context_t c = 0, d = 0, bad = 5;
    int ok = aio_nr() == 0 && setup(1, &c) == 0 && c != 0 && aio_nr() == 16;
    const struct aio_ring *r = (const struct aio_ring *)c;
    ok &= r->id == 0 && r->nr == 127 && r->head == 0 && r->tail == 0 && r->magic == AIO_RING_MAGIC &&
          r->compat_features == 1 && r->incompat_features == 0 && r->header_length == 32;
    ok &= setup(128, &d) == 0 && ((const struct aio_ring *)d)->nr == 383 && ((const struct aio_ring *)d)->id == 1 &&
          aio_nr() == 16 + 256;
    tap_ok(ok, "setup_ring_header");

    aio_context_t e = 0, f = 0;
    ok = fails_with(setup(1, &bad), EINVAL) && bad == 5 && fails_with(setup(0, &e), EINVAL) &&
         fails_with(setup(4194305, &e), EINVAL) && fails_with(setup(65537, &e), EAGAIN) &&
         fails_with(setup(1, (aio_context_t *)8), EFAULT) && aio_nr() == 272;
    /* The live contexts together may charge twice aio-max-nr. */
    ok &= write_file("/proc/sys/fs/aio-max-nr", "144") && setup(1, &e) == 0 && fails_with(setup(1, &f), EAGAIN) &&
          destroy(e) == 0 && write_file("/proc/sys/fs/aio-max-nr", "65536") &&
          read_ulong("/proc/sys/fs/aio-max-nr") == 65536;
    ok &= destroy(d) == 0 && fails_with(destroy(d), EINVAL) && fails_with(destroy(12345), EINVAL) &&
          destroy(c) == 0 && aio_nr() == 0;
    tap_ok(ok, "setup_destroy_errors");
}

static void read_write(void)
{
    aio_context_t c = 0;
    int fd = open(FILE1, O_RDWR | O_CREAT | O_TRUNC, 0644);
    static char w1[] = "hello ", w2[] = "async ", w3[] = "world";
    static char r1[8], r2[6], r3[5];
    struct iovec wv[2] = {{w2, 6}, {w3, 5}}, rv[2] = {{r2, 6}, {r3, 5}};
    struct iocb a, b, d, e;
    struct iocb *v[2];
    struct io_event ev[4];
    int ok = fd >= 0 && setup(8, &c) == 0;
    prep(&a, IOCB_CMD_PWRITE, fd, w1, 6, 0, 11);
    prep(&b, IOCB_CMD_PWRITEV, fd, wv, 2, 6, 22);
    a.aio_key = 77;
    v[0] = &a, v[1] = &b;
    ok &= submit(c, 2, v) == 2 && a.aio_key == 0;
    ok &= getev(c, 2, 4, ev, 0) == 2 && ev[0].data == 11 && ev[0].obj == (unsigned long)&a && ev[0].res == 6 &&
          ev[0].res2 == 0 && ev[1].data == 22 && ev[1].res == 11;
    prep(&d, IOCB_CMD_PREAD, fd, r1, 8, 0, 33);
    prep(&e, IOCB_CMD_PREADV, fd, rv, 2, 6, 44);
    v[0] = &d, v[1] = &e;
    ok &= submit(c, 2, v) == 2 && getev(c, 1, 4, ev, 0) == 2 && ev[0].res == 8 && ev[1].res == 11 &&
          memcmp(r1, "hello as", 8) == 0 && memcmp(r2, "async ", 6) == 0 && memcmp(r3, "world", 5) == 0;
    /* Reading past the end completes with 0 bytes. */
    prep(&d, IOCB_CMD_PREAD, fd, r1, 8, 100, 55);
    v[0] = &d;
    ok &= submit(c, 1, v) == 1 && getev(c, 1, 1, ev, 0) == 1 && ev[0].res == 0 && ev[0].data == 55;
    tap_ok(ok, "read_write_vectored");

    /* Each completion adds 1 to the eventfd. */
    int efd = syscall(__NR_eventfd2, 0, 0);
    prep(&a, IOCB_CMD_PREAD, fd, r1, 4, 0, 1);
    prep(&b, IOCB_CMD_PWRITE, fd, w1, 2, 20, 2);
    a.aio_flags = b.aio_flags = IOCB_FLAG_RESFD;
    a.aio_resfd = b.aio_resfd = efd;
    v[0] = &a, v[1] = &b;
    unsigned long long cnt = 0;
    ok = submit(c, 2, v) == 2 && read(efd, &cnt, 8) == 8 && cnt == 2 && getev(c, 2, 2, ev, 0) == 2;
    /* Not an eventfd, or not open. */
    a.aio_resfd = fd;
    b.aio_resfd = 99;
    ok &= fails_with(submit(c, 1, v), EINVAL) && fails_with(submit(c, 1, v + 1), EBADF);
    close(efd);
    tap_ok(ok, "eventfd_notification");
    destroy(c);
    close(fd);
}

static void submit_errors(void)
{
    aio_context_t c = 0;
    int fd = open(FILE1, O_RDONLY);
    static char buf[16];
    struct iocb cb[3], t;
    struct iocb *v[3] = {&cb[0], &cb[1], &cb[2]};
    struct io_event ev[4];
    int ok = setup(4, &c) == 0;
    for (int i = 0; i < 3; i++)
        prep(&cb[i], IOCB_CMD_PREAD, fd, buf, 4, 0, i);
    cb[1].aio_reserved1 = 1;
    cb[2].aio_fildes = 99; /* never looked at */
    ok &= submit(c, 3, v) == 1 && getev(c, 1, 4, ev, 0) == 1;

    /* One control block at a time, each failing as a whole call. */
    static const struct {
        int field, value, err;
    } cases[] = {
        {0, 99, EBADF},           /* descriptor not open */
        {1, IOCB_CMD_PWRITE, EBADF}, /* write to a read-only file */
        {1, IOCB_CMD_FSYNC, EINVAL}, {1, IOCB_CMD_FDSYNC, EINVAL}, {1, 5, EINVAL}, {1, 9, EINVAL},
        {2, 0, EINVAL}, /* reserved2 */
        {3, 0, EINVAL}, /* byte count 2^31 */
        {4, 0, EINVAL}, /* buffer above 32 bits */
        {5, 0, EINVAL}, /* 1025 iovecs */
    };
    int row_ok = 1;
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        prep(&t, IOCB_CMD_PREAD, fd, buf, 4, 0, 0);
        switch (cases[i].field) {
        case 0: t.aio_fildes = cases[i].value; break;
        case 1: t.aio_lio_opcode = cases[i].value; break;
        case 2: t.aio_reserved2 = 1; break;
        case 3: t.aio_nbytes = 0x80000000u; break;
        case 4: t.aio_buf |= 1ULL << 32; break;
        case 5: t.aio_lio_opcode = IOCB_CMD_PREADV, t.aio_nbytes = 1025; break;
        }
        struct iocb *p = &t;
        long r = submit(c, 1, &p);
        if (!fails_with(r, cases[i].err)) {
            tap_diag("case %u: %ld errno %d", i, r, errno);
            row_ok = 0;
        }
    }
    ok &= row_ok;
    struct timespec zero = {0, 0};
    ok &= fails_with(submit(c, -1, v), EINVAL) && submit(c, 0, v) == 0 && fails_with(submit(c + 4096, 1, v), EINVAL) &&
          fails_with(submit(c, 1, (struct iocb **)8), EFAULT) && getev(c, 0, 4, ev, &zero) == 0;
    /* An unreadable control block stops the batch with what went before. */
    struct iocb *w[2] = {&cb[0], (struct iocb *)16};
    ok &= submit(c, 2, w) == 1 && fails_with(submit(c, 1, w + 1), EFAULT) && getev(c, 1, 1, ev, 0) == 1;
    tap_ok(ok, "submit_errors");

    struct timespec ten = {0, 10000000};
    long long t0 = now_ms();
    ok = fails_with(getev(c, 2, 1, ev, 0), EINVAL) && fails_with(getev(c, -1, 1, ev, 0), EINVAL) &&
         fails_with(getev(c, 0, 1, ev, (struct timespec *)8), EFAULT) && fails_with(getev(99, 0, 1, ev, 0), EINVAL) &&
         getev(c, 1, 1, ev, &zero) == 0 && getev(c, 1, 1, ev, &ten) == 0 && now_ms() - t0 >= 10;
    /* Events survive a reader whose array is not writable. */
    ok &= submit(c, 1, v) == 1 && fails_with(getev(c, 1, 1, (struct io_event *)8, 0), EFAULT) &&
          getev(c, 1, 1, ev, 0) == 1 && ev[0].res == 4;
    tap_ok(ok, "getevents_rules");
    destroy(c);
    close(fd);
}

/* The ring holds its events until they are reaped; a full ring refuses
 * with EAGAIN and takes requests again once the process reaps. A head the
 * process wrote far past the tail is reduced, never followed. */
static void full_ring(void)
{
    aio_context_t c = 0;
    int fd = open(FILE1, O_RDONLY);
    static char buf[4];
    static struct io_event ev[200];
    struct iocb cb;
    struct iocb *v[1] = {&cb};
    prep(&cb, IOCB_CMD_PREAD, fd, buf, 1, 0, 0);
    int ok = setup(1, &c) == 0;
    int n = 0;
    while (n < 200 && submit(c, 1, v) == 1)
        n++;
    ok &= errno == EAGAIN && n >= 100 && n <= 126;
    ok &= getev(c, n, 200, ev, 0) == n && submit(c, 1, v) == 1;
    struct aio_ring *r = (struct aio_ring *)c;
    r->head = r->tail + 5000;
    long got = getev(c, 0, 200, ev, 0);
    ok &= got >= 0 && got < 127 && r->head < 127;
    if (!ok)
        tap_diag("n=%d got=%ld head=%u", n, got, r->head);
    tap_ok(ok, "full_ring_and_head");
    destroy(c);
    close(fd);
}

static void moved_ring(void)
{
    aio_context_t c = 0;
    int fd = open(FILE1, O_RDONLY);
    static char buf[4];
    struct io_event ev[1];
    struct iocb cb;
    struct iocb *v[1] = {&cb};
    prep(&cb, IOCB_CMD_PREAD, fd, buf, 2, 0, 7);
    int ok = setup(1, &c) == 0;
    /* Shared mappings keep their cache colour: move by a multiple of 64 KB. */
    char *area = mmap(0, 0x20000, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void *spot = (void *)(((unsigned long)area + 0xffff) & ~0xffffUL);
    void *to = mremap((void *)c, 4096, 4096, MREMAP_MAYMOVE | MREMAP_FIXED, spot);
    aio_context_t n = (aio_context_t)(unsigned long)to;
    if (to != spot)
        tap_diag("mremap %p -> %p errno %d", (void *)c, to, errno);
    ok &= to == spot && fails_with(submit(c, 1, v), EINVAL) && submit(n, 1, v) == 1 && getev(n, 1, 1, ev, 0) == 1 &&
          ev[0].data == 7;
    /* The ring cannot grow. */
    ok &= mremap(to, 4096, 8192, 0) == MAP_FAILED;
    ok &= fails_with(destroy(c), EINVAL) && destroy(n) == 0;
    tap_ok(ok, "mremap_ring");
    close(fd);
}

/* A thread asleep in io_getevents learns that another destroyed its
 * context. */
static int wait_thread(void *arg)
{
    struct io_event ev[1];
    long r = getev(*(aio_context_t *)arg, 1, 1, ev, 0);
    return r == -1 ? errno : 1000;
}

static void destroyed_while_waiting(void)
{
    aio_context_t c = 0;
    struct thread t;
    int ok = setup(1, &c) == 0 && thread_start(&t, wait_thread, &c, 0) == 0;
    sleep_ms(20);
    ok &= destroy(c) == 0 && thread_join(&t) == EINVAL;
    tap_ok(ok, "destroy_wakes_waiter");
}

static void leave_contexts(void *arg)
{
    aio_context_t a = 0, b = 0;
    if (setup(1, &a) || setup(300, &b))
        _exit(1);
    _exit(aio_nr() == 616 ? 0 : 2);
}

static void exit_drops(void)
{
    tap_ok(in_child(leave_contexts, 0) == 0 && aio_nr() == 0, "exit_destroys_contexts");
}

int main(void)
{
    tap_plan("aio", 10);
    if (access("/proc/self", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, 0);
    mkdir("/tmp", 0755);
    mkdir("/tmp/aio", 0755);
    mount("tmpfs", "/tmp/aio", "tmpfs", 0, 0);
    contexts();
    read_write();
    submit_errors();
    full_ring();
    moved_ring();
    exit_drops();
    destroyed_while_waiting();
    return tap_done();
}
