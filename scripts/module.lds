/* Partial link of a module: the export tables and their checksums, each
 * entry in a section named after its symbol, become the module's
 * "__ksymtab" and "__kcrctab", sorted by name. */
SECTIONS
{
    __ksymtab 0 : { *(SORT(___ksymtab+*)) }
    __kcrctab 0 : { *(SORT(___kcrctab+*)) }
}
