/* Buffers shared between drivers and with user space as files: exported by
 * one driver, attached and mapped by others, guarded by the fences of a
 * reservation object. */
#pragma once

#include <vexlo/fence.h>
#include <vexlo/fs.h>
#include <vexlo/list.h>
#include <vexlo/mutex.h>
#include <vexlo/reservation.h>
#include <vexlo/scatterlist.h>
#include <vexlo/wait.h>
#include <vexlo/workqueue.h>

struct dma_buf;
struct dma_buf_attachment;
struct vm_area_struct;
struct seq_file;

struct dma_buf_ops {
    int (*attach)(struct dma_buf *dmabuf, struct device *dev, struct dma_buf_attachment *attach);
    void (*detach)(struct dma_buf *dmabuf, struct dma_buf_attachment *attach);
    struct sg_table *(*map_dma_buf)(struct dma_buf_attachment *attach, int direction);
    void (*unmap_dma_buf)(struct dma_buf_attachment *attach, struct sg_table *sgt, int direction);
    void (*release)(struct dma_buf *dmabuf);
    int (*begin_cpu_access)(struct dma_buf *dmabuf, size_t start, size_t len, int direction);
    void (*end_cpu_access)(struct dma_buf *dmabuf, size_t start, size_t len, int direction);
    void *(*kmap_atomic)(struct dma_buf *dmabuf, unsigned long page_num);
    void (*kunmap_atomic)(struct dma_buf *dmabuf, unsigned long page_num, void *addr);
    void *(*kmap)(struct dma_buf *dmabuf, unsigned long page_num);
    void (*kunmap)(struct dma_buf *dmabuf, unsigned long page_num, void *addr);
    int (*mmap)(struct dma_buf *dmabuf, struct vm_area_struct *vma);
    void *(*vmap)(struct dma_buf *dmabuf);
    void (*vunmap)(struct dma_buf *dmabuf, void *vaddr);
};

struct dma_buf_poll_cb_t {
    struct fence_cb cb;
    wait_queue_head_t *poll;
    unsigned long active;  // armed poll events, 0 when no callback is armed (under poll.lock)
    struct work_struct put_work;  // drops the armed callback's file reference where it may be the last
};

struct dma_buf {
    size_t size;
    struct file *file;
    struct list_head attachments;  // under lock
    const struct dma_buf_ops *ops;
    struct mutex lock;  // guards attachments, vmapping_counter, vmap_ptr
    unsigned vmapping_counter;
    void *vmap_ptr;
    const char *exp_name;
    struct list_head list_node;  // in db_list, under its lock
    void *priv;
    struct reservation_object *resv;
    wait_queue_head_t poll;
    struct dma_buf_poll_cb_t cb_excl, cb_shared;
};

struct dma_buf_attachment {
    struct dma_buf *dmabuf;
    struct device *dev;
    struct list_head node;
    void *priv;
};

struct dma_buf_export_info {
    const char *exp_name;
    const struct dma_buf_ops *ops;
    size_t size;
    int flags;
    struct reservation_object *resv;
    void *priv;
};

__BEGIN_C
struct dma_buf *dma_buf_export(const struct dma_buf_export_info *exp_info);
int dma_buf_fd(struct dma_buf *dmabuf, int flags);
struct dma_buf *dma_buf_get(int fd);
void dma_buf_put(struct dma_buf *dmabuf);
struct dma_buf_attachment *dma_buf_attach(struct dma_buf *dmabuf, struct device *dev);
void dma_buf_detach(struct dma_buf *dmabuf, struct dma_buf_attachment *dmabuf_attach);
struct sg_table *dma_buf_map_attachment(struct dma_buf_attachment *attach, int direction);
void dma_buf_unmap_attachment(struct dma_buf_attachment *attach, struct sg_table *sg_table, int direction);
int dma_buf_begin_cpu_access(struct dma_buf *dmabuf, size_t start, size_t len, int direction);
void dma_buf_end_cpu_access(struct dma_buf *dmabuf, size_t start, size_t len, int direction);
void *dma_buf_kmap_atomic(struct dma_buf *dmabuf, unsigned long page_num);
void dma_buf_kunmap_atomic(struct dma_buf *dmabuf, unsigned long page_num, void *vaddr);
void *dma_buf_kmap(struct dma_buf *dmabuf, unsigned long page_num);
void dma_buf_kunmap(struct dma_buf *dmabuf, unsigned long page_num, void *vaddr);
int dma_buf_mmap(struct dma_buf *dmabuf, struct vm_area_struct *vma, unsigned long pgoff);
void *dma_buf_vmap(struct dma_buf *dmabuf);
void dma_buf_vunmap(struct dma_buf *dmabuf, void *vaddr);
int dma_buf_debugfs_create_file(const char *name, int (*write)(struct seq_file *));
__END_C
