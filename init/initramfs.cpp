// Unpacking the initial archive (newc cpio, usually compressed) into the
// root file system: the built-in one, then an initial RAM disk on top.
#include <vexlo/decompress/generic.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/initramfs.h>
#include <vexlo/initrd.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

#define N_ALIGN(len) ((((len) + 1) & ~3) + 2)

extern "C" {

void load_default_modules(void);
void free_initrd_mem(unsigned long start, unsigned long end);

static char *message;

static void __init error(const char *x)
{
    if (!message)
        message = const_cast<char *>(x);
}

/* Hard links: names recorded by (inode, device), 32 chains. */
static struct hash {
    int ino, minor, major;
    umode_t mode;
    struct hash *next;
    char name[N_ALIGN(PATH_MAX)];
} *head[32];

static inline int hash(int major, int minor, int ino)
{
    unsigned long tmp = ino + minor + (major << 3);
    tmp += tmp >> 5;
    return tmp & 31;
}

static char __init *find_link(int major, int minor, int ino, umode_t mode, char *name)
{
    struct hash **p, *q;
    for (p = head + hash(major, minor, ino); *p; p = &(*p)->next) {
        if ((*p)->ino != ino || (*p)->minor != minor || (*p)->major != major)
            continue;
        if (((*p)->mode ^ mode) & S_IFMT)
            continue;
        return (*p)->name;
    }
    q = static_cast<struct hash *>(kmalloc(sizeof(struct hash), GFP_KERNEL));
    if (!q)
        panic("can't allocate link hash entry");
    q->major = major;
    q->minor = minor;
    q->ino = ino;
    q->mode = mode;
    strcpy(q->name, name);
    q->next = nullptr;
    *p = q;
    return nullptr;
}

static void __init free_hash(void)
{
    for (struct hash **p = head; p < head + 32; p++) {
        while (*p) {
            struct hash *q = *p;
            *p = q->next;
            kfree(q);
        }
    }
}

static long __init do_utime(char *filename, s32 mtime)
{
    struct timespec t[2];
    t[0].tv_sec = mtime;
    t[0].tv_nsec = 0;
    t[1] = t[0];
    return do_utimes(AT_FDCWD, filename, t, AT_SYMLINK_NOFOLLOW);
}

struct dir_entry {
    struct list_head list;
    char *name;
    s32 mtime;
};
static LIST_HEAD(dir_list);

static void __init dir_add(const char *name, s32 mtime)
{
    struct dir_entry *de = static_cast<struct dir_entry *>(kmalloc(sizeof(struct dir_entry), GFP_KERNEL));
    if (!de)
        panic("can't allocate dir_entry buffer");
    INIT_LIST_HEAD(&de->list);
    de->name = kstrdup(name, GFP_KERNEL);
    de->mtime = mtime;
    list_add(&de->list, &dir_list);
}

static void __init dir_utime(void)
{
    struct dir_entry *de, *tmp;
    list_for_each_entry_safe(de, tmp, &dir_list, list) {
        list_del(&de->list);
        do_utime(de->name, de->mtime);
        kfree(de->name);
        kfree(de);
    }
}

static s32 mtime;

/* cpio header parsing */
static unsigned long ino, major, minor, nlink;
static umode_t mode;
static unsigned long body_len, name_len;
static kuid_t uid;
static kgid_t gid;
static unsigned rdev;

static void __init parse_header(char *s)
{
    unsigned long parsed[12];
    char buf[9];
    buf[8] = '\0';
    for (int i = 0; i < 12; i++, s += 8) {
        memcpy(buf, s, 8);
        parsed[i] = simple_strtoul(buf, nullptr, 16);
    }
    ino = parsed[0];
    mode = (umode_t)parsed[1];
    uid = (kuid_t)parsed[2];
    gid = (kgid_t)parsed[3];
    nlink = parsed[4];
    mtime = (s32)parsed[5];
    body_len = parsed[6];
    major = parsed[7];
    minor = parsed[8];
    rdev = new_encode_dev(MKDEV(parsed[9], parsed[10]));
    name_len = parsed[11];
}

/* The state machine */
static enum state {
    Start,
    Collect,
    GotHeader,
    SkipIt,
    GotName,
    CopyFile,
    GotSymlink,
    Reset
} state, next_state;

static char *victim;
static unsigned long byte_count;
static loff_t this_header, next_header;

static inline void __init eat(unsigned n)
{
    victim += n;
    this_header += n;
    byte_count -= n;
}

static char *vcollected;
static char *collected;
static long remains;
static char *collect;

static void __init read_into(char *buf, unsigned size, enum state next)
{
    if (byte_count >= size) {
        collected = victim;
        eat(size);
        state = next;
    } else {
        collect = collected = buf;
        remains = size;
        next_state = next;
        state = Collect;
    }
}

static char *header_buf, *symlink_buf, *name_buf;

static int __init do_start(void)
{
    read_into(header_buf, 110, GotHeader);
    return 0;
}

static int __init do_collect(void)
{
    unsigned long n = remains;
    if (byte_count < n)
        n = byte_count;
    memcpy(collect, victim, n);
    eat(n);
    collect += n;
    if ((remains -= n) != 0)
        return 1;
    state = next_state;
    return 0;
}

static int __init do_header(void)
{
    if (memcmp(collected, "070707", 6) == 0) {
        error("incorrect cpio method used: use -H newc option");
        return 1;
    }
    if (memcmp(collected, "070701", 6)) {
        error("no cpio magic");
        return 1;
    }
    parse_header(collected + 6);
    next_header = this_header + N_ALIGN(name_len) + body_len;
    next_header = (next_header + 3) & ~3;
    state = SkipIt;
    if (name_len <= 0 || name_len > PATH_MAX)
        return 0;
    if (S_ISLNK(mode)) {
        if (body_len > PATH_MAX)
            return 0;
        collect = collected = symlink_buf;
        remains = N_ALIGN(name_len) + body_len;
        next_state = GotSymlink;
        state = Collect;
        return 0;
    }
    if (S_ISREG(mode) || !body_len)
        read_into(name_buf, N_ALIGN(name_len), GotName);
    return 0;
}

static int __init do_skip(void)
{
    if (this_header + byte_count < next_header) {
        eat(byte_count);
        return 1;
    }
    eat(next_header - this_header);
    state = next_state;
    return 0;
}

static int __init do_reset(void)
{
    while (byte_count && *victim == '\0')
        eat(1);
    if (byte_count && (this_header & 3))
        error("broken padding");
    return 1;
}

static int __init maybe_link(void)
{
    if (nlink >= 2) {
        char *old = find_link(major, minor, ino, mode, collected);
        if (old)
            return (sys_link(old, collected) < 0) ? -1 : 1;
    }
    return 0;
}

static void __init clean_path(char *path, umode_t fmode)
{
    struct kstat st;
    if (!vfs_lstat(path, &st) && (st.mode ^ fmode) & S_IFMT) {
        if (S_ISDIR(st.mode))
            sys_rmdir(path);
        else
            sys_unlink(path);
    }
}

static int wfd;

static int __init do_name(void)
{
    state = SkipIt;
    next_state = Reset;
    if (strcmp(collected, "TRAILER!!!") == 0) {
        free_hash();
        return 0;
    }
    clean_path(collected, mode);
    if (S_ISREG(mode)) {
        int ml = maybe_link();
        if (ml >= 0) {
            int openflags = O_WRONLY | O_CREAT;
            if (ml != 1)
                openflags |= O_TRUNC;
            wfd = sys_open(collected, openflags, mode);
            if (wfd >= 0) {
                sys_fchown(wfd, uid, gid);
                sys_fchmod(wfd, mode);
                if (body_len)
                    sys_ftruncate(wfd, body_len);
                vcollected = kstrdup(collected, GFP_KERNEL);
                state = CopyFile;
            }
        }
    } else if (S_ISDIR(mode)) {
        sys_mkdir(collected, mode);
        sys_chown(collected, uid, gid);
        sys_chmod(collected, mode);
        dir_add(collected, mtime);
    } else if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
        if (maybe_link() == 0) {
            sys_mknod(collected, mode, rdev);
            sys_chown(collected, uid, gid);
            sys_chmod(collected, mode);
            do_utime(collected, mtime);
        }
    }
    return 0;
}

// Writes everything, retrying interrupted writes; the bytes written, or the
// error when nothing was.
static long __init xwrite(int fd, const char *p, size_t count)
{
    long out = 0;
    while (count) {
        long rv = sys_write(fd, p, count);
        if (rv < 0) {
            if (rv == -EINTR || rv == -EAGAIN)
                continue;
            return out ? out : rv;
        } else if (rv == 0) {
            break;
        }
        p += rv;
        out += rv;
        count -= rv;
    }
    return out;
}

static int __init do_copy(void)
{
    if (byte_count >= body_len) {
        if (xwrite(wfd, victim, body_len) != (long)body_len)
            error("write error");
        sys_close(wfd);
        do_utime(vcollected, mtime);
        kfree(vcollected);
        eat(body_len);
        state = SkipIt;
        return 0;
    }
    if (xwrite(wfd, victim, byte_count) != (long)byte_count)
        error("write error");
    body_len -= byte_count;
    eat(byte_count);
    return 1;
}

static int __init do_symlink(void)
{
    collected[N_ALIGN(name_len) + body_len] = '\0';
    clean_path(collected, 0);
    sys_symlink(collected + N_ALIGN(name_len), collected);
    sys_lchown(collected, uid, gid);
    do_utime(collected, mtime);
    state = SkipIt;
    next_state = Reset;
    return 0;
}

static int (*const actions[])(void) = {
    do_start, do_collect, do_header, do_skip, do_name, do_copy, do_symlink, do_reset,
};

static long __init write_buffer(char *buf, unsigned long len)
{
    byte_count = len;
    victim = buf;
    while (!actions[state]())
        ;
    return len - byte_count;
}

static long __init flush_buffer(void *bufv, unsigned long len)
{
    char *buf = static_cast<char *>(bufv);
    long written, origLen = len;
    if (message)
        return -1;
    while ((written = write_buffer(buf, len)) < (long)len && !message) {
        char c = buf[written];
        if (c == '0') {
            buf += written;
            len -= written;
            state = Start;
        } else if (c == 0) {
            buf += written;
            len -= written;
            state = Reset;
        } else {
            error("junk in compressed archive");
        }
    }
    return origLen;
}

char *__init unpack_to_rootfs(char *buf, unsigned long len)
{
    static char msg_buf[64];
    header_buf = static_cast<char *>(kmalloc(110, GFP_KERNEL));
    symlink_buf = static_cast<char *>(kmalloc(PATH_MAX + N_ALIGN(PATH_MAX) + 1, GFP_KERNEL));
    name_buf = static_cast<char *>(kmalloc(N_ALIGN(PATH_MAX), GFP_KERNEL));
    if (!header_buf || !symlink_buf || !name_buf)
        panic("can't allocate buffers");
    state = Start;
    this_header = 0;
    message = nullptr;
    while (!message && len) {
        loff_t saved_offset = this_header;
        if (*buf == '0' && !(this_header & 3)) {
            state = Start;
            long written = write_buffer(buf, len);
            buf += written;
            len -= written;
            continue;
        }
        if (!*buf) {
            buf++;
            len--;
            this_header++;
            continue;
        }
        this_header = 0;
        const char *compress_name;
        decompress_fn decompress = decompress_method((const unsigned char *)buf, len, &compress_name);
        long consumed = 0;
        if (decompress) {
            int res = decompress((unsigned char *)buf, len, nullptr, flush_buffer, nullptr, &consumed, error);
            if (res)
                error("decompressor failed");
        } else if (compress_name) {
            if (!message) {
                snprintf(msg_buf, sizeof(msg_buf), "compression method %s not configured", compress_name);
                message = msg_buf;
            }
        } else {
            error("junk in compressed archive");
        }
        if (state != Reset)
            error("junk in compressed archive");
        this_header = saved_offset + consumed;
        buf += consumed;
        len -= consumed;
    }
    dir_utime();
    kfree(name_buf);
    kfree(symlink_buf);
    kfree(header_buf);
    return message;
}

static int __initdata do_retain_initrd;

static int __init retain_initrd_param(char *str)
{
    if (*str)
        return 0;
    do_retain_initrd = 1;
    return 1;
}
__setup("retain_initrd", retain_initrd_param);

static int __init populate_rootfs(void)
{
    char *err = unpack_to_rootfs(__initramfs_start, __initramfs_size);
    if (err)
        panic("%s", err);
    if (initrd_start) {
        printk(KERN_INFO "Unpacking initramfs...\n");
        err = unpack_to_rootfs((char *)initrd_start, initrd_end - initrd_start);
        if (err)
            printk(KERN_EMERG "Initramfs unpacking failed: %s\n", err);
        if (!do_retain_initrd)
            free_initrd_mem(initrd_start, initrd_end);
        initrd_start = 0;
        initrd_end = 0;
        load_default_modules();
    }
    return 0;
}
rootfs_initcall(populate_rootfs);

}  // extern "C"
