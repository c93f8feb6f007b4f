/* /proc/kcore: the kernel's memory as an ELF core file, one loadable
 * segment per memory area, three notes, then the memory itself laid out
 * by virtual address. */
#include <asm/uaccess.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/ioport.h>
#include <vexlo/bootmem.h>
#include <vexlo/list.h>
#include <vexlo/mm.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>
#include <vexlo/init.h>
#include "internal.h"

#define KCORE_BASE 0x80000000UL
#define VMALLOC_AREA_START 0xE0000000UL
#define VMALLOC_AREA_SIZE 0x1F1ED000UL
#define KCORE_VMALLOC 1
#define KCORE_RAM 2
// The third note has the size of the task record of the original layout;
// it carries no kernel data (see elf_kcore_store_hdr).
#define KCORE_TASK_NOTE_SIZE 1392
#define PRSTATUS_SIZE 256
#define PRPSINFO_SIZE 128
#define NOTE_HDR_SIZE 20  // three words and "CORE" padded to 8

struct kclist_entry {
    struct list_head link;
    unsigned long addr;
    unsigned long size;
    int type;
};

extern "C" {

static LIST_HEAD(kclist_head);
static DEFINE_RWLOCK(kclist_lock);
static int kcore_need_update = 1;
static struct proc_dir_entry *proc_root_kcore;
static struct kclist_entry kcore_vmalloc;

void kclist_add(struct kclist_entry *kc, void *addr, size_t size, int type)
{
    kc->addr = reinterpret_cast<unsigned long>(addr);
    kc->size = size;
    kc->type = type;
    write_lock(&kclist_lock);
    list_add_tail(&kc->link, &kclist_head);
    write_unlock(&kclist_lock);
}

/* Header length and file size for the current list; under kclist_lock. */
static size_t get_kcore_size(int *nphdr, size_t *elf_buflen)
{
    size_t try_size = 0, size = 0;
    struct kclist_entry *m;
    *nphdr = 1;  // the notes
    list_for_each_entry(m, &kclist_head, link) {
        try_size = (m->addr + m->size) - KCORE_BASE;
        if (try_size > size)
            size = try_size;
        *nphdr = *nphdr + 1;
    }
    *elf_buflen = 52 + (*nphdr + 2) * 32 + 3 * NOTE_HDR_SIZE + PRSTATUS_SIZE + PRPSINFO_SIZE +
                  KCORE_TASK_NOTE_SIZE;
    *elf_buflen = (*elf_buflen + PAGE_SIZE - 1) & PAGE_MASK;
    return size ? size + *elf_buflen : 0;
}

static int kclist_add_private(unsigned long pfn, unsigned long nr_pages, void *arg)
{
    auto *head = static_cast<struct list_head *>(arg);
    auto *ent = static_cast<struct kclist_entry *>(kmalloc(sizeof(struct kclist_entry), GFP_KERNEL));
    if (!ent)
        return -ENOMEM;
    ent->addr = static_cast<unsigned long>(pfn * PAGE_SIZE + KCORE_BASE);
    ent->size = nr_pages * PAGE_SIZE;
    if (ent->addr < KCORE_BASE || ent->addr >= VMALLOC_AREA_START) {
        kfree(ent);
        return 1;
    }
    if (ent->addr + ent->size < ent->addr)
        ent->size = 0xFFFFFFFFUL - ent->addr;
    if (ent->addr + ent->size > VMALLOC_AREA_START)
        ent->size = VMALLOC_AREA_START - ent->addr;
    ent->type = KCORE_RAM;
    list_add_tail(&ent->link, head);
    return 0;
}

static void free_kclist_ents(struct list_head *head)
{
    struct kclist_entry *pos, *tmp;
    list_for_each_entry_safe(pos, tmp, head, link) {
        list_del(&pos->link);
        kfree(pos);
    }
}

static int kcore_update_ram(void)
{
    LIST_HEAD(head);
    int ret = walk_system_ram_range(0, max_pfn, &head, kclist_add_private);
    if (ret) {
        free_kclist_ents(&head);
        return -ENOMEM;
    }
    LIST_HEAD(garbage);
    write_lock(&kclist_lock);
    if (kcore_need_update) {
        struct kclist_entry *pos, *tmp;
        list_for_each_entry_safe(pos, tmp, &kclist_head, link) {
            if (pos->type == KCORE_RAM || pos->type == 3)
                list_move(&pos->link, &garbage);
        }
        list_splice_tail(&head, &kclist_head);
    } else {
        list_splice(&head, &garbage);
    }
    kcore_need_update = 0;
    int nphdr;
    size_t size;
    proc_root_kcore->size = static_cast<loff_t>(get_kcore_size(&nphdr, &size));
    write_unlock(&kclist_lock);
    free_kclist_ents(&garbage);
    return 0;
}

static void put32(char *p, u32 v) { memcpy(p, &v, 4); }
static void put16(char *p, u16 v) { memcpy(p, &v, 2); }

static char *put_note(char *p, u32 type, const void *desc, u32 descsz)
{
    put32(p, 5);
    put32(p + 4, descsz);
    put32(p + 8, type);
    memcpy(p + 12, "CORE", 5);
    p += NOTE_HDR_SIZE;
    if (desc)
        memcpy(p, desc, descsz);
    return p + ((descsz + 3) & ~3U);
}

/* The header: ELF header, program headers, then the notes. The third note
 * has the size of a task record but carries none of the reader's own: a
 * kernel task record holds kernel pointers, which this file must not hand
 * out beyond the memory image itself. Its bytes stay zero. */
static void elf_kcore_store_hdr(char *bufp, int nphdr, size_t dataoff)
{
    char *p = bufp;
    memcpy(p, "\177ELF", 4);
    p[4] = 1;  // 32-bit
    p[5] = 1;  // little-endian
    p[6] = 1;  // version
    put16(p + 16, 4);  // core file
    put16(p + 18, 8);  // MIPS
    put32(p + 20, 1);
    put32(p + 28, 52);
    put16(p + 40, 52);
    put16(p + 42, 32);
    put16(p + 44, static_cast<u16>(nphdr));
    char *ph = p + 52;
    u32 notes_off = 52 + static_cast<u32>(nphdr) * 32;
    u32 notes_size = 3 * NOTE_HDR_SIZE + PRSTATUS_SIZE + PRPSINFO_SIZE + KCORE_TASK_NOTE_SIZE;
    put32(ph, 4);  // note
    put32(ph + 4, notes_off);
    put32(ph + 16, notes_size);
    ph += 32;
    struct kclist_entry *m;
    list_for_each_entry(m, &kclist_head, link) {
        put32(ph, 1);  // load
        put32(ph + 4, static_cast<u32>(m->addr - KCORE_BASE + dataoff));
        put32(ph + 8, static_cast<u32>(m->addr));
        put32(ph + 16, static_cast<u32>(m->size));
        put32(ph + 20, static_cast<u32>(m->size));
        put32(ph + 24, 7);
        put32(ph + 28, static_cast<u32>(PAGE_SIZE));
        ph += 32;
    }
    char *np = bufp + notes_off;
    np = put_note(np, 1, nullptr, PRSTATUS_SIZE);
    char psinfo[PRPSINFO_SIZE] = {};
    psinfo[1] = 'R';
    strscpy(psinfo + 32, "vmvexlo", 16);
    strscpy(psinfo + 48, saved_command_line, 80);
    np = put_note(np, 3, psinfo, PRPSINFO_SIZE);
    put_note(np, 4, nullptr, KCORE_TASK_NOTE_SIZE);
}

static int open_kcore(struct inode *inode, struct file *filp)
{
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    if (kcore_need_update)
        kcore_update_ram();
    if (i_size_read(inode) != proc_root_kcore->size) {
        mutex_lock(&inode->i_mutex);
        i_size_write(inode, proc_root_kcore->size);
        mutex_unlock(&inode->i_mutex);
    }
    return 0;
}

static ssize_t read_kcore(struct file *file, char *buffer, size_t buflen, loff_t *fpos)
{
    ssize_t acc = 0;
    int nphdr;
    size_t elf_buflen;
    read_lock(&kclist_lock);
    size_t size = get_kcore_size(&nphdr, &elf_buflen);
    if (buflen == 0 || static_cast<u64>(*fpos) >= size) {
        read_unlock(&kclist_lock);
        return 0;
    }
    if (buflen > size - *fpos)
        buflen = size - static_cast<size_t>(*fpos);
    if (static_cast<u64>(*fpos) < elf_buflen) {
        size_t tsz = elf_buflen - static_cast<size_t>(*fpos);
        if (buflen < tsz)
            tsz = buflen;
        char *elf_buf = static_cast<char *>(kzalloc(elf_buflen, GFP_ATOMIC));
        if (!elf_buf) {
            read_unlock(&kclist_lock);
            return -ENOMEM;
        }
        elf_kcore_store_hdr(elf_buf, nphdr, elf_buflen);
        read_unlock(&kclist_lock);
        if (copy_to_user(buffer, elf_buf + *fpos, tsz)) {
            kfree(elf_buf);
            return -EFAULT;
        }
        kfree(elf_buf);
        buflen -= tsz;
        *fpos += tsz;
        buffer += tsz;
        acc += tsz;
        if (buflen == 0)
            return acc;
    } else {
        read_unlock(&kclist_lock);
    }
    unsigned long start = static_cast<unsigned long>(*fpos - elf_buflen) + KCORE_BASE;
    size_t tsz = PAGE_SIZE - (start & ~PAGE_MASK);
    if (tsz > buflen)
        tsz = buflen;
    while (buflen) {
        struct kclist_entry *m;
        bool found = false;
        int type = 0;
        read_lock(&kclist_lock);
        list_for_each_entry(m, &kclist_head, link) {
            if (start >= m->addr && start < m->addr + m->size) {
                found = true;
                type = m->type;
                break;
            }
        }
        read_unlock(&kclist_lock);
        if (!found) {
            if (clear_user(buffer, tsz))
                return -EFAULT;
        } else if (type == KCORE_VMALLOC) {
            char *elf_buf = static_cast<char *>(kzalloc(tsz, GFP_KERNEL));
            if (!elf_buf)
                return -ENOMEM;
            vread(elf_buf, reinterpret_cast<char *>(start), tsz);
            if (copy_to_user(buffer, elf_buf, tsz)) {
                kfree(elf_buf);
                return -EFAULT;
            }
            kfree(elf_buf);
        } else {
            unsigned long n = copy_to_user(buffer, reinterpret_cast<const char *>(start), tsz);
            if (n && clear_user(buffer + tsz - n, n))
                return -EFAULT;
        }
        buflen -= tsz;
        *fpos += tsz;
        buffer += tsz;
        acc += tsz;
        start += tsz;
        tsz = buflen > PAGE_SIZE ? PAGE_SIZE : buflen;
    }
    return acc;
}

static const struct file_operations proc_kcore_operations = {
    .llseek = default_llseek,
    .read = read_kcore,
    .open = open_kcore,
};

static int proc_kcore_init(void)
{
    proc_root_kcore = proc_create("kcore", S_IRUSR, nullptr, &proc_kcore_operations);
    if (!proc_root_kcore) {
        pr_err("couldn't create /proc/kcore\n");
        return 0;
    }
    kclist_add(&kcore_vmalloc, reinterpret_cast<void *>(VMALLOC_AREA_START), VMALLOC_AREA_SIZE, KCORE_VMALLOC);
    kcore_update_ram();
    return 0;
}
fs_initcall(proc_kcore_init);

}  // extern "C"
