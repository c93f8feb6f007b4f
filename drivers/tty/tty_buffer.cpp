// Flip buffers: received characters and their flags queued by a driver in
// chunks, handed to the line discipline when the driver pushes them.
// Chunks of plain characters carry no flag bytes; small chunks are
// recycled through a lock-free free list.
#include <vexlo/bitops.h>
#include <vexlo/bug.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/tty.h>
#include <vexlo/workqueue.h>

namespace {

constexpr int TTYB_DEFAULT_MEM_LIMIT = 65536;
constexpr int TTYB_ALIGN_MASK = 255;
constexpr int MIN_TTYB_SIZE = 256;

unsigned char *char_buf_ptr(struct tty_buffer *b, int ofs) { return reinterpret_cast<unsigned char *>(b + 1) + ofs; }
char *flag_buf_ptr(struct tty_buffer *b, int ofs) { return reinterpret_cast<char *>(char_buf_ptr(b, ofs) + b->size); }

void tty_buffer_reset(struct tty_buffer *p, size_t size)
{
    p->used = 0;
    p->size = (int)size;
    p->next = nullptr;
    p->commit = 0;
    p->read = 0;
    p->flags = 0;
}

// The limit is tested before the new chunk is counted, so the queue may
// go past it by one chunk.
struct tty_buffer *tty_buffer_alloc(struct tty_port *port, size_t size)
{
    size = (size + TTYB_ALIGN_MASK) & ~TTYB_ALIGN_MASK;
    struct tty_buffer *p = nullptr;
    if (size == MIN_TTYB_SIZE) {
        struct llist_node *free = llist_del_first(&port->buf.free);
        if (free)
            p = container_of(free, struct tty_buffer, free);
    }
    if (!p) {
        if (atomic_read(&port->buf.mem_used) > port->buf.mem_limit)
            return nullptr;
        p = static_cast<struct tty_buffer *>(kmalloc(sizeof(struct tty_buffer) + 2 * size, GFP_ATOMIC));
        if (!p)
            return nullptr;
    }
    tty_buffer_reset(p, size);
    atomic_add((int)size, &port->buf.mem_used);
    return p;
}

void tty_buffer_free(struct tty_port *port, struct tty_buffer *b)
{
    WARN_ON(atomic_sub_return(b->size, &port->buf.mem_used) < 0);
    if (b->size > MIN_TTYB_SIZE)
        kfree(b);
    else if (b->size > 0)
        llist_add(&b->free, &port->buf.free);
}

// Makes room for size characters at the tail, replacing the tail when it
// is too full or lacks the flag bytes asked for.
int __tty_buffer_request_room(struct tty_port *port, size_t size, bool want_flags)
{
    struct tty_bufhead *buf = &port->buf;
    struct tty_buffer *b = buf->tail;
    int left = (b->flags & TTYB_NORMAL) ? 2 * b->size - b->used : b->size - b->used;
    bool change = (b->flags & TTYB_NORMAL) && want_flags;
    if (!change && left >= (int)size)
        return (int)size;
    struct tty_buffer *n = tty_buffer_alloc(port, size);
    if (!n)
        return change ? 0 : left;
    n->flags = want_flags ? 0 : TTYB_NORMAL;
    buf->tail = n;
    // The consumer sees the final commit before it can follow the link.
    smp_store_release(&b->commit, b->used);
    smp_store_release(&b->next, n);
    return (int)size;
}

int insert_flip(struct tty_port *port, const unsigned char *chars, const char *flags, char flag, size_t size)
{
    bool want_flags = flags || flag != TTY_NORMAL;
    int copied = 0;
    do {
        int goal = (int)(size - copied);
        if (goal > (int)TTY_BUFFER_PAGE)
            goal = (int)TTY_BUFFER_PAGE;
        int space = __tty_buffer_request_room(port, goal, want_flags);
        struct tty_buffer *tb = port->buf.tail;
        if (unlikely(space == 0))
            break;
        memcpy(char_buf_ptr(tb, tb->used), chars, space);
        if (flags) {
            memcpy(flag_buf_ptr(tb, tb->used), flags, space);
            flags += space;
        } else if (~tb->flags & TTYB_NORMAL) {
            memset(flag_buf_ptr(tb, tb->used), flag, space);
        }
        tb->used += space;
        copied += space;
        chars += space;
    } while (unlikely(size > (size_t)copied));
    return copied;
}

// The other side of a pseudo-terminal closed: once everything it sent has
// been delivered, its reader is told (once).
void check_other_closed(struct tty_struct *tty)
{
    unsigned long old, flags = READ_ONCE(tty->flags);
    while (test_bit(TTY_OTHER_CLOSED, &flags) && !test_bit(TTY_OTHER_DONE, &flags)) {
        old = cmpxchg(&tty->flags, flags, flags | (1ul << TTY_OTHER_DONE));
        if (old == flags) {
            wake_up_interruptible(&tty->read_wait);
            return;
        }
        flags = old;
    }
}

}  // namespace

extern "C" {
void flush_to_ldisc(struct work_struct *work);

void tty_buffer_init(struct tty_port *port)
{
    struct tty_bufhead *buf = &port->buf;
    mutex_init(&buf->lock);
    tty_buffer_reset(&buf->sentinel, 0);
    buf->head = &buf->sentinel;
    buf->tail = &buf->sentinel;
    init_llist_head(&buf->free);
    atomic_set(&buf->mem_used, 0);
    atomic_set(&buf->priority, 0);
    INIT_WORK(&buf->work, flush_to_ldisc);
    buf->mem_limit = TTYB_DEFAULT_MEM_LIMIT;
}

void tty_buffer_free_all(struct tty_port *port)
{
    struct tty_bufhead *buf = &port->buf;
    struct tty_buffer *p, *next;
    for (p = buf->head; p; p = next) {
        next = p->next;
        if (p->size > 0)
            kfree(p);
    }
    struct llist_node *free = llist_del_all(&buf->free);
    while (free) {
        struct llist_node *n = free->next;
        kfree(container_of(free, struct tty_buffer, free));
        free = n;
    }
    tty_buffer_reset(&buf->sentinel, 0);
    buf->head = &buf->sentinel;
    buf->tail = &buf->sentinel;
    atomic_set(&buf->mem_used, 0);
}

int tty_buffer_request_room(struct tty_port *port, size_t size) { return __tty_buffer_request_room(port, size, true); }

int tty_insert_flip_string_fixed_flag(struct tty_port *port, const unsigned char *chars, char flag, size_t size)
{
    return insert_flip(port, chars, nullptr, flag, size);
}

int tty_insert_flip_string_flags(struct tty_port *port, const unsigned char *chars, const char *flags, size_t size)
{
    return insert_flip(port, chars, flags, 0, size);
}

int tty_prepare_flip_string(struct tty_port *port, unsigned char **chars, size_t size)
{
    int space = __tty_buffer_request_room(port, size, false);
    if (likely(space)) {
        struct tty_buffer *tb = port->buf.tail;
        *chars = char_buf_ptr(tb, tb->used);
        if (~tb->flags & TTYB_NORMAL)
            memset(flag_buf_ptr(tb, tb->used), TTY_NORMAL, space);
        tb->used += space;
    }
    return space;
}

// Hands what was committed to the line discipline of the port's terminal,
// chunk by chunk; what the discipline cannot take yet stays queued. Runs
// as work, so a driver may push from its interrupt handler.
void flush_to_ldisc(struct work_struct *work)
{
    struct tty_port *port = container_of(work, struct tty_port, buf.work);
    struct tty_bufhead *buf = &port->buf;
    struct tty_struct *tty = READ_ONCE(port->itty);
    if (!tty)
        return;
    // A discipline being changed or torn down takes nothing now; the
    // switch queues this work again when it is done.
    struct tty_ldisc *ld = tty_ldisc_ref(tty);
    if (!ld)
        return;
    mutex_lock(&buf->lock);
    for (;;) {
        if (atomic_read(&buf->priority))
            break;
        struct tty_buffer *head = buf->head;
        struct tty_buffer *next = smp_load_acquire(&head->next);
        int count = smp_load_acquire(&head->commit) - head->read;
        if (!count) {
            if (!next) {
                check_other_closed(tty);
                break;
            }
            buf->head = next;
            tty_buffer_free(port, head);
            continue;
        }
        unsigned char *p = char_buf_ptr(head, head->read);
        char *f = (head->flags & TTYB_NORMAL) ? nullptr : flag_buf_ptr(head, head->read);
        if (ld->ops->receive_buf2) {
            count = ld->ops->receive_buf2(tty, p, f, count);
        } else {
            if (count > (int)tty->receive_room)
                count = (int)tty->receive_room;
            if (count && ld->ops->receive_buf)
                ld->ops->receive_buf(tty, p, f, count);
        }
        if (count <= 0)
            break;
        head->read += count;
    }
    mutex_unlock(&buf->lock);
    tty_ldisc_deref(ld);
}

void tty_flip_buffer_push(struct tty_port *port)
{
    struct tty_buffer *tail = port->buf.tail;
    smp_store_release(&tail->commit, tail->used);
    schedule_work(&port->buf.work);
}

void tty_schedule_flip(struct tty_port *port) { tty_flip_buffer_push(port); }

// Throws away everything received and published but not yet handed on;
// characters inserted and not pushed stay.
void tty_buffer_flush(struct tty_struct *tty, struct tty_ldisc *ld)
{
    struct tty_port *port = tty->port;
    if (!port)
        return;
    struct tty_bufhead *buf = &port->buf;
    atomic_inc(&buf->priority);
    mutex_lock(&buf->lock);
    struct tty_buffer *next;
    while ((next = smp_load_acquire(&buf->head->next)) != nullptr) {
        tty_buffer_free(port, buf->head);
        buf->head = next;
    }
    buf->head->read = smp_load_acquire(&buf->head->commit);
    if (ld && ld->ops->flush_buffer)
        ld->ops->flush_buffer(tty);
    check_other_closed(tty);
    atomic_dec(&buf->priority);
    mutex_unlock(&buf->lock);
}

int tty_buffer_set_limit(struct tty_port *port, int limit)
{
    if (limit < MIN_TTYB_SIZE)
        return -EINVAL;
    port->buf.mem_limit = limit;
    return 0;
}

int tty_buffer_space_avail(struct tty_port *port)
{
    int space = port->buf.mem_limit - atomic_read(&port->buf.mem_used);
    return space > 0 ? space : 0;
}

void tty_buffer_lock_exclusive(struct tty_port *port)
{
    atomic_inc(&port->buf.priority);
    mutex_lock(&port->buf.lock);
}

void tty_buffer_unlock_exclusive(struct tty_port *port)
{
    struct tty_bufhead *buf = &port->buf;
    bool restart = buf->head->commit != buf->head->read;
    atomic_dec(&buf->priority);
    mutex_unlock(&buf->lock);
    if (restart)
        queue_work(system_unbound_wq, &buf->work);
}

void tty_buffer_set_lock_subclass(struct tty_port *port) {}

}  // extern "C"
