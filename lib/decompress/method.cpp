/* Recognising the compression method of an initial archive by its first two
 * bytes. */
#include <vexlo/decompress/generic.h>

namespace {

struct compress_format {
    unsigned char magic[2];
    const char *name;
    decompress_fn decompressor;
};

const compress_format compressed_formats[] = {
    {{0x1f, 0x8b}, "gzip", gunzip},
    {{0x1f, 0x9e}, "gzip", gunzip},
    {{0x42, 0x5a}, "bzip2", bunzip2},
    {{0x5d, 0x00}, "lzma", unlzma},
    {{0xfd, 0x37}, "xz", unxz},
    {{0x89, 0x4c}, "lzo", unlzo},
    {{0x02, 0x21}, "lz4", unlz4},
    {{0, 0}, nullptr, nullptr},
};

}  // namespace

extern "C" decompress_fn decompress_method(const unsigned char *inbuf, long len, const char **name)
{
    if (name)
        *name = nullptr;
    if (len < 2)
        return nullptr;
    for (const compress_format *cf = compressed_formats; cf->name; cf++) {
        if (cf->magic[0] == inbuf[0] && cf->magic[1] == inbuf[1]) {
            if (name)
                *name = cf->name;
            return cf->decompressor;
        }
    }
    return nullptr;
}

extern "C" long nofill(void *buf, unsigned long size) { return -1; }
