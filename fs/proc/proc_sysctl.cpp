/* /proc/sys: the directory trees of registered tunable tables, one per
 * set, links from the default set into the others, their inodes, and
 * reads and writes routed to each tunable's handler. */
#include <vexlo/completion.h>
#include <vexlo/cred.h>
#include <vexlo/dcache.h>
#include <vexlo/errno.h>
#include <vexlo/namei.h>
#include <vexlo/poll.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/sysctl.h>
#include <vexlo/time.h>
#include "internal.h"

extern "C" {

struct ctl_table sysctl_mount_point[] = {{}};

static struct ctl_table root_table[] = {
    {.procname = "", .mode = S_IFDIR | S_IRUGO | S_IXUGO},
    {},
};

struct sysctl_root sysctl_table_root = {
    .default_set = {
        .is_seen = nullptr,
        .dir = {
            .header = {
                .table = root_table,
                .used = 0,
                .count = 1,
                .nreg = 1,
                .unregistering = nullptr,
                .table_arg = nullptr,
                .root = &sysctl_table_root,
                .set = &sysctl_table_root.default_set,
                .parent = nullptr,
                .nodes = nullptr,
                .rcu = {},
            },
            .entries = {nullptr},
        },
    },
    .lookup = nullptr,
    .permissions = nullptr,
};

// Guards every directory tree and every header's used, count, nreg and
// unregistering.
static DEFINE_SPINLOCK(sysctl_lock);

// What unregistering holds once nobody had to be waited for.
static struct completion *const unregister_marker = reinterpret_cast<struct completion *>(-1);

static void drop_sysctl_table(struct ctl_table_header *header);
static int sysctl_follow_link(struct ctl_table_header **phead, struct ctl_table **pentry,
                              struct nsproxy *namespaces);

static bool is_empty_dir(struct ctl_table_header *head)
{
    return head->table[0].child == sysctl_mount_point;
}

static void set_empty_dir(struct sysctl_dir *dir) { dir->header.table[0].child = sysctl_mount_point; }
static void clear_empty_dir(struct sysctl_dir *dir) { dir->header.table[0].child = nullptr; }

static struct sysctl_dir *header_dir(struct ctl_table_header *head)
{
    return container_of(head, struct sysctl_dir, header);
}

/* Bytewise over the shorter length; on a tie the shorter name first. */
static int namecmp(const char *name1, size_t len1, const char *name2, size_t len2)
{
    int cmp = memcmp(name1, name2, min(len1, len2));
    if (cmp == 0)
        cmp = len1 < len2 ? -1 : len1 > len2 ? 1 : 0;
    return cmp;
}

static struct ctl_table *node_entry(struct sysctl_node *node)
{
    struct ctl_table_header *head = node->header;
    return &head->table[node - head->nodes];
}

/* Caller holds sysctl_lock. */
static struct ctl_table *find_entry(struct ctl_table_header **phead, struct sysctl_dir *dir,
                                    const char *name, size_t namelen)
{
    struct rb_node *n = dir->entries.rb_node;
    while (n) {
        struct sysctl_node *node = rb_entry(n, struct sysctl_node, node);
        struct ctl_table *entry = node_entry(node);
        int cmp = namecmp(name, namelen, entry->procname, strlen(entry->procname));
        if (cmp < 0) {
            n = n->rb_left;
        } else if (cmp > 0) {
            n = n->rb_right;
        } else {
            *phead = node->header;
            return entry;
        }
    }
    return nullptr;
}

static void sysctl_print_dir(struct sysctl_dir *dir)
{
    if (dir->header.parent)
        sysctl_print_dir(dir->header.parent);
    pr_cont("%s/", dir->header.table[0].procname);
}

static int insert_entry(struct ctl_table_header *head, struct ctl_table *entry)
{
    struct rb_node *node = &head->nodes[entry - head->table].node;
    struct rb_node **p = &head->parent->entries.rb_node;
    struct rb_node *parent = nullptr;
    const char *name = entry->procname;
    size_t namelen = strlen(name);
    while (*p) {
        parent = *p;
        struct ctl_table *parent_entry = node_entry(rb_entry(parent, struct sysctl_node, node));
        int cmp = namecmp(name, namelen, parent_entry->procname, strlen(parent_entry->procname));
        if (cmp < 0) {
            p = &(*p)->rb_left;
        } else if (cmp > 0) {
            p = &(*p)->rb_right;
        } else {
            pr_err("sysctl duplicate entry: ");
            sysctl_print_dir(head->parent);
            pr_cont("/%s\n", entry->procname);
            return -EEXIST;
        }
    }
    rb_link_node(node, parent, p);
    rb_insert_color(node, &head->parent->entries);
    return 0;
}

static void erase_entry(struct ctl_table_header *head, struct ctl_table *entry)
{
    rb_erase(&head->nodes[entry - head->table].node, &head->parent->entries);
}

static void init_header(struct ctl_table_header *head, struct sysctl_root *root, struct sysctl_set *set,
                        struct sysctl_node *node, struct ctl_table *table)
{
    head->table = table;
    head->table_arg = table;
    head->used = 0;
    head->count = 1;
    head->nreg = 1;
    head->unregistering = nullptr;
    head->root = root;
    head->set = set;
    head->parent = nullptr;
    head->nodes = node;
    if (node)
        for (struct ctl_table *entry = table; entry->procname; entry++, node++)
            node->header = head;
}

static void erase_header(struct ctl_table_header *head)
{
    for (struct ctl_table *entry = head->table; entry->procname; entry++)
        erase_entry(head, entry);
}

static void free_header_rcu(struct rcu_head *rcu)
{
    kfree(container_of(rcu, struct ctl_table_header, rcu));
}

/* Caller holds sysctl_lock. */
static void put_header(struct ctl_table_header *head)
{
    if (--head->count == 0)
        call_rcu(&head->rcu, free_header_rcu);
}

/* Caller holds sysctl_lock. */
static int use_table(struct ctl_table_header *p)
{
    if (unlikely(p->unregistering))
        return 0;
    p->used++;
    return 1;
}

/* Caller holds sysctl_lock. */
static void unuse_table(struct ctl_table_header *p)
{
    if (!--p->used && unlikely(p->unregistering) && p->unregistering != unregister_marker)
        complete(p->unregistering);
}

/* Caller holds sysctl_lock; it is released while the last user is
 * waited for. */
static void start_unregistering(struct ctl_table_header *p)
{
    if (unlikely(p->used)) {
        struct completion wait;
        init_completion(&wait);
        p->unregistering = &wait;
        spin_unlock(&sysctl_lock);
        wait_for_completion(&wait);
        spin_lock(&sysctl_lock);
    } else {
        p->unregistering = unregister_marker;
    }
    // From here every grab fails; the entries leave the tree.
    if (p->parent)
        erase_header(p);
}

static struct ctl_table_header *sysctl_head_grab(struct ctl_table_header *head)
{
    spin_lock(&sysctl_lock);
    if (!use_table(head))
        head = static_cast<struct ctl_table_header *>(ERR_PTR(-ENOENT));
    spin_unlock(&sysctl_lock);
    return head;
}

static void sysctl_head_finish(struct ctl_table_header *head)
{
    if (!head)
        return;
    spin_lock(&sysctl_lock);
    unuse_table(head);
    spin_unlock(&sysctl_lock);
}

void sysctl_head_put(struct ctl_table_header *head)
{
    spin_lock(&sysctl_lock);
    put_header(head);
    spin_unlock(&sysctl_lock);
}

static struct sysctl_set *lookup_header_set(struct sysctl_root *root, struct nsproxy *namespaces)
{
    if (root->lookup)
        return root->lookup(root, namespaces);
    return &root->default_set;
}

/* Caller holds sysctl_lock; an entry whose header is unregistering
 * counts as absent. */
static struct ctl_table *lookup_entry(struct ctl_table_header **phead, struct sysctl_dir *dir,
                                      const char *name, size_t namelen)
{
    struct ctl_table_header *head;
    struct ctl_table *entry = find_entry(&head, dir, name, namelen);
    if (entry && use_table(head))
        *phead = head;
    else
        entry = nullptr;
    return entry;
}

static struct sysctl_node *first_usable_entry(struct rb_node *node)
{
    for (; node; node = rb_next(node)) {
        struct sysctl_node *ctl_node = rb_entry(node, struct sysctl_node, node);
        if (use_table(ctl_node->header))
            return ctl_node;
    }
    return nullptr;
}

static void first_entry(struct sysctl_dir *dir, struct ctl_table_header **phead, struct ctl_table **pentry)
{
    struct ctl_table_header *head = nullptr;
    struct ctl_table *entry = nullptr;
    spin_lock(&sysctl_lock);
    struct sysctl_node *node = first_usable_entry(rb_first(&dir->entries));
    spin_unlock(&sysctl_lock);
    if (node) {
        head = node->header;
        entry = node_entry(node);
    }
    *phead = head;
    *pentry = entry;
}

static void next_entry(struct ctl_table_header **phead, struct ctl_table **pentry)
{
    struct ctl_table_header *head = *phead;
    struct ctl_table *entry = *pentry;
    struct sysctl_node *node = &head->nodes[entry - head->table];
    spin_lock(&sysctl_lock);
    unuse_table(head);
    node = first_usable_entry(rb_next(&node->node));
    spin_unlock(&sysctl_lock);
    head = nullptr;
    entry = nullptr;
    if (node) {
        head = node->header;
        entry = node_entry(node);
    }
    *phead = head;
    *pentry = entry;
}

/* Checking a table -------------------------------------------------------- */

static void sysctl_err(const char *path, struct ctl_table *table, const char *fmt, ...)
{
    char reason[64];
    va_list args;
    va_start(args, fmt);
    vsnprintf(reason, sizeof(reason), fmt, args);
    va_end(args);
    pr_err("sysctl table check failed: %s/%s %s\n", path, table->procname, reason);
}

static int sysctl_check_table(const char *path, struct ctl_table *table)
{
    int err = 0;
    for (; table->procname; table++) {
        if (table->child) {
            sysctl_err(path, table, "Not a file");
            err = -EINVAL;
        }
        if (table->proc_handler == proc_dostring || table->proc_handler == proc_dointvec ||
            table->proc_handler == proc_dointvec_minmax || table->proc_handler == proc_dointvec_jiffies ||
            table->proc_handler == proc_dointvec_userhz_jiffies ||
            table->proc_handler == proc_dointvec_ms_jiffies ||
            table->proc_handler == proc_doulongvec_minmax ||
            table->proc_handler == proc_doulongvec_ms_jiffies_minmax) {
            if (!table->data) {
                sysctl_err(path, table, "No data");
                err = -EINVAL;
            }
            if (!table->maxlen) {
                sysctl_err(path, table, "No maxlen");
                err = -EINVAL;
            }
        }
        if (!table->proc_handler) {
            sysctl_err(path, table, "No proc_handler");
            err = -EINVAL;
        }
        if ((table->mode & (S_IRUGO | S_IWUGO)) != table->mode) {
            sysctl_err(path, table, "bogus .mode 0%o", table->mode);
            err = -EINVAL;
        }
    }
    return err;
}

/* Directories, links and headers in the tree ------------------------------ */

static struct sysctl_dir *new_dir(struct sysctl_set *set, const char *name, size_t namelen)
{
    size_t size = sizeof(struct sysctl_dir) + sizeof(struct sysctl_node) + sizeof(struct ctl_table) * 2 +
                  namelen + 1;
    auto *dir = static_cast<struct sysctl_dir *>(kzalloc(size, GFP_KERNEL));
    if (!dir)
        return nullptr;
    auto *node = reinterpret_cast<struct sysctl_node *>(dir + 1);
    auto *table = reinterpret_cast<struct ctl_table *>(node + 1);
    auto *new_name = reinterpret_cast<char *>(table + 2);
    memcpy(new_name, name, namelen);
    new_name[namelen] = 0;
    table[0].procname = new_name;
    table[0].mode = S_IFDIR | S_IRUGO | S_IXUGO;
    init_header(&dir->header, set->dir.header.root, set, node, table);
    return dir;
}

/* Caller holds sysctl_lock. */
static struct sysctl_dir *find_subdir(struct sysctl_dir *dir, const char *name, size_t namelen)
{
    struct ctl_table_header *head;
    struct ctl_table *entry = find_entry(&head, dir, name, namelen);
    if (!entry)
        return static_cast<struct sysctl_dir *>(ERR_PTR(-ENOENT));
    if (!S_ISDIR(entry->mode))
        return static_cast<struct sysctl_dir *>(ERR_PTR(-ENOTDIR));
    return header_dir(head);
}

/* Caller holds sysctl_lock. */
static struct sysctl_dir *xlate_dir(struct sysctl_set *set, struct sysctl_dir *dir)
{
    if (!dir->header.parent)
        return &set->dir;
    struct sysctl_dir *parent = xlate_dir(set, dir->header.parent);
    if (IS_ERR(parent))
        return parent;
    const char *procname = dir->header.table[0].procname;
    return find_subdir(parent, procname, strlen(procname));
}

static int sysctl_follow_link(struct ctl_table_header **phead, struct ctl_table **pentry,
                              struct nsproxy *namespaces)
{
    struct ctl_table_header *head = *phead;
    struct ctl_table *entry = *pentry;
    auto *root = static_cast<struct sysctl_root *>(entry->data);
    int ret;
    spin_lock(&sysctl_lock);
    struct sysctl_set *set = lookup_header_set(root, namespaces);
    struct sysctl_dir *dir = xlate_dir(set, head->parent);
    if (IS_ERR(dir)) {
        ret = static_cast<int>(PTR_ERR(dir));
    } else {
        const char *procname = entry->procname;
        head = nullptr;
        entry = find_entry(&head, dir, procname, strlen(procname));
        ret = -ENOENT;
        if (entry && use_table(head)) {
            unuse_table(*phead);
            *phead = head;
            *pentry = entry;
            ret = 0;
        }
    }
    spin_unlock(&sysctl_lock);
    return ret;
}

static struct ctl_table_header *new_links(struct sysctl_dir *dir, struct ctl_table *table,
                                          struct sysctl_root *link_root)
{
    size_t nr_entries = 0, name_bytes = 0;
    for (struct ctl_table *entry = table; entry->procname; entry++) {
        nr_entries++;
        name_bytes += strlen(entry->procname) + 1;
    }
    auto *links = static_cast<struct ctl_table_header *>(
        kzalloc(sizeof(struct ctl_table_header) + sizeof(struct sysctl_node) * nr_entries +
                    sizeof(struct ctl_table) * (nr_entries + 1) + name_bytes,
                GFP_KERNEL));
    if (!links)
        return nullptr;
    auto *node = reinterpret_cast<struct sysctl_node *>(links + 1);
    auto *link_table = reinterpret_cast<struct ctl_table *>(node + nr_entries);
    auto *link_name = reinterpret_cast<char *>(&link_table[nr_entries + 1]);
    struct ctl_table *link = link_table;
    for (struct ctl_table *entry = table; entry->procname; entry++, link++) {
        size_t len = strlen(entry->procname) + 1;
        memcpy(link_name, entry->procname, len);
        link->procname = link_name;
        link->mode = S_IFLNK | S_IRWXUGO;
        link->data = link_root;
        link_name += len;
    }
    init_header(links, dir->header.root, dir->header.set, node, link_table);
    links->nreg = static_cast<int>(nr_entries);
    return links;
}

/* Caller holds sysctl_lock. */
static bool get_links(struct sysctl_dir *dir, struct ctl_table *table, struct sysctl_root *link_root)
{
    struct ctl_table_header *head;
    // Are there links available for every entry in table?
    for (struct ctl_table *entry = table; entry->procname; entry++) {
        const char *procname = entry->procname;
        struct ctl_table *link = find_entry(&head, dir, procname, strlen(procname));
        if (!link)
            return false;
        if (S_ISDIR(link->mode) && S_ISDIR(entry->mode))
            continue;
        if (S_ISLNK(link->mode) && link->data == link_root)
            continue;
        return false;
    }
    // The checks passed: take a registration on every provider.
    for (struct ctl_table *entry = table; entry->procname; entry++) {
        const char *procname = entry->procname;
        find_entry(&head, dir, procname, strlen(procname));
        head->nreg++;
    }
    return true;
}

static int insert_header(struct sysctl_dir *dir, struct ctl_table_header *header);

/* Caller holds sysctl_lock; released around the allocation. */
static int insert_links(struct ctl_table_header *head)
{
    struct sysctl_root *root = &sysctl_table_root;
    if (head->set == &root->default_set)
        return 0;
    struct sysctl_dir *core_parent = xlate_dir(&root->default_set, head->parent);
    if (IS_ERR(core_parent))
        return 0;
    if (get_links(core_parent, head->table, head->root))
        return 0;
    core_parent->header.nreg++;
    spin_unlock(&sysctl_lock);
    struct ctl_table_header *links = new_links(core_parent, head->table, head->root);
    spin_lock(&sysctl_lock);
    int err = -ENOMEM;
    if (links) {
        err = 0;
        if (get_links(core_parent, head->table, head->root)) {
            kfree(links);
        } else {
            err = insert_header(core_parent, links);
            if (err)
                kfree(links);
        }
    }
    drop_sysctl_table(&core_parent->header);
    return err;
}

/* Caller holds sysctl_lock. */
static void put_links(struct ctl_table_header *header)
{
    struct sysctl_set *root_set = &sysctl_table_root.default_set;
    struct sysctl_root *root = header->root;
    struct sysctl_dir *parent = header->parent;
    // A header that never got into the tree made no links.
    if (header->set == root_set || !parent)
        return;
    struct sysctl_dir *core_parent = xlate_dir(root_set, parent);
    if (IS_ERR(core_parent))
        return;
    for (struct ctl_table *entry = header->table; entry->procname; entry++) {
        struct ctl_table_header *link_head;
        const char *name = entry->procname;
        struct ctl_table *link = find_entry(&link_head, core_parent, name, strlen(name));
        if (link && ((S_ISDIR(link->mode) && S_ISDIR(entry->mode)) ||
                     (S_ISLNK(link->mode) && link->data == root))) {
            drop_sysctl_table(link_head);
        } else {
            pr_err("sysctl link missing during unregister: ");
            sysctl_print_dir(parent);
            pr_cont("/%s\n", name);
        }
    }
}

/* Caller holds sysctl_lock. */
static int insert_header(struct sysctl_dir *dir, struct ctl_table_header *header)
{
    bool set_empty = false;
    if (is_empty_dir(&dir->header))
        return -EROFS;
    if (header->table == sysctl_mount_point) {
        if (!RB_EMPTY_ROOT(&dir->entries))
            return -EINVAL;
        set_empty_dir(dir);
        set_empty = true;
    }
    dir->header.nreg++;
    header->parent = dir;
    int err = insert_links(header);
    if (err)
        goto fail_links;
    for (struct ctl_table *entry = header->table; entry->procname; entry++) {
        err = insert_entry(header, entry);
        if (err) {
            for (struct ctl_table *done = header->table; done != entry; done++)
                erase_entry(header, done);
            put_links(header);
            goto fail_links;
        }
    }
    return 0;
fail_links:
    if (set_empty)
        clear_empty_dir(dir);
    header->parent = nullptr;
    drop_sysctl_table(&dir->header);
    return err;
}

/* Caller holds sysctl_lock; drops one registration and, at the last, takes
 * the header out of its directory and goes on up the path. */
static void drop_sysctl_table(struct ctl_table_header *header)
{
    while (header) {
        struct sysctl_dir *parent = header->parent;
        if (--header->nreg)
            return;
        put_links(header);
        start_unregistering(header);
        put_header(header);
        header = parent ? &parent->header : nullptr;
    }
}

/* Finds or makes the subdirectory name of dir. The caller's registration
 * on dir moves to the result. */
static struct sysctl_dir *get_subdir(struct sysctl_dir *dir, const char *name, size_t namelen)
{
    struct sysctl_set *set = dir->header.set;
    struct sysctl_dir *subdir, *new_subdir = nullptr;
    spin_lock(&sysctl_lock);
    subdir = find_subdir(dir, name, namelen);
    if (!IS_ERR(subdir))
        goto found;
    if (PTR_ERR(subdir) != -ENOENT)
        goto failed;
    spin_unlock(&sysctl_lock);
    new_subdir = new_dir(set, name, namelen);
    spin_lock(&sysctl_lock);
    subdir = static_cast<struct sysctl_dir *>(ERR_PTR(-ENOMEM));
    if (!new_subdir)
        goto failed;
    // Someone may have made it meanwhile.
    subdir = find_subdir(dir, name, namelen);
    if (!IS_ERR(subdir))
        goto found;
    if (PTR_ERR(subdir) != -ENOENT)
        goto failed;
    {
        int err = insert_header(dir, &new_subdir->header);
        subdir = static_cast<struct sysctl_dir *>(ERR_PTR(err));
        if (err)
            goto failed;
    }
    subdir = new_subdir;
found:
    subdir->header.nreg++;
failed:
    if (IS_ERR(subdir)) {
        pr_err("sysctl could not get directory: ");
        sysctl_print_dir(dir);
        pr_cont("/%*.*s %ld\n", static_cast<int>(namelen), static_cast<int>(namelen), name, PTR_ERR(subdir));
    }
    drop_sysctl_table(&dir->header);
    if (new_subdir)
        drop_sysctl_table(&new_subdir->header);
    spin_unlock(&sysctl_lock);
    return subdir;
}

/* Registration ------------------------------------------------------------ */

struct ctl_table_header *__register_sysctl_table(struct sysctl_set *set, const char *path,
                                                 struct ctl_table *table)
{
    struct sysctl_root *root = set->dir.header.root;
    struct sysctl_dir *dir = &set->dir;
    size_t nr_entries = 0;
    for (struct ctl_table *entry = table; entry->procname; entry++)
        nr_entries++;
    auto *header = static_cast<struct ctl_table_header *>(
        kzalloc(sizeof(struct ctl_table_header) + sizeof(struct sysctl_node) * nr_entries, GFP_KERNEL));
    if (!header)
        return nullptr;
    auto *node = reinterpret_cast<struct sysctl_node *>(header + 1);
    init_header(header, root, set, node, table);
    if (sysctl_check_table(path, table))
        goto fail;

    spin_lock(&sysctl_lock);
    dir->header.nreg++;  // travels down the path
    spin_unlock(&sysctl_lock);

    for (const char *name = path; *name;) {
        if (*name == '/') {
            name++;
            continue;
        }
        const char *nextname = strchrnul(name, '/');
        dir = get_subdir(dir, name, static_cast<size_t>(nextname - name));
        if (IS_ERR(dir))
            goto fail;
        name = nextname;
    }

    spin_lock(&sysctl_lock);
    if (insert_header(dir, header)) {
        drop_sysctl_table(&dir->header);
        spin_unlock(&sysctl_lock);
        goto fail;
    }
    drop_sysctl_table(&dir->header);
    spin_unlock(&sysctl_lock);
    return header;
fail:
    kfree(header);
    dump_stack();
    return nullptr;
}

struct ctl_table_header *register_sysctl(const char *path, struct ctl_table *table)
{
    return __register_sysctl_table(&sysctl_table_root.default_set, path, table);
}

static char *append_path(const char *path, char *pos, const char *name)
{
    size_t namelen = strlen(name);
    if (static_cast<size_t>(pos - path) + namelen + 2 >= PATH_MAX)
        return nullptr;
    memcpy(pos, name, namelen);
    pos[namelen] = '/';
    pos[namelen + 1] = '\0';
    return pos + namelen + 1;
}

static int count_subheaders(struct ctl_table *table)
{
    int has_files = 0, nr_subheaders = 0;
    // An empty or missing table still needs a header.
    if (!table || !table->procname)
        return 1;
    for (struct ctl_table *entry = table; entry->procname; entry++) {
        if (entry->child)
            nr_subheaders += count_subheaders(entry->child);
        else
            has_files = 1;
    }
    return nr_subheaders + has_files;
}

static int register_leaf_sysctl_tables(const char *path, char *pos, struct ctl_table_header ***subheader,
                                       struct sysctl_set *set, struct ctl_table *table)
{
    struct ctl_table *ctl_table_arg = nullptr;
    int nr_files = 0, nr_dirs = 0, err = -ENOMEM;
    for (struct ctl_table *entry = table; entry->procname; entry++) {
        if (entry->child)
            nr_dirs++;
        else
            nr_files++;
    }
    struct ctl_table *files = table;
    // A table that mixes files and directories registers a copy of its
    // files.
    if (nr_dirs && nr_files) {
        files = static_cast<struct ctl_table *>(kcalloc(nr_files + 1, sizeof(struct ctl_table), GFP_KERNEL));
        if (!files)
            goto out;
        ctl_table_arg = files;
        struct ctl_table *new_entry = files;
        for (struct ctl_table *entry = table; entry->procname; entry++) {
            if (entry->child)
                continue;
            *new_entry++ = *entry;
        }
    }
    if (nr_files || !nr_dirs) {
        struct ctl_table_header *header = __register_sysctl_table(set, path, files);
        if (!header) {
            kfree(ctl_table_arg);
            goto out;
        }
        // Remember where to free the copy.
        header->table_arg = ctl_table_arg;
        **subheader = header;
        (*subheader)++;
    }
    for (struct ctl_table *entry = table; entry->procname; entry++) {
        if (!entry->child)
            continue;
        err = -ENAMETOOLONG;
        char *child_pos = append_path(path, pos, entry->procname);
        if (!child_pos)
            goto out;
        err = register_leaf_sysctl_tables(path, child_pos, subheader, set, entry->child);
        pos[0] = '\0';
        if (err)
            goto out;
    }
    err = 0;
out:
    return err;
}

struct ctl_table_header *__register_sysctl_paths(struct sysctl_set *set, const struct sysctl_path *path,
                                                 struct ctl_table *table)
{
    struct ctl_table *ctl_table_arg = table;
    int nr_subheaders = count_subheaders(table);
    struct ctl_table_header *header = nullptr, **subheaders, **subheader;
    auto *new_path = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
    if (!new_path)
        return nullptr;
    char *pos = new_path;
    pos[0] = '\0';
    for (const struct sysctl_path *component = path; component->procname; component++) {
        pos = append_path(new_path, pos, component->procname);
        if (!pos)
            goto out;
    }
    while (table->procname && table->child && !table[1].procname) {
        pos = append_path(new_path, pos, table->procname);
        if (!pos)
            goto out;
        table = table->child;
    }
    if (nr_subheaders == 1) {
        header = __register_sysctl_table(set, new_path, table);
        if (header)
            header->table_arg = ctl_table_arg;
    } else {
        header = static_cast<struct ctl_table_header *>(
            kzalloc(sizeof(*header) + sizeof(*subheaders) * nr_subheaders, GFP_KERNEL));
        if (!header)
            goto out;
        subheaders = reinterpret_cast<struct ctl_table_header **>(header + 1);
        subheader = subheaders;
        header->table_arg = ctl_table_arg;
        if (register_leaf_sysctl_tables(new_path, pos, &subheader, set, table))
            goto err_register_leaves;
    }
out:
    kfree(new_path);
    return header;

err_register_leaves:
    while (subheader > subheaders) {
        struct ctl_table_header *subh = *(--subheader);
        struct ctl_table *sub_table = subh->table_arg;
        unregister_sysctl_table(subh);
        kfree(sub_table);
    }
    kfree(header);
    header = nullptr;
    goto out;
}

struct ctl_table_header *register_sysctl_paths(const struct sysctl_path *path, struct ctl_table *table)
{
    return __register_sysctl_paths(&sysctl_table_root.default_set, path, table);
}

struct ctl_table_header *register_sysctl_table(struct ctl_table *table)
{
    static const struct sysctl_path null_path[] = {{}};
    return register_sysctl_paths(null_path, table);
}

void unregister_sysctl_table(struct ctl_table_header *header)
{
    if (!header)
        return;
    int nr_subheaders = count_subheaders(header->table_arg);
    if (unlikely(nr_subheaders > 1)) {
        auto **subheaders = reinterpret_cast<struct ctl_table_header **>(header + 1);
        for (int i = nr_subheaders - 1; i >= 0; i--) {
            struct ctl_table_header *subh = subheaders[i];
            struct ctl_table *table = subh->table_arg;
            unregister_sysctl_table(subh);
            kfree(table);
        }
        kfree(header);
        return;
    }
    spin_lock(&sysctl_lock);
    drop_sysctl_table(header);
    spin_unlock(&sysctl_lock);
}

void setup_sysctl_set(struct sysctl_set *set, struct sysctl_root *root, int (*is_seen)(struct sysctl_set *))
{
    memset(set, 0, sizeof(*set));
    set->is_seen = is_seen;
    init_header(&set->dir.header, root, set, nullptr, root_table);
}

void retire_sysctl_set(struct sysctl_set *set)
{
    WARN_ON(!RB_EMPTY_ROOT(&set->dir.entries));
}

void register_sysctl_root(struct sysctl_root *root) {}

void proc_sys_poll_notify(struct sysctl_poll *poll)
{
    if (!poll)
        return;
    atomic_inc(&poll->event);
    wake_up_interruptible(&poll->wait);
}

/* Inodes and their operations --------------------------------------------- */

extern const struct inode_operations proc_sys_inode_operations;
extern const struct file_operations proc_sys_file_operations;
extern const struct inode_operations proc_sys_dir_operations;
extern const struct file_operations proc_sys_dir_file_operations;
extern const struct dentry_operations proc_sys_dentry_operations;

static struct inode *proc_sys_make_inode(struct super_block *sb, struct ctl_table_header *head,
                                         struct ctl_table *table)
{
    struct inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    inode->i_ino = get_next_ino();
    spin_lock(&sysctl_lock);
    head->count++;
    spin_unlock(&sysctl_lock);
    struct proc_inode *ei = PROC_I(inode);
    ei->sysctl_head = head;
    ei->sysctl_entry = table;
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
    inode->i_mode = table->mode;
    if (!S_ISDIR(table->mode)) {
        inode->i_mode |= S_IFREG;
        inode->i_op = &proc_sys_inode_operations;
        inode->i_fop = &proc_sys_file_operations;
    } else {
        inode->i_op = &proc_sys_dir_operations;
        inode->i_fop = &proc_sys_dir_file_operations;
        if (is_empty_dir(head))
            make_empty_dir_inode(inode);
    }
    return inode;
}

/* /proc/sys itself shows the top directory of the default set. */
static struct ctl_table_header *grab_header(struct inode *inode)
{
    struct ctl_table_header *head = PROC_I(inode)->sysctl_head;
    if (!head)
        head = &sysctl_table_root.default_set.dir.header;
    return sysctl_head_grab(head);
}

static struct dentry *proc_sys_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    struct ctl_table_header *head = grab_header(dir);
    struct ctl_table_header *h = nullptr;
    const struct qstr *name = &dentry->d_name;
    struct dentry *err = static_cast<struct dentry *>(ERR_PTR(-ENOENT));
    if (IS_ERR(head))
        return reinterpret_cast<struct dentry *>(head);
    struct sysctl_dir *ctl_dir = header_dir(head);
    spin_lock(&sysctl_lock);
    struct ctl_table *p = lookup_entry(&h, ctl_dir, reinterpret_cast<const char *>(name->name), name->len);
    spin_unlock(&sysctl_lock);
    if (!p)
        goto out;
    if (S_ISLNK(p->mode)) {
        int ret = sysctl_follow_link(&h, &p, current->nsproxy);
        err = static_cast<struct dentry *>(ERR_PTR(ret));
        if (ret)
            goto out;
    }
    {
        err = static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
        struct inode *inode = proc_sys_make_inode(dir->i_sb, h, p);
        if (!inode)
            goto out;
        err = nullptr;
        d_set_d_op(dentry, &proc_sys_dentry_operations);
        d_add(dentry, inode);
    }
out:
    if (h)
        sysctl_head_finish(h);
    sysctl_head_finish(head);
    return err;
}

static ssize_t proc_sys_call_handler(struct file *filp, char *buf, size_t count, loff_t *ppos, int write);

static int sysctl_perm(struct ctl_table_header *head, struct ctl_table *table, int op)
{
    struct sysctl_root *root = head->root;
    int mode = root->permissions ? root->permissions(head, table) : table->mode;
    if (current_euid() == GLOBAL_ROOT_UID)
        mode >>= 6;
    else if (in_egroup_p(GLOBAL_ROOT_GID))
        mode >>= 3;
    if ((op & ~mode & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0)
        return 0;
    return -EACCES;
}

static int proc_sys_permission(struct inode *inode, int mask)
{
    // Tunables are never executable.
    if ((mask & MAY_EXEC) && S_ISREG(inode->i_mode))
        return -EACCES;
    struct ctl_table_header *head = grab_header(inode);
    if (IS_ERR(head))
        return static_cast<int>(PTR_ERR(head));
    struct ctl_table *table = PROC_I(inode)->sysctl_entry;
    int error;
    if (!table)  // global root
        error = (mask & MAY_WRITE) ? -EACCES : 0;
    else
        error = sysctl_perm(head, table, mask & ~MAY_NOT_BLOCK);
    sysctl_head_finish(head);
    return error;
}

static int proc_sys_setattr(struct dentry *dentry, struct iattr *attr)
{
    struct inode *inode = dentry->d_inode;
    if (attr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID))
        return -EPERM;
    int error = inode_change_ok(inode, attr);
    if (error)
        return error;
    setattr_copy(inode, attr);
    mark_inode_dirty(inode);
    return 0;
}

static int proc_sys_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
    struct inode *inode = dentry->d_inode;
    struct ctl_table_header *head = grab_header(inode);
    if (IS_ERR(head))
        return static_cast<int>(PTR_ERR(head));
    struct ctl_table *table = PROC_I(inode)->sysctl_entry;
    generic_fillattr(inode, stat);
    if (table)
        stat->mode = (stat->mode & S_IFMT) | (table->mode & 0777);
    sysctl_head_finish(head);
    return 0;
}

static ssize_t proc_sys_call_handler(struct file *filp, char *buf, size_t count, loff_t *ppos, int write)
{
    struct inode *inode = file_inode(filp);
    struct ctl_table_header *head = grab_header(inode);
    struct ctl_table *table = PROC_I(inode)->sysctl_entry;
    if (IS_ERR(head))
        return PTR_ERR(head);
    // A denied call here is an error of the caller's rights at the time
    // of the call, not of the open.
    ssize_t error = -EPERM;
    if (sysctl_perm(head, table, write ? MAY_WRITE : MAY_READ) == 0) {
        error = -EINVAL;
        if (table->proc_handler) {
            size_t res = count;
            error = table->proc_handler(table, write, buf, &res, ppos);
            if (!error)
                error = static_cast<ssize_t>(res);
        }
    }
    sysctl_head_finish(head);
    return error;
}

static ssize_t proc_sys_read(struct file *filp, char *buf, size_t count, loff_t *ppos)
{
    return proc_sys_call_handler(filp, buf, count, ppos, 0);
}

static ssize_t proc_sys_write(struct file *filp, const char *buf, size_t count, loff_t *ppos)
{
    return proc_sys_call_handler(filp, const_cast<char *>(buf), count, ppos, 1);
}

static int proc_sys_open(struct inode *inode, struct file *filp)
{
    struct ctl_table_header *head = grab_header(inode);
    if (IS_ERR(head))
        return static_cast<int>(PTR_ERR(head));
    struct ctl_table *table = PROC_I(inode)->sysctl_entry;
    if (table->poll)
        filp->private_data = reinterpret_cast<void *>(
            static_cast<unsigned long>(atomic_read(&table->poll->event)));
    sysctl_head_finish(head);
    return 0;
}

static unsigned int proc_sys_poll(struct file *filp, poll_table *wait)
{
    struct inode *inode = file_inode(filp);
    struct ctl_table_header *head = grab_header(inode);
    struct ctl_table *table = PROC_I(inode)->sysctl_entry;
    unsigned int ret = POLLIN | POLLOUT | POLLRDNORM;
    if (IS_ERR(head))
        return POLLERR | POLLHUP;
    if (table->proc_handler && table->poll) {
        unsigned long event = static_cast<unsigned long>(atomic_read(&table->poll->event));
        poll_wait(filp, &table->poll->wait, wait);
        if (reinterpret_cast<unsigned long>(filp->private_data) != event) {
            filp->private_data = reinterpret_cast<void *>(event);
            ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
        }
    }
    sysctl_head_finish(head);
    return ret;
}

const struct file_operations proc_sys_file_operations = {
    .llseek = default_llseek,
    .read = proc_sys_read,
    .write = proc_sys_write,
    .poll = proc_sys_poll,
    .open = proc_sys_open,
};

const struct inode_operations proc_sys_inode_operations = {
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

/* Finds or makes the cached dentry of one entry and emits it. */
static bool proc_sys_fill_cache(struct file *file, struct dir_context *ctx, struct ctl_table_header *head,
                                struct ctl_table *table)
{
    struct dentry *dir = file->f_path.dentry;
    struct qstr qname;
    qname.name = reinterpret_cast<const unsigned char *>(table->procname);
    qname.len = static_cast<u32>(strlen(table->procname));
    qname.hash = full_name_hash(qname.name, qname.len);
    struct dentry *child = d_lookup(dir, &qname);
    if (!child) {
        child = d_alloc(dir, &qname);
        if (!child)
            return false;
        struct inode *inode = proc_sys_make_inode(dir->d_sb, head, table);
        if (!inode) {
            dput(child);
            return false;
        }
        d_set_d_op(child, &proc_sys_dentry_operations);
        d_add(child, inode);
    }
    struct inode *inode = child->d_inode;
    u64 ino = inode ? inode->i_ino : 0;
    unsigned type = inode ? inode->i_mode >> 12 : DT_UNKNOWN;
    dput(child);
    return dir_emit(ctx, table->procname, static_cast<int>(qname.len), ino, type);
}

static bool proc_sys_link_fill_cache(struct file *file, struct dir_context *ctx, struct ctl_table_header *head,
                                     struct ctl_table *table)
{
    bool ret = true;
    head = sysctl_head_grab(head);
    if (IS_ERR(head))
        return true;  // skipped, the position moves past it
    if (S_ISLNK(table->mode)) {
        // A link that cannot be followed is skipped.
        int err = sysctl_follow_link(&head, &table, current->nsproxy);
        if (err)
            goto out;
    }
    ret = proc_sys_fill_cache(file, ctx, head, table);
out:
    sysctl_head_finish(head);
    return ret;
}

static bool scan(struct ctl_table_header *head, struct ctl_table *table, unsigned long *pos, struct file *file,
                 struct dir_context *ctx)
{
    if ((*pos)++ < static_cast<unsigned long>(ctx->pos))
        return true;
    bool res;
    if (unlikely(S_ISLNK(table->mode)))
        res = proc_sys_link_fill_cache(file, ctx, head, table);
    else
        res = proc_sys_fill_cache(file, ctx, head, table);
    if (res)
        ctx->pos = static_cast<loff_t>(*pos);
    return res;
}

static int proc_sys_readdir(struct file *file, struct dir_context *ctx)
{
    struct ctl_table_header *head = grab_header(file_inode(file));
    if (IS_ERR(head))
        return static_cast<int>(PTR_ERR(head));
    struct sysctl_dir *ctl_dir = header_dir(head);
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR))
            goto out;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        struct dentry *parent = file->f_path.dentry->d_parent;
        if (!dir_emit(ctx, "..", 2, parent->d_inode->i_ino, DT_DIR))
            goto out;
        ctx->pos = 2;
    }
    {
        unsigned long pos = 2;
        struct ctl_table_header *h = nullptr;
        struct ctl_table *entry;
        for (first_entry(ctl_dir, &h, &entry); h; next_entry(&h, &entry)) {
            if (!scan(h, entry, &pos, file, ctx)) {
                sysctl_head_finish(h);
                break;
            }
        }
    }
out:
    sysctl_head_finish(head);
    return 0;
}

const struct file_operations proc_sys_dir_file_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_sys_readdir,
};

const struct inode_operations proc_sys_dir_operations = {
    .lookup = proc_sys_lookup,
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

static int proc_sys_revalidate(struct dentry *dentry, unsigned int flags)
{
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    struct inode *inode = dentry->d_inode;
    if (!inode)
        return 0;
    struct ctl_table_header *head = PROC_I(inode)->sysctl_head;
    return !head || !head->unregistering;
}

static int proc_sys_delete(const struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    if (!inode)
        return 0;
    struct ctl_table_header *head = PROC_I(inode)->sysctl_head;
    return head && head->unregistering != nullptr;
}

static int sysctl_is_seen(struct ctl_table_header *p)
{
    struct sysctl_set *set = p->set;
    int res;
    spin_lock(&sysctl_lock);
    if (p->unregistering)
        res = 0;
    else if (!set->is_seen)
        res = 1;
    else
        res = set->is_seen(set);
    spin_unlock(&sysctl_lock);
    return res;
}

static int proc_sys_compare(const struct dentry *parent, const struct dentry *dentry, unsigned int len,
                            const char *str, const struct qstr *name)
{
    // Called in the lockless walk: the inode may be going away.
    struct inode *inode = READ_ONCE(dentry->d_inode);
    if (name->len != len)
        return 1;
    if (memcmp(name->name, str, len))
        return 1;
    if (!inode)
        return 1;
    struct ctl_table_header *head = READ_ONCE(PROC_I(inode)->sysctl_head);
    return !head || !sysctl_is_seen(head);
}

const struct dentry_operations proc_sys_dentry_operations = {
    .revalidate = proc_sys_revalidate,
    .compare = proc_sys_compare,
    .delete_dentry = proc_sys_delete,
};

void proc_sys_init(void)
{
    struct proc_dir_entry *proc_sys_root = proc_mkdir("sys", nullptr);
    if (!proc_sys_root)
        return;
    proc_sys_root->inode_ops = &proc_sys_dir_operations;
    proc_sys_root->file_ops = &proc_sys_dir_file_operations;
    proc_sys_root->nlink = 0;
    sysctl_init();
}

}  // extern "C"
