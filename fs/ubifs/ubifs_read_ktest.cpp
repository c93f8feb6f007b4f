/* Reading through the index on scratch volumes: entries whose names
 * share one hash, spread over several znodes; the queries GC and the
 * commit make about index nodes; bulk reads of data nodes lying back to
 * back; the checks made on entry and inode nodes; and the space and head
 * positions the journal replay rebuilds. */
#include "ubifs_test.h"

#include <uapi/asm/dirent.h>
#include <vexlo/crc32.h>
#include <vexlo/dcache.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/namei.h>
#include <vexlo/pagemap.h>
#include <vexlo/random.h>
#include <vexlo/path.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>

extern "C" {
long sys_write(unsigned int fd, const char *buf, size_t count);
long sys_unlink(const char *pathname);
long sys_fsync(unsigned int fd);
long sys_setxattr(const char *path, const char *name, const void *value, size_t size, int flags);
long sys_getxattr(const char *path, const char *name, void *value, size_t size);
}

using ubifs_test::read_all;

namespace {

struct ubifs_info *info_at(const char *path)
{
    struct path p;
    if (kern_path(path, 0, &p))
        return nullptr;
    auto *c = static_cast<struct ubifs_info *>(p.dentry->d_sb->s_fs_info);
    path_put(&p);
    return c;
}

struct inode *inode_at(const char *path)
{
    struct path p;
    if (kern_path(path, 0, &p))
        return nullptr;
    struct inode *inode = p.dentry->d_inode;
    path_put(&p);
    return inode;
}

/* A scratch volume mounted at dir with the given options; destroyed by
 * finish(). */
struct scratch {
    const char *vol, *dir;
    int id = -1;

    bool start(struct ktest *t, const char *name, const char *at, const char *opts)
    {
        vol = name;
        dir = at;
        if (!ubifs_test::have_volume("zroot"))
            return false;
        id = ubifs_test::make_scratch_volume(name, 24);
        KT_EXPECT_TRUE(t, id >= 0);
        if (id < 0)
            return false;
        (void)sys_mkdir(dir, 0755);
        return remount(t, opts);
    }
    bool remount(struct ktest *t, const char *opts)
    {
        char dev[32];
        snprintf(dev, sizeof(dev), "ubi0:%s", vol);
        long err = sys_mount(dev, dir, "ubifs", 0, const_cast<char *>(opts));
        KT_EXPECT_EQ(t, err, 0);
        return err == 0;
    }
    void finish(struct ktest *t, bool mounted)
    {
        if (mounted)
            KT_EXPECT_EQ(t, umount_and_settle(dir, 0), 0);
        struct ubi_volume_desc *d = ubi_open_volume(0, id, UBI_EXCLUSIVE);
        KT_EXPECT_TRUE(t, !IS_ERR(d));
        if (!IS_ERR(d))
            ubifs_test::remove_scratch_volume(d);
    }
};

long write_at(const char *path, const char *buf, long n, long pos, bool sync)
{
    long fd = sys_open(path, O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        return fd;
    long w = sys_pwrite64(static_cast<unsigned>(fd), buf, n, pos);
    if (w == n && sync)
        w = sys_fsync(static_cast<unsigned>(fd)) ? -EIO : w;
    sys_close(static_cast<unsigned>(fd));
    return w;
}

/* Every name hashes alike: all entries of a directory collide. */
u32 one_hash(const char *, int) { return 0x1234; }

/* Names in the order the index keeps them: by bytes, a prefix first. */
const char *const COLL_NAMES[] = {"a",  "aa", "aaa", "aab", "ab", "abc", "b",  "ba", "bb", "c",
                                  "ca", "cab", "d",  "da", "dab", "e",  "ea", "f",  "fa", "g"};
constexpr int NCOLL = sizeof(COLL_NAMES) / sizeof(COLL_NAMES[0]);

/* Opens each name under dir: present ones must hold their own name. */
void expect_names(struct ktest *t, const char *dir, const bool *present)
{
    char path[64], buf[16];
    for (int i = 0; i < NCOLL; i++) {
        snprintf(path, sizeof(path), "%s/%s", dir, COLL_NAMES[i]);
        long n = read_all(path, buf, sizeof(buf));
        if (present[i]) {
            if (n != static_cast<long>(strlen(COLL_NAMES[i])) || memcmp(buf, COLL_NAMES[i], n))
                ktest_fail(t, __FILE__, __LINE__, "entry %s reads %ld", COLL_NAMES[i], n);
        } else if (n != -ENOENT) {
            ktest_fail(t, __FILE__, __LINE__, "removed entry %s gives %ld", COLL_NAMES[i], n);
        }
    }
}

/* Lists dir: the present names, each once, in index order. */
void expect_listing(struct ktest *t, const char *dir, const bool *present)
{
    long fd = sys_open(dir, O_RDONLY | O_DIRECTORY, 0);
    KT_EXPECT_TRUE(t, fd >= 0);
    if (fd < 0)
        return;
    char *buf = static_cast<char *>(kmalloc(256, GFP_KERNEL));
    int next = 0;
    bool ok = true;
    for (;;) {
        long n = sys_getdents64(static_cast<unsigned>(fd), buf, 256);
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            auto *d = reinterpret_cast<struct dirent64 *>(buf + off);
            off += d->d_reclen;
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
                continue;
            while (next < NCOLL && !present[next])
                next++;
            if (next == NCOLL || strcmp(d->d_name, COLL_NAMES[next])) {
                ktest_fail(t, __FILE__, __LINE__, "listing gives %s where %s belongs", d->d_name,
                           next < NCOLL ? COLL_NAMES[next] : "nothing");
                ok = false;
                break;
            }
            next++;
        }
        if (!ok)
            break;
    }
    while (ok && next < NCOLL && !present[next])
        next++;
    KT_EXPECT_EQ(t, next, NCOLL);
    kfree(buf);
    sys_close(static_cast<unsigned>(fd));
}

/* Every committed index node of the tree's lowest index level is found
 * again by its first key, level and place, however the keys collide. */
void expect_idx_queries(struct ktest *t, struct ubifs_info *c, u32 dir_ino)
{
    vx::mutex_guard g(c->tnc_mutex);
    struct ubifs_znode *znode;
    int n, found = 0;
    union ubifs_key key;
    dent_key_init_hash(&key, dir_ino, 0x1234);
    KT_EXPECT_EQ(t, ubifs_lookup_level0(c, &key, &znode, &n), 1);
    struct ubifs_znode *zp = znode->parent;
    KT_EXPECT_TRUE(t, zp != nullptr);
    if (!zp)
        return;
    for (int i = 0; i < zp->child_cnt; i++) {
        struct ubifs_zbranch *zbr = &zp->zbranch[i];
        if (!keys_eq(&zbr->key, &key) || !zbr->len)
            continue;
        found++;
        struct ubifs_znode *zn = lookup_znode(c, &zbr->key, 0, zbr->lnum, zbr->offs);
        KT_EXPECT_TRUE(t, zn == zbr->znode && zn);
        KT_EXPECT_EQ(t, is_idx_node_in_tnc(c, &zbr->key, 0, zbr->lnum, zbr->offs), 2);
        /* No index node lies at a place the tree never named. */
        KT_EXPECT_TRUE(t, lookup_znode(c, &zbr->key, 0, zbr->lnum, zbr->offs + 8) == nullptr);
    }
    /* The entries span several znodes below one parent. */
    KT_EXPECT_TRUE(t, found >= 2);
}

}  // namespace

/* Twenty names with one hash fill several level-0 znodes. Each is found
 * by name, the listing returns them in name order (a prefix first), and
 * this holds after removals from the middle and the edges of the run,
 * after a commit, and after the index is read back from flash. */
KTEST(ubifs, entry_collisions)
{
    scratch s;
    if (!s.start(t, "coll", "/ubifs_co", nullptr))
        return;
    bool present[NCOLL];
    char path[64];
    struct ubifs_info *c = info_at("/ubifs_co");
    KT_EXPECT_TRUE(t, c && c->fanout < NCOLL / 2);
    if (!c)
        goto out;
    c->key_hash = one_hash;
    KT_EXPECT_EQ(t, sys_mkdir("/ubifs_co/d", 0755), 0);
    /* Created out of order, so insertions land before, inside and after
     * the run. */
    for (int k = 0; k < NCOLL; k++) {
        int i = (k * 7) % NCOLL;
        snprintf(path, sizeof(path), "/ubifs_co/d/%s", COLL_NAMES[i]);
        long len = static_cast<long>(strlen(COLL_NAMES[i]));
        KT_EXPECT_EQ(t, write_at(path, COLL_NAMES[i], len, 0, true), len);
        present[i] = true;
    }
    expect_names(t, "/ubifs_co/d", present);
    expect_listing(t, "/ubifs_co/d", present);
    KT_EXPECT_EQ(t, sys_open("/ubifs_co/d/ac", O_RDONLY, 0), -ENOENT);
    KT_EXPECT_EQ(t, sys_open("/ubifs_co/d/0", O_RDONLY, 0), -ENOENT);
    KT_EXPECT_EQ(t, sys_open("/ubifs_co/d/h", O_RDONLY, 0), -ENOENT);

    KT_EXPECT_EQ(t, ubifs_run_commit(c), 0);
    expect_idx_queries(t, c, static_cast<u32>(inode_at("/ubifs_co/d")->i_ino));

    /* The first, the last and every third entry go. */
    for (int i = 0; i < NCOLL; i++) {
        if (i && i != NCOLL - 1 && i % 3)
            continue;
        snprintf(path, sizeof(path), "/ubifs_co/d/%s", COLL_NAMES[i]);
        KT_EXPECT_EQ(t, sys_unlink(path), 0);
        present[i] = false;
    }
    expect_names(t, "/ubifs_co/d", present);
    expect_listing(t, "/ubifs_co/d", present);

    /* Read back from flash: the journal replayed over the committed
     * index, the names compared again. */
    KT_EXPECT_EQ(t, umount_and_settle("/ubifs_co", 0), 0);
    if (!s.remount(t, nullptr))
        goto out_unmounted;
    c = info_at("/ubifs_co");
    c->key_hash = one_hash;
    expect_names(t, "/ubifs_co/d", present);
    expect_listing(t, "/ubifs_co/d", present);
    /* A name is added back among the survivors. */
    KT_EXPECT_EQ(t, write_at("/ubifs_co/d/a", "a", 1, 0, true), 1);
    present[0] = true;
    expect_names(t, "/ubifs_co/d", present);
    expect_listing(t, "/ubifs_co/d", present);
out:
    s.finish(t, true);
    return;
out_unmounted:
    s.finish(t, false);
}

namespace {

constexpr int FILE_PAGES = 70;

/* The byte at offset i of the bulk test file: pages 40-44 are a hole. */
char bulk_byte(long i)
{
    long page = i / PAGE_SIZE;
    if (page >= 40 && page < 45)
        return 0;
    /* Runs of one byte: the nodes compress, so a run of 32 fits a LEB. */
    return static_cast<char>((i / 512 + page * 3) % 251 + 1);
}

void fill_pages(char *buf, long first, long cnt)
{
    for (long i = 0; i < cnt * PAGE_SIZE; i++)
        buf[i] = bulk_byte(first * PAGE_SIZE + i);
}

struct bu_case {
    u32 block;
    int buf_len;    /* 0: the mount's */
    int err, zbr_cnt, block_cnt, at_end;
};

}  // namespace

/* Gathering a bulk read: runs of back-to-back data nodes, holes counted
 * toward the 32 blocks, the buffer limit, the end of the file; the read
 * itself, also from a write-buffer, and its refusal after GC touched the
 * LEB. Then sequential reads of a bulk-read mount return the file. */
KTEST(ubifs, bulk_read)
{
    scratch s;
    if (!s.start(t, "bulk", "/ubifs_bu", "bulk_read"))
        return;
    char *buf = static_cast<char *>(vmalloc(FILE_PAGES * PAGE_SIZE));
    struct ubifs_info *c = info_at("/ubifs_bu");
    struct bu_info *bu = static_cast<struct bu_info *>(kzalloc(sizeof(*bu), GFP_KERNEL));
    struct inode *f, *g;
    KT_EXPECT_TRUE(t, c && c->bulk_read && c->bu_buf);
    if (!c || !c->bu_buf)
        goto out;

    /* One write per run, so each run's nodes lie back to back. */
    fill_pages(buf, 0, 40);
    KT_EXPECT_EQ(t, write_at("/ubifs_bu/f", buf, 40 * PAGE_SIZE, 0, false), 40 * PAGE_SIZE);
    fill_pages(buf, 45, FILE_PAGES - 45);
    KT_EXPECT_EQ(t, write_at("/ubifs_bu/f", buf, (FILE_PAGES - 45) * PAGE_SIZE, 45 * PAGE_SIZE, true),
                 (FILE_PAGES - 45) * PAGE_SIZE);
    /* g: block 0 and block 40 back to back; then one more node of f. */
    KT_EXPECT_EQ(t, write_at("/ubifs_bu/g", "first", 5, 0, false), 5);
    KT_EXPECT_EQ(t, write_at("/ubifs_bu/g", "far", 3, 40 * PAGE_SIZE, true), 3);
    KT_EXPECT_EQ(t, write_at("/ubifs_bu/f", buf, 1, FILE_PAGES * PAGE_SIZE, true), 1);
    f = inode_at("/ubifs_bu/f");
    g = inode_at("/ubifs_bu/g");
    KT_EXPECT_TRUE(t, f && g);
    if (!f || !g)
        goto out;
    {
        int one = 0;
        const struct bu_case cases[] = {
            {0, 0, 0, 32, 32, 0},                  /* 32 nodes */
            {20, 0, 0, 27, 32, 0},                 /* across the hole: 32 blocks, 5 of them holes */
            {40, 0, 0, 25, 29, 0},                 /* a hole first: counted */
            {60, 0, 0, 10, 10, 0},                 /* the node after 69 was written later */
            {0, 1, -EINVAL, 1, 1, 0},              /* the first node does not fit */
            {0, -1, 0, 1, 1, 0},                   /* room for one node */
        };
        for (const auto &cs : cases) {
            data_key_init(&bu->key, static_cast<u32>(f->i_ino), cs.block);
            bu->buf = c->bu_buf;
            bu->buf_len = cs.buf_len > 0 ? cs.buf_len : c->max_bu_buf_len;
            if (cs.buf_len < 0)
                bu->buf_len = one;
            int err = ubifs_tnc_get_bu_keys(c, bu);
            if (!one && bu->zbr_cnt)
                one = bu->branches[0].len + 7;
            if (err != cs.err || (!err && (bu->zbr_cnt != cs.zbr_cnt || bu->block_cnt != cs.block_cnt ||
                                           bu->at_end != cs.at_end))) {
                ktest_fail(t, __FILE__, __LINE__, "block %u: error %d, %d nodes, %d blocks, end %d", cs.block,
                           err, bu->zbr_cnt, bu->block_cnt, bu->at_end);
                continue;
            }
            if (err)
                continue;
            bu->buf_len = c->max_bu_buf_len;
            KT_EXPECT_EQ(t, ubifs_tnc_bulk_read(c, bu), 0);
        }
    }
    /* g: block 40 follows block 0 on flash but lies 39 blocks on; after
     * it comes nothing of g. */
    {
        struct {
            u32 block;
            int zbr_cnt, block_cnt, at_end;
        } gcases[] = {{0, 1, 32, 0}, {1, 0, 32, 0}, {40, 1, 1, 1}, {41, 0, 0, 1}};
        for (const auto &cs : gcases) {
            data_key_init(&bu->key, static_cast<u32>(g->i_ino), cs.block);
            bu->buf = c->bu_buf;
            bu->buf_len = c->max_bu_buf_len;
            int err = ubifs_tnc_get_bu_keys(c, bu);
            if (err || bu->zbr_cnt != cs.zbr_cnt || bu->block_cnt != cs.block_cnt || bu->at_end != cs.at_end)
                ktest_fail(t, __FILE__, __LINE__, "g block %u: error %d, %d nodes, %d blocks, end %d", cs.block,
                           err, bu->zbr_cnt, bu->block_cnt, bu->at_end);
        }
    }

    /* GC emptied the LEB between gathering and reading: no bulk read. */
    data_key_init(&bu->key, static_cast<u32>(f->i_ino), 0);
    bu->buf = c->bu_buf;
    bu->buf_len = c->max_bu_buf_len;
    KT_EXPECT_EQ(t, ubifs_tnc_get_bu_keys(c, bu), 0);
    {
        int saved = c->last_gced_lnum;
        c->last_gced_lnum = bu->branches[0].lnum + 1;
        c->gc_sequence += 1;
        KT_EXPECT_EQ(t, ubifs_tnc_bulk_read(c, bu), 0); /* another LEB went */
        KT_EXPECT_EQ(t, ubifs_tnc_get_bu_keys(c, bu), 0);
        c->last_gced_lnum = bu->branches[0].lnum;
        c->gc_sequence += 1;
        KT_EXPECT_EQ(t, ubifs_tnc_bulk_read(c, bu), -EAGAIN);
        KT_EXPECT_EQ(t, ubifs_tnc_get_bu_keys(c, bu), 0);
        c->gc_sequence += 2;
        KT_EXPECT_EQ(t, ubifs_tnc_bulk_read(c, bu), -EAGAIN); /* two collections: any LEB */
        c->last_gced_lnum = saved;
    }

    /* Nodes still in the write-buffer come from its memory. */
    fill_pages(buf, 0, 3);
    KT_EXPECT_EQ(t, write_at("/ubifs_bu/w", buf, 3 * PAGE_SIZE, 0, false), 3 * PAGE_SIZE);
    {
        struct inode *w = inode_at("/ubifs_bu/w");
        /* Written back into the journal, but not synced out of the
         * write-buffer. */
        KT_EXPECT_EQ(t, filemap_write_and_wait(w->i_mapping), 0);
        data_key_init(&bu->key, static_cast<u32>(w->i_ino), 0);
        bu->buf = c->bu_buf;
        bu->buf_len = c->max_bu_buf_len;
        KT_EXPECT_EQ(t, ubifs_tnc_get_bu_keys(c, bu), 0);
        KT_EXPECT_EQ(t, bu->zbr_cnt, 3);
        KT_EXPECT_TRUE(t, ubifs_get_wbuf(c, bu->branches[2].lnum) != nullptr);
        KT_EXPECT_EQ(t, ubifs_tnc_bulk_read(c, bu), 0);
    }

    /* From a cold cache, sequential reads fill the following pages. */
    KT_EXPECT_EQ(t, umount_and_settle("/ubifs_bu", 0), 0);
    if (!s.remount(t, "bulk_read"))
        goto out_unmounted;
    {
        long fd = sys_open("/ubifs_bu/f", O_RDONLY, 0);
        KT_EXPECT_TRUE(t, fd >= 0);
        f = inode_at("/ubifs_bu/f");
        long total = 0, n;
        while ((n = sys_read(static_cast<unsigned>(fd), buf + total, PAGE_SIZE)) > 0) {
            total += n;
            if (total == 4 * PAGE_SIZE) {
                /* The third page in a row was read in bulk. */
                KT_EXPECT_TRUE(t, ubifs_inode(f)->bulk_read);
                struct page *p = find_get_page(f->i_mapping, 20);
                KT_EXPECT_TRUE(t, p && PageUptodate(p));
                if (p)
                    page_cache_release(p);
            }
        }
        sys_close(static_cast<unsigned>(fd));
        KT_EXPECT_EQ(t, total, FILE_PAGES * PAGE_SIZE + 1);
        bool same = total == FILE_PAGES * PAGE_SIZE + 1;
        for (long i = 0; same && i < FILE_PAGES * PAGE_SIZE; i++)
            same = buf[i] == bulk_byte(i);
        KT_EXPECT_TRUE(t, same);
    }
out:
    kfree(bu);
    vfree(buf);
    s.finish(t, true);
    return;
out_unmounted:
    kfree(bu);
    vfree(buf);
    s.finish(t, false);
}

/* The checks made on every entry node before it is cached or replayed. */
KTEST(ubifs, validate_entry)
{
    struct ubifs_info *c = static_cast<struct ubifs_info *>(kzalloc(sizeof(*c), GFP_KERNEL));
    auto *dent = static_cast<struct ubifs_dent_node *>(kzalloc(UBIFS_MAX_DENT_NODE_SZ + 8, GFP_KERNEL));
    struct {
        const char *what;
        int key_type, nlen, len_delta, type;
        u64 inum;
        int zero_at; /* a zero byte inside the name, or -1 */
        u8 after;    /* the byte after the name */
        int err;
    } cases[] = {
        {"good entry", UBIFS_DENT_KEY, 5, 0, UBIFS_ITYPE_REG, 70, -1, 0, 0},
        {"good xattr entry", UBIFS_XENT_KEY, 255, 0, UBIFS_ITYPE_REG, 70, -1, 0, 0},
        {"removal", UBIFS_DENT_KEY, 1, 0, UBIFS_ITYPE_DIR, 0, -1, 0, 0},
        {"length off by one", UBIFS_DENT_KEY, 5, 1, UBIFS_ITYPE_REG, 70, -1, 0, -EINVAL},
        {"inode type 7", UBIFS_DENT_KEY, 5, 0, UBIFS_ITYPES_CNT, 70, -1, 0, -EINVAL},
        {"name too long", UBIFS_XENT_KEY, 256, 0, UBIFS_ITYPE_REG, 70, -1, 0, -EINVAL},
        {"no terminating zero", UBIFS_DENT_KEY, 5, 0, UBIFS_ITYPE_REG, 70, -1, 'x', -EINVAL},
        {"zero inside the name", UBIFS_DENT_KEY, 5, 0, UBIFS_ITYPE_REG, 70, 2, 0, -EINVAL},
        {"inode number beyond 32 bits", UBIFS_DENT_KEY, 5, 0, UBIFS_ITYPE_REG, 1ull << 32, -1, 0, -EINVAL},
        {"data key", UBIFS_DATA_KEY, 5, 0, UBIFS_ITYPE_REG, 70, -1, 0, -EINVAL},
    };
    for (const auto &cs : cases) {
        memset(dent, 0, UBIFS_MAX_DENT_NODE_SZ + 8);
        union ubifs_key key;
        key.u32[0] = 65;
        key.u32[1] = (static_cast<u32>(cs.key_type) << UBIFS_KEY_TYPE_SHIFT) | 0x777;
        memcpy(dent->key, &key, sizeof(key));
        dent->ch.len = static_cast<u32>(UBIFS_DENT_NODE_SZ + cs.nlen + 1 + cs.len_delta);
        dent->nlen = static_cast<u16>(cs.nlen);
        dent->type = static_cast<u8>(cs.type);
        dent->inum = cs.inum;
        memset(dent->name, 'n', cs.nlen);
        if (cs.zero_at >= 0)
            dent->name[cs.zero_at] = 0;
        dent->name[cs.nlen] = cs.after;
        if (ubifs_validate_entry(c, dent) != cs.err)
            ktest_fail(t, __FILE__, __LINE__, "%s: not %d", cs.what, cs.err);
    }
    kfree(dent);
    kfree(c);
}

/* A commit wrote its commit-start node and then the power went before its
 * master node: the log goes on past that node, and what was written and
 * synced after it (in buds the log names only there) comes back. */
KTEST(ubifs, replay_past_unfinished_commit)
{
    scratch s;
    if (!s.start(t, "cmt", "/ubifs_uc", nullptr))
        return;
    const long big = 200 * 1024;
    char *buf = static_cast<char *>(vmalloc(big)), *back = static_cast<char *>(vmalloc(big));
    struct rnd_state rnd;
    prandom_seed_full_state_one(&rnd, 53);
    prandom_bytes_state(&rnd, buf, big);
    struct ubifs_info *c = info_at("/ubifs_uc");
    int ltail = -1;
    KT_EXPECT_EQ(t, write_at("/ubifs_uc/before", "before", 6, 0, true), 6);
    KT_EXPECT_EQ(t, ubifs_run_commit(c), 0);
    KT_EXPECT_EQ(t, write_at("/ubifs_uc/early", "early", 5, 0, true), 5);
    {
        /* The log's part of a commit, and nothing after it. */
        down_write(&c->commit_sem);
        KT_EXPECT_EQ(t, ubifs_sync_all_wbufs(c), 0);
        c->cmt_no += 1;
        {
            vx::mutex_guard g(c->log_mutex);
            KT_EXPECT_EQ(t, ubifs_log_start_commit(c, &ltail), 0);
        }
        up_write(&c->commit_sem);
    }
    int cs_lnum = ltail;
    /* More than a LEB of data: the data head moves to new buds. */
    KT_EXPECT_EQ(t, write_at("/ubifs_uc/late", buf, big, 0, true), big);
    KT_EXPECT_TRUE(t, c->log_head_lnum == cs_lnum && c->log_head_offs > c->min_io_size);
    /* The power goes: nothing more reaches the flash. */
    ubifs_ro_mode(c, -EIO);
    KT_EXPECT_EQ(t, umount_and_settle("/ubifs_uc", 0), 0);

    bool mounted = s.remount(t, nullptr);
    if (mounted) {
        char small[8];
        KT_EXPECT_EQ(t, read_all("/ubifs_uc/before", small, sizeof(small)), 6);
        KT_EXPECT_EQ(t, read_all("/ubifs_uc/early", small, sizeof(small)), 5);
        KT_EXPECT_EQ(t, read_all("/ubifs_uc/late", back, big), big);
        KT_EXPECT_EQ(t, memcmp(back, buf, big), 0);
    }
    vfree(buf);
    vfree(back);
    s.finish(t, mounted);
}

namespace {

/* The inode numbers of the extended attributes of inode inum, in index
 * order (at most max): their count. */
int xattr_inums(struct ubifs_info *c, u32 inum, u32 *out, int max)
{
    union ubifs_key key;
    int cnt = 0;
    char name[UBIFS_MAX_NLEN + 1];
    int nlen = -1;
    xent_key_init_hash(&key, inum, 0);
    for (;;) {
        struct ubifs_dent_node *xent = ubifs_tnc_next_ent(c, &key, nlen < 0 ? nullptr : name, nlen < 0 ? 0 : nlen);
        if (IS_ERR(xent))
            return PTR_ERR(xent) == -ENOENT ? cnt : static_cast<int>(PTR_ERR(xent));
        if (cnt < max)
            out[cnt] = static_cast<u32>(xent->inum);
        cnt++;
        nlen = xent->nlen;
        memcpy(name, xent->name, nlen);
        kfree(xent);
    }
}

/* Whether the index still holds anything of inode inum. */
bool inode_in_index(struct ubifs_info *c, u32 inum)
{
    union ubifs_key key;
    void *node = kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_KERNEL);
    ino_key_init(&key, inum);
    int err = node ? ubifs_tnc_lookup(c, &key, node) : -ENOMEM;
    kfree(node);
    return err != -ENOENT;
}

}  // namespace

/* Deleting a file takes every one of its extended attributes' inodes out
 * of the index with their entries, whether the names' hashes differ or
 * all collide; the file-system check then finds no inode left without
 * its entry, also after the journal is replayed at the next mount. */
KTEST(ubifs, deleted_file_drops_its_xattrs)
{
    static const char *const names[] = {"user.a", "user.bb", "user.c"};
    constexpr int NX = sizeof(names) / sizeof(names[0]);
    for (int colliding = 0; colliding < 2; colliding++) {
        scratch s;
        if (!s.start(t, "xdel", "/ubifs_xd", nullptr))
            return;
        struct ubifs_info *c = info_at("/ubifs_xd");
        u32 inums[NX + 1] = {};
        u32 file_ino = 0;
        /* Another file's attribute, which must survive the deletion. */
        KT_EXPECT_EQ(t, write_at("/ubifs_xd/keep", "keep", 4, 0, true), 4);
        KT_EXPECT_EQ(t, sys_setxattr("/ubifs_xd/keep", "user.k", "k", 1, 0), 0);
        KT_EXPECT_EQ(t, write_at("/ubifs_xd/f", "f", 1, 0, true), 1);
        /* Only the deleted file's attribute names collide. */
        u32 (*own_hash)(const char *, int) = c->key_hash;
        if (colliding)
            c->key_hash = one_hash;
        for (const char *nm : names)
            KT_EXPECT_EQ(t, sys_setxattr("/ubifs_xd/f", nm, nm, strlen(nm), 0), 0);
        c->key_hash = own_hash;
        struct inode *fi = inode_at("/ubifs_xd/f");
        if (fi)
            file_ino = static_cast<u32>(fi->i_ino);
        KT_EXPECT_EQ(t, xattr_inums(c, file_ino, inums, NX + 1), NX);
        KT_EXPECT_EQ(t, sys_unlink("/ubifs_xd/f"), 0);
        for (int pass = 0; pass < 2; pass++) {
            /* Pass 1: the deletion replayed from the journal. */
            if (pass) {
                KT_EXPECT_EQ(t, umount_and_settle("/ubifs_xd", 0), 0);
                ubifs_dbg.chk_fs = 1;
                bool mounted = s.remount(t, nullptr);
                ubifs_dbg.chk_fs = 0;
                if (!mounted) {
                    s.finish(t, false);
                    return;
                }
                c = info_at("/ubifs_xd");
            }
            for (int i = 0; i < NX; i++)
                if (inode_in_index(c, inums[i]))
                    ktest_fail(t, __FILE__, __LINE__, "%s pass %d: attribute inode %u of %s is left",
                               colliding ? "colliding" : "distinct", pass, inums[i], names[i]);
            KT_EXPECT_TRUE(t, !inode_in_index(c, file_ino));
            KT_EXPECT_EQ(t, xattr_inums(c, file_ino, inums + NX, 1), 0);
            ubifs_dbg.chk_fs = 1;
            KT_EXPECT_EQ(t, dbg_check_filesystem(c), 0);
            ubifs_dbg.chk_fs = 0;
            char buf[8];
            KT_EXPECT_EQ(t, sys_getxattr("/ubifs_xd/keep", "user.k", buf, sizeof(buf)), 1);
        }
        s.finish(t, true);
    }
}

/* Inode nodes written with one field out of range are refused when the
 * inode is read, each with its own failure number; the values just inside
 * the limits read back. */
KTEST(ubifs, inode_validation)
{
    scratch s;
    if (!s.start(t, "ival", "/ubifs_iv", nullptr))
        return;
    struct ubifs_info *c = info_at("/ubifs_iv");
    struct super_block *sb = c->vfs_sb;
    enum { SIZE, COMPR, XNAMES, XATTR };
    const struct {
        const char *what;
        bool dir;
        int field;
        long long value;
        int failure; /* 0: the inode reads back */
    } cases[] = {
        {"largest size", false, SIZE, 1LL << 41, 0},
        {"size too large", false, SIZE, (1LL << 41) + 1, 1},
        {"compression type 3", false, COMPR, 3, 2},
        {"names and attributes add up to 65536", false, XNAMES, 65535, 0},
        {"names and attributes above 65536", false, XNAMES, 65536, 3},
        {"attribute inode that is a regular file", false, XATTR, 1, 0},
        {"attribute inode that is a directory", true, XATTR, 1, 5},
    };
    int i = 0;
    for (const auto &cs : cases) {
        char path[32], mark[64], want[48];
        snprintf(path, sizeof(path), "/ubifs_iv/i%d", i);
        if (cs.dir)
            KT_EXPECT_EQ(t, sys_mkdir(path, 0755), 0);
        else
            KT_EXPECT_EQ(t, write_at(path, "value", 5, 0, true), 5);
        struct inode *inode = inode_at(path);
        KT_EXPECT_TRUE(t, inode != nullptr);
        if (!inode)
            break;
        unsigned long inum = inode->i_ino;
        struct ubifs_inode *ui = ubifs_inode(inode);
        /* The node on flash gets the bad field; the cached inode keeps
         * its own, and goes. */
        const loff_t size = ui->ui_size;
        const int compr = ui->compr_type;
        const unsigned int xcnt = ui->xattr_cnt, xnames = ui->xattr_names, flags = ui->flags;
        switch (cs.field) {
        case SIZE:
            ui->ui_size = cs.value;
            break;
        case COMPR:
            ui->compr_type = static_cast<int>(cs.value);
            break;
        case XNAMES:
            ui->xattr_cnt = 1;
            ui->xattr_names = static_cast<unsigned int>(cs.value);
            break;
        case XATTR:
            ui->flags |= UBIFS_XATTR_FL;
            break;
        }
        KT_EXPECT_EQ(t, ubifs_jnl_write_inode(c, inode), 0);
        ui->ui_size = size;
        ui->compr_type = compr;
        ui->xattr_cnt = xcnt;
        ui->xattr_names = xnames;
        ui->flags = flags;
        shrink_dcache_sb(sb);
        evict_inodes(sb);

        snprintf(mark, sizeof(mark), "inode validation case %d", i);
        pr_info("%s\n", mark);
        struct inode *back = ubifs_iget(sb, inum);
        if (!cs.failure) {
            if (IS_ERR(back))
                ktest_fail(t, __FILE__, __LINE__, "%s: refused, error %ld", cs.what, PTR_ERR(back));
            else
                iput(back);
        } else {
            snprintf(want, sizeof(want), "inode %lu validation failed, error %d", inum, cs.failure);
            if (!IS_ERR(back)) {
                ktest_fail(t, __FILE__, __LINE__, "%s: read back", cs.what);
                iput(back);
            } else if (PTR_ERR(back) != -EINVAL || !ubifs_test::log_shows_since(mark, want)) {
                ktest_fail(t, __FILE__, __LINE__, "%s: error %ld, not failure %d", cs.what, PTR_ERR(back),
                           cs.failure);
            }
        }
        i++;
    }
    s.finish(t, true);
}

namespace {

/* The space figures two mounts of one volume must agree on. */
bool same_space(struct ktest *t, const struct ubifs_lp_stats &a, const struct ubifs_lp_stats &b)
{
    if (a.total_free == b.total_free && a.total_dirty == b.total_dirty && a.empty_lebs == b.empty_lebs &&
        a.taken_empty_lebs == b.taken_empty_lebs && a.total_used == b.total_used)
        return true;
    ktest_fail(t, __FILE__, __LINE__, "free %lld/%lld dirty %lld/%lld empty %d/%d taken %d/%d used %lld/%lld",
               a.total_free, b.total_free, a.total_dirty, b.total_dirty, a.empty_lebs, b.empty_lebs,
               a.taken_empty_lebs, b.taken_empty_lebs, a.total_used, b.total_used);
    return false;
}

}  // namespace

/* The replay gives every bud its space once the index holds all replayed
 * changes, and leaves each head where it stopped. Here a LEB that held
 * committed data is emptied by garbage collection and written again from
 * its start before any commit: its recorded space is from before, and
 * none of the old data may count as dirt of the new bud. The accounting is
 * checked against the flash at the next read-write mount; a read-only
 * mount must count the same space; and the heads go on in their last
 * buds, so that new writes open no new bud. */
KTEST(ubifs, replay_rebuilds_bud_space)
{
    scratch s;
    if (!s.start(t, "bspc", "/ubifs_bs", nullptr))
        return;
    const long big = 200 * 1024, more = 130 * 1024;
    char *buf = static_cast<char *>(vmalloc(big)), *back = static_cast<char *>(vmalloc(big));
    struct rnd_state rnd;
    prandom_seed_full_state_one(&rnd, 54);
    prandom_bytes_state(&rnd, buf, big);
    struct ubifs_info *c = info_at("/ubifs_bs");
    struct ubifs_wbuf *dwbuf = &c->jheads[DATAHD].wbuf;
    bool held_old[64] = {};
    int reused = -1;
    struct {
        int lnum, offs;
    } heads[3];
    struct ubifs_lp_stats ro = {}, rw = {};
    long long bud_bytes;
    /* The old file, committed; the LEBs the data head filled with it. */
    for (long pos = 0; pos < big; pos += 50 * 1024) {
        KT_EXPECT_EQ(t, write_at("/ubifs_bs/old", buf + pos, 50 * 1024, pos, true), 50 * 1024);
        if (dwbuf->lnum >= 0 && dwbuf->lnum < 64)
            held_old[dwbuf->lnum] = true;
    }
    KT_EXPECT_EQ(t, ubifs_run_commit(c), 0);
    KT_EXPECT_EQ(t, sys_unlink("/ubifs_bs/old"), 0);
    KT_EXPECT_EQ(t, ubifs_sync_all_wbufs(c), 0);
    /* A LEB of the old file, all dirty now, collected: it goes to the
     * front of the empty LEBs, the next a head takes. */
    for (int lnum = 0; lnum < 64 && reused < 0; lnum++) {
        struct ubifs_lprops lp;
        if (!held_old[lnum] || lnum == dwbuf->lnum || ubifs_read_one_lp(c, lnum, &lp))
            continue;
        if (lp.free + lp.dirty != c->leb_size || lp.free == c->leb_size)
            continue;
        down_read(&c->commit_sem);
        mutex_lock(&c->jheads[GCHD].wbuf.io_mutex);
        int ret = ubifs_garbage_collect_leb(c, &lp);
        mutex_unlock(&c->jheads[GCHD].wbuf.io_mutex);
        up_read(&c->commit_sem);
        KT_EXPECT_EQ(t, ret, LEB_FREED);
        reused = lnum;
    }
    if (reused < 0) {
        ktest_fail(t, __FILE__, __LINE__, "no LEB of the old file to collect");
        goto out;
    }
    KT_EXPECT_EQ(t, write_at("/ubifs_bs/new", buf, more, 0, true), more);
    {
        struct ubifs_bud *bud = ubifs_search_bud(c, reused);
        KT_EXPECT_TRUE(t, bud && bud->start == 0);
    }
    KT_EXPECT_EQ(t, ubifs_sync_all_wbufs(c), 0);
    for (int i = 0; i < c->jhead_cnt && i < 3; i++)
        heads[i] = {c->jheads[i].wbuf.lnum, c->jheads[i].wbuf.offs};
    KT_EXPECT_EQ(t, umount_and_settle("/ubifs_bs", 0), 0);

    {
        char dev[32];
        snprintf(dev, sizeof(dev), "ubi0:%s", s.vol);
        KT_EXPECT_EQ(t, sys_mount(dev, "/ubifs_bs", "ubifs", MS_RDONLY, nullptr), 0);
        ubifs_get_lp_stats(info_at("/ubifs_bs"), &ro);
        KT_EXPECT_EQ(t, umount_and_settle("/ubifs_bs", 0), 0);
    }
    ubifs_dbg.chk_lprops = 1;
    {
        bool mounted = s.remount(t, nullptr);
        ubifs_dbg.chk_lprops = 0;
        if (!mounted) {
            vfree(buf);
            vfree(back);
            s.finish(t, false);
            return;
        }
    }
    c = info_at("/ubifs_bs");
    ubifs_get_lp_stats(c, &rw);
    KT_EXPECT_TRUE(t, same_space(t, ro, rw));
    for (int i = 0; i < c->jhead_cnt && i < 3; i++) {
        if (heads[i].lnum < 0)
            continue;
        KT_EXPECT_EQ(t, c->jheads[i].wbuf.lnum, heads[i].lnum);
        KT_EXPECT_EQ(t, c->jheads[i].wbuf.offs, heads[i].offs);
    }
    KT_EXPECT_EQ(t, ubifs_test::read_all("/ubifs_bs/new", back, big), more);
    KT_EXPECT_TRUE(t, memcmp(back, buf, more) == 0);
    bud_bytes = c->bud_bytes;
    KT_EXPECT_EQ(t, write_at("/ubifs_bs/small", "small", 5, 0, true), 5);
    KT_EXPECT_EQ(t, c->bud_bytes, bud_bytes);
out:
    vfree(buf);
    vfree(back);
    s.finish(t, true);
}

namespace {

/* The last master node slot in use in img (sz-byte slots): its index, or
 * -1 when the LEB holds none. */
int last_master_slot(const u8 *img, int leb_size, int sz)
{
    int last = -1;
    for (int i = 0; (i + 1) * sz <= leb_size; i++) {
        if (reinterpret_cast<const struct ubifs_ch *>(img + i * sz)->magic != UBIFS_NODE_MAGIC)
            break;
        last = i;
    }
    return last;
}

}  // namespace

/* The master node: its copies wrap round to offset 0 when LEB 1 is full,
 * each failed check stops the mount with its own number, and a grown LEB
 * count is added to the statistics. */
KTEST(ubifs, master_node_checks)
{
    scratch s;
    if (!s.start(t, "mstchk", "/ubifs_mst", nullptr))
        return;
    struct ubifs_info *c = info_at("/ubifs_mst");
    const int sz = UBIFS_ALIGN(UBIFS_MST_NODE_SZ, c->min_io_size), leb_size = c->leb_size;
    const int slots = (leb_size - UBIFS_MST_NODE_SZ) / sz + 1;
    const int leb_cnt = c->leb_cnt, main_lebs = c->main_lebs, dark_wm = c->dark_wm;
    const long long main_sz = static_cast<long long>(main_lebs) * leb_size;
    u8 *img[3] = {nullptr, static_cast<u8 *>(vmalloc(leb_size)), static_cast<u8 *>(vmalloc(leb_size))};
    u8 *work = static_cast<u8 *>(vmalloc(leb_size));
    bool mounted = true;
    struct ubi_volume_desc *d = nullptr;
    int used = 0, last = 0;
    struct ubifs_lp_stats before;

    /* The write into the last slot stays in LEB 1; the next one starts
     * both LEBs again at offset 0. */
    {
        down_write(&c->commit_sem);
        c->mst_offs = (slots - 2) * sz;
        KT_EXPECT_EQ(t, ubifs_write_master(c), 0);
        KT_EXPECT_EQ(t, c->mst_offs, (slots - 1) * sz);
        KT_EXPECT_EQ(t, ubifs_write_master(c), 0);
        KT_EXPECT_EQ(t, c->mst_offs, 0);
        up_write(&c->commit_sem);
        for (int lnum = 1; lnum <= 2; lnum++) {
            KT_EXPECT_EQ(t, ubi_leb_read(c->ubi, lnum, reinterpret_cast<char *>(work), 0, leb_size, 0), 0);
            KT_EXPECT_EQ(t, last_master_slot(work, leb_size, sz), 0);
            KT_EXPECT_EQ(t, ubifs_check_node(c, work, lnum, 0, 0, 1), 0);
        }
    }
    before = c->lp_stats;
    KT_EXPECT_EQ(t, umount_and_settle("/ubifs_mst", 0), 0);
    mounted = false;

    d = ubi_open_volume(0, s.id, UBI_READWRITE);
    KT_EXPECT_TRUE(t, !IS_ERR(d) && img[1] && img[2] && work);
    if (IS_ERR(d) || !img[1] || !img[2] || !work) {
        d = nullptr;
        goto out;
    }
    for (int lnum = 1; lnum <= 2; lnum++)
        KT_EXPECT_EQ(t, ubi_leb_read(d, lnum, reinterpret_cast<char *>(img[lnum]), 0, leb_size, 0), 0);
    last = last_master_slot(img[1], leb_size, sz);
    KT_EXPECT_EQ(t, last, 1); /* the wrapped copy and the unmount's */
    KT_EXPECT_EQ(t, last_master_slot(img[2], leb_size, sz), last);
    used = (last + 1) * sz;
    {
        enum { SQNUM, CMT_NO, HIGHEST_INUM, LOG_LNUM, ROOT_OFFS, ROOT_LEN, GC_LNUM, IHEAD_OFFS, INDEX_SIZE,
               LSCAN_LNUM, EMPTY_LEBS, TOTAL_FREE, TOTAL_DIRTY, TOTAL_DEAD, LEB_CNT_UP, GROWN };
        const struct {
            int field;
            int failure; /* 0: mounts */
        } cases[] = {
            {SQNUM, 1},       {CMT_NO, 2},      {HIGHEST_INUM, 3}, {LOG_LNUM, 4},    {ROOT_OFFS, 5},
            {ROOT_LEN, 6},    {GC_LNUM, 7},     {IHEAD_OFFS, 8},   {INDEX_SIZE, 9},  {LSCAN_LNUM, 14},
            {EMPTY_LEBS, 15}, {TOTAL_FREE, 17}, {TOTAL_DIRTY, 20}, {TOTAL_DEAD, 22}, {LEB_CNT_UP, -1},
            {GROWN, 0},
        };
        for (const auto &k : cases) {
            memcpy(work, img[1], used);
            auto *m = reinterpret_cast<struct ubifs_mst_node *>(work + last * sz);
            switch (k.field) {
            case SQNUM: m->ch.sqnum = 0xFFFFFFFFFF000000ULL; break;
            case CMT_NO: m->cmt_no = m->ch.sqnum; break;
            case HIGHEST_INUM: m->highest_inum = 0xFFFFFF00u; break;
            case LOG_LNUM: m->log_lnum = UBIFS_LOG_LNUM - 1; break;
            case ROOT_OFFS: m->root_offs += 4; break;
            case ROOT_LEN: m->root_len = UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + UBIFS_SK_LEN - 1; break;
            case GC_LNUM: m->gc_lnum = static_cast<u32>(leb_cnt); break;
            case IHEAD_OFFS: m->ihead_offs += 8; break;
            case INDEX_SIZE: m->index_size += 4; break;
            case LSCAN_LNUM: m->lscan_lnum = 0; break;
            case EMPTY_LEBS: m->empty_lebs = static_cast<u32>(main_lebs - 1); break;
            case TOTAL_FREE: m->total_free += 4; break;
            case TOTAL_DIRTY: m->total_dirty = static_cast<u64>(main_sz); break;
            case TOTAL_DEAD:
                m->total_free = m->total_dirty = 0;
                m->total_dead = 8;
                break;
            case LEB_CNT_UP: m->leb_cnt = static_cast<u32>(leb_cnt + 1); break;
            case GROWN:
                /* As a file system made two LEBs smaller would show it. */
                m->leb_cnt = static_cast<u32>(leb_cnt - 2);
                m->empty_lebs -= 2;
                m->total_free -= 2ULL * leb_size;
                m->total_dark -= 2ULL * dark_wm;
                break;
            }
            m->ch.crc = crc32_le(~0u, reinterpret_cast<const u8 *>(m) + 8, UBIFS_MST_NODE_SZ - 8);
            for (int lnum = 1; lnum <= 2; lnum++)
                KT_EXPECT_EQ(t, ubi_leb_change(d, lnum, reinterpret_cast<char *>(work), used), 0);
            ubi_close_volume(d);
            d = nullptr;

            char mark[48], want[64], dev[32];
            snprintf(mark, sizeof(mark), "master node case %d", k.field);
            snprintf(dev, sizeof(dev), "ubi0:%s", s.vol);
            pr_info("%s\n", mark);
            long err = sys_mount(dev, s.dir, "ubifs", MS_RDONLY, nullptr);
            if (k.failure > 0)
                snprintf(want, sizeof(want), "bad master node at offset %d error %d", last * sz, k.failure);
            else
                strcpy(want, "bad leb_cnt on master node");
            if (!k.failure) {
                if (err) {
                    ktest_fail(t, __FILE__, __LINE__, "case %d: mount gave %ld", k.field, err);
                } else {
                    struct ubifs_info *cc = info_at(s.dir);
                    KT_EXPECT_EQ(t, cc->lp_stats.empty_lebs, before.empty_lebs);
                    KT_EXPECT_EQ(t, cc->lp_stats.total_free, before.total_free);
                    KT_EXPECT_EQ(t, cc->lp_stats.total_dark, before.total_dark);
                    KT_EXPECT_EQ(t, umount_and_settle(s.dir, 0), 0);
                }
            } else if (err != -EINVAL || !ubifs_test::log_shows_since(mark, want)) {
                ktest_fail(t, __FILE__, __LINE__, "case %d: mount gave %ld, \"%s\" %s", k.field, err, want,
                           ubifs_test::log_shows_since(mark, want) ? "shown" : "not shown");
                if (!err)
                    (void)umount_and_settle(s.dir, 0);
            }
            d = ubi_open_volume(0, s.id, UBI_READWRITE);
            KT_EXPECT_TRUE(t, !IS_ERR(d));
            if (IS_ERR(d)) {
                d = nullptr;
                goto out;
            }
        }
    }
    /* The unspoilt copies mount again. */
    for (int lnum = 1; lnum <= 2; lnum++)
        KT_EXPECT_EQ(t, ubi_leb_change(d, lnum, reinterpret_cast<char *>(img[lnum]), used), 0);
    ubi_close_volume(d);
    d = nullptr;
    mounted = s.remount(t, nullptr);
out:
    if (d)
        ubi_close_volume(d);
    vfree(img[1]);
    vfree(img[2]);
    vfree(work);
    s.finish(t, mounted);
}
