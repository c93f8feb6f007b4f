// Cases for the object model on ramfs: a private instance, names made
// through the directory operations, data through the page cache.
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/mount.h>
#include <vexlo/pagemap.h>
#include <vexlo/percpu.h>
#include <vexlo/seq_file.h>
#include <vexlo/uio.h>
#include <vexlo/string.h>

namespace {

struct fixture {
    struct vfsmount *mnt;
    struct dentry *root;
};

fixture mount_ramfs()
{
    struct file_system_type *type = get_fs_type("ramfs");
    struct vfsmount *mnt = type ? vfs_kern_mount(type, 0, "ramfs", nullptr) : nullptr;
    if (IS_ERR_OR_NULL(mnt))
        return {nullptr, nullptr};
    return {mnt, mnt->mnt_root};
}

struct dentry *make(struct dentry *dir, const char *name, umode_t mode)
{
    struct dentry *d = d_alloc_name(dir, name);
    struct inode *di = dir->d_inode;
    int err = S_ISDIR(mode) ? di->i_op->mkdir(di, d, mode) : di->i_op->create(di, d, mode, true);
    if (err) {
        dput(d);
        return nullptr;
    }
    d_rehash(d);
    return d;
}

}  // namespace

KTEST(vfs, ramfs_directories_count_links)
{
    init_ramfs_fs();
    fixture f = mount_ramfs();
    KT_EXPECT_TRUE(t, f.mnt != nullptr);
    if (!f.mnt)
        return;
    struct inode *root = f.root->d_inode;
    KT_EXPECT_EQ(t, root->i_mode, S_IFDIR | 0755);
    KT_EXPECT_EQ(t, f.root->d_sb->s_magic, 0x858458f6);
    struct dentry *sub = make(f.root, "sub", S_IFDIR | 0700);
    KT_EXPECT_TRUE(t, sub != nullptr);
    KT_EXPECT_EQ(t, sub->d_inode->i_nlink, 2);
    KT_EXPECT_EQ(t, root->i_nlink, 3);
    struct dentry *file = make(sub, "file", S_IFREG | 0644);
    KT_EXPECT_EQ(t, root->i_op->rmdir(root, sub), -ENOTEMPTY);
    struct qstr q = QSTR_INIT("sub", 3);
    struct dentry *found = d_hash_and_lookup(f.root, &q);
    KT_EXPECT_TRUE(t, found == sub);
    dput(found);
    sub->d_inode->i_op->unlink(sub->d_inode, file);
    d_delete(file);
    dput(file);
    KT_EXPECT_EQ(t, root->i_op->rmdir(root, sub), 0);
    KT_EXPECT_EQ(t, root->i_nlink, 2);
    d_delete(sub);
    dput(sub);
    mntput(f.mnt);
}

KTEST(vfs, page_cache_write_read_truncate)
{
    fixture f = mount_ramfs();
    if (!f.mnt)
        return;
    struct dentry *d = make(f.root, "data", S_IFREG | 0644);
    KT_EXPECT_TRUE(t, d != nullptr);
    if (!d)
        return;
    struct path p = {mntget(f.mnt), dget(d)};
    struct file *file = alloc_file(&p, FMODE_READ | FMODE_WRITE | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE,
                                   d->d_inode->i_fop);
    KT_EXPECT_TRUE(t, !IS_ERR(file));
    static char buf[6000], back[6000];
    for (unsigned i = 0; i < sizeof(buf); i++)
        buf[i] = (char)(i * 7 + 1);
    // Write across the boundary between the first and second page.
    loff_t pos = 100;
    KT_EXPECT_EQ(t, __kernel_write(file, buf, sizeof(buf), &pos), sizeof(buf));
    KT_EXPECT_EQ(t, d->d_inode->i_size, 6100);
    KT_EXPECT_EQ(t, d->d_inode->i_mapping->nrpages, 2);
    KT_EXPECT_EQ(t, kernel_read(file, 100, back, sizeof(back)), sizeof(back));
    KT_EXPECT_MEMEQ(t, back, buf, sizeof(buf));
    // The bytes before the first write read as zeros; a read past the end is short.
    KT_EXPECT_EQ(t, kernel_read(file, 0, back, 100), 100);
    static const char zeros[100] = {};
    KT_EXPECT_MEMEQ(t, back, zeros, 100);
    KT_EXPECT_EQ(t, kernel_read(file, 6000, back, 1000), 100);
    // Truncate inside the second page, then extend: the tail reads as zeros.
    struct iattr ia = {};
    ia.ia_valid = ATTR_SIZE;
    ia.ia_size = 5000;
    KT_EXPECT_EQ(t, notify_change(d, &ia, nullptr), 0);
    ia.ia_size = 6100;
    KT_EXPECT_EQ(t, notify_change(d, &ia, nullptr), 0);
    KT_EXPECT_EQ(t, kernel_read(file, 4900, back, 1200), 1200);
    KT_EXPECT_MEMEQ(t, back, buf + 4800, 100);
    KT_EXPECT_MEMEQ(t, back + 100, zeros, 100);
    ia.ia_size = 10;
    KT_EXPECT_EQ(t, notify_change(d, &ia, nullptr), 0);
    KT_EXPECT_EQ(t, d->d_inode->i_mapping->nrpages, 1);
    fput(file);
    dput(d);
    mntput(f.mnt);
}

KTEST(vfs, unused_dentries_lru_and_shrink)
{
    fixture f = mount_ramfs();
    if (!f.mnt)
        return;
    struct super_block *sb = f.root->d_sb;
    // Negative names made without the file system's lookup stay cached.
    const char *names[] = {"n1", "n2", "n3"};
    for (const char *n : names) {
        struct dentry *d = d_alloc_name(f.root, n);
        d_add(d, nullptr);
        dput(d);
    }
    KT_EXPECT_EQ(t, list_lru_count(&sb->s_dentry_lru), 3);
    struct qstr q = QSTR_INIT("n2", 2);
    struct dentry *hit = d_hash_and_lookup(f.root, &q);
    KT_EXPECT_TRUE(t, hit != nullptr);
    dput(hit);
    // The first pass only clears the second-chance mark.
    KT_EXPECT_EQ(t, prune_dcache_sb(sb, 3), 0);
    KT_EXPECT_EQ(t, list_lru_count(&sb->s_dentry_lru), 3);
    KT_EXPECT_EQ(t, prune_dcache_sb(sb, 1), 1);
    KT_EXPECT_EQ(t, list_lru_count(&sb->s_dentry_lru), 2);
    shrink_dcache_sb(sb);
    KT_EXPECT_EQ(t, list_lru_count(&sb->s_dentry_lru), 0);
    KT_EXPECT_TRUE(t, d_hash_and_lookup(f.root, &q) == nullptr);
    mntput(f.mnt);
}

namespace {

int key_test(struct inode *inode, void *data) { return inode->i_private == data; }

// Picks one inode with the given answer; every other inode gets `other`.
struct match_rule {
    struct inode *pick;
    int answer, other;
};

int match_by_rule(struct inode *inode, unsigned long, void *data)
{
    auto *r = static_cast<match_rule *>(data);
    return inode == r->pick ? r->answer : r->other;
}

}  // namespace

// Inodes hashed under a caller's key: a live holder refuses a second one,
// one on its way out does not; the no-wait lookups find new inodes as they
// are, and the matcher's answer decides between picking, going on and
// giving up.
KTEST(vfs, inode_hash_keyed_lookups)
{
    init_ramfs_fs();
    fixture f = mount_ramfs();
    KT_EXPECT_TRUE(t, f.mnt != nullptr);
    if (!f.mnt)
        return;
    struct super_block *sb = f.root->d_sb;
    static char key;
    const unsigned long hashval = 0x5eed0;  // the number too: one chain for both kinds of key
    struct inode *a = new_inode(sb), *b = new_inode(sb), *c = new_inode(sb);
    a->i_private = b->i_private = c->i_private = &key;
    a->i_ino = b->i_ino = 0x5eed0;
    c->i_ino = 0x5eed1;

    KT_EXPECT_EQ(t, insert_inode_locked4(a, hashval, key_test, &key), 0);
    KT_EXPECT_TRUE(t, (a->i_state & I_NEW) != 0);
    KT_EXPECT_EQ(t, insert_inode_locked4(b, hashval, key_test, &key), -EBUSY);
    KT_EXPECT_EQ(t, insert_inode_locked(b), -EBUSY);  // same number as a

    struct inode *found = ilookup5_nowait(sb, hashval, key_test, &key);
    KT_EXPECT_TRUE(t, found == a);
    KT_EXPECT_TRUE(t, found && (found->i_state & I_NEW));
    if (found)
        iput(found);

    static const struct {
        int answer, other;
        bool found;
    } rules[] = {
        {1, 0, true},    // picked
        {0, 0, false},   // nobody picked
        {-1, 0, false},  // gave up on it
        {2, 0, false},   // any answer but 0 and 1 gives up
    };
    for (const auto &r : rules) {
        match_rule rule{a, r.answer, r.other};
        struct inode *m = find_inode_nowait(sb, hashval, match_by_rule, &rule);
        KT_EXPECT_EQ(t, m == a, r.found);
        KT_EXPECT_TRUE(t, m == a || m == nullptr);
    }

    // An inode being freed leaves its key to a new one at once.
    spin_lock(&a->i_lock);
    a->i_state |= I_FREEING;
    spin_unlock(&a->i_lock);
    KT_EXPECT_EQ(t, insert_inode_locked4(c, hashval, key_test, &key), 0);
    spin_lock(&a->i_lock);
    a->i_state &= ~I_FREEING;
    spin_unlock(&a->i_lock);

    struct inode *hashed[] = {a, c}, *all[] = {a, b, c};
    for (struct inode *i : hashed) {
        remove_inode_hash(i);
        unlock_new_inode(i);
    }
    for (struct inode *i : all)
        iput(i);
    mntput(f.mnt);
}

// Vectors cut down to a byte total: the segment the limit falls in is
// shortened and is the last one counted; a larger total leaves it whole.
KTEST(vfs, iov_shorten_cuts_at_total)
{
    static const struct {
        size_t to;
        unsigned long segs;
        size_t lens[3];
    } cases[] = {
        {0, 1, {0, 20, 30}},      {5, 1, {5, 20, 30}},   {10, 1, {10, 20, 30}},
        {11, 2, {10, 1, 30}},     {30, 2, {10, 20, 30}}, {59, 3, {10, 20, 29}},
        {60, 3, {10, 20, 30}},    {1000, 3, {10, 20, 30}},
    };
    for (const auto &c : cases) {
        struct iovec v[3] = {{nullptr, 10}, {nullptr, 20}, {nullptr, 30}};
        KT_EXPECT_EQ(t, iov_shorten(v, 3, c.to), c.segs);
        for (int i = 0; i < 3; i++)
            KT_EXPECT_EQ(t, v[i].iov_len, c.lens[i]);
    }
}

// The hash-list walks, plain and RCU alike: with the header mark at
// position 0 every later position is reached the same way by start and by
// stepping, and both end after the last node; without the mark position i
// is the i-th node.
KTEST(vfs, seq_hlist_walks_agree)
{
    using start_fn = struct hlist_node *(*)(struct hlist_head *, loff_t);
    using next_fn = struct hlist_node *(*)(void *, struct hlist_head *, loff_t *);
    static const struct {
        start_fn start, start_head;
        next_fn next;
    } walks[] = {
        {seq_hlist_start, seq_hlist_start_head, seq_hlist_next},
        {seq_hlist_start_rcu, seq_hlist_start_head_rcu, seq_hlist_next_rcu},
    };
    static struct hlist_node nodes[3];
    for (const auto &w : walks) {
        for (int n = 0; n <= 3; n++) {
            struct hlist_head head;
            INIT_HLIST_HEAD(&head);
            for (int k = n - 1; k >= 0; k--)
                hlist_add_head(&nodes[k], &head);
            for (int i = 0; i < n; i++)
                KT_EXPECT_TRUE(t, w.start(&head, i) == &nodes[i]);
            KT_EXPECT_TRUE(t, w.start(&head, n) == nullptr);
            KT_EXPECT_TRUE(t, w.start_head(&head, 0) == SEQ_START_TOKEN);
            loff_t pos = 0;
            void *v = w.start_head(&head, 0);
            for (int i = 1; i <= n && v; i++) {
                v = w.next(v, &head, &pos);
                KT_EXPECT_EQ(t, pos, (loff_t)i);
                KT_EXPECT_TRUE(t, v == &nodes[i - 1]);
                KT_EXPECT_TRUE(t, w.start_head(&head, i) == &nodes[i - 1]);
            }
            KT_EXPECT_TRUE(t, v != nullptr);
            KT_EXPECT_TRUE(t, w.next(v, &head, &pos) == nullptr);
            KT_EXPECT_EQ(t, pos, (loff_t)n + 1);
            KT_EXPECT_TRUE(t, w.start_head(&head, n + 1) == nullptr);
        }
    }
}

// Lists kept one per processor read as one sequence: every position gives
// the same node whether reached by start or by stepping, across a
// processor whose list is empty, and the walk ends after the last node.
KTEST(vfs, seq_percpu_lists_read_as_one)
{
    struct hlist_head *heads = alloc_percpu(struct hlist_head);
    KT_EXPECT_TRUE(t, heads != nullptr);
    if (!heads)
        return;
    // Nodes on the first and second possible processors; the rest empty.
    static const int layouts[][2] = {{2, 3}, {0, 3}, {2, 0}, {0, 0}};
    static struct hlist_node nodes[5];
    for (const auto &layout : layouts) {
        struct hlist_node *order[5];
        int n = 0, nth = 0, cpu;
        for_each_possible_cpu(cpu) {
            struct hlist_head *h = per_cpu_ptr(heads, cpu);
            INIT_HLIST_HEAD(h);
            int count = nth < 2 ? layout[nth] : 0;
            nth++;
            // Added from the last so the list reads in the order made.
            for (int k = count - 1; k >= 0; k--)
                hlist_add_head(&nodes[n + k], h);
            for (int k = 0; k < count; k++, n++)
                order[n] = &nodes[n];
        }
        loff_t pos = 0;
        struct hlist_node *v = seq_hlist_start_percpu(heads, &cpu, 0);
        for (int i = 0; i < n && v; i++) {
            KT_EXPECT_TRUE(t, v == order[i]);
            int cpu2;
            KT_EXPECT_TRUE(t, seq_hlist_start_percpu(heads, &cpu2, i) == order[i]);
            KT_EXPECT_EQ(t, cpu2, cpu);
            v = seq_hlist_next_percpu(v, heads, &cpu, &pos);
        }
        KT_EXPECT_TRUE(t, v == nullptr);
        KT_EXPECT_EQ(t, pos, (loff_t)n);
        KT_EXPECT_TRUE(t, seq_hlist_start_percpu(heads, &cpu, n) == nullptr);
    }
    free_percpu(heads);
}
