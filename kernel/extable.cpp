// The image's exception table (faulting instruction, fix-up) and the
// checks whether an address is kernel text or data.
#include <asm/uaccess.h>
#include <vexlo/init.h>
#include <vexlo/module.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>

extern "C" {

extern char _stext[], _etext[], _sinittext[], _einittext[], _sdata[], _edata[];

// The link keeps each object's entries in order but not necessarily the
// objects among themselves; start-up finds out and sorts when needed.
u32 main_extable_sort_needed = 1;

// The library's sort and binary search over table entries.
void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish);
const struct exception_table_entry *search_extable(const struct exception_table_entry *first,
                                                   const struct exception_table_entry *last, unsigned long value);

void sort_main_extable(void)
{
    const struct exception_table_entry *e = __start___ex_table;
    bool sorted = true;
    for (; e + 1 < __stop___ex_table && sorted; e++)
        sorted = e[0].insn <= e[1].insn;
    if (sorted)
        main_extable_sort_needed = 0;
    if (main_extable_sort_needed && +__stop___ex_table != +__start___ex_table) {
        printk(KERN_NOTICE "Sorting __ex_table...\n");
        sort_extable(const_cast<struct exception_table_entry *>(__start___ex_table),
                     const_cast<struct exception_table_entry *>(__stop___ex_table));
        main_extable_sort_needed = 0;
    }
}

const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
    const struct exception_table_entry *e = search_extable(__start___ex_table, __stop___ex_table - 1, addr);
    return e ? e : search_module_extables(addr);
}

static inline bool init_kernel_text(unsigned long addr)
{
    return addr >= (unsigned long)_sinittext && addr < (unsigned long)_einittext;
}

int core_kernel_text(unsigned long addr)
{
    if (addr >= (unsigned long)_stext && addr < (unsigned long)_etext)
        return 1;
    return system_state == SYSTEM_BOOTING && init_kernel_text(addr);
}

// Initialised data: the read-only data and the exported-symbol tables
// after the text count, as well as the writable data.
int core_kernel_data(unsigned long addr)
{
    return addr >= (unsigned long)_etext && addr < (unsigned long)_edata;
}

// Saved stack traces may hold start-up addresses after that text is gone.
int __kernel_text_address(unsigned long addr)
{
    return core_kernel_text(addr) || is_module_text_address(addr) || init_kernel_text(addr);
}

int kernel_text_address(unsigned long addr) { return core_kernel_text(addr) || is_module_text_address(addr); }

int func_ptr_is_kernel_text(void *ptr) { return kernel_text_address((unsigned long)ptr); }

}  // extern "C"
