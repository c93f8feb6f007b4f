// A least iterator over user or kernel I/O vectors: segments are walked in
// order and copied with the user-access primitives (plain for kernel ones).
#include <asm/uaccess.h>
#include <vexlo/mm.h>
#include <vexlo/string.h>
#include <vexlo/uio.h>
#include <vexlo/kernel.h>
#include <vexlo/utility.h>

namespace {

// Copies bytes between a flat buffer and the iterator's segments; to_iter
// chooses the direction. Returns the bytes moved and advances.
size_t iter_copy(void *buf, size_t bytes, iov_iter *i, bool to_iter, bool advance)
{
    bytes = min(bytes, i->count);
    size_t done = 0, off = i->iov_offset;
    const iovec *iov = i->iov;
    bool user = !(i->type & ITER_KVEC);
    while (done < bytes) {
        size_t seg = min(iov->iov_len - off, bytes - done);
        char *p = static_cast<char *>(iov->iov_base) + off;
        char *b = static_cast<char *>(buf) + done;
        unsigned long left = 0;
        if (seg) {
            if (!user) {
                if (to_iter)
                    memcpy(p, b, seg);
                else
                    memcpy(b, p, seg);
            } else {
                left = to_iter ? copy_to_user(p, b, seg) : copy_from_user(b, p, seg);
            }
        }
        done += seg - left;
        off += seg - left;
        if (left)
            break;
        if (off == iov->iov_len) {
            iov++;
            off = 0;
        }
    }
    if (advance)
        iov_iter_advance(i, done);
    return done;
}

}  // namespace

extern "C" {

void iov_iter_init(struct iov_iter *i, int direction, const struct iovec *iov,
                   unsigned long nr_segs, size_t count)
{
    i->type = direction & 1;
    i->iov = iov;
    i->nr_segs = nr_segs;
    i->iov_offset = 0;
    i->count = count;
}

void iov_iter_kvec(struct iov_iter *i, int direction, const struct kvec *kvec,
                   unsigned long nr_segs, size_t count)
{
    iov_iter_init(i, direction, reinterpret_cast<const struct iovec *>(kvec), nr_segs, count);
    i->type |= ITER_KVEC;
}

void iov_iter_advance(struct iov_iter *i, size_t bytes)
{
    bytes = min(bytes, i->count);
    i->count -= bytes;
    size_t off = i->iov_offset + bytes;
    while (i->nr_segs && off && off >= i->iov->iov_len) {
        off -= i->iov->iov_len;
        i->iov++;
        i->nr_segs--;
    }
    i->iov_offset = off;
}

size_t iov_iter_single_seg_count(const struct iov_iter *i)
{
    if (!i->nr_segs)
        return i->count;
    return min(i->count, i->iov->iov_len - i->iov_offset);
}

int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes) { return 0; }

size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
    return iter_copy(const_cast<void *>(addr), bytes, i, true, true);
}

size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
    return iter_copy(addr, bytes, i, false, true);
}

size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
    return copy_to_iter(static_cast<char *>(page_address(page)) + offset, bytes, i);
}

size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
    return copy_from_iter(static_cast<char *>(page_address(page)) + offset, bytes, i);
}

size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset,
                                      size_t bytes)
{
    return iter_copy(static_cast<char *>(page_address(page)) + offset, bytes, i, false, false);
}

size_t iov_iter_zero(size_t bytes, struct iov_iter *i)
{
    static const char zeros[64] = {};
    size_t done = 0;
    while (done < bytes && i->count) {
        size_t n = copy_to_iter(zeros, min(bytes - done, sizeof(zeros)), i);
        if (!n)
            break;
        done += n;
    }
    return done;
}

}  // extern "C"
