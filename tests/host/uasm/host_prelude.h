/* Included before every host-built source of this directory. The host C
 * library's headers (which the test framework pulls in) declare their own
 * loff_t and little/big-endian integer types; they are included first and
 * the kernel's names are renamed, so both sets can be seen in one file. */
#pragma once
#include <sys/stat.h>
#include <sys/types.h>
#define loff_t vexlo_loff_t
#define __le16 vexlo_le16
#define __be16 vexlo_be16
#define __le32 vexlo_le32
#define __be32 vexlo_be32
#define __le64 vexlo_le64
#define __be64 vexlo_be64
#define __sum16 vexlo_sum16
#define __wsum vexlo_wsum
/* The kernel defines this one itself, with the same meaning. */
#undef __always_inline
#include <vexlo/compiler.h>
