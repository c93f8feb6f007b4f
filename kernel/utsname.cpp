// The identity record and the small information calls: uname in its
// three forms, host and domain names, sysinfo, getcpu and umask.
#include <asm/uaccess.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/fs_struct.h>
#include <vexlo/ktime.h>
#include <vexlo/math64.h>
#include <vexlo/mm.h>
#include <vexlo/sched.h>
#include <vexlo/smp.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/utsname.h>
#include <vexlo/vmstat.h>

extern "C" {

struct uts_namespace init_uts_ns = {
    .count = ATOMIC_INIT(2),
    .name =
        {
            .sysname = "Vexlo",
            .nodename = "(none)",
            .release = "4.1.24",
            .version = "#1 SMP Mon Feb 20 07:18:42 UTC 2017",
            .machine = "mips",
            .domainname = "(none)",
        },
};

DECLARE_RWSEM(uts_sem);  // the identity record

}  // extern "C"

namespace {

// Programs that ask for a 2.6 release see 2.6.(60 + minor) with the rest
// of the release text.
int override_release(char *release, size_t len)
{
    if (!(current->personality & UNAME26))
        return 0;
    const char *rest = utsname()->release;
    unsigned int v = 0;
    int ndots = 0;
    for (; *rest; rest++) {
        char c = *rest;
        if (c >= '0' && c <= '9') {
            if (ndots == 1)
                v = v * 10 + (unsigned)(c - '0');
        } else if (c != '.' || ++ndots >= 3) {
            break;
        }
    }
    // rest now points past the leading digits and dots (before a third dot).
    char buf[65];
    snprintf(buf, sizeof(buf), "2.6.%u%s", v + 60, rest);
    size_t n = min(strlen(buf) + 1, len);
    return copy_to_user(release, buf, n) ? -EFAULT : 0;
}

}  // namespace

extern "C" {

long sys_newuname(struct new_utsname *name)
{
    int errno_ = 0;
    down_read(&uts_sem);
    if (copy_to_user(name, utsname(), sizeof(*name)))
        errno_ = -EFAULT;
    up_read(&uts_sem);
    if (!errno_ && override_release(name->release, sizeof(name->release)))
        errno_ = -EFAULT;
    return errno_;
}

long sys_uname(struct old_utsname *name)
{
    if (!name)
        return -EFAULT;
    int error = 0;
    down_read(&uts_sem);
    if (copy_to_user(name, utsname(), sizeof(*name)))
        error = -EFAULT;
    up_read(&uts_sem);
    if (!error && override_release(name->release, sizeof(name->release)))
        error = -EFAULT;
    return error;
}

long sys_olduname(struct oldold_utsname *name)
{
    if (!name || !access_ok(VERIFY_WRITE, name, sizeof(*name)))
        return -EFAULT;
    struct oldold_utsname tmp;
    memset(&tmp, 0, sizeof(tmp));
    down_read(&uts_sem);
    memcpy(tmp.sysname, utsname()->sysname, (OLD_UTSNAME_LENGTH - 1));
    memcpy(tmp.nodename, utsname()->nodename, (OLD_UTSNAME_LENGTH - 1));
    memcpy(tmp.release, utsname()->release, (OLD_UTSNAME_LENGTH - 1));
    memcpy(tmp.version, utsname()->version, (OLD_UTSNAME_LENGTH - 1));
    memcpy(tmp.machine, utsname()->machine, (OLD_UTSNAME_LENGTH - 1));
    up_read(&uts_sem);
    if (copy_to_user(name, &tmp, sizeof(tmp)))
        return -EFAULT;
    if (override_release(name->release, sizeof(name->release)))
        return -EFAULT;
    return 0;
}

extern "C" void uts_proc_notify(int which);

// which: the field's place among the identity sysctl files (3 host name,
// 4 domain name), whose pollers learn of the change.
static long set_uts_field(char *field, const char *uname, int len, int which)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if ((unsigned int)len > (UTSNAME_LENGTH - 1))
        return -EINVAL;
    char tmp[(UTSNAME_LENGTH - 1)];
    if (copy_from_user(tmp, uname, (unsigned int)len))
        return -EFAULT;
    down_write(&uts_sem);
    memcpy(field, tmp, (unsigned int)len);
    memset(field + len, 0, (UTSNAME_LENGTH - 1) + 1 - len);
    up_write(&uts_sem);
    uts_proc_notify(which);
    return 0;
}

long sys_sethostname(const char *name, int len) { return set_uts_field(utsname()->nodename, name, len, 3); }

long sys_setdomainname(const char *name, int len) { return set_uts_field(utsname()->domainname, name, len, 4); }

static void do_sysinfo(struct sysinfo *info)
{
    memset(info, 0, sizeof(*info));
    s64 ns = ktime_to_ns(ktime_get_boottime());
    u32 rem;
    u64 secs = div_u64_rem((u64)ns, 1000000000u, &rem);
    if (rem)
        secs++;
    info->uptime = (s32)secs;
    info->procs = (u16)nr_threads;
    info->totalram = totalram_pages;
    info->freeram = global_page_state(NR_FREE_PAGES);
    info->sharedram = global_page_state(NR_SHMEM);
    info->mem_unit = PAGE_SIZE;
    // Bytes when they fit in the record's words, else pages.
    u32 mem_total = info->totalram + info->totalswap;
    if (mem_total < info->totalram || mem_total < info->totalswap)
        return;
    unsigned int bitcount = 0;
    u32 mem_unit = info->mem_unit;
    while (mem_unit > 1) {
        bitcount++;
        mem_unit >>= 1;
        u32 sav_total = mem_total;
        mem_total <<= 1;
        if (mem_total < sav_total)
            return;
    }
    info->mem_unit = 1;
    info->totalram <<= bitcount;
    info->freeram <<= bitcount;
    info->sharedram <<= bitcount;
    info->bufferram <<= bitcount;
    info->totalswap <<= bitcount;
    info->freeswap <<= bitcount;
    info->totalhigh <<= bitcount;
    info->freehigh <<= bitcount;
}

long sys_sysinfo(struct sysinfo *info)
{
    struct sysinfo val;
    do_sysinfo(&val);
    return copy_to_user(info, &val, sizeof(val)) ? -EFAULT : 0;
}

long sys_getcpu(unsigned int *cpup, unsigned int *nodep, void *unused)
{
    int err = 0;
    unsigned int cpu = raw_smp_processor_id();
    if (cpup)
        err |= put_user(cpu, cpup);
    if (nodep)
        err |= put_user(0u, nodep);
    return err ? -EFAULT : 0;
}

long sys_umask(int mask)
{
    mask = xchg(&current->fs->umask, mask & 0777);
    return mask;
}

}  // extern "C"
