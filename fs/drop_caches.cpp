// /proc/sys/vm/drop_caches: throwing clean cached data away on request,
// mostly so that measurements can start from a cold cache.
#include <vexlo/fs.h>
#include <vexlo/mm.h>
#include <vexlo/pagemap.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/sysctl.h>
#include <vexlo/vmstat.h>
#include "internal.h"

extern "C" {

int sysctl_drop_caches;

namespace {

bool drop_caches_quiet;  // set for good once a value with bit 4 was written

void drop_pagecache_sb(struct super_block *sb, void *unused)
{
    struct inode *inode, *toput_inode = nullptr;
    spin_lock(&inode_sb_list_lock);
    list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
        spin_lock(&inode->i_lock);
        if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || inode->i_mapping->nrpages == 0) {
            spin_unlock(&inode->i_lock);
            continue;
        }
        __iget(inode);
        spin_unlock(&inode->i_lock);
        spin_unlock(&inode_sb_list_lock);
        // Dirty, locked, mapped and under-writeback pages stay.
        invalidate_mapping_pages(inode->i_mapping, 0, ~0UL);
        // Our reference keeps this inode on the list for the walk to go on
        // from it; the last one may free the inode, so not under the lock.
        if (toput_inode)
            iput(toput_inode);
        toput_inode = inode;
        spin_lock(&inode_sb_list_lock);
    }
    spin_unlock(&inode_sb_list_lock);
    if (toput_inode)
        iput(toput_inode);
}

}  // namespace

int drop_caches_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *length,
                               loff_t *ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, length, ppos);
    if (ret)
        return ret;
    if (write) {
        if (sysctl_drop_caches & 1) {
            iterate_supers(drop_pagecache_sb, nullptr);
            count_vm_events(DROP_PAGECACHE, 1);
        }
        if (sysctl_drop_caches & 2) {
            drop_slab();
            count_vm_events(DROP_SLAB, 1);
        }
        if (!drop_caches_quiet)
            pr_info("%s (%d): drop_caches: %d\n", current->comm, task_pid_nr(current), sysctl_drop_caches);
        drop_caches_quiet |= sysctl_drop_caches & 4;
    }
    return 0;
}

}  // extern "C"
