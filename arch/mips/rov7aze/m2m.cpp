// The memory-to-memory DMA engine: a chain of transfer jobs becomes a
// chain of 32-byte descriptors the engine walks, started in one call or in
// three stages (prepare, start, complete) for callers that pick the moment.
// Every wait polls the engine's status; its interrupt is not used. Callers
// serialise their use of the engine.
#include <asm/dma-mapping.h>
#include <asm/rov7aze.h>
#include <asm/rzd_m2m.h>
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/mm.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

extern "C" void __mdelay(unsigned long msecs);

namespace {

constexpr u32 M2M_FIRST_DESC = 0x374204, M2M_CTRL = 0x374208, M2M_STATUS = 0x374214;
constexpr u32 MAX_LEN = 0x1000000;
constexpr size_t DESC_SIZE = 32;

struct rzd_mem_dma_descr {
    u32 w[8];
};
static_assert(sizeof(struct rzd_mem_dma_descr) == DESC_SIZE, "the engine reads 32-byte descriptors");

dma_addr_t map(void *addr, size_t len, enum dma_data_direction dir)
{
    return mips_dma_map_ops->map_page(nullptr, virt_to_page(addr), (unsigned long)addr & (PAGE_SIZE - 1), len,
                                      dir, 0);
}

void unmap(dma_addr_t pa, size_t len, enum dma_data_direction dir)
{
    mips_dma_map_ops->unmap_page(nullptr, pa, len, dir, 0);
}

bool mapping_failed(dma_addr_t pa) { return mips_dma_map_ops->mapping_error(nullptr, pa) != 0; }

bool busy(void) { return (rzd_readl(M2M_STATUS) & 3) == 1; }

void wait_idle(void)
{
    while (busy())
        __mdelay(1);
}

// Misuse of the engine is reported at the places its tools match on.
void m2m_warn(int line) { warn_slowpath_null("drivers/rzdstb/m2m", line); }

unsigned int count_jobs(struct rzd_mem_dma_xfer *x)
{
    unsigned int n = 0;
    for (; x; x = x->next)
        n++;
    return n;
}

}  // namespace

extern "C" {

// The three-stage interface's prepared chain; all 0 when none is.
struct rzd_mem_dma_descr *cur_descr;
dma_addr_t cur_pa_d;
size_t cur_total_size;

int rzd_mem_dma_map_buffers(struct rzd_mem_dma_xfer *x)
{
    if (!x->len)
        return -1;
    if (!x->pa_src) {
        if (!x->pa_dst && x->src == x->dst) {
            x->pa_src = map(x->src, x->len, DMA_BIDIRECTIONAL);
            if (mapping_failed(x->pa_src))
                return -1;
            x->pa_dst = x->pa_src;
            x->inplace = 1;
        } else {
            x->pa_src = map(x->src, x->len, DMA_TO_DEVICE);
            if (mapping_failed(x->pa_src))
                return -1;
            x->src_mapped = 1;
        }
    }
    if (!x->pa_dst) {
        x->pa_dst = map(x->dst, x->len, DMA_FROM_DEVICE);
        if (mapping_failed(x->pa_dst))
            return -1;
        x->dst_mapped = 1;
    }
    return 0;
}

void rzd_mem_dma_unmap_buffers(struct rzd_mem_dma_xfer *x)
{
    if (x->inplace) {
        unmap(x->pa_src, x->len, DMA_BIDIRECTIONAL);
        return;
    }
    if (x->src_mapped)
        unmap(x->pa_src, x->len, DMA_TO_DEVICE);
    if (x->dst_mapped)
        unmap(x->pa_dst, x->len, DMA_FROM_DEVICE);
}

int rzd_mem_dma_gen_descriptor(struct rzd_mem_dma_xfer *x, struct rzd_mem_dma_descr *d, dma_addr_t pa_d,
                               unsigned int i, unsigned int n)
{
    if (x->len > MAX_LEN) {
        printk(KERN_ERR "MEM DMA does not support transfers bigger than 16 MByte\n");
        return -1;
    }
    if (x->pa_dst > x->pa_src && x->pa_dst < x->pa_src + x->len) {
        printk(KERN_ERR "MEM DMA does not support overlapping read-write regions\n");
        return -1;
    }
    d->w[0] = x->pa_src;
    d->w[1] = x->pa_dst;
    d->w[2] = (d->w[2] & ~0x1ffffffu) | (x->len & 0x1ffffff);
    u32 w4 = (6u * x->slot) & 0xff;
    w4 |= (u32)x->mode << 8;
    w4 |= 1u << 11;
    if (x->mode && i == 0)
        w4 |= 1u << 10;
    if (i == 0)
        w4 |= 1u << 12;
    if (i == n - 1)
        w4 |= 1u << 13;
    d->w[4] = w4;
    if (i == n - 1) {
        d->w[2] |= 1u << 30;
        d->w[3] &= 0x1f;
    } else {
        d->w[2] &= ~(1u << 30);
        d->w[3] = (d->w[3] & 0x1f) | ((pa_d + DESC_SIZE) & ~0x1fu);
    }
    return 0;
}

dma_addr_t rzd_mem_dma_prepare_descriptors(struct rzd_mem_dma_descr *d, size_t size)
{
    dma_addr_t pa = map(d, size, DMA_TO_DEVICE);
    wait_idle();
    rzd_writel(pa, M2M_FIRST_DESC);
    return pa;
}

void _rzd_mem_dma_start_transfer(bool start, bool wait)
{
    rzd_clearbits(M2M_CTRL, 1);
    wait_idle();
    if (start)
        rzd_setbits(M2M_CTRL, 1);
    if (wait)
        wait_idle();
}

}  // extern "C"

namespace {

// The descriptors' bus addresses follow from the block's: generation
// needs the next descriptor's address before the block is handed over,
// so the block is mapped first and its chain filled in place.
int run_chain(struct rzd_mem_dma_xfer *xfer, unsigned int n)
{
    size_t size = n * DESC_SIZE;
    auto *d = static_cast<struct rzd_mem_dma_descr *>(kzalloc(size, GFP_ATOMIC));
    if (!d)
        return -1;
    dma_addr_t pa_d = (dma_addr_t)__pa(d);
    int ret = 0;
    unsigned int i = 0;
    for (struct rzd_mem_dma_xfer *x = xfer; x && i < n; x = x->next, i++) {
        if (rzd_mem_dma_map_buffers(x) || rzd_mem_dma_gen_descriptor(x, &d[i], pa_d + i * DESC_SIZE, i, n)) {
            ret = -1;
            break;
        }
    }
    if (!ret) {
        pa_d = rzd_mem_dma_prepare_descriptors(d, size);
        _rzd_mem_dma_start_transfer(true, true);
        _rzd_mem_dma_start_transfer(false, true);
        wait_idle();
        unmap(pa_d, size, DMA_TO_DEVICE);
    }
    i = 0;
    for (struct rzd_mem_dma_xfer *x = xfer; x && i < n; x = x->next, i++)
        rzd_mem_dma_unmap_buffers(x);
    kfree(d);
    return ret;
}

}  // namespace

extern "C" {

int rzd_mem_dma_transfer(struct rzd_mem_dma_xfer *xfer) { return run_chain(xfer, count_jobs(xfer)); }

int rzd_mem_dma_simple_transfer(struct rzd_mem_dma_xfer *xfer)
{
    if (xfer && xfer->next)
        m2m_warn(445);
    return run_chain(xfer, 1);
}

int rzd_mem_dma_transfer_sg(struct rzd_mem_dma_xfer *xfer, struct scatterlist *sg)
{
    printk(KERN_WARNING "%s: NOT IMPLEMENTED YET\n", "rzd_mem_dma_transfer_sg");
    return -1;
}

int rzd_mem_dma_complete_transfer(struct rzd_mem_dma_xfer *xfer)
{
    if (!cur_descr)
        m2m_warn(408);
    if (!cur_pa_d)
        m2m_warn(409);
    if (!cur_total_size)
        m2m_warn(410);
    _rzd_mem_dma_start_transfer(false, true);
    if (cur_pa_d)
        unmap(cur_pa_d, cur_total_size, DMA_TO_DEVICE);
    for (struct rzd_mem_dma_xfer *x = xfer; x; x = x->next)
        rzd_mem_dma_unmap_buffers(x);
    kfree(cur_descr);
    cur_descr = nullptr;
    cur_pa_d = 0;
    cur_total_size = 0;
    return 0;
}

int rzd_mem_dma_prepare_transfer(struct rzd_mem_dma_xfer *xfer)
{
    unsigned int n = count_jobs(xfer);
    size_t size = n * DESC_SIZE;
    auto *d = static_cast<struct rzd_mem_dma_descr *>(kzalloc(size, GFP_ATOMIC));
    if (!d)
        return -1;
    if (cur_descr) {
        m2m_warn(365);
        kfree(cur_descr);
    }
    cur_descr = d;
    cur_total_size = size;
    dma_addr_t pa_d = (dma_addr_t)__pa(d);
    unsigned int i = 0;
    for (struct rzd_mem_dma_xfer *x = xfer; x; x = x->next, i++) {
        if (rzd_mem_dma_map_buffers(x)) {
            printk(KERN_ERR "%s: cannot map buffers", "rzd_mem_dma_prepare_transfer");
            rzd_mem_dma_complete_transfer(xfer);
            return -1;
        }
        if (rzd_mem_dma_gen_descriptor(x, &d[i], pa_d + i * DESC_SIZE, i, n)) {
            printk(KERN_ERR "%s: cannot generate descr", "rzd_mem_dma_prepare_transfer");
            rzd_mem_dma_complete_transfer(xfer);
            return -1;
        }
    }
    cur_pa_d = rzd_mem_dma_prepare_descriptors(d, size);
    return 0;
}

void rzd_mem_dma_start_transfer(void) { _rzd_mem_dma_start_transfer(true, true); }

struct rzd_m2m_ops {
    int (*prepare)(struct rzd_mem_dma_xfer *);
    void (*start)(void);
    int (*complete)(struct rzd_mem_dma_xfer *);
};

extern const struct rzd_m2m_ops m2m_ops;
const struct rzd_m2m_ops m2m_ops = {
    .prepare = rzd_mem_dma_prepare_transfer,
    .start = rzd_mem_dma_start_transfer,
    .complete = rzd_mem_dma_complete_transfer,
};

}  // extern "C"
