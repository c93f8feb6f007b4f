// Page-table entries found corrupt, and the directory-level entry helpers.
// With two-level tables the upper levels only report; a bad middle entry is
// reset to the shared all-invalid table, the empty value at that level.
// Directory-level mappings of huge pages do not exist here.
#include <asm/pgtable.h>
#include <vexlo/bug.h>
#include <vexlo/mm_area.h>
#include <vexlo/printk.h>

namespace {
// The reports name the generic source of these checks and its lines, which
// the tools reading the log match on.
constexpr const char bad_entry_file[] = "/usr/src/kernel/mm/pgtable-generic.c";
}  // namespace

extern "C" {

void pgd_clear_bad(pgd_t *pgd)
{
    printk(KERN_ERR "%s:%d: bad pgd %08lx.\n", bad_entry_file, 21, (unsigned long)pgd->pgd);
}

void pud_clear_bad(pgd_t *pud)
{
    printk(KERN_ERR "%s:%d: bad pgd %08lx.\n", bad_entry_file, 27, (unsigned long)pud->pgd);
}

void pmd_clear_bad(pgd_t *pmd)
{
    printk(KERN_ERR "%s:%d: bad pgd %08lx.\n", bad_entry_file, 33, (unsigned long)pmd->pgd);
    pmd->pgd = (u32)(unsigned long)invalid_pte_table;
}

int pmdp_set_access_flags(struct vm_area_struct *, unsigned long, pgd_t *, pgd_t, int)
{
    BUG();
}

int pmdp_clear_flush_young(struct vm_area_struct *, unsigned long, pgd_t *)
{
    BUG();
}

}  // extern "C"
