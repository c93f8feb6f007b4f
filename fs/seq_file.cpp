// Sequential text files. The owner's iterator produces records; seq_read
// formats them into a kernel buffer that doubles until a record fits, and
// rebuilds its state from the first record when the reader seeks.
#include <asm/uaccess.h>
#include <vexlo/cpumask.h>
#include <vexlo/dcache.h>
#include <vexlo/fs.h>
#include <vexlo/path.h>
#include <vexlo/percpu.h>
#include <vexlo/rcupdate.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>

extern "C" {

static void seq_set_overflow(struct seq_file *m) { m->count = m->size; }

static char *seq_buf_alloc(unsigned long size)
{
    void *buf = kmalloc(size, GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY);
    if (!buf && size > PAGE_SIZE)
        buf = vmalloc(size);
    return static_cast<char *>(buf);
}

int seq_open(struct file *file, const struct seq_operations *op)
{
    auto *p = static_cast<struct seq_file *>(file->private_data);
    if (!p) {
        p = static_cast<struct seq_file *>(kmalloc(sizeof(*p), GFP_KERNEL));
        if (!p)
            return -ENOMEM;
        file->private_data = p;
    }
    memset(p, 0, sizeof(*p));
    mutex_init(&p->lock);
    p->op = op;
    file->f_version = 0;
    // Positioned writes make no sense on generated text.
    file->f_mode &= ~FMODE_PWRITE;
    return 0;
}

/* Rebuilds the state for file position offset by running the iterator from
 * the first record; -EAGAIN when the buffer had to grow. */
static int traverse(struct seq_file *m, loff_t offset)
{
    loff_t pos = 0, index;
    int error = 0;
    void *p;

    m->version = 0;
    index = 0;
    m->count = m->start = 0;
    if (!offset) {
        m->index = index;
        return 0;
    }
    if (!m->buf) {
        m->buf = seq_buf_alloc(m->size = PAGE_SIZE);
        if (!m->buf)
            return -ENOMEM;
    }
    p = m->op->start(m, &index);
    while (p) {
        error = PTR_ERR(p);
        if (IS_ERR(p))
            break;
        error = m->op->show(m, p);
        if (error < 0)
            break;
        if (unlikely(error)) {
            error = 0;
            m->count = 0;
        }
        if (seq_has_overflowed(m))
            goto grow;
        if (pos + (loff_t)m->count > offset) {
            m->start = offset - pos;
            m->count -= m->start;
            m->index = index;
            break;
        }
        pos += m->count;
        m->count = 0;
        if (pos == offset) {
            index++;
            m->index = index;
            break;
        }
        p = m->op->next(m, p, &index);
    }
    m->op->stop(m, p);
    m->index = index;
    return error;

grow:
    m->op->stop(m, p);
    kvfree(m->buf);
    m->count = 0;
    m->buf = seq_buf_alloc(m->size <<= 1);
    return !m->buf ? -ENOMEM : -EAGAIN;
}

ssize_t seq_read(struct file *file, char *buf, size_t size, loff_t *ppos)
{
    auto *m = static_cast<struct seq_file *>(file->private_data);
    size_t copied = 0;
    loff_t pos;
    size_t n;
    void *p;
    int err = 0;

    mutex_lock(&m->lock);
    m->version = file->f_version;

    if (unlikely(*ppos != m->read_at)) {
        while ((err = traverse(m, *ppos)) == -EAGAIN)
            ;
        if (err) {
            m->read_at = 0;
            m->version = 0;
            m->index = 0;
            m->count = 0;
            goto done;
        }
        m->read_at = *ppos;
    }
    if (!m->buf) {
        m->buf = seq_buf_alloc(m->size = PAGE_SIZE);
        if (!m->buf)
            goto enomem;
    }
    // What is left of the last record goes first.
    if (m->count) {
        n = min(m->count, size);
        if (copy_to_user(buf, m->buf + m->start, n))
            goto efault;
        m->count -= n;
        m->start += n;
        size -= n;
        buf += n;
        copied += n;
        if (!m->count) {
            m->start = 0;
            m->index++;
        }
        if (!size)
            goto done;
    }
    pos = m->index;
    p = m->op->start(m, &pos);
    while (1) {
        err = PTR_ERR(p);
        if (!p || IS_ERR(p))
            break;
        err = m->op->show(m, p);
        if (err < 0)
            break;
        if (unlikely(err))
            m->count = 0;
        if (unlikely(!m->count)) {
            p = m->op->next(m, p, &pos);
            m->index = pos;
            continue;
        }
        if (m->count < m->size)
            goto fill;
        // The record did not fit: retry it with a buffer twice as large.
        m->op->stop(m, p);
        kvfree(m->buf);
        m->count = 0;
        m->buf = seq_buf_alloc(m->size <<= 1);
        if (!m->buf)
            goto enomem;
        m->version = 0;
        pos = m->index;
        p = m->op->start(m, &pos);
    }
    m->op->stop(m, p);
    m->count = 0;
    goto done;
fill:
    // Whole records only, while they fit and the reader wants more.
    while (m->count < size) {
        size_t offs = m->count;
        loff_t next = pos;
        p = m->op->next(m, p, &next);
        if (!p || IS_ERR(p)) {
            err = PTR_ERR(p);
            break;
        }
        err = m->op->show(m, p);
        if (seq_has_overflowed(m) || err) {
            m->count = offs;
            if (likely(err <= 0))
                break;
        }
        pos = next;
    }
    m->op->stop(m, p);
    n = min(m->count, size);
    if (copy_to_user(buf, m->buf, n))
        goto efault;
    copied += n;
    m->count -= n;
    if (m->count)
        m->start = n;
    else
        pos++;
    m->index = pos;
done:
    if (!copied) {
        copied = err;
    } else {
        *ppos += copied;
        m->read_at += copied;
    }
    file->f_version = m->version;
    mutex_unlock(&m->lock);
    return copied;
enomem:
    err = -ENOMEM;
    goto done;
efault:
    err = -EFAULT;
    goto done;
}

loff_t seq_lseek(struct file *file, loff_t offset, int whence)
{
    auto *m = static_cast<struct seq_file *>(file->private_data);
    loff_t retval = -EINVAL;

    mutex_lock(&m->lock);
    m->version = file->f_version;
    switch (whence) {
    case SEEK_CUR:
        offset += file->f_pos;
        [[fallthrough]];
    case SEEK_SET:
        if (offset < 0)
            break;
        retval = offset;
        if (offset != m->read_at) {
            while ((retval = traverse(m, offset)) == -EAGAIN)
                ;
            if (retval) {
                file->f_pos = 0;
                m->read_at = 0;
                m->version = 0;
                m->index = 0;
                m->count = 0;
            } else {
                m->read_at = offset;
                retval = offset;
            }
        }
        if (retval >= 0)
            file->f_pos = offset;
        break;
    }
    file->f_version = m->version;
    mutex_unlock(&m->lock);
    return retval;
}

int seq_release(struct inode *inode, struct file *file)
{
    auto *m = static_cast<struct seq_file *>(file->private_data);
    kvfree(m->buf);
    kfree(m);
    return 0;
}

int seq_escape(struct seq_file *m, const char *s, const char *esc)
{
    char *end = m->buf + m->size;
    char *p;
    char c;
    for (p = m->buf + m->count; (c = *s) != '\0' && p < end; s++) {
        if (!strchr(esc, c)) {
            *p++ = c;
            continue;
        }
        if (p + 3 < end) {
            *p++ = '\\';
            *p++ = '0' + ((c & 0300) >> 6);
            *p++ = '0' + ((c & 070) >> 3);
            *p++ = '0' + (c & 07);
            continue;
        }
        seq_set_overflow(m);
        return -1;
    }
    m->count = p - m->buf;
    return 0;
}

int seq_vprintf(struct seq_file *m, const char *f, va_list args)
{
    if (m->count < m->size) {
        int len = vsnprintf(m->buf + m->count, m->size - m->count, f, args);
        if (m->count + len < m->size) {
            m->count += len;
            return 0;
        }
    }
    seq_set_overflow(m);
    return -1;
}

int seq_printf(struct seq_file *m, const char *f, ...)
{
    va_list args;
    va_start(args, f);
    int ret = seq_vprintf(m, f, args);
    va_end(args);
    return ret;
}

char *mangle_path(char *s, const char *p, const char *esc)
{
    while (s <= p) {
        char c = *p++;
        if (!c)
            return s;
        if (!strchr(esc, c)) {
            *s++ = c;
        } else if (s + 4 > p) {
            break;
        } else {
            *s++ = '\\';
            *s++ = '0' + ((c & 0300) >> 6);
            *s++ = '0' + ((c & 070) >> 3);
            *s++ = '0' + (c & 07);
        }
    }
    return nullptr;
}

/* The free space of the buffer, or none. */
static size_t seq_get_buf(struct seq_file *m, char **bufp)
{
    if (m->count < m->size) {
        *bufp = m->buf + m->count;
        return m->size - m->count;
    }
    *bufp = nullptr;
    return 0;
}

static void seq_commit(struct seq_file *m, int num)
{
    if (num < 0)
        m->count = m->size;
    else
        m->count += num;
}

static int seq_put_path(struct seq_file *m, char *buf, size_t size, char *p, const char *esc)
{
    int res = -1;
    if (!IS_ERR(p)) {
        char *end = mangle_path(buf, p, esc);
        if (end)
            res = end - buf;
    }
    seq_commit(m, res);
    return res;
}

int seq_path(struct seq_file *m, const struct path *path, const char *esc)
{
    char *buf;
    size_t size = seq_get_buf(m, &buf);
    int res = -1;
    if (size) {
        char *p = d_path(path, buf, size);
        return seq_put_path(m, buf, size, p, esc);
    }
    seq_commit(m, res);
    return res;
}

int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root, const char *esc)
{
    char *buf;
    size_t size = seq_get_buf(m, &buf);
    int res = -ENAMETOOLONG;
    if (size) {
        char *p = __d_path(path, root, buf, size);
        if (!p)
            return SEQ_SKIP;
        res = PTR_ERR(p);
        if (!IS_ERR(p)) {
            char *end = mangle_path(buf, p, esc);
            res = end ? end - buf : -ENAMETOOLONG;
        }
    }
    seq_commit(m, res);
    return res < 0 && res != -ENAMETOOLONG ? res : 0;
}

int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc)
{
    char *buf;
    size_t size = seq_get_buf(m, &buf);
    int res = -1;
    if (size) {
        char *p = dentry_path_raw(dentry, buf, size);
        return seq_put_path(m, buf, size, p, esc);
    }
    seq_commit(m, res);
    return res;
}

static void *single_start(struct seq_file *p, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }
static void *single_next(struct seq_file *p, void *v, loff_t *pos)
{
    ++*pos;
    return nullptr;
}
static void single_stop(struct seq_file *p, void *v) {}

int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
    auto *op = static_cast<struct seq_operations *>(kmalloc(sizeof(struct seq_operations), GFP_KERNEL));
    int res = -ENOMEM;
    if (op) {
        op->start = single_start;
        op->next = single_next;
        op->stop = single_stop;
        op->show = show;
        res = seq_open(file, op);
        if (!res)
            static_cast<struct seq_file *>(file->private_data)->private_ = data;
        else
            kfree(op);
    }
    return res;
}

int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data, size_t size)
{
    char *buf = seq_buf_alloc(size);
    if (!buf)
        return -ENOMEM;
    int ret = single_open(file, show, data);
    if (ret) {
        kvfree(buf);
        return ret;
    }
    auto *m = static_cast<struct seq_file *>(file->private_data);
    m->buf = buf;
    m->size = size;
    return 0;
}

int single_release(struct inode *inode, struct file *file)
{
    const struct seq_operations *op = static_cast<struct seq_file *>(file->private_data)->op;
    int res = seq_release(inode, file);
    kfree(op);
    return res;
}

int seq_release_private(struct inode *inode, struct file *file)
{
    auto *seq = static_cast<struct seq_file *>(file->private_data);
    kfree(seq->private_);
    seq->private_ = nullptr;
    return seq_release(inode, file);
}

void *__seq_open_private(struct file *f, const struct seq_operations *ops, int psize)
{
    void *priv = kzalloc(psize, GFP_KERNEL);
    if (!priv)
        return nullptr;
    if (seq_open(f, ops)) {
        kfree(priv);
        return nullptr;
    }
    static_cast<struct seq_file *>(f->private_data)->private_ = priv;
    return priv;
}

int seq_open_private(struct file *filp, const struct seq_operations *ops, int psize)
{
    return __seq_open_private(filp, ops, psize) ? 0 : -ENOMEM;
}

int seq_putc(struct seq_file *m, char c)
{
    if (m->count < m->size) {
        m->buf[m->count++] = c;
        return 0;
    }
    return -1;
}

int seq_puts(struct seq_file *m, const char *s)
{
    int len = strlen(s);
    if (m->count + len < m->size) {
        memcpy(m->buf + m->count, s, len);
        m->count += len;
        return 0;
    }
    seq_set_overflow(m);
    return -1;
}

int seq_put_decimal_ull(struct seq_file *m, char delimiter, unsigned long long num)
{
    if (m->count + 2 >= m->size)
        goto overflow;
    if (delimiter)
        m->buf[m->count++] = delimiter;
    if (num < 10) {
        m->buf[m->count++] = num + '0';
        return 0;
    }
    {
        int len = num_to_str(m->buf + m->count, m->size - m->count, num);
        if (!len)
            goto overflow;
        m->count += len;
    }
    return 0;
overflow:
    seq_set_overflow(m);
    return -1;
}

int seq_put_decimal_ll(struct seq_file *m, char delimiter, long long num)
{
    if (num < 0) {
        if (m->count + 3 >= m->size) {
            seq_set_overflow(m);
            return -1;
        }
        if (delimiter)
            m->buf[m->count++] = delimiter;
        num = -num;
        delimiter = '-';
    }
    return seq_put_decimal_ull(m, delimiter, num);
}

int seq_write(struct seq_file *seq, const void *data, size_t len)
{
    if (seq->count + len < seq->size) {
        memcpy(seq->buf + seq->count, data, len);
        seq->count += len;
        return 0;
    }
    seq_set_overflow(seq);
    return -1;
}

int seq_pad(struct seq_file *m, char c)
{
    int size = m->pad_to - m->count;
    if (size > 0)
        seq_printf(m, "%*s", size, "");
    if (c)
        return seq_putc(m, c);
    return 0;
}

struct list_head *seq_list_start(struct list_head *head, loff_t pos)
{
    struct list_head *lh;
    list_for_each(lh, head) if (pos-- == 0) return lh;
    return nullptr;
}

struct list_head *seq_list_start_head(struct list_head *head, loff_t pos)
{
    if (!pos)
        return head;
    return seq_list_start(head, pos - 1);
}

struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos)
{
    struct list_head *lh = static_cast<struct list_head *>(v)->next;
    ++*ppos;
    return lh == head ? nullptr : lh;
}

struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos)
{
    struct hlist_node *node;
    hlist_for_each(node, head) if (pos-- == 0) return node;
    return nullptr;
}

struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos)
{
    if (!pos)
        return static_cast<struct hlist_node *>(SEQ_START_TOKEN);
    return seq_hlist_start(head, pos - 1);
}

struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos)
{
    auto *node = static_cast<struct hlist_node *>(v);
    ++*ppos;
    if (v == SEQ_START_TOKEN)
        return head->first;
    return node->next;
}

// The same walks over a list that writers change under RCU: every link is
// loaded once, so a node added or removed meanwhile is either seen whole or
// skipped. The owner holds the RCU read side from start to stop.
struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos)
{
    for (struct hlist_node *node = rcu_dereference(head->first); node; node = rcu_dereference(node->next))
        if (pos-- == 0)
            return node;
    return nullptr;
}

struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos)
{
    if (!pos)
        return static_cast<struct hlist_node *>(SEQ_START_TOKEN);
    return seq_hlist_start_rcu(head, pos - 1);
}

struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos)
{
    auto *node = static_cast<struct hlist_node *>(v);
    ++*ppos;
    if (v == SEQ_START_TOKEN)
        return rcu_dereference(head->first);
    return rcu_dereference(node->next);
}

// Lists kept one per processor are shown as one: the processors in order,
// each list's nodes in turn; *cpu is left at the list of the node returned.
struct hlist_node *seq_hlist_start_percpu(struct hlist_head *head, int *cpu, loff_t pos)
{
    for_each_possible_cpu(*cpu) {
        struct hlist_node *node;
        hlist_for_each(node, per_cpu_ptr(head, *cpu)) if (pos-- == 0) return node;
    }
    return nullptr;
}

struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head *head, int *cpu, loff_t *pos)
{
    auto *node = static_cast<struct hlist_node *>(v);
    ++*pos;
    if (node->next)
        return node->next;
    for (*cpu = cpumask_next_and(*cpu, cpu_possible_mask, cpu_all_mask); *cpu < nr_cpu_ids;
         *cpu = cpumask_next_and(*cpu, cpu_possible_mask, cpu_all_mask)) {
        struct hlist_head *bucket = per_cpu_ptr(head, *cpu);
        if (!hlist_empty(bucket))
            return bucket->first;
    }
    return nullptr;
}

}  // extern "C"
