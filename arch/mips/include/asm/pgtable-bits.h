/*
 * The page-table entry: one 32-bit word per 4 KB page. The five low bits are
 * kept by software; the rest, shifted right by 5, is the hardware EntryLo
 * value (global, valid, dirty, cache attribute, frame number).
 */
#pragma once

#define _PAGE_PRESENT (1u << 0)
#define _PAGE_READ (1u << 1)
#define _PAGE_WRITE (1u << 2)
#define _PAGE_ACCESSED (1u << 3)
#define _PAGE_MODIFIED (1u << 4)
#define _PAGE_GLOBAL (1u << 5)
#define _PAGE_VALID (1u << 6)
#define _PAGE_DIRTY (1u << 7)

#define _CACHE_SHIFT 8
#define _CACHE_MASK (7u << _CACHE_SHIFT)
#define _CACHE_UNCACHED (2u << _CACHE_SHIFT)
#define _CACHE_CACHABLE_NONCOHERENT (3u << _CACHE_SHIFT)

#define _PFN_SHIFT 11
#define _PFN_MASK (~((1u << _PFN_SHIFT) - 1))

/* Shift from a PTE to its EntryLo value: the software bits fall off. */
#define _PAGE_GLOBAL_SHIFT 5
#define pte_to_entrylo(val) ((val) >> _PAGE_GLOBAL_SHIFT)

/* What the load handler sets on a first read, and the store and modified
 * handlers on a first write. */
#define PTE_MARK_READ (_PAGE_ACCESSED | _PAGE_VALID)
#define PTE_MARK_WRITE (_PAGE_ACCESSED | _PAGE_MODIFIED | _PAGE_VALID | _PAGE_DIRTY)

static_assert(PTE_MARK_READ == 0x48, "load handler mark");
static_assert(PTE_MARK_WRITE == 0xd8, "store handler mark");
