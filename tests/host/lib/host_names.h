/* Host builds of the kernel library: its functions that share a name with
 * the host C library get a prefix, so the tests call the kernel's code and
 * the test program keeps the host's. Included before any kernel header. */
#pragma once

#define memcpy vx_memcpy
#define memmove vx_memmove
#define memset vx_memset
#define memcmp vx_memcmp
#define memchr vx_memchr
#define strlen vx_strlen
#define strnlen vx_strnlen
#define strcmp vx_strcmp
#define strncmp vx_strncmp
#define strcasecmp vx_strcasecmp
#define strncasecmp vx_strncasecmp
#define strcpy vx_strcpy
#define strncpy vx_strncpy
#define strlcpy vx_strlcpy
#define strscpy vx_strscpy
#define strcat vx_strcat
#define strncat vx_strncat
#define strlcat vx_strlcat
#define strchr vx_strchr
#define strchrnul vx_strchrnul
#define strrchr vx_strrchr
#define strnchr vx_strnchr
#define strstr vx_strstr
#define strnstr vx_strnstr
#define strpbrk vx_strpbrk
#define strsep vx_strsep
#define strspn vx_strspn
#define strcspn vx_strcspn
#define vsnprintf vx_vsnprintf
#define snprintf vx_snprintf
#define vsprintf vx_vsprintf
#define sprintf vx_sprintf
#define vsscanf vx_vsscanf
#define sscanf vx_sscanf
#define bsearch vx_bsearch
#define isalnum vx_isalnum
#define isalpha vx_isalpha
#define iscntrl vx_iscntrl
#define isdigit vx_isdigit
#define isgraph vx_isgraph
#define islower vx_islower
#define isprint vx_isprint
#define ispunct vx_ispunct
#define isspace vx_isspace
#define isupper vx_isupper
#define isxdigit vx_isxdigit
#define isascii vx_isascii
#undef tolower
#undef toupper
/* The host's own type headers declare these with other base types. */
#define __le16 vx___le16
#define __be16 vx___be16
#define __le32 vx___le32
#define __be32 vx___be32
#define __le64 vx___le64
#define __be64 vx___be64
#define __sum16 vx___sum16
#define __wsum vx___wsum
