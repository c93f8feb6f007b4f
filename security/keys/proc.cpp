// /proc/keys (one line per key the reader may view) and /proc/key-users
// (one line per user owning keys, with the quota in use). Key payloads are
// never shown: only what the type's describe gives.
#include <vexlo/err.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/kernel.h>
#include <vexlo/printk.h>
#include <vexlo/proc_fs.h>
#include <vexlo/seq_file.h>
#include <vexlo/sprintf.h>

#include "internal.h"

namespace {

key *key_at_or_after(key_serial_t id)
{
    rb_node *n = key_serial_tree.rb_node;
    key *minkey = nullptr;
    while (n) {
        key *k = rb_entry(n, key, serial_node);
        if (id < k->serial) {
            if (!minkey || minkey->serial > k->serial)
                minkey = k;
            n = n->rb_left;
        } else if (id > k->serial) {
            n = n->rb_right;
        } else {
            return k;
        }
    }
    return minkey;
}

}  // namespace

extern "C" {

void *proc_keys_start(struct seq_file *p, loff_t *_pos)
{
    spin_lock(&key_serial_lock);
    if (*_pos > 0x7fffffff)
        return nullptr;
    key *k = key_at_or_after(static_cast<key_serial_t>(*_pos));
    if (!k)
        return nullptr;
    *_pos = k->serial;
    return &k->serial_node;
}

void *proc_keys_next(struct seq_file *p, void *v, loff_t *_pos)
{
    rb_node *n = rb_next(static_cast<rb_node *>(v));
    if (n)
        *_pos = rb_entry(n, key, serial_node)->serial;
    else
        *_pos = 0x80000000LL;
    return n;
}

void proc_keys_stop(struct seq_file *p, void *v) { spin_unlock(&key_serial_lock); }

int proc_keys_show(struct seq_file *m, void *v)
{
    key *k = rb_entry(static_cast<rb_node *>(v), key, serial_node);
    key_ref_t key_ref = make_key_ref(k, false);

    if (k->perm & KEY_POS_VIEW) {
        keyring_search_context ctx;
        init_search_for_key(&ctx, k);
        key_ref_t skey = search_my_process_keyrings(&ctx);
        if (!IS_ERR(skey)) {
            key_ref_put(skey);
            key_ref = make_key_ref(k, true);
        }
    }
    if (key_task_permission(key_ref, current->cred, KEY_NEED_VIEW) < 0)
        return 0;

    long now = key_now();
    char xbuf[16];
    if (k->expiry == 0) {
        snprintf(xbuf, sizeof(xbuf), "perm");
    } else if (now >= k->expiry) {
        snprintf(xbuf, sizeof(xbuf), "expd");
    } else {
        unsigned long r = k->expiry - now;
        if (r < 60)
            snprintf(xbuf, sizeof(xbuf), "%lus", r);
        else if (r < 60 * 60)
            snprintf(xbuf, sizeof(xbuf), "%lum", r / 60);
        else if (r < 60 * 60 * 24)
            snprintf(xbuf, sizeof(xbuf), "%luh", r / (60 * 60));
        else if (r < 60 * 60 * 24 * 7)
            snprintf(xbuf, sizeof(xbuf), "%lud", r / (60 * 60 * 24));
        else
            snprintf(xbuf, sizeof(xbuf), "%luw", r / (60 * 60 * 24 * 7));
    }
    auto flag = [k](int bit, char c) { return test_bit(bit, &k->flags) ? c : '-'; };
    kuid_t uid = k->uid == static_cast<kuid_t>(-1) ? overflowuid : k->uid;
    kgid_t gid = k->gid == static_cast<kgid_t>(-1) ? overflowgid : k->gid;
    seq_printf(m, "%08x %c%c%c%c%c%c%c %5d %4s %08x %5d %5d %-9.9s ", k->serial,
               flag(KF_INSTANTIATED, 'I'), flag(KF_REVOKED, 'R'), flag(KF_DEAD, 'D'), flag(KF_IN_QUOTA, 'Q'),
               flag(KF_UNDER_CONSTRUCTION, 'U'), flag(KF_NEGATIVE, 'N'), flag(KF_INVALIDATED, 'i'),
               atomic_read(&k->usage), xbuf, k->perm, uid, gid, k->type->name);
    rcu_read_lock();
    if (k->type->describe)
        k->type->describe(k, m);
    rcu_read_unlock();
    seq_putc(m, '\n');
    return 0;
}

void *proc_key_users_start(struct seq_file *p, loff_t *_pos)
{
    spin_lock(&key_user_lock);
    rb_node *n = rb_first(&key_user_tree);
    for (loff_t pos = *_pos; n && pos > 0; pos--)
        n = rb_next(n);
    return n;
}

void *proc_key_users_next(struct seq_file *p, void *v, loff_t *_pos)
{
    (*_pos)++;
    return rb_next(static_cast<rb_node *>(v));
}

void proc_key_users_stop(struct seq_file *p, void *v) { spin_unlock(&key_user_lock); }

int proc_key_users_show(struct seq_file *m, void *v)
{
    key_user *user = rb_entry(static_cast<rb_node *>(v), key_user, node);
    unsigned maxkeys = user->uid == 0 ? key_quota_root_maxkeys : key_quota_maxkeys;
    unsigned maxbytes = user->uid == 0 ? key_quota_root_maxbytes : key_quota_maxbytes;
    seq_printf(m, "%5u: %5d %d/%d %d/%d %d/%d\n", user->uid == static_cast<kuid_t>(-1) ? overflowuid : user->uid,
               atomic_read(&user->usage), atomic_read(&user->nkeys), atomic_read(&user->nikeys), user->qnkeys,
               maxkeys, user->qnbytes, maxbytes);
    return 0;
}

const struct seq_operations proc_keys_ops = {
    .start = proc_keys_start,
    .stop = proc_keys_stop,
    .next = proc_keys_next,
    .show = proc_keys_show,
};

const struct seq_operations proc_key_users_ops = {
    .start = proc_key_users_start,
    .stop = proc_key_users_stop,
    .next = proc_key_users_next,
    .show = proc_key_users_show,
};

static int proc_keys_open(struct inode *inode, struct file *file) { return seq_open(file, &proc_keys_ops); }
static int proc_key_users_open(struct inode *inode, struct file *file)
{
    return seq_open(file, &proc_key_users_ops);
}

const struct file_operations proc_keys_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_keys_open,
    .release = seq_release,
};

const struct file_operations proc_key_users_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_key_users_open,
    .release = seq_release,
};

}  // extern "C"

namespace {

int __init key_proc_init(void)
{
    if (!proc_create("keys", 0, nullptr, &proc_keys_fops))
        panic("Cannot create /proc/keys\n");
    if (!proc_create("key-users", 0, nullptr, &proc_key_users_fops))
        panic("Cannot create /proc/key-users\n");
    return 0;
}

}  // namespace

device_initcall(key_proc_init);
