// The object tree seen through a sysfs mount: listing, attribute reads and
// writes through the file calls, links, and the tree's naming rules.
#include <crypto/internal/services.h>
#include <vexlo/fs.h>
#include <vexlo/kernfs.h>
#include <vexlo/ktest.h>
#include <vexlo/kobject.h>
#include <vexlo/namei.h>
#include <vexlo/sprintf.h>
#include <vexlo/mount.h>
#include <vexlo/string.h>
#include <vexlo/sysfs.h>

extern "C" long sys_mkdir(const char *pathname, int mode);
extern "C" long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data);

namespace {

int stored_value = 42;
size_t last_store_count;
char last_store[16];

ssize_t value_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", stored_value);
}

ssize_t value_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
    last_store_count = count;
    strlcpy(last_store, buf, sizeof(last_store));
    stored_value = static_cast<int>(simple_strtol(buf, nullptr, 10));
    return count;
}

struct kobj_attribute value_attr = __ATTR(value, 0644, value_show, value_store);

struct listing {
    struct dir_context ctx;
    char names[512];
    int dots;
};

int collect(struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned type)
{
    listing *l = container_of(ctx, listing, ctx);
    if (name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.'))) {
        l->dots++;
        return 0;
    }
    strlcat(l->names, "/", sizeof(l->names));
    size_t n = strlen(l->names);
    if (n + len + 1 < sizeof(l->names)) {
        memcpy(l->names + n, name, len);
        l->names[n + len] = 0;
    }
    return 0;
}

bool listed(const listing &l, const char *name)
{
    char key[64] = "/";
    strlcat(key, name, sizeof(key));
    for (const char *p = strstr(l.names, key); p; p = strstr(p + 1, key))
        if (p[strlen(key)] == '/' || p[strlen(key)] == 0)
            return true;
    return false;
}

const char *read_text(const char *path)
{
    static char buf[64];
    buf[0] = 0;
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0)
        return "";
    long n = sys_read(fd, buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = 0;
    sys_close(fd);
    return buf;
}

}  // namespace

KTEST(kernfs, name_hash_and_paths)
{
    KT_EXPECT_EQ(t, kernfs_name_hash("abc", nullptr), 2281642u);
    KT_EXPECT_EQ(t, kernfs_name_hash("", nullptr), 2u);
    struct kernfs_root *root = kernfs_create_root(nullptr, 0, nullptr);
    KT_EXPECT_TRUE(t, !IS_ERR(root));
    if (IS_ERR(root))
        return;
    struct kernfs_node *a = kernfs_create_dir(root->kn, "a", 0755, nullptr);
    struct kernfs_node *b = kernfs_create_dir(a, "bb", 0755, nullptr);
    KT_EXPECT_TRUE(t, !IS_ERR(a) && !IS_ERR(b));
    KT_EXPECT_EQ(t, PTR_ERR(kernfs_create_dir(a, "bb", 0755, nullptr)), -EEXIST);
    struct kernfs_node *e = kernfs_create_empty_dir(root->kn, "mnt");
    KT_EXPECT_EQ(t, PTR_ERR(kernfs_create_dir(e, "x", 0755, nullptr)), -ENOENT);
    char buf[16];
    KT_EXPECT_STREQ(t, kernfs_path(root->kn, buf, sizeof(buf)), "/");
    KT_EXPECT_STREQ(t, kernfs_path(b, buf, sizeof(buf)), "/a/bb");
    char tiny[5];
    KT_EXPECT_TRUE(t, kernfs_path(b, tiny, sizeof(tiny)) == nullptr && tiny[0] == 0);
    KT_EXPECT_EQ(t, kernfs_rename_ns(root->kn, root->kn, "x", nullptr), -EINVAL);
    KT_EXPECT_EQ(t, kernfs_rename_ns(b, a, "bb", nullptr), 0);
    KT_EXPECT_EQ(t, kernfs_rename_ns(b, root->kn, "c", nullptr), 0);
    KT_EXPECT_STREQ(t, kernfs_path(b, buf, sizeof(buf)), "/c");
    // Removing a subtree deactivates every node; a second removal is a no-op.
    kernfs_get(a);
    kernfs_remove(a);
    KT_EXPECT_TRUE(t, atomic_read(&a->active) == KNODE_DEACTIVATED_BIAS);
    KT_EXPECT_TRUE(t, kernfs_find_and_get(root->kn, "a") == nullptr);
    kernfs_remove(a);
    kernfs_put(a);
    kernfs_destroy_root(root);
}

KTEST(sysfs, mount_list_read_write_link)
{
    struct kobject *obj = kobject_create_and_add("ktest_obj", nullptr);
    struct kobject *target = kobject_create_and_add("ktest_target", obj);
    KT_EXPECT_TRUE(t, obj && target);
    if (!obj || !target)
        return;
    KT_EXPECT_EQ(t, sysfs_create_file(obj, &value_attr.attr), 0);
    KT_EXPECT_EQ(t, sysfs_create_file(obj, &value_attr.attr), -EEXIST);
    KT_EXPECT_EQ(t, sysfs_create_link(nullptr, target, "ktest_link"), 0);
    sys_mkdir("/ktsys", 0755);
    KT_EXPECT_EQ(t, sys_mount("sysfs", "/ktsys", "sysfs", 0, nullptr), 0);

    struct file *dir = filp_open("/ktsys", O_RDONLY | O_DIRECTORY, 0);
    KT_EXPECT_TRUE(t, !IS_ERR(dir));
    if (!IS_ERR(dir)) {
        listing l = {};
        l.ctx.actor = collect;
        KT_EXPECT_EQ(t, dir->f_op->iterate(dir, &l.ctx), 0);
        KT_EXPECT_EQ(t, l.ctx.pos, INT_MAX);
        KT_EXPECT_EQ(t, l.dots, 2);
        KT_EXPECT_TRUE(t, listed(l, "ktest_obj"));
        KT_EXPECT_TRUE(t, listed(l, "ktest_link"));
        KT_EXPECT_TRUE(t, listed(l, "devices"));
        // A finished listing stays finished.
        listing again = {};
        again.ctx.actor = collect;
        again.ctx.pos = l.ctx.pos;
        dir->f_op->iterate(dir, &again.ctx);
        KT_EXPECT_EQ(t, again.dots, 0);
        KT_EXPECT_STREQ(t, again.names, "");
        fput(dir);
    }

    KT_EXPECT_STREQ(t, read_text("/ktsys/ktest_obj/value"), "42\n");
    long fd = sys_open("/ktsys/ktest_obj/value", O_WRONLY, 0);
    KT_EXPECT_TRUE(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_write(fd, "7\n", 2), 2);
    KT_EXPECT_EQ(t, last_store_count, 2u);
    KT_EXPECT_STREQ(t, last_store, "7\n");
    KT_EXPECT_EQ(t, sys_write(fd, "", 0), 0);
    KT_EXPECT_EQ(t, last_store_count, 2u);
    sys_close(fd);
    KT_EXPECT_STREQ(t, read_text("/ktsys/ktest_obj/value"), "7\n");

    // One byte at a time still comes from a single text.
    fd = sys_open("/ktsys/ktest_obj/value", O_RDONLY, 0);
    char c[4] = {};
    KT_EXPECT_EQ(t, sys_read(fd, &c[0], 1), 1);
    stored_value = 9;
    KT_EXPECT_EQ(t, sys_read(fd, &c[1], 1), 1);
    KT_EXPECT_EQ(t, sys_read(fd, &c[2], 1), 0);
    KT_EXPECT_STREQ(t, c, "7\n");
    sys_close(fd);

    char link[64] = {};
    KT_EXPECT_EQ(t, sys_readlink("/ktsys/ktest_link", link, sizeof(link) - 1), 22);
    KT_EXPECT_STREQ(t, link, "ktest_obj/ktest_target");
    KT_EXPECT_STREQ(t, read_text("/ktsys/ktest_link/../value"), "9\n");

    // A read-only mode refuses writers even for a privileged caller.
    KT_EXPECT_EQ(t, sysfs_chmod_file(obj, &value_attr.attr, 0444), 0);
    KT_EXPECT_EQ(t, sys_open("/ktsys/ktest_obj/value", O_WRONLY, 0), -EACCES);

    // Removed objects vanish from the view.
    sysfs_remove_link(nullptr, "ktest_link");
    kobject_put(target);
    kobject_put(obj);
    KT_EXPECT_TRUE(t, sys_open("/ktsys/ktest_obj/value", O_RDONLY, 0) < 0);
    struct path p;
    if (!kern_path("/ktsys", 0, &p)) {
        do_umount_path(&p, 0);
        path_put(&p);
    }
}
