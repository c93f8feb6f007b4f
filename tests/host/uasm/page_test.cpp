/* clear_page and copy_page: the words written for the RMIPS4380 against the
 * expected listings, and the routines run on pages in host memory. */
#include "host_env.h"
#include "listing.h"
#include "mini_cpu.h"

#include <asm/page-gen.h>

namespace {

class PageGen : public ::testing::Test {
protected:
    void SetUp() override
    {
        host::reset_rmips4380();
        build_clear_page();
        build_copy_page();
    }
};

TEST_F(PageGen, Rmips4380Listings)
{
    EXPECT_TRUE(matches_listing("clear_page", __clear_page_start, 43));
    EXPECT_TRUE(matches_listing("copy_page", __copy_page_start, 119));
    EXPECT_TRUE(host::warnings.empty());
}

/* Only the first call generates: the cache set-up calls both on every
 * processor start. */
TEST_F(PageGen, GeneratedOnce)
{
    __clear_page_start[0] = 0x12345678;
    __copy_page_start[0] = 0x12345678;
    cpu_data[0].options &= ~MIPS_CPU_PREFETCH;
    build_clear_page();
    build_copy_page();
    EXPECT_EQ(__clear_page_start[0], 0x12345678u);
    EXPECT_EQ(__copy_page_start[0], 0x12345678u);
}

constexpr uint32_t kClear = 0x80200000, kCopy = 0x80201000, kReturn = 0x80001230;

struct Pages {
    MiniCpu cpu;
    Pages()
    {
        cpu.map(kClear, 296, __clear_page_start, 74);
        cpu.map(kCopy, 1352, __copy_page_start, 338);
        cpu.r[31] = kReturn;
    }
    /* A page with a page on either side, filled with a pattern. */
    void map_with_guards(uint32_t page, uint8_t fill)
    {
        auto &r = cpu.map(page - 4096, 3 * 4096);
        for (size_t i = 0; i < r.bytes.size(); i++)
            r.bytes[i] = (uint8_t)(fill + i * 7);
    }
    uint8_t byte(uint32_t a) { return *cpu.host(a, 1); }
};

/* Processor descriptions under which the routines must still be correct:
 * the RMIPS4380 (prefetch), and one without prefetch or cache operations
 * (16-byte lines), where the half-loop follows the line size. */
const struct {
    const char *name;
    void (*apply)();
} configs[] = {
    {"rmips4380", [] {}},
    {"no prefetch", [] { cpu_data[0].options &= ~MIPS_CPU_PREFETCH; cpu_data[0].dcache.linesz = 16; }},
};

/* clear_page writes exactly its page; no prepare-for-store prefetch
 * touches a line of the next page. */
TEST_F(PageGen, ClearPageWritesExactlyItsPage)
{
    for (const auto &cfg : configs) {
        SCOPED_TRACE(cfg.name);
        host::reset_rmips4380();
        cfg.apply();
        build_clear_page();
        Pages m;
        const uint32_t page = 0x80306000;
        m.map_with_guards(page, 0x5a);
        std::vector<uint8_t> before(m.cpu.host(page - 4096, 3 * 4096),
                                    m.cpu.host(page - 4096, 3 * 4096) + 3 * 4096);
        m.cpu.pc = kClear;
        m.cpu.r[4] = page;
        ASSERT_EQ(m.cpu.run(), MiniCpu::Stop::Return) << m.cpu.fault;
        EXPECT_EQ(m.cpu.r[4], page + 4096);
        for (uint32_t i = 0; i < 3 * 4096; i++) {
            const uint32_t a = page - 4096 + i;
            const bool inside = a >= page && a < page + 4096;
            ASSERT_EQ(m.byte(a), inside ? 0 : before[i]) << std::hex << a;
        }
        for (const auto &p : m.cpu.prefs) {
            EXPECT_GE(p.addr, page) << std::hex << p.addr;
            EXPECT_LT(p.addr, page + 4096) << std::hex << p.addr;
        }
    }
}

/* copy_page copies the source page to a destination of another cache
 * colour; source prefetches stay in the source page and destination
 * prefetches in the destination page. */
TEST_F(PageGen, CopyPageCopiesWithinThePages)
{
    for (const auto &cfg : configs) {
        SCOPED_TRACE(cfg.name);
        host::reset_rmips4380();
        cfg.apply();
        build_copy_page();
        Pages m;
        const uint32_t src = 0x80403000, dst = 0x80308000;
        m.map_with_guards(src, 0x11);
        m.map_with_guards(dst, 0xa7);
        std::vector<uint8_t> s(m.cpu.host(src, 4096), m.cpu.host(src, 4096) + 4096);
        std::vector<uint8_t> d(m.cpu.host(dst - 4096, 3 * 4096),
                               m.cpu.host(dst - 4096, 3 * 4096) + 3 * 4096);
        m.cpu.pc = kCopy;
        m.cpu.r[4] = dst;
        m.cpu.r[5] = src;
        ASSERT_EQ(m.cpu.run(), MiniCpu::Stop::Return) << m.cpu.fault;
        for (uint32_t i = 0; i < 3 * 4096; i++) {
            const uint32_t a = dst - 4096 + i;
            const bool inside = a >= dst && a < dst + 4096;
            ASSERT_EQ(m.byte(a), inside ? s[a - dst] : d[i]) << std::hex << a;
        }
        size_t loads = 0;
        for (const auto &p : m.cpu.prefs) {
            const uint32_t base = p.hint == 4 ? src : dst;
            loads += p.hint == 4;
            EXPECT_GE(p.addr, base) << std::hex << p.addr;
            EXPECT_LT(p.addr, base + 4096) << std::hex << p.addr;
        }
        if (cpu_data[0].options & MIPS_CPU_PREFETCH) {
            EXPECT_EQ(loads, 4096u / 64) << "every source line is prefetched once";
        }
    }
}

}  // namespace
