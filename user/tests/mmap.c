/* Memory mappings: anonymous and file, private and shared; copy-on-write
 * after fork; SIGSEGV on PROT_NONE and unmapped pages, SIGBUS past the end
 * of a file; a write() seen through a shared mapping; mremap. */
#include <string.h>
#include <sys/mman.h>
#include <tap.h>
#include <thread.h>
#include <unistd.h>

#include "util.h"

#define PAGE 4096

static volatile char *target;

static void touch(void *arg)
{
    (void)target[(long)arg];
    _exit(0);
}

static void poke(void *arg)
{
    target[(long)arg] = 1;
    _exit(0);
}

static void *map_anon(size_t len, int prot, int flags)
{
    return mmap(0, len, prot, flags | MAP_ANONYMOUS, -1, 0);
}

/* A mapping replaced on one processor is seen as replaced on the other,
 * which still held the old translation: with the address space's only
 * user moving between them, and with a second thread keeping it live on
 * the other processor. */
static volatile int parked_stop;
static int parked_on_cpu1(void *arg)
{
    unsigned long cpu1 = 2;
    sched_setaffinity(0, sizeof(cpu1), &cpu1);
    while (!parked_stop)
        sched_yield();
    return 0;
}
static int on_cpu(unsigned long cpu)
{
    unsigned long mask = 1ul << cpu;
    return sched_setaffinity(0, sizeof(mask), &mask) == 0;
}
static int replaced_mapping_seen_after_move(int with_thread)
{
    struct thread t;
    parked_stop = 0;
    if (with_thread && thread_start(&t, parked_on_cpu1, 0, 0))
        return 0;
    int ok = 1;
    for (int round = 0; round < 8 && ok; round++) {
        volatile char *p = mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ok = p != MAP_FAILED && on_cpu(1);
        if (ok) {
            p[0] = 1;
            ok = p[0] == 1 && on_cpu(0);
        }
        ok = ok && mmap((void *)p, PAGE, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == (void *)p;
        ok = ok && on_cpu(1) && p[0] == 0;
        if (p != MAP_FAILED)
            munmap((void *)p, PAGE);
    }
    unsigned long both = 3;
    sched_setaffinity(0, sizeof(both), &both);
    if (with_thread) {
        parked_stop = 1;
        thread_join(&t);
    }
    return ok;
}

int main(void)
{
    tap_plan("mmap", 15);

    char *p = map_anon(4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    int zero = p != MAP_FAILED;
    for (int i = 0; zero && i < 4 * PAGE; i++)
        zero = p[i] == 0;
    tap_ok(zero && ((unsigned long)p & (PAGE - 1)) == 0, "anonymous_zeroed_and_aligned");

    /* Copy-on-write: parent and child each see their own value. */
    p[0] = 1;
    int fds[2];
    pipe(fds);
    pid_t pid = fork();
    if (pid == 0) {
        p[0] = 2;
        char v = p[0];
        write(fds[1], &v, 1);
        _exit(0);
    }
    char child_saw = 0;
    read(fds[0], &child_saw, 1);
    int st;
    wait4(pid, &st, 0, 0);
    if (!tap_ok(child_saw == 2 && p[0] == 1, "private_copy_on_write_after_fork"))
        tap_diag("child saw %d, parent sees %d", child_saw, p[0]);

    /* A shared anonymous mapping is one memory for both. */
    volatile char *s = map_anon(PAGE, PROT_READ | PROT_WRITE, MAP_SHARED);
    s[0] = 1;
    pid = fork();
    if (pid == 0) {
        s[0] = 7;
        _exit(0);
    }
    wait4(pid, &st, 0, 0);
    tap_is(s[0], 7, "shared_anonymous_after_fork");

    /* PROT_NONE faults; after mprotect the page works. */
    target = map_anon(PAGE, PROT_NONE, MAP_PRIVATE);
    tap_is(in_child(touch, 0), KILLED_BY(SIGSEGV), "prot_none_read_sigsegv");
    tap_ok(mprotect((void *)target, PAGE, PROT_READ) == 0 && in_child(touch, 0) == 0,
           "mprotect_read_allowed");
    tap_is(in_child(poke, 0), KILLED_BY(SIGSEGV), "read_only_write_sigsegv");
    munmap((void *)target, PAGE);
    tap_is(in_child(touch, 0), KILLED_BY(SIGSEGV), "unmapped_sigsegv");

    /* A file: write() and a shared mapping see the same bytes. */
    int fd = open("/tmp/mmap-file", O_CREAT | O_TRUNC | O_RDWR, 0600);
    static char page[PAGE];
    memset(page, 'x', sizeof(page));
    int ok = fd >= 0 && write(fd, page, PAGE) == PAGE;
    char *f = ok ? mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    ok = f != MAP_FAILED && f[0] == 'x';
    tap_ok(ok && pwrite64(fd, "y", 1, 10) == 1 && f[10] == 'y',
           "write_seen_through_shared_mapping");
    char back = 0;
    if (ok)
        f[20] = 'z';
    tap_ok(ok && pread64(fd, &back, 1, 20) == 1 && back == 'z', "store_seen_by_read");

    /* A private file mapping: stores stay private. */
    char *q = mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    ok = q != MAP_FAILED && q[10] == 'y';
    if (ok)
        q[30] = 'p';
    back = 0;
    tap_ok(ok && pread64(fd, &back, 1, 30) == 1 && back == 'x', "private_file_store_stays_private");

    /* Past the end of the file: the rest of the last page reads 0, the
     * pages beyond raise SIGBUS. */
    ftruncate64(fd, 100);
    target = mmap(0, 2 * PAGE, PROT_READ, MAP_SHARED, fd, 0);
    ok = target != MAP_FAILED && target[200] == 0;
    tap_ok(ok, "tail_of_last_page_zero");
    tap_is(ok ? in_child(touch, (void *)(long)PAGE) : -1, KILLED_BY(SIGBUS),
           "past_end_of_file_sigbus");

    /* mremap grows an area, moving it if it must, with its contents. */
    char *g = map_anon(PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    g[5] = 'g';
    char *h = mremap(g, PAGE, 8 * PAGE, MREMAP_MAYMOVE);
    tap_ok(h != MAP_FAILED && h[5] == 'g' && h[8 * PAGE - 1] == 0, "mremap_grows_keeping_contents");

    tap_ok(replaced_mapping_seen_after_move(0), "replaced_mapping_seen_after_moving_processor");
    tap_ok(replaced_mapping_seen_after_move(1), "replaced_mapping_seen_with_thread_on_other_processor");

    if (fd >= 0)
        close(fd);
    unlink("/tmp/mmap-file");
    return tap_done();
}
