/* The xz and lzma front ends over liblzma's stream and lzma-alone
 * decoders. */
#include "lzma_alloc.h"

namespace {

constexpr size_t XZ_IOBUF_SIZE = 4096;

/* The fixed texts of one front end, by decoder result. */
struct lzma_texts {
    const char *nomem;
    const char *format;
    const char *options;
    const char *corrupt;
    const char *bug;
};

const lzma_texts xz_texts = {
    .nomem = "XZ decompressor ran out of memory",
    .format = "Input is not in the XZ format (wrong magic bytes)",
    .options = "Input was encoded with settings that are not supported by this XZ decoder",
    .corrupt = "XZ-compressed data is corrupt",
    .bug = "Bug in the XZ decompressor",
};

const lzma_texts lzma_alone_texts = {
    .nomem = "LZMA decompressor ran out of memory",
    .format = "Input is not in the LZMA format (bad header)",
    .options = "Input was encoded with settings that are not supported by this LZMA decoder",
    .corrupt = "LZMA-compressed data is corrupt",
    .bug = "Bug in the LZMA decompressor",
};

int run_lzma(bool alone, unsigned char *in, long in_size, decompress_fill_fn fill,
             decompress_flush_fn flush, unsigned char *out, long *in_used,
             decompress_error_fn error)
{
    const lzma_texts &texts = alone ? lzma_alone_texts : xz_texts;
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_ret ret;
    bool must_free_in = false;
    bool must_free_out = false;
    lzma_action action = LZMA_RUN;

    if (in_used)
        *in_used = 0;

    s.allocator = &dec_lzma_allocator;
    /* No memory limit: the dictionary is what the archive asks for. */
    if ((alone ? lzma_alone_decoder(&s, UINT64_MAX) : lzma_stream_decoder(&s, UINT64_MAX, 0)) !=
        LZMA_OK)
        goto error_alloc_state;

    if (!fill && !flush) {
        /* Single call: the whole input into the caller's buffer. */
        s.next_in = in;
        s.avail_in = in_size;
        s.next_out = out;
        uintptr_t room = ~(uintptr_t)0 - (uintptr_t)out;
        s.avail_out = room > 0x7fffffffu ? 0x7fffffffu : room;
        ret = lzma_code(&s, LZMA_FINISH);
        if (in_used)
            *in_used += s.next_in - in;
    } else {
        if (flush) {
            out = static_cast<unsigned char *>(dec_alloc(XZ_IOBUF_SIZE));
            if (!out)
                goto error_alloc_out;
            must_free_out = true;
            s.avail_out = XZ_IOBUF_SIZE;
        } else {
            uintptr_t room = ~(uintptr_t)0 - (uintptr_t)out;
            s.avail_out = room > 0x7fffffffu ? 0x7fffffffu : room;
        }
        s.next_out = out;
        if (!in) {
            in = static_cast<unsigned char *>(dec_alloc(XZ_IOBUF_SIZE));
            if (!in)
                goto error_alloc_in;
            must_free_in = true;
        }
        s.next_in = in;
        s.avail_in = must_free_in || in_size < 0 ? 0 : in_size;

        bool out_full = false;
        do {
            /* A step that stopped on a full output buffer may still hold
             * output for the input it has; fetch only when it did not. */
            if (s.avail_in == 0 && fill && !out_full) {
                if (in_used)
                    *in_used += s.next_in - in;
                long n = fill(in, XZ_IOBUF_SIZE);
                if (n < 0) {
                    ret = LZMA_BUF_ERROR;
                    break;
                }
                s.next_in = in;
                s.avail_in = n;
                if (n == 0)
                    action = LZMA_FINISH;
            } else if (s.avail_in == 0 && !fill) {
                action = LZMA_FINISH;
            }

            const unsigned char *in_before = s.next_in;
            size_t out_before = s.avail_out;
            ret = lzma_code(&s, action);
            bool progress = s.next_in != in_before || s.avail_out != out_before;
            out_full = s.avail_out == 0;

            if (flush) {
                size_t have = XZ_IOBUF_SIZE - s.avail_out;
                if (s.avail_out == 0 || (ret != LZMA_OK && have > 0)) {
                    if (flush(out, have) != (long)have)
                        ret = LZMA_BUF_ERROR;
                    s.next_out = out;
                    s.avail_out = XZ_IOBUF_SIZE;
                }
            }
            /* No progress with all input given is a truncated stream. */
            if (ret == LZMA_OK && !progress && action == LZMA_FINISH)
                ret = LZMA_BUF_ERROR;
        } while (ret == LZMA_OK);

        if (in_used)
            *in_used += s.next_in - in;
        if (must_free_in)
            dec_free(in);
        if (must_free_out)
            dec_free(out);
    }

    lzma_end(&s);

    switch (ret) {
    case LZMA_STREAM_END:
        return 0;
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR:
        error(texts.nomem);
        break;
    case LZMA_FORMAT_ERROR:
        error(texts.format);
        break;
    case LZMA_OPTIONS_ERROR:
        error(texts.options);
        break;
    case LZMA_DATA_ERROR:
    case LZMA_BUF_ERROR:
        error(texts.corrupt);
        break;
    default:
        error(texts.bug);
        break;
    }
    return -1;

error_alloc_in:
    if (must_free_out)
        dec_free(out);
error_alloc_out:
    lzma_end(&s);
error_alloc_state:
    error(texts.nomem);
    return -1;
}

}  // namespace

extern "C" int unxz(unsigned char *in, long in_size, decompress_fill_fn fill,
                    decompress_flush_fn flush, unsigned char *out, long *in_used,
                    decompress_error_fn error)
{
    return run_lzma(false, in, in_size, fill, flush, out, in_used, error);
}

extern "C" int unlzma(unsigned char *in, long in_size, decompress_fill_fn fill,
                      decompress_flush_fn flush, unsigned char *out, long *in_used,
                      decompress_error_fn error)
{
    return run_lzma(true, in, in_size, fill, flush, out, in_used, error);
}
