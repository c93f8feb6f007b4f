/* A small memory-backed file-system server speaking the /dev/fuse
 * protocol: files, directories, symbolic links, extended attributes,
 * record locks, poll and notifications, one request at a time.
 *
 * Test hooks, by file name: a READ of "direct-slow" is answered only when its
 * INTERRUPT arrives (with -EINTR); a READ of "direct-die" makes the server exit
 * mid-request. Files named "direct*" open with direct I/O. WRITEs to a file
 * named "enospc" fail with ENOSPC. With read_src set, READs of "from-map"
 * take their data from that address. */
#ifndef UTEST_FUSESRV_H
#define UTEST_FUSESRV_H

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <uapi/asm/fcntl.h>
#include <uapi/asm/fuse.h>
#include <uapi/asm/poll.h>
#include <unistd.h>

#define FS_MAX_NODES 128
#define FS_MAX_XATTR 8
#define FS_MAX_LOCKS 16
#define FS_BUF (8192 + 4096 * 32)

struct fs_xattr {
    char name[32];
    char value[64];
    unsigned size;
};

struct fs_node {
    int used;
    unsigned long long parent;
    char name[64];
    unsigned mode;
    unsigned nlink;
    char *data;
    unsigned long long size;
    unsigned long long cap;
    char target[128];
    struct fs_xattr xattr[FS_MAX_XATTR];
    unsigned long long nlookup;
    unsigned long long mtime;
};

struct fs_lock {
    int used;
    unsigned long long node, owner, start, end;
    unsigned type, pid;
};

struct fs_state {
    int fd;
    struct fs_node node[FS_MAX_NODES];
    struct fs_lock lock[FS_MAX_LOCKS];
    unsigned long long slow_unique; /* the READ of "slow" waiting for its interrupt */
    unsigned long long forgets;     /* lookups the kernel gave back */
    unsigned long long poll_kh;     /* the handle a poll asked to be told about */
    int opcode_seen[64];
    unsigned long long clock;
    unsigned init_flags;            /* INIT flags the server accepts */
    int refuse_create;              /* answer CREATE as not implemented */
    int use_splice;                 /* requests and replies pass through splice_fd */
    int splice_move;                /* replies offer their whole pages to be moved */
    unsigned cached_writes;         /* WRITEs that came from write-back of cached pages */
    const char *read_src;           /* READs of "from-map" are written straight from here */
    int splice_fd[2];
    unsigned char buf[FS_BUF];
    unsigned char out[FS_BUF];
};

static void fs_attr(struct fs_state *s, unsigned long long id, struct fuse_attr_record *a)
{
    struct fs_node *n = &s->node[id];
    memset(a, 0, sizeof(*a));
    a->ino = id;
    a->mode = n->mode;
    a->nlink = n->nlink;
    a->size = (n->mode & S_IFMT) == S_IFLNK ? strlen(n->target) : n->size;
    a->blocks = (a->size + 511) / 512;
    a->mtime = a->ctime = a->atime = n->mtime;
    a->blksize = 4096;
}

/* The device is read and written directly, or by splicing through a pipe
 * of the server's own in both directions. */
static long fs_dev_read(struct fs_state *s)
{
    if (!s->use_splice)
        return read(s->fd, s->buf, sizeof(s->buf));
    long n = splice(s->fd, 0, s->splice_fd[1], 0, sizeof(s->buf), 0);
    for (long got = 0; n > 0 && got < n;) {
        long r = read(s->splice_fd[0], s->buf + got, n - got);
        if (r <= 0)
            return -1;
        got += r;
    }
    return n;
}

static long fs_dev_write(struct fs_state *s, const void *p, unsigned len)
{
    if (!s->use_splice)
        return write(s->fd, p, len);
    if (s->splice_move) {
        /* On a packet pipe the header gets a buffer of its own and the
         * payload starts on fresh whole pages the kernel may take over. */
        const char *c = (const char *)p;
        unsigned h = len < 16 ? len : 16;
        if (write(s->splice_fd[1], c, h) != (long)h || (len > h && write(s->splice_fd[1], c + h, len - h) != (long)(len - h)))
            return -1;
        return splice(s->splice_fd[0], 0, s->fd, 0, len, SPLICE_F_MOVE);
    }
    if (write(s->splice_fd[1], p, len) != (long)len)
        return -1;
    return splice(s->splice_fd[0], 0, s->fd, 0, len, 0);
}

static long fs_reply(struct fs_state *s, unsigned long long unique, int error, const void *p, unsigned len)
{
    struct fuse_reply_header *h = (struct fuse_reply_header *)s->out;
    if (error)
        len = 0;
    h->length = sizeof(*h) + len;
    h->error = error;
    h->unique = unique;
    if (len)
        memcpy(s->out + sizeof(*h), p, len);
    return fs_dev_write(s, s->out, h->length);
}

static long long fs_find(struct fs_state *s, unsigned long long parent, const char *name)
{
    for (int i = 2; i < FS_MAX_NODES; i++)
        if (s->node[i].used && s->node[i].parent == parent && s->node[i].nlink && !strcmp(s->node[i].name, name))
            return i;
    return -1;
}

static long long fs_new(struct fs_state *s, unsigned long long parent, const char *name, unsigned mode)
{
    for (int i = 2; i < FS_MAX_NODES; i++) {
        struct fs_node *n = &s->node[i];
        if (!n->used) {
            memset(n, 0, sizeof(*n));
            n->used = 1;
            n->parent = parent;
            strncpy(n->name, name, sizeof(n->name) - 1);
            n->mode = mode;
            n->nlink = (mode & S_IFMT) == S_IFDIR ? 2 : 1;
            n->mtime = ++s->clock;
            if ((mode & S_IFMT) == S_IFDIR)
                s->node[parent].nlink++;
            return i;
        }
    }
    return -1;
}

static void fs_entry(struct fs_state *s, unsigned long long id, struct fuse_entry_reply *e)
{
    memset(e, 0, sizeof(*e));
    e->nodeid = id;
    e->generation = 1;
    e->entry_valid = 1; /* names and attributes are cached for a second */
    fs_attr(s, id, &e->attr);
    s->node[id].nlookup++;
}

static int fs_setsize(struct fs_node *n, unsigned long long size)
{
    if (size > n->cap) {
        unsigned long long cap = (size + 4095) & ~4095ull;
        char *d = (char *)malloc(cap);
        if (!d)
            return -ENOSPC;
        memset(d, 0, cap);
        if (n->data) {
            memcpy(d, n->data, n->size);
            free(n->data);
        }
        n->data = d;
        n->cap = cap;
    }
    if (size > n->size)
        memset(n->data + n->size, 0, size - n->size);
    n->size = size;
    return 0;
}

static int fs_lock_conflict(struct fs_state *s, unsigned long long node, struct fuse_lk_request *r)
{
    for (int i = 0; i < FS_MAX_LOCKS; i++) {
        struct fs_lock *l = &s->lock[i];
        if (l->used && l->node == node && l->owner != r->owner && l->start <= r->lk.end && r->lk.start <= l->end &&
            (l->type == F_WRLCK || r->lk.type == F_WRLCK))
            return i;
    }
    return -1;
}

static void fs_unlock_owner(struct fs_state *s, unsigned long long node, unsigned long long owner)
{
    for (int i = 0; i < FS_MAX_LOCKS; i++)
        if (s->lock[i].used && s->lock[i].node == node && s->lock[i].owner == owner)
            s->lock[i].used = 0;
}

/* Appends one READDIR entry; 0 when the buffer is full. */
static int fs_dirent(unsigned char *p, unsigned *len, unsigned max, unsigned long long ino, unsigned long long off,
                     const char *name, unsigned type)
{
    unsigned nl = strlen(name), rec = FUSE_DIRENT_SIZE(nl);
    if (*len + rec > max)
        return 0;
    struct fuse_dirent *d = (struct fuse_dirent *)(p + *len);
    memset(d, 0, rec);
    d->ino = ino;
    d->off = off;
    d->namelen = nl;
    d->type = type;
    memcpy(d->name, name, nl);
    *len += rec;
    return 1;
}

/* A READDIRPLUS record: the entry (none for "." and "..") then the name. */
static int fs_direntplus(struct fs_state *s, unsigned char *p, unsigned *len, unsigned max, unsigned long long ino,
                         unsigned long long off, const char *name, unsigned type, int with_entry)
{
    unsigned nl = strlen(name), rec = FUSE_DIRENTPLUS_SIZE(nl);
    if (*len + rec > max)
        return 0;
    struct fuse_direntplus *d = (struct fuse_direntplus *)(p + *len);
    memset(d, 0, rec);
    if (with_entry)
        fs_entry(s, ino, &d->entry_out);
    d->dirent.ino = ino;
    d->dirent.off = off;
    d->dirent.namelen = nl;
    d->dirent.type = type;
    memcpy(d->dirent.name, name, nl);
    *len += rec;
    return 1;
}

static void fs_init(struct fs_state *s, int fd)
{
    memset(s, 0, sizeof(*s));
    s->fd = fd;
    s->node[1].used = 1;
    s->node[1].mode = S_IFDIR | 0755;
    s->node[1].nlink = 2;
    s->init_flags = INIT_POSIX_LOCKS | INIT_BIG_WRITES;
}

/* Serves one request; 0 when the device is gone. */
static int fs_serve_one(struct fs_state *s)
{
    long n = fs_dev_read(s);
    if (n < 0)
        return errno == EINTR || errno == ENOENT;
    struct fuse_request_header *h = (struct fuse_request_header *)s->buf;
    void *arg = s->buf + sizeof(*h);
    unsigned long long id = h->node_id, u = h->unique;
    struct fs_node *nd = id < FS_MAX_NODES ? &s->node[id] : &s->node[0];
    if (h->opcode < 64)
        s->opcode_seen[h->opcode]++;
    switch (h->opcode) {
    case FUSE_OP_INIT: {
        struct fuse_init_request *in = (struct fuse_init_request *)arg;
        struct fuse_init_reply o = {0};
        o.major = 7;
        o.minor = 23;
        o.max_readahead = in->max_readahead;
        o.flags = in->flags & s->init_flags;
        o.max_write = 32768;
        fs_reply(s, u, 0, &o, sizeof(o));
        break;
    }
    case FUSE_OP_DESTROY:
        fs_reply(s, u, 0, 0, 0);
        break;
    case FUSE_OP_LOOKUP: {
        long long c = fs_find(s, id, (char *)arg);
        struct fuse_entry_reply e;
        if (c < 0) {
            fs_reply(s, u, -ENOENT, 0, 0);
            break;
        }
        fs_entry(s, c, &e);
        fs_reply(s, u, 0, &e, sizeof(e));
        break;
    }
    case FUSE_OP_FORGET:
        s->forgets += ((struct fuse_forget_record *)arg)->nlookup;
        break;
    case FUSE_OP_BATCH_FORGET: {
        struct fuse_batch_forget_record *b = (struct fuse_batch_forget_record *)arg;
        struct fuse_forget_entry *e = (struct fuse_forget_entry *)(b + 1);
        for (unsigned i = 0; i < b->count; i++)
            s->forgets += e[i].nlookup;
        break;
    }
    case FUSE_OP_GETATTR: {
        struct fuse_attr_reply o = {0};
        fs_attr(s, id, &o.attr);
        fs_reply(s, u, 0, &o, sizeof(o));
        break;
    }
    case FUSE_OP_SETATTR: {
        struct fuse_setattr_request *in = (struct fuse_setattr_request *)arg;
        int err = 0;
        if (in->valid & SETATTR_MODE)
            nd->mode = (nd->mode & S_IFMT) | (in->mode & 07777);
        if (in->valid & SETATTR_SIZE)
            err = fs_setsize(nd, in->size);
        if (in->valid & (SETATTR_MTIME | SETATTR_MTIME_NOW))
            nd->mtime = ++s->clock;
        struct fuse_attr_reply o = {0};
        fs_attr(s, id, &o.attr);
        fs_reply(s, u, err, &o, sizeof(o));
        break;
    }
    case FUSE_OP_READLINK:
        fs_reply(s, u, 0, nd->target, strlen(nd->target));
        break;
    case FUSE_OP_SYMLINK:
    case FUSE_OP_MKNOD:
    case FUSE_OP_MKDIR: {
        const char *name;
        unsigned mode;
        if (h->opcode == FUSE_OP_SYMLINK) {
            name = (char *)arg;
            mode = S_IFLNK | 0777;
        } else if (h->opcode == FUSE_OP_MKNOD) {
            struct fuse_mknod_request *in = (struct fuse_mknod_request *)arg;
            name = (char *)(in + 1);
            mode = in->mode;
        } else {
            struct fuse_mkdir_request *in = (struct fuse_mkdir_request *)arg;
            name = (char *)(in + 1);
            mode = S_IFDIR | (in->mode & 07777);
        }
        if (fs_find(s, id, name) >= 0) {
            fs_reply(s, u, -EEXIST, 0, 0);
            break;
        }
        long long c = fs_new(s, id, name, mode);
        if (c < 0) {
            fs_reply(s, u, -ENOSPC, 0, 0);
            break;
        }
        if (h->opcode == FUSE_OP_SYMLINK)
            strncpy(s->node[c].target, name + strlen(name) + 1, sizeof(s->node[c].target) - 1);
        struct fuse_entry_reply e;
        fs_entry(s, c, &e);
        fs_reply(s, u, 0, &e, sizeof(e));
        break;
    }
    case FUSE_OP_UNLINK:
    case FUSE_OP_RMDIR: {
        long long c = fs_find(s, id, (char *)arg);
        if (c < 0) {
            fs_reply(s, u, -ENOENT, 0, 0);
            break;
        }
        if (h->opcode == FUSE_OP_RMDIR) {
            for (int i = 2; i < FS_MAX_NODES; i++)
                if (s->node[i].used && s->node[i].nlink && s->node[i].parent == (unsigned long long)c) {
                    c = -1;
                    break;
                }
            if (c < 0) {
                fs_reply(s, u, -ENOTEMPTY, 0, 0);
                break;
            }
            s->node[id].nlink--;
            s->node[c].nlink = 0;
        } else {
            s->node[c].nlink--;
        }
        fs_reply(s, u, 0, 0, 0);
        break;
    }
    case FUSE_OP_RENAME: {
        struct fuse_rename_request *in = (struct fuse_rename_request *)arg;
        const char *from = (char *)(in + 1), *to = from + strlen(from) + 1;
        long long c = fs_find(s, id, from);
        if (c < 0) {
            fs_reply(s, u, -ENOENT, 0, 0);
            break;
        }
        long long old = fs_find(s, in->newdir, to);
        if (old >= 0)
            s->node[old].nlink = 0;
        s->node[c].parent = in->newdir;
        strncpy(s->node[c].name, to, sizeof(s->node[c].name) - 1);
        fs_reply(s, u, 0, 0, 0);
        break;
    }
    case FUSE_OP_LINK: {
        /* Names are kept one per node here: a hard link is refused. */
        fs_reply(s, u, -EPERM, 0, 0);
        break;
    }
    case FUSE_OP_CREATE: {
        struct fuse_create_request *in = (struct fuse_create_request *)arg;
        const char *name = (char *)(in + 1);
        struct {
            struct fuse_entry_reply e;
            struct fuse_open_reply o;
        } r;
        if (s->refuse_create) {
            fs_reply(s, u, -ENOSYS, 0, 0);
            break;
        }
        if (fs_find(s, id, name) >= 0) {
            fs_reply(s, u, -EEXIST, 0, 0);
            break;
        }
        long long c = fs_new(s, id, name, S_IFREG | (in->mode & 07777));
        if (c < 0) {
            fs_reply(s, u, -ENOSPC, 0, 0);
            break;
        }
        fs_entry(s, c, &r.e);
        memset(&r.o, 0, sizeof(r.o));
        r.o.fh = c * 100;
        r.o.open_flags = strncmp(name, "direct", 6) ? OPEN_KEEP_CACHE : OPEN_DIRECT_IO;
        fs_reply(s, u, 0, &r, sizeof(r));
        break;
    }
    case FUSE_OP_OPEN:
    case FUSE_OP_OPENDIR: {
        struct fuse_open_reply o = {0};
        o.fh = id * 100;
        o.open_flags = OPEN_KEEP_CACHE;
        if (!strncmp(nd->name, "direct", 6))
            o.open_flags = OPEN_DIRECT_IO;
        fs_reply(s, u, 0, &o, sizeof(o));
        break;
    }
    case FUSE_OP_READ: {
        struct fuse_read_request *in = (struct fuse_read_request *)arg;
        if (!strcmp(nd->name, "direct-slow")) {
            s->slow_unique = u;
            break;
        }
        if (!strcmp(nd->name, "direct-die"))
            _exit(0);
        unsigned long long len = 0;
        if (in->offset < nd->size)
            len = nd->size - in->offset < in->size ? nd->size - in->offset : in->size;
        if (s->read_src && !strcmp(nd->name, "from-map")) {
            /* The reply's data is read by the kernel from the server's
             * own memory, which may have to be faulted in. */
            struct fuse_reply_header rh = {sizeof(rh) + (unsigned)len, 0, u};
            struct iovec iov[2] = {{&rh, sizeof(rh)}, {(void *)(s->read_src + in->offset), (size_t)len}};
            writev(s->fd, iov, 2);
            break;
        }
        fs_reply(s, u, 0, nd->data + in->offset, len);
        break;
    }
    case FUSE_OP_WRITE: {
        struct fuse_write_request *in = (struct fuse_write_request *)arg;
        int err = 0;
        if (in->write_flags & WRITE_CACHE)
            s->cached_writes++;
        if (!strcmp(nd->name, "enospc")) {
            fs_reply(s, u, -ENOSPC, 0, 0);
            break;
        }
        if (in->offset + in->size > nd->size)
            err = fs_setsize(nd, in->offset + in->size);
        if (!err)
            memcpy(nd->data + in->offset, (char *)(in + 1), in->size);
        nd->mtime = ++s->clock;
        struct fuse_write_reply o = {in->size, 0};
        fs_reply(s, u, err, &o, sizeof(o));
        break;
    }
    case FUSE_OP_STATFS: {
        struct fuse_statfs_reply o = {0};
        o.blocks = 1000;
        o.bfree = 900;
        o.bavail = 800;
        o.files = FS_MAX_NODES;
        o.ffree = 10;
        o.bsize = 4096;
        o.frsize = 4096;
        o.namelen = 63;
        fs_reply(s, u, 0, &o, sizeof(o));
        break;
    }
    case FUSE_OP_RELEASE:
    case FUSE_OP_RELEASEDIR:
    case FUSE_OP_FSYNC:
    case FUSE_OP_FSYNCDIR:
    case FUSE_OP_ACCESS:
        fs_reply(s, u, 0, 0, 0);
        break;
    case FUSE_OP_FLUSH:
        fs_unlock_owner(s, id, ((struct fuse_flush_request *)arg)->lock_owner);
        fs_reply(s, u, 0, 0, 0);
        break;
    case FUSE_OP_READDIR:
    case FUSE_OP_READDIRPLUS: {
        struct fuse_read_request *in = (struct fuse_read_request *)arg;
        unsigned len = 0;
        int plus = h->opcode == FUSE_OP_READDIRPLUS;
        /* Offsets: 1 and 2 for "." and "..", then node index + 3. */
        unsigned long long off = in->offset;
#define FS_DIRENT(ino, o, name, type, entry)                                                                    \
    (plus ? fs_direntplus(s, s->out + 16, &len, in->size, ino, o, name, type, entry)                            \
          : fs_dirent(s->out + 16, &len, in->size, ino, o, name, type))
        if (off < 1 && !FS_DIRENT(id, 1, ".", DT_DIR, 0))
            goto dir_done;
        if (off < 2 && !FS_DIRENT(nd->parent ? nd->parent : 1, 2, "..", DT_DIR, 0))
            goto dir_done;
        for (int i = 2; i < FS_MAX_NODES; i++) {
            struct fs_node *c = &s->node[i];
            if (!c->used || !c->nlink || c->parent != id || (unsigned long long)i + 3 <= off)
                continue;
            if (!FS_DIRENT(i, i + 3, c->name, (c->mode & S_IFMT) >> 12, 1))
                break;
        }
#undef FS_DIRENT
    dir_done: {
        struct fuse_reply_header *rh = (struct fuse_reply_header *)s->out;
        rh->length = 16 + len;
        rh->error = 0;
        rh->unique = u;
        fs_dev_write(s, s->out, rh->length);
    }
        break;
    }
    case FUSE_OP_SETXATTR: {
        struct fuse_setxattr_request *in = (struct fuse_setxattr_request *)arg;
        const char *name = (char *)(in + 1);
        const char *value = name + strlen(name) + 1;
        int slot = -1, exists = -1;
        for (int i = 0; i < FS_MAX_XATTR; i++) {
            if (nd->xattr[i].name[0] && !strcmp(nd->xattr[i].name, name))
                exists = i;
            else if (!nd->xattr[i].name[0] && slot < 0)
                slot = i;
        }
        if ((in->flags & 1) && exists >= 0) { /* create only */
            fs_reply(s, u, -EEXIST, 0, 0);
            break;
        }
        if ((in->flags & 2) && exists < 0) { /* replace only */
            fs_reply(s, u, -ENODATA, 0, 0);
            break;
        }
        if (exists >= 0)
            slot = exists;
        if (slot < 0 || in->size > sizeof(nd->xattr[0].value)) {
            fs_reply(s, u, -ENOSPC, 0, 0);
            break;
        }
        strncpy(nd->xattr[slot].name, name, sizeof(nd->xattr[slot].name) - 1);
        memcpy(nd->xattr[slot].value, value, in->size);
        nd->xattr[slot].size = in->size;
        fs_reply(s, u, 0, 0, 0);
        break;
    }
    case FUSE_OP_GETXATTR:
    case FUSE_OP_LISTXATTR: {
        struct fuse_getxattr_request *in = (struct fuse_getxattr_request *)arg;
        char tmp[FS_MAX_XATTR * 32];
        unsigned len = 0;
        int found = h->opcode == FUSE_OP_LISTXATTR;
        const char *want = (char *)(in + 1);
        for (int i = 0; i < FS_MAX_XATTR; i++) {
            struct fs_xattr *x = &nd->xattr[i];
            if (!x->name[0])
                continue;
            if (h->opcode == FUSE_OP_LISTXATTR) {
                memcpy(tmp + len, x->name, strlen(x->name) + 1);
                len += strlen(x->name) + 1;
            } else if (!strcmp(x->name, want)) {
                memcpy(tmp, x->value, x->size);
                len = x->size;
                found = 1;
            }
        }
        if (!found) {
            fs_reply(s, u, -ENODATA, 0, 0);
        } else if (!in->size) {
            struct fuse_getxattr_reply o = {len, 0};
            fs_reply(s, u, 0, &o, sizeof(o));
        } else if (in->size < len) {
            fs_reply(s, u, -ERANGE, 0, 0);
        } else {
            fs_reply(s, u, 0, tmp, len);
        }
        break;
    }
    case FUSE_OP_REMOVEXATTR: {
        int err = -ENODATA;
        for (int i = 0; i < FS_MAX_XATTR; i++)
            if (nd->xattr[i].name[0] && !strcmp(nd->xattr[i].name, (char *)arg)) {
                nd->xattr[i].name[0] = 0;
                err = 0;
            }
        fs_reply(s, u, err, 0, 0);
        break;
    }
    case FUSE_OP_GETLK: {
        struct fuse_lk_request *in = (struct fuse_lk_request *)arg;
        struct fuse_lk_reply o = {{0}};
        int c = fs_lock_conflict(s, id, in);
        if (c < 0) {
            o.lk.type = F_UNLCK;
        } else {
            o.lk.start = s->lock[c].start;
            o.lk.end = s->lock[c].end;
            o.lk.type = s->lock[c].type;
            o.lk.pid = s->lock[c].pid;
        }
        fs_reply(s, u, 0, &o, sizeof(o));
        break;
    }
    case FUSE_OP_SETLK:
    case FUSE_OP_SETLKW: {
        struct fuse_lk_request *in = (struct fuse_lk_request *)arg;
        if (in->lk.type != F_UNLCK && fs_lock_conflict(s, id, in) >= 0) {
            fs_reply(s, u, -EAGAIN, 0, 0);
            break;
        }
        fs_unlock_owner(s, id, in->owner);
        if (in->lk.type != F_UNLCK) {
            for (int i = 0; i < FS_MAX_LOCKS; i++)
                if (!s->lock[i].used) {
                    struct fs_lock *l = &s->lock[i];
                    l->used = 1;
                    l->node = id;
                    l->owner = in->owner;
                    l->start = in->lk.start;
                    l->end = in->lk.end;
                    l->type = in->lk.type;
                    l->pid = in->lk.pid;
                    break;
                }
        }
        fs_reply(s, u, 0, 0, 0);
        break;
    }
    case FUSE_OP_INTERRUPT: {
        struct fuse_interrupt_record *in = (struct fuse_interrupt_record *)arg;
        if (in->unique == s->slow_unique && s->slow_unique) {
            fs_reply(s, s->slow_unique, -EINTR, 0, 0);
            s->slow_unique = 0;
        }
        break;
    }
    case FUSE_OP_IOCTL: {
        /* Answers with the input bytes reversed, result = input size. */
        struct fuse_ioctl_request *in = (struct fuse_ioctl_request *)arg;
        unsigned char *data = (unsigned char *)(in + 1);
        unsigned char tmp[16 + 256];
        struct fuse_ioctl_reply *o = (struct fuse_ioctl_reply *)tmp;
        unsigned len = in->out_size < 256 ? in->out_size : 256;
        memset(tmp, 0, sizeof(tmp));
        if ((in->cmd & 0xff) == 2) {
            /* Asks to be called again with one input buffer it names. */
            struct fuse_ioctl_buffer *b = (struct fuse_ioctl_buffer *)(tmp + 16);
            o->flags = IOCTL_RETRY;
            o->in_iovs = 1;
            b->base = in->arg;
            b->len = 4;
            fs_reply(s, u, 0, tmp, 16 + sizeof(*b));
            break;
        }
        o->result = in->in_size;
        for (unsigned i = 0; i < len && i < in->in_size; i++)
            tmp[16 + i] = data[in->in_size - 1 - i];
        fs_reply(s, u, 0, tmp, 16 + len);
        break;
    }
    case FUSE_OP_BMAP: {
        /* Block 1000 is "not supported"; others map to 2n + 7. */
        struct fuse_bmap_request *in = (struct fuse_bmap_request *)arg;
        struct fuse_bmap_reply o = {in->block * 2 + 7};
        if (in->block == 1000)
            fs_reply(s, u, -ENOSYS, 0, 0);
        else
            fs_reply(s, u, 0, &o, sizeof(o));
        break;
    }
    case FUSE_OP_POLL: {
        struct fuse_poll_request *in = (struct fuse_poll_request *)arg;
        struct fuse_poll_reply o = {0, 0};
        if (in->flags & POLL_SCHEDULE_NOTIFY)
            s->poll_kh = in->kh;
        o.revents = nd->size ? POLLIN : 0;
        fs_reply(s, u, 0, &o, sizeof(o));
        break;
    }
    case FUSE_OP_FALLOCATE: {
        struct fuse_fallocate_request *in = (struct fuse_fallocate_request *)arg;
        int err = 0;
        if (!(in->mode & 1) && in->offset + in->length > nd->size)
            err = fs_setsize(nd, in->offset + in->length);
        fs_reply(s, u, err, 0, 0);
        break;
    }
    default:
        fs_reply(s, u, -ENOSYS, 0, 0);
        break;
    }
    return 1;
}

/* Sends a notification (unique 0) carrying a record and an optional tail. */
static inline long fs_notify(struct fs_state *s, int code, const void *rec, unsigned reclen, const void *tail, unsigned taillen)
{
    struct fuse_reply_header *h = (struct fuse_reply_header *)s->out;
    h->length = sizeof(*h) + reclen + taillen;
    h->error = code;
    h->unique = 0;
    memcpy(s->out + sizeof(*h), rec, reclen);
    if (taillen)
        memcpy(s->out + sizeof(*h) + reclen, tail, taillen);
    return fs_dev_write(s, s->out, h->length);
}

#endif
