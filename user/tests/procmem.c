/* Forced writes through /proc/self/mem into a read-only private file
 * mapping: they land in a private copy, never in the file's page-cache
 * page, even while another task of the same address space keeps dropping
 * that copy with madvise(MADV_DONTNEED). Needs /proc: without it the cases
 * are skipped. */
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <tap.h>
#include <unistd.h>

#include "util.h"

#define PAGE 4096
#define ROUNDS 2000

int start_sharer(int (*fn)(void *), void *arg, void *stack_top, unsigned flags);

static volatile int stop;
static char *area;

static int dropper(void *arg)
{
    while (!stop)
        madvise(area, PAGE, MADV_DONTNEED);
    return 0;
}

static char file_byte(int fd)
{
    char c = 0;
    pread64(fd, &c, 1, 0);
    return c;
}

int main(void)
{
    tap_plan("procmem", 3);
    static char page[PAGE];
    memset(page, 'A', sizeof(page));
    int fd = open("/tmp/procmem-file", O_CREAT | O_TRUNC | O_RDWR, 0600);
    int ok = fd >= 0 && write(fd, page, PAGE) == PAGE;
    area = ok ? mmap(0, PAGE, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    tap_ok(area != MAP_FAILED && area[0] == 'A', "read_only_private_mapping");

    if (access("/proc/self/mem", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, 0);
    int mem = open("/proc/self/mem", O_RDWR);
    if (mem < 0 || area == MAP_FAILED) {
        tap_skip("forced_write_goes_to_private_copy", "no /proc/self/mem");
        tap_skip("dontneed_race_never_writes_page_cache", "no /proc/self/mem");
        return tap_done();
    }

    /* One forced write: the mapping sees it, the file does not. */
    long r = pwrite64(mem, "B", 1, (unsigned long)area);
    tap_ok(r == 1 && area[0] == 'B' && file_byte(fd) == 'A', "forced_write_goes_to_private_copy");

    /* The race: forced writes against a task dropping the private copy. */
    static char stack[16384] __attribute__((aligned(16)));
    int tid = start_sharer(dropper, 0, stack + sizeof(stack), CLONE_VM | SIGCHLD);
    int clean = tid > 0;
    for (int i = 0; clean && i < ROUNDS; i++) {
        if (pwrite64(mem, "C", 1, (unsigned long)area) != 1)
            clean = 0;
        if (file_byte(fd) != 'A')
            clean = 0;
    }
    stop = 1;
    int st;
    if (tid > 0)
        wait4(tid, &st, 0, 0);
    tap_ok(clean && file_byte(fd) == 'A', "dontneed_race_never_writes_page_cache");

    close(mem);
    close(fd);
    unlink("/tmp/procmem-file");
    return tap_done();
}
