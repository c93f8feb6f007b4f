/* The lzop front end: the lzop container (header, then blocks of at most
 * 256 KB each with their sizes and a checksum) is parsed here; LZO1X decodes
 * the compressed blocks. */
#include "alloc.h"

#include <lzo/lzo1x.h>

namespace {

const unsigned char lzop_magic[] = {0x89, 0x4c, 0x5a, 0x4f, 0x00, 0x0d, 0x0a, 0x1a, 0x0a};

constexpr unsigned LZO_BLOCK_SIZE = 256 * 1024;
constexpr unsigned HEADER_HAS_FILTER = 0x00000800;
constexpr unsigned HEADER_SIZE_MIN = 9 + 7 + 4 + 8 + 1 + 4;
constexpr unsigned HEADER_SIZE_MAX = 9 + 7 + 1 + 8 + 8 + 4 + 1 + 255 + 4;
/* The worst case of one compressed block, plus room for the header. */
constexpr unsigned LZO_IN_SIZE = LZO_BLOCK_SIZE + LZO_BLOCK_SIZE / 16 + 64 + 3 + HEADER_SIZE_MAX;

inline u32 get_be32(const unsigned char *p)
{
    return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}
inline u16 get_be16(const unsigned char *p) { return (u16)(p[0] << 8 | p[1]); }

/* Checks the header at input (in_len bytes) and returns its size through
 * skip; false when it is short or does not match. */
bool parse_header(const unsigned char *input, long *skip, long in_len)
{
    const unsigned char *parse = input;
    const unsigned char *end = input + in_len;
    if (in_len < (long)HEADER_SIZE_MIN)
        return false;
    for (unsigned char m : lzop_magic)
        if (*parse++ != m)
            return false;
    /* Version, library version, needed version and method. */
    u16 version = get_be16(parse);
    parse += 7;
    if (version >= 0x0940)
        parse++; /* level */
    if (end - parse < 4)
        return false;
    if (get_be32(parse) & HEADER_HAS_FILTER)
        parse += 8; /* flags and filter */
    else
        parse += 4; /* flags */
    if (end - parse < 8 + 1 + 4)
        return false;
    parse += 8; /* mode and low modification time */
    if (version >= 0x0940)
        parse += 4; /* high modification time */
    if (end - parse < 1)
        return false;
    unsigned l = *parse++;
    /* The name and the (unchecked) header checksum. */
    if (end - parse < (long)l + 4)
        return false;
    parse += l + 4;
    *skip = parse - input;
    return true;
}

}  // namespace

extern "C" int unlzo(unsigned char *input, long in_len, decompress_fill_fn fill,
                     decompress_flush_fn flush, unsigned char *output, long *posp,
                     decompress_error_fn error)
{
    long skip = 0;
    u32 src_len, dst_len;
    lzo_uint tmp;
    unsigned char *in_buf, *in_buf_save = nullptr, *out_buf;
    int ret = -1;

    if (output) {
        out_buf = output;
    } else if (!flush) {
        error("NULL output pointer and no flush function provided");
        goto exit;
    } else {
        out_buf = static_cast<unsigned char *>(dec_alloc(LZO_BLOCK_SIZE));
        if (!out_buf) {
            error("Could not allocate output buffer");
            goto exit;
        }
    }

    if (input && fill) {
        error("Both input pointer and fill function provided, don't know what to do");
        goto exit_1;
    } else if (input) {
        in_buf = input;
    } else if (!fill) {
        error("NULL input pointer and missing fill function");
        goto exit_1;
    } else {
        in_buf = static_cast<unsigned char *>(dec_alloc(LZO_IN_SIZE));
        if (!in_buf) {
            error("Could not allocate input buffer");
            goto exit_1;
        }
    }
    in_buf_save = in_buf;

    if (posp)
        *posp = 0;

    if (fill) {
        in_buf = in_buf_save;
        in_len = fill(in_buf, HEADER_SIZE_MAX);
        if (in_len < 0)
            in_len = 0;
    }

    if (!parse_header(in_buf, &skip, in_len)) {
        error("invalid header");
        goto exit_2;
    }
    in_buf += skip;
    in_len -= skip;

    if (fill) {
        /* Move the unused input to the start of the buffer. */
        for (long i = 0; i < in_len; i++)
            in_buf_save[i] = in_buf[i];
        in_buf = in_buf_save;
    }
    if (posp)
        *posp = skip;

    for (;;) {
        /* With a fill routine, top the buffer up to a whole block. */
        if (fill && in_len < (long)LZO_IN_SIZE) {
            long n = fill(in_buf_save + in_len, LZO_IN_SIZE - in_len);
            if (n > 0)
                in_len += n;
        }
        if (in_len < 4) {
            error("file corrupted");
            goto exit_2;
        }
        dst_len = get_be32(in_buf);
        in_buf += 4;
        in_len -= 4;

        if (dst_len == 0) {
            if (posp)
                *posp += 4;
            break;
        }
        if (dst_len > LZO_BLOCK_SIZE) {
            error("dest len longer than block size");
            goto exit_2;
        }
        if (in_len < 8) {
            error("file corrupted");
            goto exit_2;
        }
        src_len = get_be32(in_buf);
        in_buf += 4;
        in_len -= 4;
        if (src_len <= 0 || src_len > dst_len) {
            error("file corrupted");
            goto exit_2;
        }
        /* The block checksum is not checked. */
        in_buf += 4;
        in_len -= 4;
        if (in_len < (long)src_len) {
            error("file corrupted");
            goto exit_2;
        }

        tmp = dst_len;
        if (src_len == dst_len) {
            /* Stored as it is. */
            memcpy(out_buf, in_buf, src_len);
        } else {
            int r = lzo1x_decompress_safe(in_buf, src_len, out_buf, &tmp, nullptr);
            if (r != LZO_E_OK || dst_len != tmp) {
                error("Compressed data violation");
                goto exit_2;
            }
        }

        if (flush && flush(out_buf, dst_len) != (long)dst_len)
            goto exit_2;
        if (output)
            out_buf += dst_len;
        if (posp)
            *posp += src_len + 12;

        in_buf += src_len;
        in_len -= src_len;
        if (fill) {
            for (long i = 0; i < in_len; i++)
                in_buf_save[i] = in_buf[i];
            in_buf = in_buf_save;
        }
    }

    ret = 0;
exit_2:
    if (!input)
        dec_free(in_buf_save);
exit_1:
    if (!output)
        dec_free(out_buf);
exit:
    return ret;
}
