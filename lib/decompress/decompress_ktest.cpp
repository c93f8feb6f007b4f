/* In-kernel decompression cases: a newc archive compressed by the host's
 * tools is recognised and unpacked on the target, into one buffer and
 * through a flush routine. */
#include <vexlo/decompress/generic.h>
#include <vexlo/ktest.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

#include "test_archives.h"

namespace {

unsigned error_count;
void count_error(const char *) { error_count++; }

unsigned char *flush_dst;
unsigned long flush_len, flush_room;

long flush_copy(void *buf, unsigned long size)
{
    if (size > flush_room - flush_len)
        return 0;
    memcpy(flush_dst + flush_len, buf, size);
    flush_len += size;
    return (long)size;
}

struct archive_case {
    const char *name;
    const unsigned char *data;
    const unsigned long *len;
};

/* The methods whose buffers fit the kernel's allocators today (lz4 wants an
 * 8 MB chunk buffer when flushing). */
const archive_case cases[] = {
    {"xz", ktest_archive_xz, &ktest_archive_xz_len},
    {"gzip", ktest_archive_gzip, &ktest_archive_gzip_len},
    {"bzip2", ktest_archive_bzip2, &ktest_archive_bzip2_len},
    {"lzma", ktest_archive_lzma, &ktest_archive_lzma_len},
    {"lzo", ktest_archive_lzo, &ktest_archive_lzo_len},
    {"lz4", ktest_archive_lz4, &ktest_archive_lz4_len},
};

}  // namespace

KTEST(decompress, newc_archives)
{
    const unsigned long cpio_len = ktest_archive_cpio_len;
    unsigned char *out = static_cast<unsigned char *>(kmalloc(cpio_len + 64, GFP_KERNEL));
    KT_EXPECT_TRUE(t, out != nullptr);
    if (!out)
        return;
    for (const archive_case &c : cases) {
        const char *name = nullptr;
        decompress_fn fn = decompress_method(c.data, *c.len, &name);
        KT_EXPECT_TRUE(t, fn != nullptr);
        KT_EXPECT_STREQ(t, name, c.name);
        if (!fn)
            continue;
        error_count = 0;
        long pos = -1;
        memset(out, 0, cpio_len);
        KT_EXPECT_EQ(t, fn(const_cast<unsigned char *>(c.data), *c.len, nullptr, nullptr, out,
                           &pos, count_error),
                     0);
        KT_EXPECT_EQ(t, error_count, 0);
        KT_EXPECT_EQ(t, pos, (long)*c.len);
        KT_EXPECT_MEMEQ(t, out, ktest_archive_cpio, cpio_len);
        KT_EXPECT_MEMEQ(t, out, "070701", 6);
    }
    kfree(out);
}

KTEST(decompress, xz_flushed)
{
    const unsigned long cpio_len = ktest_archive_cpio_len;
    flush_dst = static_cast<unsigned char *>(kmalloc(cpio_len, GFP_KERNEL));
    KT_EXPECT_TRUE(t, flush_dst != nullptr);
    if (!flush_dst)
        return;
    flush_len = 0;
    flush_room = cpio_len;
    error_count = 0;
    long pos;
    KT_EXPECT_EQ(t, unxz(const_cast<unsigned char *>(ktest_archive_xz), ktest_archive_xz_len,
                         nullptr, flush_copy, nullptr, &pos, count_error),
                 0);
    KT_EXPECT_EQ(t, flush_len, cpio_len);
    KT_EXPECT_MEMEQ(t, flush_dst, ktest_archive_cpio, cpio_len);
    kfree(flush_dst);
}

KTEST(decompress, junk_and_short_inputs)
{
    const unsigned char one[] = {0x1f};
    const char *name = "unset";
    KT_EXPECT_TRUE(t, decompress_method(one, 1, &name) == nullptr);
    KT_EXPECT_TRUE(t, name == nullptr);
    unsigned char bad[16] = {0x1f, 0x9e, 8};
    unsigned char out[16];
    long pos = 5;
    error_count = 0;
    KT_EXPECT_EQ(t, gunzip(bad, sizeof(bad), nullptr, nullptr, out, &pos, count_error), -1);
    KT_EXPECT_EQ(t, pos, 0);
    KT_EXPECT_EQ(t, error_count, 1);
}
