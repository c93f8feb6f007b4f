/* Relay channels: per-processor rings of equal sub-buffers that kernel
 * code fills with records and user programs read through a file per
 * processor (read, poll, splice or mmap). */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/fs.h>
#include <vexlo/irqflags.h>
#include <vexlo/smp.h>
#include <vexlo/kref.h>
#include <vexlo/list.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>
#include <vexlo/types.h>
#include <vexlo/wait.h>

#define RELAYFS_CHANNEL_VERSION 7
#define RELAY_NR_BUFS 2  // possible processors

struct dentry;
struct rchan;

struct rchan_buf {
    void *start;         // the buffer, mapped contiguously
    void *data;          // current sub-buffer
    size_t offset;       // write offset in it; subbuf_size + 1: writer stopped
    size_t subbufs_produced, subbufs_consumed;
    struct rchan *chan;
    wait_queue_head_t read_wait;
    struct timer_list timer;  // wakes readers a jiffy after a switch
    struct dentry *dentry;
    struct kref kref;  // the channel's plus one per open file
    struct page **page_array;
    unsigned int page_count;
    unsigned int finalized;
    size_t *padding;
    size_t prev_padding;
    size_t bytes_consumed;
    size_t early_bytes;  // completed before the buffer had a file
    unsigned int cpu;
} __attribute__((aligned(32)));

struct rchan_callbacks {
    int (*subbuf_start)(struct rchan_buf *buf, void *subbuf, void *prev_subbuf, size_t prev_padding);
    void (*buf_mapped)(struct rchan_buf *buf, struct file *filp);
    void (*buf_unmapped)(struct rchan_buf *buf, struct file *filp);
    struct dentry *(*create_buf_file)(const char *filename, struct dentry *parent, umode_t mode,
                                      struct rchan_buf *buf, int *is_global);
    int (*remove_buf_file)(struct dentry *dentry);
};

struct rchan {
    u32 version;
    size_t subbuf_size;
    size_t n_subbufs;
    size_t alloc_size;
    struct rchan_callbacks *cb;
    struct kref kref;  // one for the channel plus one per buffer
    void *private_data;
    size_t last_toobig;
    struct rchan_buf *buf[RELAY_NR_BUFS];
    int is_global;
    struct list_head list;  // in relay_channels, under relay_channels_mutex
    struct dentry *parent;
    int has_base_filename;
    char base_filename[255];
};

__BEGIN_C
struct rchan *relay_open(const char *base_filename, struct dentry *parent, size_t subbuf_size, size_t n_subbufs,
                         struct rchan_callbacks *cb, void *private_data);
int relay_late_setup_files(struct rchan *chan, const char *base_filename, struct dentry *parent);
void relay_close(struct rchan *chan);
void relay_flush(struct rchan *chan);
void relay_subbufs_consumed(struct rchan *chan, unsigned int cpu, size_t consumed);
void relay_reset(struct rchan *chan);
int relay_buf_full(struct rchan_buf *buf);
size_t relay_switch_subbuf(struct rchan_buf *buf, size_t length);
extern const struct file_operations relay_file_operations;
__END_C

/* Appends a record to a buffer; a processor writes only its own buffer
 * and a global buffer's client serialises its writers. */
static inline void __relay_write_buf(struct rchan_buf *buf, const void *data, size_t length)
{
    if (buf->offset + length > buf->chan->subbuf_size)
        length = relay_switch_subbuf(buf, length);
    if (!length)
        return;
    memcpy(static_cast<char *>(buf->data) + buf->offset, data, length);
    buf->offset += length;
}

/* Appends a record to the current processor's buffer. */
static inline void relay_write(struct rchan *chan, const void *data, size_t length)
{
    unsigned long flags;
    local_irq_save(flags);
    struct rchan_buf *buf = chan->buf[chan->is_global ? 0 : smp_processor_id()];
    if (buf)
        __relay_write_buf(buf, data, length);
    local_irq_restore(flags);
}
