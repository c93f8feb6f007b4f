// Flip buffers: received characters and their flags queued by a driver in
// chunks, handed to the line discipline when the driver pushes them.
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/irqflags.h>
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

struct tty_buffer *tty_buffer_alloc(struct tty_port *port, size_t size)
{
    size = (size + TTYB_ALIGN_MASK) & ~TTYB_ALIGN_MASK;
    if (port->buf.mem_used + (int)size > port->buf.mem_limit)
        return nullptr;
    auto *p = static_cast<struct tty_buffer *>(kmalloc(sizeof(struct tty_buffer) + 2 * size, GFP_ATOMIC));
    if (!p)
        return nullptr;
    tty_buffer_reset(p, size);
    port->buf.mem_used += (int)size;
    return p;
}

void tty_buffer_free(struct tty_port *port, struct tty_buffer *b)
{
    port->buf.mem_used -= b->size;
    kfree(b);
}

}  // namespace

extern "C" int tty_buffer_request_room(struct tty_port *port, size_t size);

namespace {

// Copies characters with their flags (one flag for all when flags is null)
// in chunks of at most a buffer page.
int insert_flip(struct tty_port *port, const unsigned char *chars, const char *flags, char flag, size_t size)
{
    int copied = 0;
    do {
        int goal = (int)(size - copied);
        if (goal > (int)TTY_BUFFER_PAGE)
            goal = (int)TTY_BUFFER_PAGE;
        int space = tty_buffer_request_room(port, goal);
        struct tty_buffer *tb = port->buf.tail;
        if (unlikely(space == 0))
            break;
        memcpy(char_buf_ptr(tb, tb->used), chars, space);
        if (flags) {
            memcpy(flag_buf_ptr(tb, tb->used), flags, space);
            flags += space;
        } else {
            memset(flag_buf_ptr(tb, tb->used), flag, space);
        }
        tb->used += space;
        copied += space;
        chars += space;
    } while (unlikely(size > (size_t)copied));
    return copied;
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
    atomic_set(&buf->priority, 0);
    buf->mem_used = 0;
    buf->mem_limit = TTYB_DEFAULT_MEM_LIMIT;
    INIT_WORK(&buf->work, flush_to_ldisc);
}

void tty_buffer_free_all(struct tty_port *port)
{
    struct tty_bufhead *buf = &port->buf;
    struct tty_buffer *p, *next;
    for (p = buf->head; p; p = next) {
        next = p->next;
        if (p != &buf->sentinel)
            tty_buffer_free(port, p);
    }
    tty_buffer_reset(&buf->sentinel, 0);
    buf->head = &buf->sentinel;
    buf->tail = &buf->sentinel;
}

int tty_buffer_request_room(struct tty_port *port, size_t size)
{
    struct tty_bufhead *buf = &port->buf;
    struct tty_buffer *b = buf->tail;
    int left = b->size - b->used;
    if (left < (int)size) {
        size_t want = size < MIN_TTYB_SIZE ? MIN_TTYB_SIZE : size;
        struct tty_buffer *n = tty_buffer_alloc(port, want);
        if (!n)
            return 0;
        b->commit = b->used;
        b->next = n;
        buf->tail = n;
        return (int)size;
    }
    return (int)size;
}

int tty_insert_flip_string_fixed_flag(struct tty_port *port, const unsigned char *chars, char flag, size_t size)
{
    return insert_flip(port, chars, nullptr, flag, size);
}

int tty_insert_flip_string_flags(struct tty_port *port, const unsigned char *chars, const char *flags, size_t size)
{
    return insert_flip(port, chars, flags, 0, size);
}

// Hands what was committed to the line discipline of the port's terminal,
// buffer by buffer; what the discipline cannot take yet stays queued.
// Runs as work, so a driver may push from its interrupt handler.
void flush_to_ldisc(struct work_struct *work)
{
    struct tty_port *port = container_of(work, struct tty_port, buf.work);
    struct tty_bufhead *buf = &port->buf;
    mutex_lock(&buf->lock);
    struct tty_struct *tty = port->itty;
    // A discipline being changed or torn down takes nothing now; the
    // switch queues this work again when it is done.
    struct tty_ldisc *ld = tty ? tty_ldisc_ref(tty) : nullptr;
    if (!ld) {
        mutex_unlock(&buf->lock);
        return;
    }
    for (;;) {
        struct tty_buffer *head = buf->head;
        int count = smp_load_acquire(&head->commit) - head->read;
        if (!count) {
            struct tty_buffer *next = READ_ONCE(head->next);
            if (!next)
                break;
            buf->head = next;
            if (head != &buf->sentinel)
                tty_buffer_free(port, head);
            continue;
        }
        unsigned char *p = char_buf_ptr(head, head->read);
        char *f = flag_buf_ptr(head, head->read);
        if (ld->ops->receive_buf2)
            count = ld->ops->receive_buf2(tty, p, f, count);
        else if (ld->ops->receive_buf)
            ld->ops->receive_buf(tty, p, f, count);
        if (count <= 0)
            break;
        head->read += count;
    }
    tty_ldisc_deref(ld);
    mutex_unlock(&buf->lock);
}

void tty_flip_buffer_push(struct tty_port *port)
{
    struct tty_buffer *tail = port->buf.tail;
    smp_store_release(&tail->commit, tail->used);
    schedule_work(&port->buf.work);
}

// Throws away everything received but not yet handed on.
void tty_flip_buffer_flush(struct tty_port *port)
{
    if (!port)
        return;
    struct tty_bufhead *buf = &port->buf;
    mutex_lock(&buf->lock);
    unsigned long flags;
    local_irq_save(flags);
    struct tty_buffer *next;
    while ((next = buf->head->next) != nullptr) {
        if (buf->head != &buf->sentinel)
            tty_buffer_free(port, buf->head);
        buf->head = next;
    }
    buf->head->read = buf->head->commit;
    local_irq_restore(flags);
    mutex_unlock(&buf->lock);
}

}  // extern "C"
