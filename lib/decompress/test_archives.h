/* A small newc archive and its forms compressed by the host's tools, for the
 * in-kernel decompression cases. */
#pragma once

#define KTEST_ARCHIVE(sym)                                  \
    extern "C" const unsigned char ktest_archive_##sym[];   \
    extern "C" const unsigned long ktest_archive_##sym##_len;

KTEST_ARCHIVE(cpio)
KTEST_ARCHIVE(xz)
KTEST_ARCHIVE(gzip)
KTEST_ARCHIVE(bzip2)
KTEST_ARCHIVE(lzma)
KTEST_ARCHIVE(lzo)
KTEST_ARCHIVE(lz4)
