/* Sequential text files: an iterator over records turned into a readable,
 * seekable file, generated into a growing kernel buffer. */
#pragma once

#include <stdarg.h>
#include <vexlo/compiler.h>
#include <vexlo/list.h>
#include <vexlo/mutex.h>
#include <vexlo/types.h>

struct file;
struct inode;
struct path;
struct dentry;
struct seq_operations;

struct seq_file {
    char *buf;
    size_t size;
    size_t start;   // first byte not yet copied to the reader
    size_t count;   // bytes not yet copied; == size: the record overflowed
    size_t pad_to;
    loff_t index;   // iterator position of the record at the head of buf
    loff_t read_at; // file position the state describes
    u64 version;
    struct mutex lock;  // serialises read and seek
    const struct seq_operations *op;
    int event_seq;
    void *private_;
};

struct seq_operations {
    void *(*start)(struct seq_file *m, loff_t *pos);
    void (*stop)(struct seq_file *m, void *v);
    void *(*next)(struct seq_file *m, void *v, loff_t *pos);
    int (*show)(struct seq_file *m, void *v);
};

#define SEQ_SKIP 1
#define SEQ_START_TOKEN ((void *)1)

static inline bool seq_has_overflowed(struct seq_file *m) { return m->count == m->size; }
static inline void seq_setwidth(struct seq_file *m, size_t size) { m->pad_to = m->count + size; }

__BEGIN_C
int seq_open(struct file *file, const struct seq_operations *op);
ssize_t seq_read(struct file *file, char *buf, size_t size, loff_t *ppos);
loff_t seq_lseek(struct file *file, loff_t offset, int whence);
int seq_release(struct inode *inode, struct file *file);
int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data);
int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data, size_t size);
int single_release(struct inode *inode, struct file *file);
void *__seq_open_private(struct file *f, const struct seq_operations *ops, int psize);
int seq_open_private(struct file *f, const struct seq_operations *ops, int psize);
int seq_release_private(struct inode *inode, struct file *file);
int seq_printf(struct seq_file *m, const char *fmt, ...) __printf(2, 3);
int seq_vprintf(struct seq_file *m, const char *fmt, va_list args);
int seq_puts(struct seq_file *m, const char *s);
int seq_write(struct seq_file *seq, const void *data, size_t len);
int seq_putc(struct seq_file *m, char c);
int seq_put_decimal_ull(struct seq_file *m, char delimiter, unsigned long long num);
int seq_put_decimal_ll(struct seq_file *m, char delimiter, long long num);
int seq_escape(struct seq_file *m, const char *s, const char *esc);
int seq_pad(struct seq_file *m, char c);
char *mangle_path(char *s, const char *p, const char *esc);
int seq_path(struct seq_file *m, const struct path *path, const char *esc);
int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root, const char *esc);
int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc);
struct list_head *seq_list_start(struct list_head *head, loff_t pos);
struct list_head *seq_list_start_head(struct list_head *head, loff_t pos);
struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start_percpu(struct hlist_head *head, int *cpu, loff_t pos);
struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head *head, int *cpu, loff_t *pos);
__END_C
