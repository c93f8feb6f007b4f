// The GENET Ethernet controller: probe, open and close, the UniMAC and DMA
// set-up, the transmit and receive rings with their NAPI polls, the two
// interrupt lines, and the ethtool and receive-filter operations.
#include "vivgenet.h"

#include <asm/dma-mapping.h>
#include <uapi/asm/socket.h>
#include <vexlo/init.h>
#include <vexlo/interrupt.h>
#include <vexlo/mm.h>
#include <vexlo/module.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>

namespace {

const struct vivgenet_hw_params vivgenet_hw_params[] = {
    {},
    {.tx_queues = 0, .tx_bds_per_q = 0, .rx_queues = 0, .rx_bds_per_q = 0, .bp_in_en_shift = 16,
     .bp_in_mask = 0xffff, .hfb_filter_cnt = 16, .hfb_filter_size = 0, .qtag_mask = 0x1f, .tbuf_offset = 0,
     .hfb_offset = 0x1000, .hfb_reg_offset = 0, .rdma_offset = 0x2000, .tdma_offset = 0x3000,
     .words_per_bd = 2, .flags = 0},
    {.tx_queues = 4, .tx_bds_per_q = 32, .rx_queues = 0, .rx_bds_per_q = 0, .bp_in_en_shift = 16,
     .bp_in_mask = 0xffff, .hfb_filter_cnt = 16, .hfb_filter_size = 0, .qtag_mask = 0x1f, .tbuf_offset = 0x600,
     .hfb_offset = 0x1000, .hfb_reg_offset = 0x2000, .rdma_offset = 0x3000, .tdma_offset = 0x4000,
     .words_per_bd = 2, .flags = GENET_HAS_EXT},
    {.tx_queues = 4, .tx_bds_per_q = 32, .rx_queues = 0, .rx_bds_per_q = 0, .bp_in_en_shift = 17,
     .bp_in_mask = 0x1ffff, .hfb_filter_cnt = 48, .hfb_filter_size = 128, .qtag_mask = 0x3f,
     .tbuf_offset = 0x600, .hfb_offset = 0x8000, .hfb_reg_offset = 0xfc00, .rdma_offset = 0x10000,
     .tdma_offset = 0x11000, .words_per_bd = 2, .flags = GENET_HAS_EXT | GENET_HAS_MDIO_INTR | GENET_HAS_MOCA_LINK_DET},
    {.tx_queues = 4, .tx_bds_per_q = 32, .rx_queues = 0, .rx_bds_per_q = 0, .bp_in_en_shift = 17,
     .bp_in_mask = 0x1ffff, .hfb_filter_cnt = 48, .hfb_filter_size = 128, .qtag_mask = 0x3f,
     .tbuf_offset = 0x600, .hfb_offset = 0x8000, .hfb_reg_offset = 0xfc00, .rdma_offset = 0x2000,
     .tdma_offset = 0x4000, .words_per_bd = 3,
     .flags = GENET_HAS_40BITS | GENET_HAS_EXT | GENET_HAS_MDIO_INTR | GENET_HAS_MOCA_LINK_DET},
};

// Ring register offsets, versions 1-3 and version 4.
const u8 genet_dma_ring_regs_v123[] = {0x00, 0xff, 0x04, 0x08, 0x0c, 0x10, 0xff, 0x14, 0xff, 0x18, 0x1c, 0x20, 0xff};
const u8 genet_dma_ring_regs_v4[] = {0x00, 0x04, 0x08, 0x0c, 0x10, 0x14, 0x18, 0x1c, 0x20, 0x24, 0x28, 0x2c, 0x30};
// DMA control register offsets by version (0xff: absent).
const u8 dma_regs_v1[] = {0xff, 0x00, 0x04, 0x0c, 0x30, 0x34, 0x38, 0x3c, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                          0xff, 0x2c, 0x30, 0x34, 0x38, 0x3c, 0x40, 0x44, 0x48, 0x4c, 0x50, 0x54, 0x58, 0x5c, 0x60,
                          0x64, 0x68, 0x6c};
const u8 dma_regs_v2[] = {0x00, 0x04, 0x08, 0x0c, 0x30, 0x34, 0x38, 0x3c, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                          0xff, 0x2c, 0x30, 0x34, 0x38, 0x3c, 0x40, 0x44, 0x48, 0x4c, 0x50, 0x54, 0x58, 0x5c, 0x60,
                          0x64, 0x68, 0x6c};
const u8 dma_regs_v3plus[] = {0x00, 0x04, 0x08, 0x0c, 0x2c, 0x30, 0x34, 0x38, 0x70, 0x74, 0x78, 0x7c, 0x80, 0x84,
                              0x88, 0x8c, 0x2c, 0x30, 0x34, 0x38, 0x3c, 0x40, 0x44, 0x48, 0x4c, 0x50, 0x54, 0x58,
                              0x5c, 0x60, 0x64, 0x68, 0x6c};
static_assert(sizeof(dma_regs_v2) == DMA_REG_COUNT);

const u8 *genet_dma_regs(struct vivgenet_priv *priv)
{
    return GENET_IS_V1(priv) ? dma_regs_v1 : GENET_IS_V2(priv) ? dma_regs_v2 : dma_regs_v3plus;
}
const u8 *genet_ring_regs(struct vivgenet_priv *priv)
{
    return GENET_IS_V4(priv) ? genet_dma_ring_regs_v4 : genet_dma_ring_regs_v123;
}

u32 dma_ctrl_off(struct vivgenet_priv *priv) { return TOTAL_DESC * priv->hw_params->words_per_bd * 4 + 0x440; }
u32 ring_base(struct vivgenet_priv *priv) { return TOTAL_DESC * priv->hw_params->words_per_bd * 4; }

char *tdma(struct vivgenet_priv *priv) { return static_cast<char *>(priv->base) + priv->hw_params->tdma_offset; }
char *rdma(struct vivgenet_priv *priv) { return static_cast<char *>(priv->base) + priv->hw_params->rdma_offset; }

u32 tdma_readl(struct vivgenet_priv *priv, enum dma_reg r)
{
    return genet_readl(tdma(priv) + dma_ctrl_off(priv) + genet_dma_regs(priv)[r]);
}
void tdma_writel(struct vivgenet_priv *priv, u32 v, enum dma_reg r)
{
    genet_writel(v, tdma(priv) + dma_ctrl_off(priv) + genet_dma_regs(priv)[r]);
}
u32 rdma_readl(struct vivgenet_priv *priv, enum dma_reg r)
{
    return genet_readl(rdma(priv) + dma_ctrl_off(priv) + genet_dma_regs(priv)[r]);
}
void rdma_writel(struct vivgenet_priv *priv, u32 v, enum dma_reg r)
{
    genet_writel(v, rdma(priv) + dma_ctrl_off(priv) + genet_dma_regs(priv)[r]);
}
u32 tdma_ring_readl(struct vivgenet_priv *priv, unsigned ring, enum dma_ring_reg r)
{
    return genet_readl(tdma(priv) + ring_base(priv) + ring * 0x40 + genet_ring_regs(priv)[r]);
}
void tdma_ring_writel(struct vivgenet_priv *priv, unsigned ring, u32 v, enum dma_ring_reg r)
{
    genet_writel(v, tdma(priv) + ring_base(priv) + ring * 0x40 + genet_ring_regs(priv)[r]);
}
u32 rdma_ring_readl(struct vivgenet_priv *priv, unsigned ring, enum dma_ring_reg r)
{
    return genet_readl(rdma(priv) + ring_base(priv) + ring * 0x40 + genet_ring_regs(priv)[r]);
}
void rdma_ring_writel(struct vivgenet_priv *priv, unsigned ring, u32 v, enum dma_ring_reg r)
{
    genet_writel(v, rdma(priv) + ring_base(priv) + ring * 0x40 + genet_ring_regs(priv)[r]);
}

void dmadesc_set(struct vivgenet_priv *, void *d, dma_addr_t addr, u32 val)
{
    genet_writel(val, static_cast<char *>(d) + DMA_DESC_LENGTH_STATUS);
    genet_writel(u32(addr), static_cast<char *>(d) + DMA_DESC_ADDRESS_LO);
}

// Streaming DMA: the bus address is the physical one; the mapping writes
// back or drops the processor's cached copy.
dma_addr_t map_single(struct device *dev, void *ptr, size_t size, enum dma_data_direction dir)
{
    return mips_dma_map_ops->map_page(dev, virt_to_page(ptr), (unsigned long)ptr & (PAGE_SIZE - 1), size, dir, 0);
}
dma_addr_t map_page(struct device *dev, struct page *page, unsigned long off, size_t size,
                    enum dma_data_direction dir)
{
    return mips_dma_map_ops->map_page(dev, page, off, size, dir, 0);
}
void unmap(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
    mips_dma_map_ops->unmap_page(dev, addr, size, dir, 0);
}
bool mapping_error(struct device *dev, dma_addr_t addr) { return mips_dma_map_ops->mapping_error(dev, addr) != 0; }

struct device *kdev(struct vivgenet_priv *priv) { return &priv->pdev->dev; }

bool msg(struct vivgenet_priv *priv, u32 bit) { return priv->msg_enable & bit; }

constexpr unsigned ETH_FCS_LEN = 4;
constexpr u8 IPPROTO_TCP = 6, IPPROTO_UDP = 17;

bool is_valid_ether_addr(const u8 *a)
{
    return !(a[0] & 1) && (a[0] | a[1] | a[2] | a[3] | a[4] | a[5]);
}

// The transport protocol of an IPv4 or IPv6 packet (its first header).
u8 ip_proto_of(const struct sk_buff *skb, u16 proto)
{
    const u8 *nh = skb_network_header(skb);
    return proto == ETH_P_IP ? nh[9] : nh[6];
}

// ---- ring interrupts ----

void rx_ring16_int_disable(struct vivgenet_rx_ring *ring)
{
    vivgenet_intrl2_0_writel(ring->priv, UMAC_IRQ_RXDMA_BDONE, INTRL2_CPU_MASK_SET);
}
void rx_ring16_int_enable(struct vivgenet_rx_ring *ring)
{
    vivgenet_intrl2_0_writel(ring->priv, UMAC_IRQ_RXDMA_BDONE, INTRL2_CPU_MASK_CLEAR);
}
void rx_ring_int_disable(struct vivgenet_rx_ring *ring)
{
    vivgenet_intrl2_1_writel(ring->priv, 1u << (16 + ring->index), INTRL2_CPU_MASK_SET);
}
void rx_ring_int_enable(struct vivgenet_rx_ring *ring)
{
    vivgenet_intrl2_1_writel(ring->priv, 1u << (16 + ring->index), INTRL2_CPU_MASK_CLEAR);
}
void tx_ring16_int_disable(struct vivgenet_tx_ring *ring)
{
    vivgenet_intrl2_0_writel(ring->priv, UMAC_IRQ_TXDMA_BDONE, INTRL2_CPU_MASK_SET);
}
void tx_ring16_int_enable(struct vivgenet_tx_ring *ring)
{
    vivgenet_intrl2_0_writel(ring->priv, UMAC_IRQ_TXDMA_BDONE, INTRL2_CPU_MASK_CLEAR);
}
void tx_ring_int_disable(struct vivgenet_tx_ring *ring)
{
    vivgenet_intrl2_1_writel(ring->priv, 1u << ring->index, INTRL2_CPU_MASK_SET);
}
void tx_ring_int_enable(struct vivgenet_tx_ring *ring)
{
    vivgenet_intrl2_1_writel(ring->priv, 1u << ring->index, INTRL2_CPU_MASK_CLEAR);
}

// ---- transmit ----

struct enet_cb *get_txcb(struct vivgenet_priv *priv, struct vivgenet_tx_ring *ring)
{
    struct enet_cb *cb = priv->tx_cbs + ring->write_ptr;
    ring->write_ptr = ring->write_ptr == ring->end_ptr ? ring->cb_ptr : ring->write_ptr + 1;
    return cb;
}

// Steps the write pointer back by one descriptor (undoing get_txcb).
void put_txcb(struct vivgenet_tx_ring *ring)
{
    ring->write_ptr = ring->write_ptr == ring->cb_ptr ? ring->end_ptr : ring->write_ptr - 1;
}

unsigned int tx_reclaim_locked(struct net_device *dev, struct vivgenet_tx_ring *ring)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    unsigned int c_index = tdma_ring_readl(priv, ring->index, TDMA_CONS_INDEX) & DMA_P_INDEX_MASK;
    unsigned int txbds_ready = (c_index - ring->c_index) & DMA_P_INDEX_MASK;
    unsigned int pkts = 0, bytes = 0;
    for (unsigned int i = 0; i < txbds_ready; i++) {
        struct enet_cb *cb = &priv->tx_cbs[ring->clean_ptr];
        if (cb->skb) {
            pkts++;
            bytes += *reinterpret_cast<u32 *>(cb->skb->cb);
            unmap(kdev(priv), cb->dma_addr, cb->dma_len, DMA_TO_DEVICE);
            dev_kfree_skb_any(cb->skb);
            cb->skb = nullptr;
            cb->dma_addr = 0;
        } else if (cb->dma_addr) {
            unmap(kdev(priv), cb->dma_addr, cb->dma_len, DMA_TO_DEVICE);
            cb->dma_addr = 0;
        }
        ring->clean_ptr = ring->clean_ptr == ring->end_ptr ? ring->cb_ptr : ring->clean_ptr + 1;
    }
    ring->free_bds += txbds_ready;
    ring->c_index = (ring->c_index + txbds_ready) & DMA_P_INDEX_MASK;
    dev->stats.tx_packets += pkts;
    dev->stats.tx_bytes += bytes;
    struct netdev_queue *txq = netdev_get_tx_queue(dev, ring->queue);
    if (ring->free_bds > GENET_TSB_MIN && netif_tx_queue_stopped(txq))
        netif_tx_wake_queue(txq);
    return pkts;
}

unsigned int tx_reclaim(struct net_device *dev, struct vivgenet_tx_ring *ring)
{
    vx::spin_guard_irqsave g(ring->lock);
    return tx_reclaim_locked(dev, ring);
}

int vivgenet_tx_poll(struct napi_struct *napi, int budget)
{
    struct vivgenet_tx_ring *ring = container_of(napi, struct vivgenet_tx_ring, napi);
    unsigned int work;
    {
        vx::spin_guard_irqsave g(ring->lock);
        work = tx_reclaim_locked(ring->priv->dev, ring);
    }
    if (work == 0) {
        napi_complete(napi);
        ring->int_enable(ring);
        return 0;
    }
    return budget;
}

void tx_reclaim_all(struct net_device *dev)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    if (netif_is_multiqueue(dev))
        for (unsigned i = 0; i < priv->hw_params->tx_queues; i++)
            tx_reclaim(dev, &priv->tx_rings[i]);
    tx_reclaim(dev, &priv->tx_rings[DESC_INDEX]);
}

// Prepends the transmit status block and fills in its checksum word.
struct sk_buff *add_tsb(struct net_device *dev, struct sk_buff *skb)
{
    if (skb_headroom(skb) < STATUS_BLOCK_LEN) {
        struct sk_buff *new_skb = skb_realloc_headroom(skb, STATUS_BLOCK_LEN);
        dev_kfree_skb_any(skb);
        if (!new_skb) {
            dev->stats.tx_dropped++;
            return nullptr;
        }
        skb = new_skb;
    }
    u8 *status = static_cast<u8 *>(skb_push(skb, STATUS_BLOCK_LEN));
    memset(status, 0, STATUS_BLOCK_LEN);
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        u16 proto = ntohs(skb->protocol);
        u8 ip_proto;
        if (proto == ETH_P_IP || proto == ETH_P_IPV6)
            ip_proto = ip_proto_of(skb, proto);
        else
            return skb;
        u32 csum_start = skb_checksum_start_offset(skb) - STATUS_BLOCK_LEN;
        u32 csum_info = (csum_start + skb->csum_offset) | (csum_start << STATUS_TX_CSUM_START_SHIFT);
        if (ip_proto == IPPROTO_TCP || ip_proto == IPPROTO_UDP) {
            csum_info |= STATUS_TX_CSUM_LV;
            if (ip_proto == IPPROTO_UDP && proto == ETH_P_IP)
                csum_info |= STATUS_TX_CSUM_PROTO_UDP;
        } else {
            csum_info = 0;
        }
        memcpy(status + TX_DESC_STATUS_WORD12, &csum_info, 4);
    }
    return skb;
}

netdev_tx_t vivgenet_xmit(struct sk_buff *skb, struct net_device *dev)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    unsigned int index = skb_get_queue_mapping(skb);
    index = index == 0 ? DESC_INDEX : index - 1;
    struct vivgenet_tx_ring *ring = &priv->tx_rings[index];
    struct netdev_queue *txq = netdev_get_tx_queue(dev, ring->queue);
    unsigned int nr_frags = skb_shinfo(skb)->nr_frags;

    vx::spin_guard_irqsave g(ring->lock);
    if (ring->free_bds <= nr_frags + 1) {
        netif_tx_stop_queue(txq);
        netdev_err(dev, "%s: tx ring %d full when queue %d awake\n", "vivgenet_xmit", ring->index, ring->queue);
        return NETDEV_TX_BUSY;
    }
    if (skb->len < ETH_ZLEN && skb_pad(skb, ETH_ZLEN - skb->len))
        return NETDEV_TX_OK;  // skb_pad freed it
    *reinterpret_cast<u32 *>(skb->cb) = skb->len;
    bool csum = skb->ip_summed == CHECKSUM_PARTIAL;
    if (priv->desc_64b_en) {
        skb = add_tsb(dev, skb);
        if (!skb)
            return NETDEV_TX_OK;
    }

    // The head, then each fragment; a mapping failure takes the ring back
    // to where the packet began, so the next one lands where the hardware
    // expects it.
    unsigned int used = 0;
    struct enet_cb *head = get_txcb(priv, ring);
    used++;
    unsigned int head_len = skb_headlen(skb);
    dma_addr_t mapping = map_single(kdev(priv), skb->data, head_len, DMA_TO_DEVICE);
    if (mapping_error(kdev(priv), mapping)) {
        priv->mib.tx_dma_failed++;
        if (msg(priv, NETIF_MSG_TX_ERR))
            netdev_err(dev, "Tx DMA map failed\n");
        put_txcb(ring);
        dev_kfree_skb_any(skb);
        return NETDEV_TX_OK;
    }
    head->skb = skb;
    head->dma_addr = mapping;
    head->dma_len = head_len;
    u32 flags = DMA_SOP | (nr_frags ? 0 : DMA_EOP) | (u32(priv->hw_params->qtag_mask) << DMA_TX_QTAG_SHIFT) |
                DMA_TX_APPEND_CRC | (csum ? DMA_TX_DO_CSUM : 0);
    dmadesc_set(priv, head->bd_addr, mapping, head_len << DMA_BUFLENGTH_SHIFT | flags);

    for (unsigned int i = 0; i < nr_frags; i++) {
        skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
        struct enet_cb *cb = get_txcb(priv, ring);
        used++;
        unsigned int size = skb_frag_size(frag);
        mapping = map_page(kdev(priv), frag->page, frag->page_offset, size, DMA_TO_DEVICE);
        if (mapping_error(kdev(priv), mapping)) {
            priv->mib.tx_dma_failed++;
            if (msg(priv, NETIF_MSG_TX_ERR))
                netdev_err(dev, "%s: Tx DMA map failed\n", "vivgenet_xmit_frag");
            // Undo this packet's descriptors, last first.
            while (used-- > 1) {
                put_txcb(ring);
                struct enet_cb *c = priv->tx_cbs + ring->write_ptr;
                if (c->dma_addr)
                    unmap(kdev(priv), c->dma_addr, c->dma_len, DMA_TO_DEVICE);
                c->dma_addr = 0;
            }
            put_txcb(ring);
            unmap(kdev(priv), head->dma_addr, head->dma_len, DMA_TO_DEVICE);
            head->skb = nullptr;
            head->dma_addr = 0;
            dev_kfree_skb_any(skb);
            return NETDEV_TX_OK;
        }
        cb->skb = nullptr;
        cb->dma_addr = mapping;
        cb->dma_len = size;
        u32 f = (i == nr_frags - 1 ? DMA_EOP : 0) | (u32(priv->hw_params->qtag_mask) << DMA_TX_QTAG_SHIFT);
        dmadesc_set(priv, cb->bd_addr, mapping, size << DMA_BUFLENGTH_SHIFT | f);
    }

    if (unlikely(skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP)) {
        // The stamp's copy of the frame goes back to the sender: without
        // the status block in front.
        if (priv->desc_64b_en)
            __skb_pull(skb, STATUS_BLOCK_LEN);
        skb_tx_timestamp(skb);
        if (priv->desc_64b_en)
            __skb_push(skb, STATUS_BLOCK_LEN);
    }
    ring->free_bds -= nr_frags + 1;
    ring->prod_index = (ring->prod_index + nr_frags + 1) & DMA_P_INDEX_MASK;
    if (ring->free_bds <= GENET_TSB_MIN)
        netif_tx_stop_queue(txq);
    if (!skb->xmit_more || netif_xmit_stopped(txq))
        tdma_ring_writel(priv, ring->index, ring->prod_index, TDMA_PROD_INDEX);
    return NETDEV_TX_OK;
}

// ---- receive ----

struct sk_buff *rx_refill(struct vivgenet_priv *priv, struct enet_cb *cb)
{
    struct sk_buff *skb = __netdev_alloc_skb(priv->dev, priv->rx_buf_len + SKB_ALIGNMENT, GFP_ATOMIC);
    if (!skb) {
        priv->mib.alloc_rx_buff_failed++;
        if (msg(priv, NETIF_MSG_RX_ERR))
            netdev_err(priv->dev, "%s: Rx skb allocation failed\n", "vivgenet_rx_refill");
        return nullptr;
    }
    dma_addr_t mapping = map_single(kdev(priv), skb->data, priv->rx_buf_len, DMA_FROM_DEVICE);
    if (mapping_error(kdev(priv), mapping)) {
        priv->mib.rx_dma_failed++;
        dev_kfree_skb_any(skb);
        if (msg(priv, NETIF_MSG_RX_ERR))
            netdev_err(priv->dev, "%s: Rx skb DMA mapping failed\n", "vivgenet_rx_refill");
        return nullptr;
    }
    struct sk_buff *rx_skb = cb->skb;
    if (rx_skb)
        unmap(kdev(priv), cb->dma_addr, priv->rx_buf_len, DMA_FROM_DEVICE);
    cb->skb = skb;
    cb->dma_addr = mapping;
    cb->dma_len = priv->rx_buf_len;
    genet_writel(u32(mapping), static_cast<char *>(cb->bd_addr) + DMA_DESC_ADDRESS_LO);
    return rx_skb;
}

int vivgenet_rx_poll(struct napi_struct *napi, int budget)
{
    struct vivgenet_rx_ring *ring = container_of(napi, struct vivgenet_rx_ring, napi);
    struct vivgenet_priv *priv = ring->priv;
    struct net_device *dev = priv->dev;
    unsigned int rxpktprocessed = 0;

    unsigned int p_index = rdma_ring_readl(priv, ring->index, RDMA_PROD_INDEX);
    unsigned int discards = (p_index >> DMA_P_INDEX_DISCARD_CNT_SHIFT) & DMA_P_INDEX_DISCARD_CNT_MASK;
    if (discards > ring->old_discards) {
        unsigned int d = discards - ring->old_discards;
        dev->stats.rx_missed_errors += d;
        dev->stats.rx_errors += d;
        ring->old_discards = discards;
        if (ring->old_discards >= 0xC000) {
            // A write clears only the discard count; frames the hardware
            // dropped since the read above are counted now, not lost.
            unsigned int again = rdma_ring_readl(priv, ring->index, RDMA_PROD_INDEX);
            unsigned int late = ((again >> DMA_P_INDEX_DISCARD_CNT_SHIFT) - discards) & DMA_P_INDEX_DISCARD_CNT_MASK;
            dev->stats.rx_missed_errors += late;
            dev->stats.rx_errors += late;
            ring->old_discards = 0;
            rdma_ring_writel(priv, ring->index, again & DMA_P_INDEX_MASK, RDMA_PROD_INDEX);
        }
    }
    p_index &= DMA_P_INDEX_MASK;
    unsigned int rxpkttoprocess = (p_index - ring->c_index) & DMA_P_INDEX_MASK;

    while (rxpktprocessed < rxpkttoprocess && rxpktprocessed < unsigned(budget)) {
        struct enet_cb *cb = &priv->rx_cbs[ring->read_ptr];
        struct sk_buff *skb = rx_refill(priv, cb);
        if (!skb) {
            dev->stats.rx_dropped++;
            goto next;
        }
        {
            u32 dma_length_status;
            if (priv->desc_64b_en)
                dma_length_status = *reinterpret_cast<u32 *>(skb->data);
            else
                dma_length_status = genet_readl(static_cast<char *>(cb->bd_addr) + DMA_DESC_LENGTH_STATUS);
            unsigned int dma_flag = dma_length_status & 0xffff;
            unsigned int len = dma_length_status >> DMA_BUFLENGTH_SHIFT;
            if (!(dma_flag & DMA_EOP) || !(dma_flag & DMA_SOP)) {
                if (msg(priv, NETIF_MSG_RX_STATUS))
                    netdev_err(dev, "dropping fragmented packet!\n");
                dev->stats.rx_errors++;
                dev_kfree_skb_any(skb);
                goto next;
            }
            if (dma_flag & (DMA_RX_CRC_ERROR | DMA_RX_OV | DMA_RX_NO | DMA_RX_LG | DMA_RX_RXER)) {
                if (msg(priv, NETIF_MSG_RX_STATUS))
                    netdev_err(dev, "dma_flag=0x%x\n", dma_flag);
                if (dma_flag & DMA_RX_CRC_ERROR)
                    dev->stats.rx_crc_errors++;
                if (dma_flag & DMA_RX_OV)
                    dev->stats.rx_over_errors++;
                if (dma_flag & DMA_RX_NO)
                    dev->stats.rx_frame_errors++;
                if (dma_flag & DMA_RX_LG)
                    dev->stats.rx_length_errors++;
                dev->stats.rx_errors++;
                dev_kfree_skb_any(skb);
                goto next;
            }
            skb_put(skb, len);
            if (priv->desc_64b_en) {
                skb_pull(skb, STATUS_BLOCK_LEN);
                len -= STATUS_BLOCK_LEN;
            }
            if ((dma_flag & priv->dma_rx_chk_bit) && priv->desc_rxchk_en)
                skb->ip_summed = CHECKSUM_UNNECESSARY;
            skb_pull(skb, 2);
            len -= 2;
            if (priv->crc_fwd_en) {
                skb_trim(skb, len - ETH_FCS_LEN);
                len -= ETH_FCS_LEN;
            }
            skb->protocol = eth_type_trans(skb, dev);
            dev->stats.rx_packets++;
            dev->stats.rx_bytes += len;
            if (dma_flag & DMA_RX_MULT)
                dev->stats.multicast++;
            napi_gro_receive(&ring->napi, skb);
        }
    next:
        rxpktprocessed++;
        ring->read_ptr = ring->read_ptr == ring->end_ptr ? ring->cb_ptr : ring->read_ptr + 1;
        ring->c_index = (ring->c_index + 1) & DMA_P_INDEX_MASK;
        rdma_ring_writel(priv, ring->index, ring->c_index, RDMA_CONS_INDEX);
    }
    if (rxpktprocessed < unsigned(budget)) {
        napi_complete(napi);
        ring->int_enable(ring);
    }
    return int(rxpktprocessed);
}

int alloc_rx_buffers(struct vivgenet_priv *priv, struct vivgenet_rx_ring *ring)
{
    for (unsigned int i = 0; i < ring->size; i++) {
        struct enet_cb *cb = ring->cbs + i;
        struct sk_buff *skb = rx_refill(priv, cb);
        if (skb)
            dev_kfree_skb_any(skb);
        if (!cb->skb)
            return -ENOMEM;
    }
    return 0;
}

void free_rx_buffers(struct vivgenet_priv *priv)
{
    for (unsigned int i = 0; i < priv->num_rx_bds; i++) {
        struct enet_cb *cb = &priv->rx_cbs[i];
        if (cb->dma_addr) {
            unmap(kdev(priv), cb->dma_addr, priv->rx_buf_len, DMA_FROM_DEVICE);
            cb->dma_addr = 0;
        }
        if (cb->skb) {
            dev_kfree_skb_any(cb->skb);
            cb->skb = nullptr;
        }
    }
}

// ---- DMA set-up ----

void init_tx_ring(struct vivgenet_priv *priv, unsigned int index, unsigned int size, unsigned int start_ptr,
                  unsigned int end_ptr)
{
    struct vivgenet_tx_ring *ring = &priv->tx_rings[index];
    u32 words = priv->hw_params->words_per_bd;
    spin_lock_init(&ring->lock);
    ring->priv = priv;
    ring->index = index;
    if (index == DESC_INDEX) {
        ring->queue = 0;
        ring->int_enable = tx_ring16_int_enable;
        ring->int_disable = tx_ring16_int_disable;
    } else {
        ring->queue = index + 1;
        ring->int_enable = tx_ring_int_enable;
        ring->int_disable = tx_ring_int_disable;
    }
    ring->cbs = priv->tx_cbs + start_ptr;
    ring->size = size;
    ring->clean_ptr = start_ptr;
    ring->c_index = 0;
    ring->free_bds = size;
    ring->write_ptr = start_ptr;
    ring->cb_ptr = start_ptr;
    ring->end_ptr = end_ptr - 1;
    ring->prod_index = 0;
    tdma_ring_writel(priv, index, 0, TDMA_PROD_INDEX);
    tdma_ring_writel(priv, index, 0, TDMA_CONS_INDEX);
    tdma_ring_writel(priv, index, 1, DMA_MBUF_DONE_THRESH);
    tdma_ring_writel(priv, index, index == DESC_INDEX ? 0 : ENET_MAX_MTU_SIZE << 16, TDMA_FLOW_PERIOD);
    tdma_ring_writel(priv, index, (size << DMA_RING_SIZE_SHIFT) | RX_BUF_LENGTH, DMA_RING_BUF_SIZE);
    tdma_ring_writel(priv, index, start_ptr * words, DMA_START_ADDR);
    tdma_ring_writel(priv, index, start_ptr * words, TDMA_READ_PTR);
    tdma_ring_writel(priv, index, start_ptr * words, TDMA_WRITE_PTR);
    tdma_ring_writel(priv, index, end_ptr * words - 1, DMA_END_ADDR);
}

int init_rx_ring(struct vivgenet_priv *priv, unsigned int index, unsigned int size, unsigned int start_ptr,
                 unsigned int end_ptr)
{
    struct vivgenet_rx_ring *ring = &priv->rx_rings[index];
    u32 words = priv->hw_params->words_per_bd;
    ring->priv = priv;
    ring->index = index;
    if (index == DESC_INDEX) {
        ring->int_enable = rx_ring16_int_enable;
        ring->int_disable = rx_ring16_int_disable;
    } else {
        ring->int_enable = rx_ring_int_enable;
        ring->int_disable = rx_ring_int_disable;
    }
    ring->cbs = priv->rx_cbs + start_ptr;
    ring->size = size;
    ring->c_index = 0;
    ring->read_ptr = start_ptr;
    ring->cb_ptr = start_ptr;
    ring->end_ptr = end_ptr - 1;
    ring->old_discards = 0;
    int ret = alloc_rx_buffers(priv, ring);
    if (ret)
        return ret;
    rdma_ring_writel(priv, index, 0, RDMA_PROD_INDEX);
    rdma_ring_writel(priv, index, 0, RDMA_CONS_INDEX);
    rdma_ring_writel(priv, index, 1, DMA_MBUF_DONE_THRESH);
    rdma_ring_writel(priv, index, (size << DMA_RING_SIZE_SHIFT) | RX_BUF_LENGTH, DMA_RING_BUF_SIZE);
    rdma_ring_writel(priv, index, (DMA_FC_THRESH_LO << DMA_RING_SIZE_SHIFT) | DMA_FC_THRESH_HI, RDMA_XON_XOFF_THRESH);
    rdma_ring_writel(priv, index, start_ptr * words, DMA_START_ADDR);
    rdma_ring_writel(priv, index, start_ptr * words, RDMA_READ_PTR);
    rdma_ring_writel(priv, index, start_ptr * words, RDMA_WRITE_PTR);
    rdma_ring_writel(priv, index, end_ptr * words - 1, DMA_END_ADDR);
    return 0;
}

int init_rx_queues(struct net_device *dev)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    const struct vivgenet_hw_params *hp = priv->hw_params;
    u32 dma_ctrl = rdma_readl(priv, DMA_CTRL);
    u32 dma_enable = dma_ctrl & DMA_EN;
    rdma_writel(priv, dma_ctrl & ~DMA_EN, DMA_CTRL);
    u32 ring_cfg = 0;
    dma_ctrl = 0;
    for (unsigned i = 0; i < hp->rx_queues; i++) {
        int ret = init_rx_ring(priv, i, hp->rx_bds_per_q, i * hp->rx_bds_per_q, (i + 1) * hp->rx_bds_per_q);
        if (ret)
            return ret;
        ring_cfg |= 1u << i;
        dma_ctrl |= 1u << (i + DMA_RING_BUF_EN_SHIFT);
    }
    int ret = init_rx_ring(priv, DESC_INDEX, TOTAL_DESC - hp->rx_queues * hp->rx_bds_per_q,
                           hp->rx_queues * hp->rx_bds_per_q, TOTAL_DESC);
    if (ret)
        return ret;
    for (unsigned i = 0; i < hp->rx_queues; i++)
        netif_napi_add(dev, &priv->rx_rings[i].napi, vivgenet_rx_poll, 64);
    netif_napi_add(dev, &priv->rx_rings[DESC_INDEX].napi, vivgenet_rx_poll, 64);
    ring_cfg |= 1u << DESC_INDEX;
    dma_ctrl |= 1u << (DESC_INDEX + DMA_RING_BUF_EN_SHIFT);
    rdma_writel(priv, ring_cfg, DMA_RING_CFG);
    rdma_writel(priv, dma_ctrl | dma_enable, DMA_CTRL);
    return 0;
}

void init_tx_queues(struct net_device *dev)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    const struct vivgenet_hw_params *hp = priv->hw_params;
    u32 dma_ctrl = tdma_readl(priv, DMA_CTRL);
    u32 dma_enable = dma_ctrl & DMA_EN;
    tdma_writel(priv, dma_ctrl & ~DMA_EN, DMA_CTRL);
    tdma_writel(priv, DMA_ARBITER_SP, DMA_ARB_CTRL);
    u32 dma_priority[3] = {};
    u32 ring_cfg = 0;
    dma_ctrl = 0;
    for (unsigned i = 0; i < hp->tx_queues; i++) {
        init_tx_ring(priv, i, hp->tx_bds_per_q, i * hp->tx_bds_per_q, (i + 1) * hp->tx_bds_per_q);
        ring_cfg |= 1u << i;
        dma_ctrl |= 1u << (i + DMA_RING_BUF_EN_SHIFT);
        dma_priority[i / 6] |= i << ((i % 6) * DMA_PRIO_REG_SHIFT);
    }
    init_tx_ring(priv, DESC_INDEX, TOTAL_DESC - hp->tx_queues * hp->tx_bds_per_q, hp->tx_queues * hp->tx_bds_per_q,
                 TOTAL_DESC);
    ring_cfg |= 1u << DESC_INDEX;
    dma_ctrl |= 1u << (DESC_INDEX + DMA_RING_BUF_EN_SHIFT);
    dma_priority[DESC_INDEX / 6] |= u32(hp->tx_queues) << ((DESC_INDEX % 6) * DMA_PRIO_REG_SHIFT);
    tdma_writel(priv, dma_priority[0], DMA_PRIORITY_0);
    tdma_writel(priv, dma_priority[1], DMA_PRIORITY_1);
    tdma_writel(priv, dma_priority[2], DMA_PRIORITY_2);
    for (unsigned i = 0; i < hp->tx_queues; i++)
        netif_napi_add(dev, &priv->tx_rings[i].napi, vivgenet_tx_poll, 64);
    netif_napi_add(dev, &priv->tx_rings[DESC_INDEX].napi, vivgenet_tx_poll, 64);
    tdma_writel(priv, ring_cfg, DMA_RING_CFG);
    tdma_writel(priv, dma_ctrl | dma_enable, DMA_CTRL);
}

void free_cbs(struct vivgenet_priv *priv)
{
    kfree(priv->rx_cbs);
    kfree(priv->tx_cbs);
    priv->rx_cbs = priv->tx_cbs = nullptr;
}

int init_dma(struct vivgenet_priv *priv)
{
    u32 words = priv->hw_params->words_per_bd;
    priv->rx_bds = rdma(priv);
    priv->num_rx_bds = TOTAL_DESC;
    priv->rx_cbs = static_cast<struct enet_cb *>(kcalloc(TOTAL_DESC, sizeof(struct enet_cb), GFP_KERNEL));
    if (!priv->rx_cbs)
        return -ENOMEM;
    for (unsigned i = 0; i < TOTAL_DESC; i++)
        priv->rx_cbs[i].bd_addr = static_cast<char *>(priv->rx_bds) + i * words * 4;
    priv->tx_bds = tdma(priv);
    priv->num_tx_bds = TOTAL_DESC;
    priv->tx_cbs = static_cast<struct enet_cb *>(kcalloc(TOTAL_DESC, sizeof(struct enet_cb), GFP_KERNEL));
    if (!priv->tx_cbs) {
        free_cbs(priv);
        return -ENOMEM;
    }
    for (unsigned i = 0; i < TOTAL_DESC; i++)
        priv->tx_cbs[i].bd_addr = static_cast<char *>(priv->tx_bds) + i * words * 4;
    rdma_writel(priv, DMA_MAX_BURST_LENGTH, DMA_SCB_BURST_SIZE);
    int ret = init_rx_queues(priv->dev);
    if (ret) {
        netdev_err(priv->dev, "failed to initialize Rx queues\n");
        free_rx_buffers(priv);
        free_cbs(priv);
        return -ENOMEM;
    }
    tdma_writel(priv, DMA_MAX_BURST_LENGTH, DMA_SCB_BURST_SIZE);
    init_tx_queues(priv->dev);
    return 0;
}

int dma_teardown(struct vivgenet_priv *priv)
{
    int ret = 0;
    u32 reg = tdma_readl(priv, DMA_CTRL);
    tdma_writel(priv, reg & ~DMA_EN, DMA_CTRL);
    int timeout = 0;
    while (timeout++ < 5000) {
        if (tdma_readl(priv, DMA_STATUS) & DMA_DISABLED)
            break;
        udelay(1);
    }
    if (timeout == 5001) {
        netdev_warn(priv->dev, "Timed out while disabling TX DMA\n");
        ret = -ETIMEDOUT;
    }
    usleep_range(10000, 20000);
    reg = rdma_readl(priv, DMA_CTRL);
    rdma_writel(priv, reg & ~DMA_EN, DMA_CTRL);
    timeout = 0;
    while (timeout++ < 5000) {
        if (rdma_readl(priv, DMA_STATUS) & DMA_DISABLED)
            break;
        udelay(1);
    }
    if (timeout == 5001) {
        netdev_warn(priv->dev, "Timed out while disabling RX DMA\n");
        ret = -ETIMEDOUT;
    }
    u32 dma_ctrl = 0;
    for (unsigned i = 0; i < priv->hw_params->rx_queues; i++)
        dma_ctrl |= 1u << (i + DMA_RING_BUF_EN_SHIFT);
    reg = rdma_readl(priv, DMA_CTRL);
    rdma_writel(priv, reg & ~dma_ctrl, DMA_CTRL);
    dma_ctrl = 0;
    for (unsigned i = 0; i < priv->hw_params->tx_queues; i++)
        dma_ctrl |= 1u << (i + DMA_RING_BUF_EN_SHIFT);
    reg = tdma_readl(priv, DMA_CTRL);
    tdma_writel(priv, reg & ~dma_ctrl, DMA_CTRL);
    return ret;
}

void fini_dma(struct vivgenet_priv *priv)
{
    for (unsigned i = 0; i < priv->hw_params->rx_queues; i++)
        netif_napi_del(&priv->rx_rings[i].napi);
    netif_napi_del(&priv->rx_rings[DESC_INDEX].napi);
    for (unsigned i = 0; i < priv->hw_params->tx_queues; i++)
        netif_napi_del(&priv->tx_rings[i].napi);
    netif_napi_del(&priv->tx_rings[DESC_INDEX].napi);
    (void)dma_teardown(priv);
    for (unsigned i = 0; i < priv->num_tx_bds; i++) {
        struct enet_cb *cb = priv->tx_cbs + i;
        if (cb->skb) {
            unmap(kdev(priv), cb->dma_addr, cb->dma_len, DMA_TO_DEVICE);
            dev_kfree_skb_any(cb->skb);
            cb->skb = nullptr;
        }
    }
    free_rx_buffers(priv);
    free_cbs(priv);
}

void set_hw_addr(struct vivgenet_priv *priv, const u8 *addr)
{
    vivgenet_umac_writel(priv, u32(addr[0]) << 24 | u32(addr[1]) << 16 | u32(addr[2]) << 8 | addr[3], UMAC_MAC0);
    vivgenet_umac_writel(priv, u32(addr[4]) << 8 | addr[5], UMAC_MAC1);
}

void umac_enable_set(struct vivgenet_priv *priv, u32 mask, bool enable)
{
    u32 reg = vivgenet_umac_readl(priv, UMAC_CMD);
    reg = enable ? (reg | mask) : (reg & ~mask);
    vivgenet_umac_writel(priv, reg, UMAC_CMD);
    if (!enable)
        usleep_range(1000, 2000);
}

void intr_disable(struct vivgenet_priv *priv)
{
    vivgenet_intrl2_0_writel(priv, 0xffffffff, INTRL2_CPU_MASK_SET);
    vivgenet_intrl2_0_writel(priv, 0xffffffff, INTRL2_CPU_CLEAR);
    vivgenet_intrl2_0_writel(priv, 0, INTRL2_CPU_MASK_CLEAR);
    vivgenet_intrl2_1_writel(priv, 0xffffffff, INTRL2_CPU_MASK_SET);
    vivgenet_intrl2_1_writel(priv, 0xffffffff, INTRL2_CPU_CLEAR);
    vivgenet_intrl2_1_writel(priv, 0, INTRL2_CPU_MASK_CLEAR);
}

void reset_umac_core(struct vivgenet_priv *priv)
{
    vivgenet_umac_writel(priv, 0, UMAC_CMD);
    vivgenet_umac_writel(priv, CMD_SW_RESET, UMAC_CMD);
    for (int timeout = 0; timeout < 1000; timeout++) {
        if (!(vivgenet_umac_readl(priv, UMAC_CMD) & CMD_SW_RESET))
            break;
        udelay(1);
    }
}

void rbuf_flush_pulse(struct vivgenet_priv *priv)
{
    auto rd = [priv] {
        return GENET_IS_V1(priv) ? vivgenet_rbuf_readl(priv, RBUF_FLUSH_CTRL_V1)
                                 : vivgenet_sys_readl(priv, SYS_RBUF_FLUSH_CTRL);
    };
    auto wr = [priv](u32 v) {
        if (GENET_IS_V1(priv))
            vivgenet_rbuf_writel(priv, v, RBUF_FLUSH_CTRL_V1);
        else
            vivgenet_sys_writel(priv, v, SYS_RBUF_FLUSH_CTRL);
    };
    wr(rd() | (1 << 1));
    udelay(10);
    wr(rd() & ~(1u << 1));
    udelay(10);
    wr(0);
    udelay(10);
}

void umac_init(struct vivgenet_priv *priv)
{
    vivgenet_umac_writel(priv, 0, UMAC_CMD);
    vivgenet_umac_writel(priv, MIB_RESET_RX | MIB_RESET_TX | MIB_RESET_RUNT, UMAC_MIB_CTRL);
    vivgenet_umac_writel(priv, 0, UMAC_MIB_CTRL);
    vivgenet_umac_writel(priv, ENET_MAX_MTU_SIZE, UMAC_MAX_FRAME_LEN);
    vivgenet_rbuf_writel(priv, vivgenet_rbuf_readl(priv, RBUF_CTRL) | RBUF_ALIGN_2B, RBUF_CTRL);
    if (!GENET_IS_V1(priv) && !GENET_IS_V2(priv))
        vivgenet_rbuf_writel(priv, 1, RBUF_TBUF_SIZE_CTRL);
    intr_disable(priv);
    if (priv->phy_interface == PHY_INTERFACE_MODE_MOCA) {
        u32 off = GENET_IS_V1(priv) ? 0xa0 : TBUF_BP_MC;
        u32 reg = GENET_IS_V1(priv) ? vivgenet_rbuf_readl(priv, off) : vivgenet_tbuf_readl(priv, off);
        reg |= 1u << priv->hw_params->bp_in_en_shift;
        if (netif_is_multiqueue(priv->dev))
            reg |= priv->hw_params->bp_in_mask;
        else
            reg &= ~priv->hw_params->bp_in_mask;
        if (GENET_IS_V1(priv))
            vivgenet_rbuf_writel(priv, reg, off);
        else
            vivgenet_tbuf_writel(priv, reg, off);
    }
    u32 int0 = UMAC_IRQ_RXDMA_BDONE | UMAC_IRQ_TXDMA_BDONE;
    if (priv->hw_params->flags & GENET_HAS_MDIO_INTR)
        int0 |= UMAC_IRQ_MDIO_DONE | UMAC_IRQ_MDIO_ERROR;
    vivgenet_intrl2_0_writel(priv, int0, INTRL2_CPU_MASK_CLEAR);
    u32 int1 = 0;
    for (unsigned i = 0; i < priv->hw_params->tx_queues; i++)
        int1 |= 1u << i;
    for (unsigned i = 0; i < priv->hw_params->rx_queues; i++)
        int1 |= 1u << (i + 16);
    vivgenet_intrl2_1_writel(priv, int1, INTRL2_CPU_MASK_CLEAR);
}

void enable_dma(struct vivgenet_priv *priv)
{
    u32 bits = DMA_EN | (1u << (DESC_INDEX + DMA_RING_BUF_EN_SHIFT));
    rdma_writel(priv, rdma_readl(priv, DMA_CTRL) | bits, DMA_CTRL);
    tdma_writel(priv, tdma_readl(priv, DMA_CTRL) | bits, DMA_CTRL);
}

void stop_dma_quick(struct vivgenet_priv *priv)
{
    u32 bits = DMA_EN | (1u << (DESC_INDEX + DMA_RING_BUF_EN_SHIFT));
    tdma_writel(priv, tdma_readl(priv, DMA_CTRL) & ~bits, DMA_CTRL);
    rdma_writel(priv, rdma_readl(priv, DMA_CTRL) & ~bits, DMA_CTRL);
    vivgenet_umac_writel(priv, 1, UMAC_TX_FLUSH);
    udelay(10);
    vivgenet_umac_writel(priv, 0, UMAC_TX_FLUSH);
}

void hfb_clear(struct vivgenet_priv *priv)
{
    if (GENET_IS_V1(priv) || GENET_IS_V2(priv))
        return;
    vivgenet_hfb_reg_writel(priv, 0, 0x00);
    vivgenet_hfb_reg_writel(priv, 0, 0x04);
    vivgenet_hfb_reg_writel(priv, 0, 0x08);
    for (unsigned i = DMA_INDEX2RING_0; i < DMA_INDEX2RING_0 + 8; i++)
        rdma_writel(priv, 0, static_cast<enum dma_reg>(i));
    for (unsigned i = 0; i < priv->hw_params->hfb_filter_cnt / 4; i++)
        vivgenet_hfb_reg_writel(priv, 0, 0x1c + i * 4);
    for (unsigned i = 0; i < unsigned(priv->hw_params->hfb_filter_cnt) * priv->hw_params->hfb_filter_size; i++)
        vivgenet_hfb_writel(priv, 0, i * 4);
}

void vivgenet_netif_start(struct net_device *dev)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    for (unsigned i = 0; i < priv->hw_params->rx_queues; i++)
        napi_enable(&priv->rx_rings[i].napi);
    napi_enable(&priv->rx_rings[DESC_INDEX].napi);
    for (unsigned i = 0; i < priv->hw_params->tx_queues; i++)
        napi_enable(&priv->tx_rings[i].napi);
    napi_enable(&priv->tx_rings[DESC_INDEX].napi);
    umac_enable_set(priv, CMD_TX_EN | CMD_RX_EN, true);
    netif_tx_start_all_queues(dev);
    if (priv->internal_phy || priv->ext_phy ||
        (priv->phy_interface == PHY_INTERFACE_MODE_MOCA && (priv->hw_params->flags & GENET_HAS_MOCA_LINK_DET)))
        vivgenet_intrl2_0_writel(priv, UMAC_IRQ_LINK_UP | UMAC_IRQ_LINK_DOWN, INTRL2_CPU_MASK_CLEAR);
    phy_start(priv->phydev);
}

void vivgenet_netif_stop(struct net_device *dev)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    netif_tx_stop_all_queues(dev);
    phy_stop(priv->phydev);
    intr_disable(priv);
    for (unsigned i = 0; i < priv->hw_params->rx_queues; i++)
        napi_disable(&priv->rx_rings[i].napi);
    napi_disable(&priv->rx_rings[DESC_INDEX].napi);
    for (unsigned i = 0; i < priv->hw_params->tx_queues; i++)
        napi_disable(&priv->tx_rings[i].napi);
    napi_disable(&priv->tx_rings[DESC_INDEX].napi);
    cancel_work_sync(&priv->vivgenet_irq_work);
    priv->old_link = priv->old_speed = priv->old_duplex = priv->old_pause = -1;
}

void clk_on(struct vivgenet_priv *priv)
{
    if (!IS_ERR_OR_NULL(priv->clk))
        clk_enable(priv->clk);
    priv->clk_on++;
}

void clk_off(struct vivgenet_priv *priv)
{
    if (!IS_ERR_OR_NULL(priv->clk))
        clk_disable(priv->clk);
    priv->clk_on--;
}

// ---- interrupts ----

irqreturn_t vivgenet_isr0(int irq, void *dev_id)
{
    auto *priv = static_cast<struct vivgenet_priv *>(dev_id);
    (void)irq;
    priv->irq0_stat =
        vivgenet_intrl2_0_readl(priv, INTRL2_CPU_STAT) & ~vivgenet_intrl2_0_readl(priv, INTRL2_CPU_MASK_STATUS);
    vivgenet_intrl2_0_writel(priv, priv->irq0_stat, INTRL2_CPU_CLEAR);
    if (priv->irq0_stat & UMAC_IRQ_RXDMA_BDONE) {
        struct vivgenet_rx_ring *ring = &priv->rx_rings[DESC_INDEX];
        if (napi_schedule_prep(&ring->napi)) {
            ring->int_disable(ring);
            __napi_schedule(&ring->napi);
        }
    }
    if (priv->irq0_stat & UMAC_IRQ_TXDMA_BDONE) {
        struct vivgenet_tx_ring *ring = &priv->tx_rings[DESC_INDEX];
        if (napi_schedule_prep(&ring->napi)) {
            ring->int_disable(ring);
            __napi_schedule(&ring->napi);
        }
    }
    if (priv->irq0_stat & (UMAC_IRQ_PHY_DET_R | UMAC_IRQ_PHY_DET_F | UMAC_IRQ_LINK_UP | UMAC_IRQ_LINK_DOWN |
                           UMAC_IRQ_HFB_SM | UMAC_IRQ_HFB_MM | UMAC_IRQ_MPD_R))
        schedule_work(&priv->vivgenet_irq_work);
    if ((priv->hw_params->flags & GENET_HAS_MDIO_INTR) &&
        (priv->irq0_stat & (UMAC_IRQ_MDIO_DONE | UMAC_IRQ_MDIO_ERROR))) {
        priv->irq0_stat &= ~(UMAC_IRQ_MDIO_DONE | UMAC_IRQ_MDIO_ERROR);
        wake_up(&priv->wq);
    }
    return IRQ_HANDLED;
}

irqreturn_t vivgenet_isr1(int irq, void *dev_id)
{
    auto *priv = static_cast<struct vivgenet_priv *>(dev_id);
    (void)irq;
    priv->irq1_stat =
        vivgenet_intrl2_1_readl(priv, INTRL2_CPU_STAT) & ~vivgenet_intrl2_1_readl(priv, INTRL2_CPU_MASK_STATUS);
    vivgenet_intrl2_1_writel(priv, priv->irq1_stat, INTRL2_CPU_CLEAR);
    for (unsigned i = 0; i < priv->hw_params->rx_queues; i++) {
        if (!(priv->irq1_stat & (1u << (16 + i))))
            continue;
        struct vivgenet_rx_ring *ring = &priv->rx_rings[i];
        if (napi_schedule_prep(&ring->napi)) {
            ring->int_disable(ring);
            __napi_schedule(&ring->napi);
        }
    }
    for (unsigned i = 0; i < priv->hw_params->tx_queues; i++) {
        if (!(priv->irq1_stat & (1u << i)))
            continue;
        struct vivgenet_tx_ring *ring = &priv->tx_rings[i];
        if (napi_schedule_prep(&ring->napi)) {
            ring->int_disable(ring);
            __napi_schedule(&ring->napi);
        }
    }
    return IRQ_HANDLED;
}

void vivgenet_irq_task(struct work_struct *work)
{
    struct vivgenet_priv *priv = container_of(work, struct vivgenet_priv, vivgenet_irq_work);
    if (priv->irq0_stat & UMAC_IRQ_MPD_R) {
        priv->irq0_stat &= ~UMAC_IRQ_MPD_R;
        if (vivgenet_has_ext(priv))
            vivgenet_wol_power_up_cfg(priv, GENET_POWER_WOL_MAGIC);
    }
    if (priv->irq0_stat & (UMAC_IRQ_LINK_UP | UMAC_IRQ_LINK_DOWN)) {
        phy_mac_interrupt(priv->phydev, (priv->irq0_stat & UMAC_IRQ_LINK_UP) ? 1 : 0);
        priv->irq0_stat &= ~(UMAC_IRQ_LINK_UP | UMAC_IRQ_LINK_DOWN);
    }
}

// ---- open and close ----

int vivgenet_open(struct net_device *dev)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    clk_on(priv);
    if (priv->internal_phy && vivgenet_has_ext(priv))
        vivgenet_power_up(priv, GENET_POWER_PASSIVE);
    vivgenet_umac_reset(priv);
    umac_init(priv);
    umac_enable_set(priv, CMD_TX_EN | CMD_RX_EN, false);
    priv->crc_fwd_en = vivgenet_umac_readl(priv, UMAC_CMD) & CMD_CRC_FWD;
    set_hw_addr(priv, dev->dev_addr);
    if (priv->internal_phy)
        vivgenet_ext_writel(priv, vivgenet_ext_readl(priv, EXT_EXT_PWR_MGMT) | EXT_ENERGY_DET_MASK, EXT_EXT_PWR_MGMT);
    stop_dma_quick(priv);
    int ret = init_dma(priv);
    if (ret) {
        netdev_err(dev, "failed to initialize DMA\n");
        goto err_power_down;
    }
    enable_dma(priv);
    hfb_clear(priv);
    ret = request_irq(unsigned(priv->irq0), vivgenet_isr0, IRQF_SHARED, dev->name, priv);
    if (ret < 0) {
        netdev_err(dev, "can't request IRQ %d\n", priv->irq0);
        goto err_fini_dma;
    }
    ret = request_irq(unsigned(priv->irq1), vivgenet_isr1, IRQF_SHARED, dev->name, priv);
    if (ret < 0) {
        netdev_err(dev, "can't request IRQ %d\n", priv->irq1);
        goto err_irq0;
    }
    ret = vivgenet_mii_probe(dev);
    if (ret) {
        netdev_err(dev, "failed to connect to PHY\n");
        goto err_irq1;
    }
    vivgenet_netif_start(dev);
    return 0;

err_irq1:
    free_irq(unsigned(priv->irq1), priv);
err_irq0:
    free_irq(unsigned(priv->irq0), priv);
err_fini_dma:
    fini_dma(priv);
err_power_down:
    // A failed open leaves the internal PHY powered down again, as close does.
    if (priv->internal_phy && vivgenet_has_ext(priv))
        vivgenet_power_down(priv, GENET_POWER_PASSIVE);
    clk_off(priv);
    return ret == -ENOMEM || ret == 0 ? -ENOMEM : ret;
}

int vivgenet_close(struct net_device *dev)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    vivgenet_netif_stop(dev);
    phy_disconnect(priv->phydev);
    umac_enable_set(priv, CMD_RX_EN, false);
    // A DMA that does not stop is reported, but the close goes on: the
    // core takes the device down whatever is returned, so the interrupts
    // and rings must not stay behind.
    int ret = dma_teardown(priv);
    umac_enable_set(priv, CMD_TX_EN, false);
    tx_reclaim_all(dev);
    fini_dma(priv);
    free_irq(unsigned(priv->irq0), priv);
    free_irq(unsigned(priv->irq1), priv);
    if (priv->internal_phy && vivgenet_has_ext(priv))
        vivgenet_power_down(priv, GENET_POWER_PASSIVE);
    clk_off(priv);
    return ret;
}

void dump_tx_queue(struct vivgenet_tx_ring *ring)
{
    struct vivgenet_priv *priv = ring->priv;
    if (!msg(priv, NETIF_MSG_TX_ERR))
        return;
    struct netdev_queue *txq = netdev_get_tx_queue(priv->dev, ring->queue);
    u32 intsts, p_index, c_index;
    {
        vx::spin_guard_irqsave g(ring->lock);
        if (ring->index == DESC_INDEX)
            intsts = ~vivgenet_intrl2_0_readl(priv, INTRL2_CPU_MASK_STATUS) & UMAC_IRQ_TXDMA_BDONE;
        else
            intsts = ~vivgenet_intrl2_1_readl(priv, INTRL2_CPU_MASK_STATUS) & (1u << ring->index);
        c_index = tdma_ring_readl(priv, ring->index, TDMA_CONS_INDEX) & DMA_P_INDEX_MASK;
        p_index = tdma_ring_readl(priv, ring->index, TDMA_PROD_INDEX) & DMA_P_INDEX_MASK;
    }
    netdev_err(priv->dev,
               "Ring %d queue %d status summary\nTX queue status: %s, interrupts: %s\n(sw)free_bds: %d (sw)size: "
               "%d\n(sw)p_index: %d (hw)p_index: %d\n(sw)c_index: %d (hw)c_index: %d\n(sw)clean_p: %d (sw)write_p: "
               "%d\n(sw)cb_ptr: %d (sw)end_ptr: %d\n",
               ring->index, ring->queue, netif_tx_queue_stopped(txq) ? "stopped" : "active",
               intsts ? "enabled" : "disabled", ring->free_bds, ring->size, ring->prod_index, p_index,
               ring->c_index, c_index, ring->clean_ptr, ring->write_ptr, ring->cb_ptr, ring->end_ptr);
}

void vivgenet_timeout(struct net_device *dev)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    for (unsigned q = 0; q < priv->hw_params->tx_queues; q++)
        dump_tx_queue(&priv->tx_rings[q]);
    dump_tx_queue(&priv->tx_rings[DESC_INDEX]);
    tx_reclaim_all(dev);
    u32 int1_enable = 0;
    for (unsigned q = 0; q < priv->hw_params->tx_queues; q++)
        int1_enable |= 1u << q;
    vivgenet_intrl2_0_writel(priv, UMAC_IRQ_TXDMA_BDONE, INTRL2_CPU_MASK_CLEAR);
    vivgenet_intrl2_1_writel(priv, int1_enable, INTRL2_CPU_MASK_CLEAR);
    dev->trans_start = jiffies;
    dev->stats.tx_errors++;
    netif_tx_wake_all_queues(dev);
}

// ---- receive filter, address and features ----

void set_mdf_addr(struct vivgenet_priv *priv, const unsigned char *addr, int *i, int *mc)
{
    vivgenet_umac_writel(priv, u32(addr[0]) << 8 | addr[1], UMAC_MDF_ADDR + (*i * 4));
    vivgenet_umac_writel(priv, u32(addr[2]) << 24 | u32(addr[3]) << 16 | u32(addr[4]) << 8 | addr[5],
                         UMAC_MDF_ADDR + ((*i + 1) * 4));
    u32 reg = vivgenet_umac_readl(priv, UMAC_MDF_CTRL);
    reg |= 1u << (16 - *mc);
    vivgenet_umac_writel(priv, reg, UMAC_MDF_CTRL);
    *i += 2;
    (*mc)++;
}

constexpr int MAX_MC_COUNT = 16;

void vivgenet_set_rx_mode(struct net_device *dev)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    u32 reg = vivgenet_umac_readl(priv, UMAC_CMD);
    if (dev->flags & IFF_PROMISC) {
        vivgenet_umac_writel(priv, reg | CMD_PROMISC, UMAC_CMD);
        vivgenet_umac_writel(priv, 0, UMAC_MDF_CTRL);
        return;
    }
    // More addresses than the filter holds, or all-multicast asked for:
    // the filter gives way to the permissive path rather than silently
    // dropping frames someone asked for.
    int entries = 2 + netdev_uc_count(dev);
    bool mc_fit = entries + netdev_mc_count(dev) <= MAX_MC_COUNT + 1 && netdev_uc_count(dev) <= 14;
    if ((dev->flags & IFF_ALLMULTI) || !mc_fit) {
        vivgenet_umac_writel(priv, reg | CMD_PROMISC, UMAC_CMD);
        vivgenet_umac_writel(priv, 0, UMAC_MDF_CTRL);
        return;
    }
    vivgenet_umac_writel(priv, reg & ~CMD_PROMISC, UMAC_CMD);
    // Entries from an earlier, longer list must not stay enabled.
    vivgenet_umac_writel(priv, 0, UMAC_MDF_CTRL);
    int i = 0, mc = 0;
    set_mdf_addr(priv, dev->broadcast, &i, &mc);
    set_mdf_addr(priv, dev->dev_addr, &i, &mc);
    struct netdev_hw_addr *ha;
    netdev_for_each_uc_addr(ha, dev) set_mdf_addr(priv, ha->addr, &i, &mc);
    netdev_for_each_mc_addr(ha, dev) set_mdf_addr(priv, ha->addr, &i, &mc);
}

int vivgenet_set_mac_addr(struct net_device *dev, void *p)
{
    auto *addr = static_cast<struct sockaddr *>(p);
    if (netif_running(dev))
        return -EBUSY;
    // Multicast and all-zero addresses cannot be a station's own.
    if (!is_valid_ether_addr(reinterpret_cast<const u8 *>(addr->sa_data)))
        return -EADDRNOTAVAIL;
    memcpy(dev->dev_addr, addr->sa_data, dev->addr_len);
    return 0;
}

void set_tx_csum(struct net_device *dev, netdev_features_t wanted)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    bool desc_64b_en = wanted & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
    u32 tbuf_ctrl = GENET_IS_V1(priv) ? vivgenet_rbuf_readl(priv, 0x80) : vivgenet_tbuf_readl(priv, TBUF_CTRL);
    u32 rbuf_ctrl = vivgenet_rbuf_readl(priv, RBUF_CTRL);
    if (desc_64b_en) {
        tbuf_ctrl |= RBUF_64B_EN;
        rbuf_ctrl |= RBUF_64B_EN;
    } else {
        tbuf_ctrl &= ~RBUF_64B_EN;
        rbuf_ctrl &= ~RBUF_64B_EN;
    }
    priv->desc_64b_en = desc_64b_en;
    if (GENET_IS_V1(priv))
        vivgenet_rbuf_writel(priv, tbuf_ctrl, 0x80);
    else
        vivgenet_tbuf_writel(priv, tbuf_ctrl, TBUF_CTRL);
    vivgenet_rbuf_writel(priv, rbuf_ctrl, RBUF_CTRL);
}

void set_rx_csum(struct net_device *dev, netdev_features_t wanted)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    bool rx_csum_en = wanted & NETIF_F_RXCSUM;
    u32 reg = vivgenet_rbuf_readl(priv, RBUF_CHK_CTRL);
    if (rx_csum_en) {
        reg |= RBUF_RXCHK_EN;
        if (priv->crc_fwd_en)
            reg |= RBUF_SKIP_FCS;
        else
            reg &= ~RBUF_SKIP_FCS;
    } else {
        reg &= ~(RBUF_RXCHK_EN | RBUF_SKIP_FCS);
    }
    priv->desc_rxchk_en = rx_csum_en;
    vivgenet_rbuf_writel(priv, reg, RBUF_CHK_CTRL);
}

int vivgenet_set_features(struct net_device *dev, netdev_features_t features)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    netdev_features_t changed = features ^ dev->features;
    netdev_features_t wanted = dev->wanted_features;
    // Registers only answer while the main clock runs.
    if (!priv->clk_on)
        clk_on(priv);
    else
        priv->clk_on++;
    if (changed & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))
        set_tx_csum(dev, wanted);
    if (changed & NETIF_F_RXCSUM)
        set_rx_csum(dev, wanted);
    if (priv->clk_on == 1)
        clk_off(priv);
    else
        priv->clk_on--;
    return 0;
}

int vivgenet_ioctl(struct net_device *dev, struct ifreq *rq, int cmd)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    if (!netif_running(dev))
        return -EINVAL;
    switch (cmd) {
    case SIOCGMIIPHY:
    case SIOCGMIIREG:
    case SIOCSMIIREG:
        if (!priv->phydev)
            return -ENODEV;
        return phy_mii_ioctl(priv->phydev, rq, cmd);
    default:
        return -EINVAL;
    }
}

const struct net_device_ops vivgenet_netdev_ops = {
    .ndo_open = vivgenet_open,
    .ndo_stop = vivgenet_close,
    .ndo_start_xmit = vivgenet_xmit,
    .ndo_set_rx_mode = vivgenet_set_rx_mode,
    .ndo_set_mac_address = vivgenet_set_mac_addr,
    .ndo_do_ioctl = vivgenet_ioctl,
    .ndo_tx_timeout = vivgenet_timeout,
    .ndo_set_features = vivgenet_set_features,
};

// ---- ethtool ----

struct vivgenet_stats {
    char name[ETH_GSTRING_LEN];
    enum { DEV, MIB, MISC, SOFT } type;
    u32 off;  // device counter index, or offset into the driver's copies
};

#define STAT_DEV(n, field) {n, vivgenet_stats::DEV, offsetof(struct net_device_stats, field) / sizeof(unsigned long)}
#define STAT_MIB(n, field) {n, vivgenet_stats::MIB, offsetof(struct vivgenet_mib_counters, field)}

const struct vivgenet_stats vivgenet_gstrings_stats[] = {
    STAT_DEV("rx_packets", rx_packets), STAT_DEV("tx_packets", tx_packets), STAT_DEV("rx_bytes", rx_bytes),
    STAT_DEV("tx_bytes", tx_bytes), STAT_DEV("rx_errors", rx_errors), STAT_DEV("tx_errors", tx_errors),
    STAT_DEV("rx_dropped", rx_dropped), STAT_DEV("tx_dropped", tx_dropped), STAT_DEV("multicast", multicast),
    STAT_MIB("rx_64_octets", rx[0]), STAT_MIB("rx_65_127_oct", rx[1]), STAT_MIB("rx_128_255_oct", rx[2]),
    STAT_MIB("rx_256_511_oct", rx[3]), STAT_MIB("rx_512_1023_oct", rx[4]), STAT_MIB("rx_1024_1518_oct", rx[5]),
    STAT_MIB("rx_vlan_1519_1522_oct", rx[6]), STAT_MIB("rx_1522_2047_oct", rx[7]),
    STAT_MIB("rx_2048_4095_oct", rx[8]), STAT_MIB("rx_4096_9216_oct", rx[9]), STAT_MIB("rx_pkts", rx[10]),
    STAT_MIB("rx_bytes", rx[11]), STAT_MIB("rx_multicast", rx[12]), STAT_MIB("rx_broadcast", rx[13]),
    STAT_MIB("rx_fcs", rx[14]), STAT_MIB("rx_control", rx[15]), STAT_MIB("rx_pause", rx[16]),
    STAT_MIB("rx_unknown", rx[17]), STAT_MIB("rx_align", rx[18]), STAT_MIB("rx_outrange", rx[19]),
    STAT_MIB("rx_code", rx[20]), STAT_MIB("rx_carrier", rx[21]), STAT_MIB("rx_oversize", rx[22]),
    STAT_MIB("rx_jabber", rx[23]), STAT_MIB("rx_mtu_err", rx[24]), STAT_MIB("rx_good_pkts", rx[25]),
    STAT_MIB("rx_unicast", rx[26]), STAT_MIB("rx_ppp", rx[27]), STAT_MIB("rx_crc", rx[28]),
    STAT_MIB("tx_64_octets", tx[0]), STAT_MIB("tx_65_127_oct", tx[1]), STAT_MIB("tx_128_255_oct", tx[2]),
    STAT_MIB("tx_256_511_oct", tx[3]), STAT_MIB("tx_512_1023_oct", tx[4]), STAT_MIB("tx_1024_1518_oct", tx[5]),
    STAT_MIB("tx_vlan_1519_1522_oct", tx[6]), STAT_MIB("tx_1522_2047_oct", tx[7]),
    STAT_MIB("tx_2048_4095_oct", tx[8]), STAT_MIB("tx_4096_9216_oct", tx[9]), STAT_MIB("tx_pkts", tx[10]),
    STAT_MIB("tx_multicast", tx[11]), STAT_MIB("tx_broadcast", tx[12]), STAT_MIB("tx_pause", tx[13]),
    STAT_MIB("tx_control", tx[14]), STAT_MIB("tx_fcs_err", tx[15]), STAT_MIB("tx_oversize", tx[16]),
    STAT_MIB("tx_defer", tx[17]), STAT_MIB("tx_excess_defer", tx[18]), STAT_MIB("tx_single_col", tx[19]),
    STAT_MIB("tx_multi_col", tx[20]), STAT_MIB("tx_late_col", tx[21]), STAT_MIB("tx_excess_col", tx[22]),
    STAT_MIB("tx_frags", tx[23]), STAT_MIB("tx_total_col", tx[24]), STAT_MIB("tx_jabber", tx[25]),
    STAT_MIB("tx_bytes", tx[26]), STAT_MIB("tx_good_pkts", tx[27]), STAT_MIB("tx_unicast", tx[28]),
    STAT_MIB("rx_runt_pkts", runt[0]), STAT_MIB("rx_runt_valid_fcs", runt[1]),
    STAT_MIB("rx_runt_inval_fcs_align", runt[2]), STAT_MIB("rx_runt_bytes", runt[3]),
    {"rbuf_ovflow_cnt", vivgenet_stats::MISC, UMAC_RBUF_OVFL_CNT},
    {"rbuf_err_cnt", vivgenet_stats::MISC, UMAC_RBUF_ERR_CNT},
    {"mdf_err_cnt", vivgenet_stats::MISC, UMAC_MDF_ERR_CNT},
    STAT_MIB("alloc_rx_buff_failed", alloc_rx_buff_failed), STAT_MIB("rx_dma_failed", rx_dma_failed),
    STAT_MIB("tx_dma_failed", tx_dma_failed),
};
constexpr int VIVGENET_STATS_LEN = ARRAY_SIZE(vivgenet_gstrings_stats);
static_assert(VIVGENET_STATS_LEN == 77);

u32 *misc_counter(struct vivgenet_priv *priv, u32 reg)
{
    return reg == UMAC_RBUF_OVFL_CNT ? &priv->mib.rbuf_ovflow_cnt
           : reg == UMAC_RBUF_ERR_CNT ? &priv->mib.rbuf_err_cnt
                                      : &priv->mib.mdf_err_cnt;
}

void update_mib_counters(struct vivgenet_priv *priv)
{
    for (unsigned i = 0; i < 29; i++)
        priv->mib.rx[i] = vivgenet_umac_readl(priv, UMAC_MIB_START + i * 4);
    for (unsigned i = 0; i < 29; i++)
        priv->mib.tx[i] = vivgenet_umac_readl(priv, UMAC_MIB_START + 0x80 + i * 4);
    for (unsigned i = 0; i < 4; i++)
        priv->mib.runt[i] = vivgenet_umac_readl(priv, UMAC_MIB_START + 0xf4 + i * 4);
    static const u32 misc_regs[] = {UMAC_RBUF_OVFL_CNT, UMAC_RBUF_ERR_CNT, UMAC_MDF_ERR_CNT};
    for (u32 reg : misc_regs) {
        u32 val = vivgenet_umac_readl(priv, reg);
        if (val == ~0u)
            vivgenet_umac_writel(priv, 0, reg);
        *misc_counter(priv, reg) = val;
    }
}

int vivgenet_get_settings(struct net_device *dev, struct ethtool_cmd *cmd)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    if (!netif_running(dev))
        return -EINVAL;
    if (!priv->phydev)
        return -ENODEV;
    return phy_ethtool_gset(priv->phydev, cmd);
}

int vivgenet_set_settings(struct net_device *dev, struct ethtool_cmd *cmd)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    if (!netif_running(dev))
        return -EINVAL;
    if (!priv->phydev)
        return -ENODEV;
    return phy_ethtool_sset(priv->phydev, cmd);
}

void vivgenet_get_drvinfo(struct net_device *, struct ethtool_drvinfo *info)
{
    strlcpy(info->driver, "vivgenet", sizeof(info->driver));
    strlcpy(info->version, "v2.0", sizeof(info->version));
}

u32 vivgenet_get_msglevel(struct net_device *dev)
{
    return static_cast<struct vivgenet_priv *>(netdev_priv(dev))->msg_enable;
}

void vivgenet_set_msglevel(struct net_device *dev, u32 level)
{
    static_cast<struct vivgenet_priv *>(netdev_priv(dev))->msg_enable = level;
}

int vivgenet_nway_reset(struct net_device *dev)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    if (!priv->phydev)
        return -ENODEV;
    return genphy_restart_aneg(priv->phydev);
}

int vivgenet_get_sset_count(struct net_device *, int string_set)
{
    return string_set == ETH_SS_STATS ? VIVGENET_STATS_LEN : -EOPNOTSUPP;
}

void vivgenet_get_strings(struct net_device *, u32 stringset, u8 *data)
{
    if (stringset != ETH_SS_STATS)
        return;
    for (int i = 0; i < VIVGENET_STATS_LEN; i++) {
        memset(data + i * ETH_GSTRING_LEN, 0, ETH_GSTRING_LEN);
        memcpy(data + i * ETH_GSTRING_LEN, vivgenet_gstrings_stats[i].name, ETH_GSTRING_LEN);
    }
}

void vivgenet_get_ethtool_stats(struct net_device *dev, struct ethtool_stats *, u64 *data)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    if (netif_running(dev))
        update_mib_counters(priv);
    for (int i = 0; i < VIVGENET_STATS_LEN; i++) {
        const struct vivgenet_stats *s = &vivgenet_gstrings_stats[i];
        switch (s->type) {
        case vivgenet_stats::DEV:
            data[i] = reinterpret_cast<unsigned long *>(&dev->stats)[s->off];
            break;
        case vivgenet_stats::MISC:
            data[i] = *misc_counter(priv, s->off);
            break;
        default:
            data[i] = *reinterpret_cast<u32 *>(reinterpret_cast<char *>(&priv->mib) + s->off);
            break;
        }
    }
}

// Coalescing registers sit behind the main clock: read or written only
// while the device is open (clock running).
int vivgenet_get_coalesce(struct net_device *dev, struct ethtool_coalesce *ec)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    if (!priv->clk_on || !priv->rx_cbs)
        return -EAGAIN;
    ec->tx_max_coalesced_frames = tdma_ring_readl(priv, DESC_INDEX, DMA_MBUF_DONE_THRESH);
    ec->rx_max_coalesced_frames = rdma_ring_readl(priv, DESC_INDEX, DMA_MBUF_DONE_THRESH);
    ec->rx_coalesce_usecs = rdma_readl(priv, DMA_RING16_TIMEOUT) * 8192 / 1000;
    return 0;
}

int vivgenet_set_coalesce(struct net_device *dev, struct ethtool_coalesce *ec)
{
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    if (!priv->clk_on || !priv->rx_cbs)
        return -EAGAIN;
    if (ec->tx_max_coalesced_frames > DMA_INTR_THRESHOLD_MASK || ec->tx_max_coalesced_frames == 0 ||
        ec->rx_max_coalesced_frames > DMA_INTR_THRESHOLD_MASK ||
        ec->rx_coalesce_usecs > (DMA_TIMEOUT_MASK * 8) + 1)
        return -EINVAL;
    if (!ec->rx_coalesce_usecs && !ec->rx_max_coalesced_frames)
        return -EINVAL;
    if (ec->tx_coalesce_usecs || ec->tx_coalesce_usecs_high || ec->tx_coalesce_usecs_irq ||
        ec->tx_coalesce_usecs_low)
        return -EOPNOTSUPP;
    for (unsigned i = 0; i < priv->hw_params->tx_queues; i++)
        tdma_ring_writel(priv, i, ec->tx_max_coalesced_frames, DMA_MBUF_DONE_THRESH);
    tdma_ring_writel(priv, DESC_INDEX, ec->tx_max_coalesced_frames, DMA_MBUF_DONE_THRESH);
    u32 timeout = DIV_ROUND_UP(ec->rx_coalesce_usecs * 1000, 8192);
    for (unsigned i = 0; i <= priv->hw_params->rx_queues; i++) {
        unsigned ring = i == priv->hw_params->rx_queues ? DESC_INDEX : i;
        rdma_ring_writel(priv, ring, ec->rx_max_coalesced_frames, DMA_MBUF_DONE_THRESH);
        auto reg = static_cast<enum dma_reg>(DMA_RING0_TIMEOUT + ring);
        u32 v = rdma_readl(priv, reg);
        rdma_writel(priv, (v & ~u32(DMA_TIMEOUT_MASK)) | timeout, reg);
    }
    return 0;
}

const struct ethtool_ops vivgenet_ethtool_ops = {
    .get_settings = vivgenet_get_settings,
    .set_settings = vivgenet_set_settings,
    .get_drvinfo = vivgenet_get_drvinfo,
    .get_wol = vivgenet_get_wol,
    .set_wol = vivgenet_set_wol,
    .get_msglevel = vivgenet_get_msglevel,
    .set_msglevel = vivgenet_set_msglevel,
    .nway_reset = vivgenet_nway_reset,
    .get_link = ethtool_op_get_link,
    .get_coalesce = vivgenet_get_coalesce,
    .set_coalesce = vivgenet_set_coalesce,
    .get_strings = vivgenet_get_strings,
    .get_ethtool_stats = vivgenet_get_ethtool_stats,
    .get_sset_count = vivgenet_get_sset_count,
};

// ---- probe ----

void set_hw_params(struct vivgenet_priv *priv)
{
    priv->hw_params = &vivgenet_hw_params[priv->version];
    priv->dma_rx_chk_bit = (GENET_IS_V1(priv) || GENET_IS_V2(priv)) ? 0x1000 : 0x8000;
    u32 reg = vivgenet_sys_readl(priv, SYS_REV_CTRL);
    u8 major = (reg >> 24) & 0x0f;
    if (major == 5)
        major = 4;
    else if (major == 0)
        major = 1;
    if (major != priv->version)
        dev_err(kdev(priv), "GENET version mismatch, got: %d, configured for: %d\n", major, priv->version);
    dev_info(kdev(priv), "GENET %1d.%1d EPHY: 0x%04x", major, (reg >> 16) & 0x0f, reg & 0xffff);
    reg &= 0xffff;
    if (reg & 0xf0)
        priv->gphy_rev = u16(reg << 8);
    else if (reg & 0xff00)
        priv->gphy_rev = u16(reg);
    else if (reg == 0)
        pr_warn("vivgenet: Invalid GPHY revision detected: 0x%04x\n", reg);
}

int vivgenet_probe(struct platform_device *pdev)
{
    auto *pd = static_cast<struct vivgenet_platform_data *>(pdev->dev.platform_data);
    struct net_device *dev = alloc_etherdev_mqs(sizeof(struct vivgenet_priv), GENET_TX_RING_COUNT / 4 + 1,
                                                GENET_RX_RING_COUNT / 4 + 1);
    if (!dev) {
        dev_err(&pdev->dev, "can't allocate net device\n");
        return -ENOMEM;
    }
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    priv->irq0 = platform_get_irq(pdev, 0);
    priv->irq1 = platform_get_irq(pdev, 1);
    priv->wol_irq = platform_get_irq(pdev, 2);
    int err;
    if (priv->irq0 <= 0 || priv->irq1 <= 0) {
        dev_err(&pdev->dev, "can't find IRQs\n");
        err = -EINVAL;
        goto err;
    }
    {
        struct resource *r = platform_get_resource(pdev, IORESOURCE_MEM, 0);
        priv->base = devm_ioremap_resource(&pdev->dev, r);
        if (IS_ERR(priv->base)) {
            err = int(PTR_ERR(priv->base));
            goto err;
        }
    }
    dev->dev.parent = &pdev->dev;
    dev_set_drvdata(&pdev->dev, dev);
    memcpy(dev->dev_addr, pd->macaddr, ETH_ALEN);
    dev->watchdog_timeout = 2 * HZ;
    dev->ethtool_ops = &vivgenet_ethtool_ops;
    dev->netdev_ops = &vivgenet_netdev_ops;
    priv->msg_enable = NETIF_MSG_DRV | NETIF_MSG_PROBE | NETIF_MSG_LINK;
    dev->hw_features |= NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM | NETIF_F_RXCSUM;
    dev->needed_headroom += STATUS_BLOCK_LEN;
    priv->dev = dev;
    priv->pdev = pdev;
    rzd_pm_wakeup_register(&vivgenet_wakeup_ops, priv, dev->name);
    device_set_wakeup_capable(&pdev->dev, true);
    netdev_boot_setup_check(dev);
    priv->version = static_cast<enum vivgenet_version>(pd->genet_version);
    priv->clk = clk_get(&pdev->dev, "enet");
    if (IS_ERR(priv->clk)) {
        dev_warn(&pdev->dev, "failed to get enet clock\n");
        priv->clk = nullptr;
    }
    clk_on(priv);
    set_hw_params(priv);
    init_waitqueue_head(&priv->wq);
    priv->rx_buf_len = RX_BUF_LENGTH;
    INIT_WORK(&priv->vivgenet_irq_work, vivgenet_irq_task);
    priv->clk_wol = clk_get(&pdev->dev, "enet-wol");
    if (IS_ERR(priv->clk_wol)) {
        dev_warn(&pdev->dev, "failed to get enet-wol clock\n");
        priv->clk_wol = nullptr;
    }
    vivgenet_umac_reset(priv);
    err = vivgenet_mii_init(dev);
    if (err) {
        clk_off(priv);
        goto err;
    }
    netif_set_real_num_tx_queues(dev, priv->hw_params->tx_queues + 1);
    netif_set_real_num_rx_queues(dev, priv->hw_params->rx_queues + 1);
    netif_carrier_off(dev);
    clk_off(priv);
    err = register_netdev(dev);
    if (err) {
        // The MDIO bus and PHY made above go with the device.
        vivgenet_mii_exit(dev);
        goto err;
    }
    return 0;
err:
    rzd_pm_wakeup_unregister(&vivgenet_wakeup_ops, priv);
    free_netdev(dev);
    return err;
}

int vivgenet_remove(struct platform_device *pdev)
{
    struct net_device *dev = static_cast<struct net_device *>(dev_get_drvdata(&pdev->dev));
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    dev_set_drvdata(&pdev->dev, nullptr);
    unregister_netdev(dev);
    vivgenet_mii_exit(dev);
    rzd_pm_wakeup_unregister(&vivgenet_wakeup_ops, priv);
    free_netdev(dev);
    return 0;
}

}  // namespace

extern "C" {

void vivgenet_umac_reset(struct vivgenet_priv *priv)
{
    rbuf_flush_pulse(priv);
    reset_umac_core(priv);
}

// Installs a frame filter (versions 3 and 4) in the lowest free slot and
// steers what it matches to receive queue rx_queue.
int vivgenet_hfb_add_filter(struct vivgenet_priv *priv, const u32 *f_data, u32 f_length, u32 rx_queue)
{
    const struct vivgenet_hw_params *hp = priv->hw_params;
    int f_index = -1;
    for (unsigned f = 0; f < hp->hfb_filter_cnt; f++) {
        u32 en = vivgenet_hfb_reg_readl(priv, f < 32 ? 0x08 : 0x04);
        if (!(en & (1u << (f % 32)))) {
            f_index = int(f);
            break;
        }
    }
    if (f_index < 0)
        return -ENOMEM;
    if (f_length > hp->hfb_filter_size)
        return -EINVAL;
    unsigned f = unsigned(f_index);
    for (u32 i = 0; i < f_length; i++)
        vivgenet_hfb_writel(priv, f_data[i], (f * hp->hfb_filter_size + i) * 4);
    // Lengths are kept a byte per filter, the last filter's register first.
    u32 len_off = 0x1c + 4 * ((hp->hfb_filter_cnt - 1 - f) / 4);
    u32 reg = vivgenet_hfb_reg_readl(priv, len_off);
    reg &= ~(0xffu << ((f % 4) * 8));
    reg |= (f_length * 2) << ((f % 4) * 8);
    vivgenet_hfb_reg_writel(priv, reg, len_off);
    auto map = static_cast<enum dma_reg>(DMA_INDEX2RING_0 + f / 8);
    reg = rdma_readl(priv, map);
    reg &= ~(0xfu << ((f % 8) * 4));
    reg |= (rx_queue & 0xf) << ((f % 8) * 4);
    rdma_writel(priv, reg, map);
    u32 en_off = f < 32 ? 0x08 : 0x04;
    vivgenet_hfb_reg_writel(priv, vivgenet_hfb_reg_readl(priv, en_off) | (1u << (f % 32)), en_off);
    vivgenet_hfb_reg_writel(priv, 1, 0x00);
    return 0;
}

// ---- system sleep ----

static int vivgenet_resume(struct device *d);

static int vivgenet_suspend(struct device *d)
{
    struct net_device *dev = static_cast<struct net_device *>(dev_get_drvdata(d));
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    if (!netif_running(dev))
        return 0;
    vivgenet_netif_stop(dev);
    phy_suspend(priv->phydev);
    netif_device_detach(dev);
    umac_enable_set(priv, CMD_RX_EN, false);
    // A DMA that will not stop is reported; the rings go all the same, as
    // at close, so nothing is left half torn down.
    (void)dma_teardown(priv);
    umac_enable_set(priv, CMD_TX_EN, false);
    tx_reclaim_all(dev);
    fini_dma(priv);
    if (device_may_wakeup(d) && priv->wolopts) {
        int ret = vivgenet_wol_power_down_cfg(priv, GENET_POWER_WOL_MAGIC);
        if (ret) {
            // Detection never became ready, so the box could not wake:
            // the suspend fails and the interface runs again.
            clk_off(priv);
            vivgenet_resume(d);
            return ret;
        }
        if (priv->clk_wol)
            clk_enable(priv->clk_wol);
    } else if (priv->internal_phy && vivgenet_has_ext(priv)) {
        vivgenet_power_down(priv, GENET_POWER_PASSIVE);
    }
    clk_off(priv);
    return 0;
}

static int vivgenet_resume(struct device *d)
{
    struct net_device *dev = static_cast<struct net_device *>(dev_get_drvdata(d));
    struct vivgenet_priv *priv = static_cast<struct vivgenet_priv *>(netdev_priv(dev));
    if (!netif_running(dev))
        return 0;
    clk_on(priv);
    if (priv->internal_phy && vivgenet_has_ext(priv))
        vivgenet_power_up(priv, GENET_POWER_PASSIVE);
    vivgenet_umac_reset(priv);
    umac_init(priv);
    if (priv->wolopts && priv->clk_wol)
        clk_disable(priv->clk_wol);
    phy_init_hw(priv->phydev);
    vivgenet_mii_config(dev);
    umac_enable_set(priv, CMD_TX_EN | CMD_RX_EN, false);
    set_hw_addr(priv, dev->dev_addr);
    if (priv->internal_phy)
        vivgenet_ext_writel(priv, vivgenet_ext_readl(priv, EXT_EXT_PWR_MGMT) | EXT_ENERGY_DET_MASK, EXT_EXT_PWR_MGMT);
    if (priv->wolopts && vivgenet_has_ext(priv))
        vivgenet_wol_power_up_cfg(priv, GENET_POWER_WOL_MAGIC);
    stop_dma_quick(priv);
    if (init_dma(priv)) {
        netdev_err(dev, "failed to initialize DMA\n");
        clk_off(priv);
        return -ENOMEM;
    }
    enable_dma(priv);
    netif_device_attach(dev);
    phy_resume(priv->phydev);
    vivgenet_netif_start(dev);
    return 0;
}

static const struct dev_pm_ops vivgenet_pm_ops = {
    .suspend = vivgenet_suspend,
    .resume = vivgenet_resume,
    .freeze = vivgenet_suspend,
    .thaw = vivgenet_resume,
    .poweroff = vivgenet_suspend,
    .restore = vivgenet_resume,
};

static struct platform_driver vivgenet_driver = {
    .probe = vivgenet_probe,
    .remove = vivgenet_remove,
    .driver = {.name = "vivgenet", .pm = &vivgenet_pm_ops},
};

static int __init vivgenet_driver_init(void) { return platform_driver_register(&vivgenet_driver); }
module_init(vivgenet_driver_init);

[[maybe_unused]] static void vivgenet_driver_exit(void) { platform_driver_unregister(&vivgenet_driver); }
module_exit(vivgenet_driver_exit);

}  // extern "C"
