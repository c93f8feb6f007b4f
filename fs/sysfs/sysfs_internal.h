// What the parts of sysfs share.
#pragma once

#include <vexlo/kernfs.h>
#include <vexlo/kobject.h>
#include <vexlo/spinlock.h>
#include <vexlo/sysfs.h>

__BEGIN_C
extern struct kernfs_root *sysfs_root;
extern spinlock_t sysfs_symlink_target_lock;
__END_C
