// In-kernel cases for the fault path as a whole: the generated TLB
// handlers, their fall-back into do_page_fault, and the exception-table
// fix-ups of the user-access routines; refills of mapped kernel addresses.
#include <asm/cacheflush.h>
#include <asm/mipsregs.h>
#include <asm/pgtable-bits.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>
#include <vexlo/gfp.h>
#include <vexlo/irqflags.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/string.h>

extern "C" {
extern unsigned long swapper_pg_dir[1024];
extern unsigned long invalid_pte_table[1024];
}

namespace {

constexpr unsigned long kUser = 0x00400000, kUserEnd = 0x00401000;

// A global user mapping of one page at kUser (the next page invalid) in a
// wired TLB slot, removed again by the destructor. Entries the fault path
// refilled for these addresses meanwhile go first: a global entry next to
// one of them would match twice.
class UserPage {
  public:
    explicit UserPage(struct page *p)
    {
        local_flush_tlb_all();
        vx::irq_guard guard;
        unsigned long old_hi = read_c0_entryhi();
        index_ = read_c0_wired();
        write_c0_wired(index_ + 1);
        write_c0_index(index_);
        write_c0_entryhi(kUser);
        unsigned long pte = (page_to_pfn(p) << _PFN_SHIFT) | _page_cachable_default | _PAGE_GLOBAL |
                            _PAGE_VALID | _PAGE_DIRTY;
        write_c0_entrylo0(pte >> 5);
        write_c0_entrylo1(_PAGE_GLOBAL >> 5);
        __asm__ __volatile__("ssnop\n\tssnop\n\ttlbwi\n\tssnop\n\tssnop\n\tssnop" ::: "memory");
        write_c0_entryhi(old_hi);
    }
    ~UserPage()
    {
        vx::irq_guard guard;
        unsigned long old_hi = read_c0_entryhi();
        write_c0_index(index_);
        write_c0_entryhi(unique_entryhi(index_));
        write_c0_entrylo0(0);
        write_c0_entrylo1(0);
        __asm__ __volatile__("ssnop\n\tssnop\n\ttlbwi\n\tssnop\n\tssnop\n\tssnop" ::: "memory");
        write_c0_wired(index_);
        write_c0_entryhi(old_hi);
    }

  private:
    unsigned index_;
};

KTEST(fault, user_copies_stop_at_the_unmapped_page)
{
    struct page *p = alloc_pages(GFP_MASK_KERNEL, 0);
    KT_EXPECT_TRUE(t, p != nullptr);
    if (!p)
        return;
    u8 *k = (u8 *)page_address(p);
    for (unsigned i = 0; i < PAGE_SIZE; i++)
        k[i] = (u8)(i * 3);
    static u8 buf[300];
    {
        UserPage mapping(p);
        memset(buf, 0xee, sizeof buf);
        KT_EXPECT_EQ(t, copy_from_user(buf, (const void *)(kUserEnd - 100), 256), 156);
        KT_EXPECT_EQ(t, buf[99], (u8)((PAGE_SIZE - 1) * 3));
        KT_EXPECT_EQ(t, buf[100], 0);
        KT_EXPECT_EQ(t, buf[255], 0);
        KT_EXPECT_EQ(t, buf[256], 0xee);
        KT_EXPECT_EQ(t, current_thread_info()->baduaddr, kUserEnd);

        KT_EXPECT_EQ(t, copy_to_user((void *)(kUserEnd - 8), buf, 64), 56);
        KT_EXPECT_EQ(t, clear_user((void *)(kUserEnd - 40), 200), 160);
        KT_EXPECT_EQ(t, k[PAGE_SIZE - 40], 0);

        memcpy(k + PAGE_SIZE - 3, "xyz", 3);
        KT_EXPECT_EQ(t, strnlen_user((const char *)(kUserEnd - 3), 100), 0);
        char s[8];
        KT_EXPECT_EQ(t, strncpy_from_user(s, (const char *)(kUserEnd - 3), 8), -14);
        memcpy(k, "abc", 4);
        KT_EXPECT_EQ(t, strnlen_user((const char *)kUser, 10), 4);
        KT_EXPECT_EQ(t, strncpy_from_user(s, (const char *)kUser, 8), 3);

        u32 v = 1;
        KT_EXPECT_EQ(t, get_user(v, (const u32 *)kUserEnd), -14);
        KT_EXPECT_EQ(t, v, 0);
        KT_EXPECT_EQ(t, put_user(7u, (u32 *)kUserEnd), -14);
        KT_EXPECT_EQ(t, put_user(7u, (u32 *)kUser), 0);
        KT_EXPECT_EQ(t, k[0], 7);
    }
    // Nothing mapped at all.
    KT_EXPECT_EQ(t, copy_from_user(buf, (const void *)kUser, 16), 16);
    KT_EXPECT_EQ(t, buf[0], 0);
    __free_pages(p, 0);
}

// Long aligned copies run in blocks of several words: a fault in any word
// of any block reports exactly the bytes left, a store fault leaves every
// byte before the fault written, and a load fault clears the rest of the
// kernel buffer.
KTEST(fault, block_copies_count_the_bytes_left_at_any_word)
{
    struct page *p = alloc_pages(GFP_MASK_KERNEL, 0);
    KT_EXPECT_TRUE(t, p != nullptr);
    if (!p)
        return;
    u8 *k = (u8 *)page_address(p);
    u32 src[64], dst[64];
    for (unsigned i = 0; i < 64; i++)
        src[i] = 0x01010101u * (i + 1);
    // Bytes that fit before the unmapped page: faults in the first and the
    // second half of the first block, in a later block, and in the tail.
    const unsigned fits[] = {8, 36, 60, 100, 132, 196, 244};
    {
        UserPage mapping(p);
        for (unsigned n : fits) {
            memset(k, 0, PAGE_SIZE);
            KT_EXPECT_EQ(t, copy_to_user((void *)(kUserEnd - n), src, 256), 256 - n);
            KT_EXPECT_EQ(t, memcmp(k + PAGE_SIZE - n, src, n), 0);

            memcpy(k + PAGE_SIZE - n, src, n);
            memset(dst, 0xee, sizeof dst);
            KT_EXPECT_EQ(t, copy_from_user(dst, (const void *)(kUserEnd - n), 256), 256 - n);
            KT_EXPECT_EQ(t, memcmp(dst, src, n), 0);
            bool cleared = true;
            for (unsigned i = n; i < 256; i++)
                cleared &= ((u8 *)dst)[i] == 0;
            KT_EXPECT_TRUE(t, cleared);
        }
    }
    __free_pages(p, 0);
}

// String lengths scan whole words once aligned: every start alignment,
// terminator position and bound gives what a byte-by-byte scan gives, and
// a string that runs into the unmapped page faults only when the bound
// lets the scan reach it.
KTEST(fault, string_lengths_match_a_byte_scan)
{
    struct page *p = alloc_pages(GFP_MASK_KERNEL, 0);
    KT_EXPECT_TRUE(t, p != nullptr);
    if (!p)
        return;
    u8 *k = (u8 *)page_address(p);
    {
        UserPage mapping(p);
        // Bytes of every value but 0 around the terminator, 0x80 and 0x01
        // among them (the word test's borrow cases).
        const u8 fill[] = {0x01, 0x80, 0xff, 0x7f, 0x81, 0x01, 0x02, 0xfe};
        const long bounds[] = {0, 1, 2, 3, 4, 5, 8, 9, 100, -1};
        for (unsigned start = 0; start < 4; start++) {
            for (unsigned len = 0; len < 14; len++) {
                for (unsigned i = 0; i < 32; i++)
                    k[i] = fill[i % sizeof fill];
                k[start + len] = 0;
                for (long n : bounds) {
                    long want = (unsigned long)len < (unsigned long)n ? len + 1 : n + 1;
                    KT_EXPECT_EQ(t, strnlen_user((const char *)(kUser + start), n), want);
                }
            }
        }
        // The page's last bytes without a terminator: the unmapped page is
        // reached only when the bound goes past it.
        memset(k + PAGE_SIZE - 16, 0x61, 16);
        for (unsigned left = 1; left <= 9; left++) {
            const char *s = (const char *)(kUserEnd - left);
            KT_EXPECT_EQ(t, strnlen_user(s, left - 1), (long)left);
            KT_EXPECT_EQ(t, strnlen_user(s, left), (long)left + 1);
            KT_EXPECT_EQ(t, strnlen_user(s, left + 1), 0);
            KT_EXPECT_EQ(t, strnlen_user(s, 4096), 0);
            k[PAGE_SIZE - 1] = 0;
            KT_EXPECT_EQ(t, strnlen_user(s, 4096), (long)left);
            k[PAGE_SIZE - 1] = 0x61;
        }
    }
    __free_pages(p, 0);
}

KTEST(fault, mapped_kernel_addresses_refill)
{
    constexpr unsigned long va = 0xe0400000;
    struct page *table = alloc_pages(GFP_MASK_KERNEL, 0), *data = alloc_pages(GFP_MASK_KERNEL, 0);
    KT_EXPECT_TRUE(t, table && data);
    if (!table || !data)
        return;
    unsigned long *pte = (unsigned long *)page_address(table);
    memset(pte, 0, PAGE_SIZE);
    unsigned long dir = va >> 22;
    unsigned long saved = swapper_pg_dir[dir];
    KT_EXPECT_EQ(t, saved, (unsigned long)invalid_pte_table);

    pte[(va >> 12) & 1023] = (page_to_pfn(data) << _PFN_SHIFT) | _page_cachable_default |
                             _PAGE_PRESENT | _PAGE_READ | _PAGE_WRITE | _PAGE_ACCESSED |
                             _PAGE_MODIFIED | _PAGE_GLOBAL | _PAGE_VALID | _PAGE_DIRTY;
    pte[((va >> 12) & 1023) + 1] = _PAGE_GLOBAL;
    swapper_pg_dir[dir] = (unsigned long)pte;

    *(volatile u32 *)(va + 16) = 0x5eed1234;
    KT_EXPECT_EQ(t, ((u32 *)page_address(data))[4], 0x5eed1234);
    ((u32 *)page_address(data))[5] = 0xfeedf00d;
    KT_EXPECT_EQ(t, *(volatile u32 *)(va + 20), 0xfeedf00d);

    // The neighbour page is absent and a directory entry without a table
    // means nothing mapped: both end at the access's fix-up.
    u32 v = 1;
    unsigned long old_limit = get_addr_limit();
    set_addr_limit(KERNEL_ADDR_LIMIT);
    KT_EXPECT_EQ(t, __get_user(v, (const u32 *)(va + PAGE_SIZE)), -14);
    KT_EXPECT_EQ(t, __get_user(v, (const u32 *)(va + 0x400000)), -14);
    set_addr_limit(old_limit);

    swapper_pg_dir[dir] = saved;
    local_flush_tlb_kernel_range(va, va + 2 * PAGE_SIZE);
    __free_pages(table, 0);
    __free_pages(data, 0);
}

}  // namespace
