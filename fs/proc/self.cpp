/* The "self" and "thread-self" links at the top of /proc: they name the
 * reader's own process (and thread) directory. */
#include <vexlo/dcache.h>
#include <vexlo/errno.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include "internal.h"

extern "C" {

unsigned int self_inum, thread_self_inum;
// Made with the super block, dropped when it dies.
static struct dentry *self_dentry, *thread_self_dentry;

static int proc_self_readlink(struct dentry *dentry, char *buffer, int buflen)
{
    return generic_readlink(dentry, buffer, buflen);
}

static void *proc_self_follow_link(struct dentry *dentry, struct walk_state *nd)
{
    int tgid = current->tgid;
    char *name = static_cast<char *>(ERR_PTR(-ENOENT));
    if (tgid) {
        name = static_cast<char *>(kmalloc(12, GFP_KERNEL));
        if (!name)
            name = static_cast<char *>(ERR_PTR(-ENOMEM));
        else
            sprintf(name, "%d", tgid);
    }
    nd_set_link(nd, name);
    return nullptr;
}

static void *proc_thread_self_follow_link(struct dentry *dentry, struct walk_state *nd)
{
    int tgid = current->tgid, pid = current->pid;
    char *name = static_cast<char *>(ERR_PTR(-ENOENT));
    if (pid) {
        name = static_cast<char *>(kmalloc(30, GFP_KERNEL));
        if (!name)
            name = static_cast<char *>(ERR_PTR(-ENOMEM));
        else
            sprintf(name, "%d/task/%d", tgid, pid);
    }
    nd_set_link(nd, name);
    return nullptr;
}

static void proc_self_put_link(struct dentry *dentry, struct walk_state *nd, void *cookie)
{
    char *s = nd_get_link(nd);
    if (!IS_ERR(s))
        kfree(s);
}

static const struct inode_operations proc_self_inode_operations = {
    .follow_link = proc_self_follow_link,
    .readlink = proc_self_readlink,
    .put_link = proc_self_put_link,
};

static const struct inode_operations proc_thread_self_inode_operations = {
    .follow_link = proc_thread_self_follow_link,
    .readlink = proc_self_readlink,
    .put_link = proc_self_put_link,
};

static int setup_link(struct super_block *s, const char *name, unsigned int inum,
                      const struct inode_operations *iops, struct dentry **out)
{
    struct inode *root_inode = s->s_root->d_inode;
    int ret = -ENOMEM;
    mutex_lock(&root_inode->i_mutex);
    struct dentry *link = d_alloc_name(s->s_root, name);
    if (link) {
        struct inode *inode = new_inode_pseudo(s);
        if (inode) {
            inode->i_ino = inum;
            inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
            inode->i_mode = S_IFLNK | S_IRWXUGO;
            inode->i_uid = 0;
            inode->i_gid = 0;
            inode->i_op = iops;
            d_add(link, inode);
            ret = 0;
        } else {
            dput(link);
        }
    }
    mutex_unlock(&root_inode->i_mutex);
    if (ret) {
        pr_err("proc_fill_super: can't allocate /proc/%s\n", name);
        return ret;
    }
    *out = link;
    return 0;
}

int proc_setup_self(struct super_block *s)
{
    return setup_link(s, "self", self_inum, &proc_self_inode_operations, &self_dentry);
}

int proc_setup_thread_self(struct super_block *s)
{
    return setup_link(s, "thread-self", thread_self_inum, &proc_thread_self_inode_operations,
                      &thread_self_dentry);
}

void proc_self_init(void) { proc_alloc_inum(&self_inum); }
void proc_thread_self_init(void) { proc_alloc_inum(&thread_self_inum); }

void proc_kill_sb(struct super_block *sb)
{
    if (self_dentry)
        dput(self_dentry);
    if (thread_self_dentry)
        dput(thread_self_dentry);
    self_dentry = thread_self_dentry = nullptr;
    kill_anon_super(sb);
}

}  // extern "C"
