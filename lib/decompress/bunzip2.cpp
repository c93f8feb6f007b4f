/* The bzip2 front end over libbz2's decompressor. */
#include "alloc.h"

#include <bzlib.h>

namespace {

constexpr unsigned BZ_IOBUF_SIZE = 4096;

void *bz_alloc(void *, int n, int m)
{
    if (n < 0 || m < 0 || (m && (size_t)n > (size_t)-1 / (size_t)m))
        return nullptr;
    return dec_hook_alloc((size_t)n * (size_t)m);
}

void bz_free(void *, void *p) { dec_hook_free(p); }

}  // namespace

/* libbz2's report of a broken internal invariant: a kernel bug. */
extern "C" void bz_internal_error(int errcode) { __builtin_trap(); }

extern "C" int bunzip2(unsigned char *inbuf, long len, decompress_fill_fn fill,
                       decompress_flush_fn flush, unsigned char *outbuf, long *pos,
                       decompress_error_fn error)
{
    bz_stream *s;
    unsigned char *in = inbuf;
    unsigned char *out = outbuf;
    long consumed = 0;
    int ret = -1;
    int res;
    bool out_full = false;

    if (pos)
        *pos = 0;
    if (!outbuf && !flush) {
        error("NULL output pointer and no flush function provided");
        return -1;
    }
    s = static_cast<bz_stream *>(dec_alloc(sizeof(*s)));
    if (!s) {
        error("Out of memory");
        return -1;
    }
    memset(s, 0, sizeof(*s));
    s->bzalloc = bz_alloc;
    s->bzfree = bz_free;
    if (!inbuf) {
        in = static_cast<unsigned char *>(dec_alloc(BZ_IOBUF_SIZE));
        len = 0;
    }
    if (flush)
        out = static_cast<unsigned char *>(dec_alloc(BZ_IOBUF_SIZE));
    if (!in || !out || BZ2_bzDecompressInit(s, 0, 0) != BZ_OK) {
        error("Out of memory");
        goto free_bufs;
    }
    if (!fill)
        fill = nofill;

    s->next_in = reinterpret_cast<char *>(in);
    s->avail_in = len;
    s->next_out = reinterpret_cast<char *>(out);
    s->avail_out = flush ? BZ_IOBUF_SIZE : 0x7fffffffu;

    for (;;) {
        /* A step that stopped on a full output buffer may still hold
         * output for the input it has; fetch only when it did not. */
        if (s->avail_in == 0 && !out_full) {
            consumed += reinterpret_cast<unsigned char *>(s->next_in) - in;
            long n = fill(in, BZ_IOBUF_SIZE);
            if (n < 0) {
                error("read error");
                goto end;
            }
            s->next_in = reinterpret_cast<char *>(in);
            s->avail_in = n;
        }
        unsigned in_before = s->avail_in;
        unsigned out_before = s->avail_out;
        res = BZ2_bzDecompress(s);
        out_full = s->avail_out == 0;
        bool progress = s->avail_in != in_before || s->avail_out != out_before;
        if (flush && reinterpret_cast<unsigned char *>(s->next_out) > out) {
            long l = reinterpret_cast<unsigned char *>(s->next_out) - out;
            if (flush(out, l) != l) {
                error("write error");
                goto end;
            }
            s->next_out = reinterpret_cast<char *>(out);
            s->avail_out = BZ_IOBUF_SIZE;
        }
        if (res == BZ_STREAM_END) {
            ret = 0;
            break;
        }
        if (res == BZ_DATA_ERROR_MAGIC) {
            error("Not a bzip2 file");
            goto end;
        }
        if (res != BZ_OK || !progress) {
            error("bzip2 data is corrupt");
            goto end;
        }
    }
    if (pos)
        *pos = consumed + (reinterpret_cast<unsigned char *>(s->next_in) - in);

end:
    BZ2_bzDecompressEnd(s);
free_bufs:
    if (!inbuf)
        dec_free(in);
    if (flush)
        dec_free(out);
    dec_free(s);
    return ret;
}
