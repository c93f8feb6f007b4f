/* Unpacking of newc archives into the root file system. */
#pragma once

#include <vexlo/compiler.h>

__BEGIN_C
/* Unpacks a sequence of archives, plain or compressed; NULL on success,
 * else the first error's text. */
char *unpack_to_rootfs(char *buf, unsigned long len);
__END_C
