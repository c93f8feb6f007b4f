// The kernel's own address-space record: its page directory is the kernel
// directory, and its page-table lock guards the kernel's tables.
#include <vexlo/mm_area.h>

extern "C" {
struct mm_struct init_mm = {
    .mm_rb = {nullptr},
    .pgd = (u32 *)swapper_pg_dir,
    .mm_users = {2},
    .mm_count = {1},
};
}
