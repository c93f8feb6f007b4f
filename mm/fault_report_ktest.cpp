// Faults over damaged page tables: a corrupt directory entry is reported,
// emptied and the fault served; a bad entry's report names the area's file
// and the operations that fill it.
#include <uapi/asm/mman.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/mm_types.h>
#include <vexlo/printk.h>
#include <vexlo/rwsem.h>
#include <vexlo/sched.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include "../kernel/printk/printk_internal.h"

void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, pte_t pte, struct page *page);

namespace {

// Whether a log record newer than seq starts with prefix.
bool logged_since(u64 seq, const char *prefix)
{
    struct printk_log_positions p;
    printk_get_positions(&p);
    u32 idx = p.first_idx;
    size_t n = strlen(prefix);
    for (u64 s = p.first_seq; s < p.next_seq; s++) {
        const printk_log *m = reinterpret_cast<const printk_log *>(p.buf + idx);
        if (!m->len) {
            m = reinterpret_cast<const printk_log *>(p.buf);
            idx = 0;
        }
        const char *text = reinterpret_cast<const char *>(m) + sizeof(*m);
        if (s >= seq && m->text_len >= n && !memcmp(text, prefix, n))
            return true;
        idx += m->len;
    }
    return false;
}

u64 log_next_seq()
{
    struct printk_log_positions p;
    printk_get_positions(&p);
    return p.next_seq;
}

}  // namespace

KTEST(fault_report, bad_directory_entry_and_bad_pte)
{
    struct mm_struct *mm = mm_alloc();
    KT_EXPECT_TRUE(t, mm != nullptr);
    if (!mm)
        return;
    use_mm(mm);
    unsigned long addr = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KT_EXPECT_TRUE(t, addr < 0x80000000ul);
    if (addr < 0x80000000ul) {
        down_read(&mm->mmap_sem);
        struct vm_area_struct *vma = find_vma(mm, addr);
        pgd_t *dir = pgd_offset(mm, addr);
        dir->pgd = (u32)(unsigned long)invalid_pte_table | 0x5;  // low bits set: corrupt
        u64 seq = log_next_seq();
        int ret = handle_mm_fault(mm, vma, addr, FAULT_FLAG_WRITE);
        KT_EXPECT_EQ(t, ret & VM_FAULT_ERROR, 0);
        KT_EXPECT_TRUE(t, !pgd_bad(*dir) && !pgd_none(*dir));
        char want[80];
        snprintf(want, sizeof(want), "/usr/src/kernel/mm/pgtable-generic.c:33: bad pgd %08lx.",
                 (unsigned long)invalid_pte_table | 0x5);
        KT_EXPECT_TRUE(t, logged_since(seq, want));

        // The bad-entry report, provoked on purpose.
        seq = log_next_seq();
        printk(KERN_INFO "ktest: # expect fault\n");
        print_bad_pte(vma, addr, *pte_offset(dir, addr), nullptr);
        printk(KERN_INFO "ktest: # expect fault end\n");
        KT_EXPECT_TRUE(t, logged_since(seq, "BUG: Bad page map in process "));
        KT_EXPECT_TRUE(t, logged_since(seq, "file:(null) fault:"));
        up_read(&mm->mmap_sem);
    }
    unuse_mm(mm);
    mmput(mm);
}
