// Exception-table lookup over the image's table. Stand-in: a linear scan,
// correct whether or not the table was sorted; the module loader's tables
// are not searched.
#include <asm/uaccess.h>

extern "C" const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
    for (const struct exception_table_entry *e = __start___ex_table; e < __stop___ex_table; e++)
        if (e->insn == addr)
            return e;
    return nullptr;
}
