/* Archives for the in-kernel unpacking cases and the listing they must
 * produce, made by init/make-initramfs-cases when the build is configured. */
#pragma once

struct initramfs_entry {
    const char *name;
    unsigned int mode, uid, gid, nlink;
    long mtime;
    unsigned int rdev_major, rdev_minor;
    const char *data;  // file contents or link text
    unsigned long size;
};

#define KTEST_INITRAMFS(sym)                              \
    extern "C" const unsigned char sym[];                 \
    extern "C" const unsigned long sym##_len;
KTEST_INITRAMFS(ktest_initramfs_archive)
KTEST_INITRAMFS(ktest_initramfs_crc)
KTEST_INITRAMFS(ktest_initramfs_odc)
KTEST_INITRAMFS(ktest_initramfs_misaligned)
KTEST_INITRAMFS(ktest_initramfs_misaligned_plain)
KTEST_INITRAMFS(ktest_initramfs_bench)

extern const struct initramfs_entry ktest_initramfs_listing[];
extern const int ktest_initramfs_listing_len;
