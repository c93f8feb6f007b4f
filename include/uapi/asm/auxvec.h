/* Entry types of the auxiliary vector a new program finds above its
 * environment pointers. */
#ifndef _UAPI_ASM_AUXVEC_H
#define _UAPI_ASM_AUXVEC_H

#define AT_NULL     0  /* end */
#define AT_EXECFD   2  /* descriptor of the program file */
#define AT_PHDR     3  /* program headers in memory */
#define AT_PHENT    4  /* size of one program header */
#define AT_PHNUM    5  /* number of program headers */
#define AT_PAGESZ   6  /* page size: 4096 */
#define AT_BASE     7  /* interpreter base */
#define AT_FLAGS    8
#define AT_ENTRY    9  /* the executable's entry point */
#define AT_UID      11
#define AT_EUID     12
#define AT_GID      13
#define AT_EGID     14
#define AT_PLATFORM 15 /* platform name string */
#define AT_HWCAP    16
#define AT_CLKTCK   17 /* clock ticks per second: 100 */
#define AT_SECURE   23
#define AT_RANDOM   25 /* 16 random bytes */
#define AT_EXECFN   31 /* the program's file name */

#define AT_VECTOR_WORDS 42 /* saved per address space: 20 pairs and the end */

#endif
