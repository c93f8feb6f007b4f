/* Extended attributes: the set flags and the name-space prefixes. */
#ifndef _UAPI_ASM_XATTR_H
#define _UAPI_ASM_XATTR_H

#define XATTR_CREATE  0x1 /* fail if the attribute exists */
#define XATTR_REPLACE 0x2 /* fail if it does not */

#define XATTR_NAME_MAX 255
#define XATTR_SIZE_MAX 65536
#define XATTR_LIST_MAX 65536

#define XATTR_SECURITY_PREFIX "security."
#define XATTR_SYSTEM_PREFIX   "system."
#define XATTR_TRUSTED_PREFIX  "trusted."
#define XATTR_USER_PREFIX     "user."

#endif
