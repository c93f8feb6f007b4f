/* Small o32 executables made at run time: a file header, up to four
 * program headers and one page of code that exits with status 42. Tests
 * bend the fields to make malformed files. */
#ifndef UTEST_ELFGEN_H
#define UTEST_ELFGEN_H

#include <string.h>
#include <unistd.h>

struct gen_ehdr {
    unsigned char ident[16];
    unsigned short type, machine;
    unsigned int version, entry, phoff, shoff, flags;
    unsigned short ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
_Static_assert(sizeof(struct gen_ehdr) == 52, "ELF32 file header");

struct gen_phdr {
    unsigned int type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
_Static_assert(sizeof(struct gen_phdr) == 32, "ELF32 program header");

#define GEN_PT_LOAD 1
#define GEN_PT_INTERP 3
#define GEN_CODE_OFF 0x1000 /* file offset of the code page */
#define GEN_FILE_SIZE 0x2000

/* The image: headers in the first page, code in the second. */
struct gen_elf {
    union {
        unsigned char bytes[GEN_FILE_SIZE];
        struct {
            struct gen_ehdr eh;
            struct gen_phdr ph[4];
        } h;
    };
};

/* li a0, 42; li v0, 4001 (exit); syscall; then a loop on itself. */
static const unsigned int gen_exit42[] = {0x2404002a, 0x24020fa1, 0x0000000c, 0x1000ffff, 0x00000000};

/* One executable load segment at base (file page 1 mapped there), entry at
 * its start. */
static inline void gen_elf_init(struct gen_elf *e, unsigned int base)
{
    memset(e, 0, sizeof(*e));
    memcpy(e->h.eh.ident, "\177ELF\1\1\1", 7);
    e->h.eh.type = 2;
    e->h.eh.machine = 8;
    e->h.eh.version = 1;
    e->h.eh.entry = base;
    e->h.eh.phoff = sizeof(struct gen_ehdr);
    e->h.eh.ehsize = sizeof(struct gen_ehdr);
    e->h.eh.phentsize = sizeof(struct gen_phdr);
    e->h.eh.phnum = 1;
    struct gen_phdr *p = &e->h.ph[0];
    p->type = GEN_PT_LOAD;
    p->offset = GEN_CODE_OFF;
    p->vaddr = p->paddr = base;
    p->filesz = p->memsz = 0x1000;
    p->flags = 5;
    p->align = 0x1000;
    memcpy(e->bytes + GEN_CODE_OFF, gen_exit42, sizeof(gen_exit42));
}

/* Writes size bytes of the image to path with mode 0755; 0 on success. */
static inline int gen_elf_write(const struct gen_elf *e, const char *path, unsigned int size)
{
    unlink(path);
    int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0755);
    if (fd < 0)
        return -1;
    int ok = write(fd, e->bytes, size) == (ssize_t)size;
    close(fd);
    return ok ? 0 : -1;
}

#endif
