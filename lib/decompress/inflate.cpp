/* The gzip front end: the gzip container is parsed here, the raw deflate
 * data inside is inflated by zlib. */
#include "alloc.h"

#include <zlib.h>

namespace {

constexpr unsigned GZIP_IOBUF_SIZE = 16 * 1024;
constexpr unsigned GZIP_OUTBUF_SIZE = 32 * 1024;

voidpf gz_alloc(voidpf, uInt items, uInt size)
{
    if (size && items > (uInt)-1 / size)
        return Z_NULL;
    return dec_hook_alloc((size_t)items * size);
}

void gz_free(voidpf, voidpf p) { dec_hook_free(p); }

/* The room left before the end of the address space, for "no limit". */
uInt unlimited_room(const unsigned char *out)
{
    uintptr_t room = ~(uintptr_t)0 - (uintptr_t)out;
    return room > 0x7fffffffu ? 0x7fffffffu : (uInt)room;
}

}  // namespace

extern "C" int __gunzip(unsigned char *buf, long len, decompress_fill_fn fill,
                        decompress_flush_fn flush, unsigned char *out_buf, long out_len,
                        long *pos, decompress_error_fn error)
{
    unsigned char *zbuf = buf;
    z_stream *strm = nullptr;
    bool inflating = false;
    long consumed = 0;
    int rc = -1;

    if (flush) {
        out_len = GZIP_OUTBUF_SIZE;
        out_buf = static_cast<unsigned char *>(dec_alloc(out_len));
        if (!out_buf) {
            error("Out of memory while allocating output buffer");
            return -1;
        }
    }
    if (!buf) {
        zbuf = static_cast<unsigned char *>(dec_alloc(GZIP_IOBUF_SIZE));
        len = 0;
        if (!zbuf) {
            error("Out of memory while allocating input buffer");
            goto free_out;
        }
    }
    strm = static_cast<z_stream *>(dec_alloc(sizeof(*strm)));
    if (!strm) {
        error("Out of memory while allocating z_stream");
        goto free_in;
    }
    memset(strm, 0, sizeof(*strm));
    strm->zalloc = gz_alloc;
    strm->zfree = gz_free;

    if (!fill)
        fill = nofill;
    if (len == 0)
        len = fill(zbuf, GZIP_IOBUF_SIZE);

    /* The fixed header: magic and the deflate method. */
    if (len < 10 || zbuf[0] != 0x1f || zbuf[1] != 0x8b || zbuf[2] != 0x08) {
        if (pos)
            *pos = 0;
        error("Not a gzip file");
        goto free_strm;
    }
    {
        unsigned flags = zbuf[3];
        strm->next_in = zbuf + 10;
        strm->avail_in = len - 10;
        /* A stored file name follows when the name flag is set; no other
         * optional field is looked at. */
        if (flags & 0x08) {
            while (strm->avail_in && *strm->next_in) {
                strm->next_in++;
                strm->avail_in--;
            }
            if (strm->avail_in == 0) {
                error("header error");
                goto free_strm;
            }
            strm->next_in++;
            strm->avail_in--;
        }
    }

    strm->next_out = out_buf;
    strm->avail_out = out_len ? (uInt)out_len : unlimited_room(out_buf);

    if (inflateInit2(strm, -MAX_WBITS) != Z_OK) {
        error("Out of memory while allocating workspace");
        goto free_strm;
    }
    inflating = true;

    for (bool out_full = false;;) {
        /* A step that stopped on a full output buffer may still hold
         * output for the input it has; fetch only when it did not. */
        if (strm->avail_in == 0 && !out_full) {
            consumed += strm->next_in - zbuf;
            long n = fill(zbuf, GZIP_IOBUF_SIZE);
            if (n < 0) {
                error("read error");
                goto end_inflate;
            }
            strm->next_in = zbuf;
            strm->avail_in = n;
        }
        int res = inflate(strm, 0);
        out_full = strm->avail_out == 0;
        if (flush && strm->next_out > out_buf) {
            long l = strm->next_out - out_buf;
            if (flush(out_buf, l) != l) {
                error("write error");
                goto end_inflate;
            }
            strm->next_out = out_buf;
            strm->avail_out = out_len;
        }
        if (res == Z_STREAM_END) {
            rc = 0;
            break;
        }
        if (res != Z_OK) {
            error("uncompression error");
            goto end_inflate;
        }
    }
    /* The trailer (CRC-32 and size) is counted, not checked. */
    if (pos)
        *pos = consumed + (strm->next_in - zbuf) + 8;

end_inflate:
    if (inflating)
        inflateEnd(strm);
free_strm:
    dec_free(strm);
free_in:
    if (!buf)
        dec_free(zbuf);
free_out:
    if (flush)
        dec_free(out_buf);
    return rc;
}

extern "C" int gunzip(unsigned char *buf, long len, decompress_fill_fn fill,
                      decompress_flush_fn flush, unsigned char *out_buf, long *pos,
                      decompress_error_fn error)
{
    return __gunzip(buf, len, fill, flush, out_buf, 0, pos, error);
}
