/* The lz4 front end: the legacy frame (a magic word, then chunks of at most
 * 8 MB each behind a length word) is parsed here; LZ4 decodes the chunks. */
#include "alloc.h"

#include <lz4.h>

namespace {

constexpr u32 ARCHIVE_MAGICNUMBER = 0x184C2102;
constexpr long LZ4_DEFAULT_UNCOMPRESSED_CHUNK_SIZE = 8 << 20;

inline u32 get_le32(const unsigned char *p)
{
    return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

}  // namespace

extern "C" int unlz4(unsigned char *input, long in_len, decompress_fill_fn fill,
                     decompress_flush_fn flush, unsigned char *output, long *posp,
                     decompress_error_fn error)
{
    int ret = -1;
    const long uncomp_chunksize = LZ4_DEFAULT_UNCOMPRESSED_CHUNK_SIZE;
    const long inbuf_size = LZ4_COMPRESSBOUND(uncomp_chunksize);
    unsigned char *inp, *inp_start = nullptr, *outp;
    long size = in_len;
    long chunksize;
    long dest_len;

    if (output) {
        outp = output;
    } else if (!flush) {
        error("NULL output pointer and no flush function provided");
        goto exit_0;
    } else {
        outp = static_cast<unsigned char *>(dec_valloc(uncomp_chunksize));
        if (!outp) {
            error("Could not allocate output buffer");
            goto exit_0;
        }
    }

    if (input && fill) {
        error("Both input pointer and fill function provided,");
        goto exit_1;
    } else if (input) {
        inp = input;
    } else if (!fill) {
        error("NULL input pointer and missing fill function");
        goto exit_1;
    } else {
        inp = static_cast<unsigned char *>(dec_valloc(inbuf_size));
        if (!inp) {
            error("Could not allocate input buffer");
            goto exit_1;
        }
    }
    inp_start = inp;

    if (posp)
        *posp = 0;

    if (fill) {
        size = fill(inp, 4);
        if (size < 4) {
            error("data corrupted");
            goto exit_2;
        }
    }
    if (size < 4 || get_le32(inp) != ARCHIVE_MAGICNUMBER) {
        error("invalid header");
        goto exit_2;
    }
    if (posp)
        *posp += 4;
    if (!fill) {
        inp += 4;
        size -= 4;
    }

    for (;;) {
        if (fill) {
            size = fill(inp, 4);
            if (size == 0)
                break;
            if (size < 4) {
                error("data corrupted");
                goto exit_2;
            }
        } else if (size == 0) {
            /* The whole input is used up: also right after a magic word of
             * a further stream, which must not be followed by a read. */
            break;
        } else if (size < 4) {
            error("data corrupted");
            goto exit_2;
        }

        chunksize = get_le32(inp);
        if ((u32)chunksize == ARCHIVE_MAGICNUMBER) {
            /* A further stream concatenated to this one. */
            if (!fill) {
                inp += 4;
                size -= 4;
            }
            if (posp)
                *posp += 4;
            continue;
        }

        if (posp)
            *posp += 4;

        if (!fill) {
            inp += 4;
            size -= 4;
        } else {
            if ((u32)chunksize > (u32)inbuf_size) {
                error("chunk length is longer than allocated");
                goto exit_2;
            }
            size = fill(inp, chunksize);
            if (size < chunksize) {
                error("data corrupted");
                goto exit_2;
            }
        }
        if ((u32)chunksize > (u32)size) {
            error("data corrupted");
            goto exit_2;
        }

        dest_len = LZ4_decompress_safe(reinterpret_cast<const char *>(inp),
                                       reinterpret_cast<char *>(outp), (int)chunksize,
                                       (int)uncomp_chunksize);
        if (dest_len < 0) {
            ret = (int)dest_len;
            error("Decoding failed");
            goto exit_2;
        }

        ret = -1;
        if (flush && flush(outp, dest_len) != dest_len)
            goto exit_2;
        if (output)
            outp += dest_len;
        if (posp)
            *posp += chunksize;

        if (!fill) {
            size -= chunksize;
            inp += chunksize;
        }
    }

    ret = 0;
exit_2:
    if (!input)
        dec_vfree(inp_start);
exit_1:
    if (!output)
        dec_vfree(outp);
exit_0:
    return ret;
}
