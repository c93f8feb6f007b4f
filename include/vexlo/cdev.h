/* Character devices: reserved device-number ranges and the registered
 * devices that serve them. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/kobject.h>
#include <vexlo/list.h>
#include <vexlo/types.h>

struct file_operations;
struct inode;
struct file;
struct module;
struct seq_file;

#define CHRDEV_MAJOR_HASH_SIZE 255

struct cdev {
    struct kobject kobj;
    struct module *owner;
    const struct file_operations *ops;
    struct list_head list;  // inodes linked to this device, under cdev_lock
    u32 dev;
    unsigned int count;
};

__BEGIN_C
int register_chrdev_region(u32 from, unsigned count, const char *name);
int alloc_chrdev_region(u32 *dev, unsigned baseminor, unsigned count, const char *name);
void unregister_chrdev_region(u32 from, unsigned count);
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);
struct cdev *cdev_alloc(void);
void cdev_init(struct cdev *cdev, const struct file_operations *fops);
int cdev_add(struct cdev *p, u32 dev, unsigned count);
void cdev_del(struct cdev *p);
void cdev_put(struct cdev *p);
void cd_forget(struct inode *inode);
int chrdev_open(struct inode *inode, struct file *filp);
void chrdev_show(struct seq_file *f, long offset);
void chrdev_init(void);
__END_C
