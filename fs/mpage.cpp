// Multi-page I/O: reads and writes of page-cache pages through bios that
// span many pages while the file's blocks are contiguous on disk. A page
// that does not fit that simple shape goes through buffer heads instead.
#include <vexlo/blkdev.h>
#include <vexlo/buffer_head.h>
#include <vexlo/cleancache.h>
#include <vexlo/pagemap.h>
#include <vexlo/sched.h>
#include <vexlo/swap.h>
#include <vexlo/writeback.h>

#ifndef PF_MEMALLOC
#define PF_MEMALLOC 0x00000800  // the task may use emergency reserves
#endif

extern "C" {

static void mpage_end_io(struct bio *bio, int err)
{
    struct bio_vec *bv;
    int i;
    bio_for_each_segment_all(bv, bio, i) page_endio(bv->bv_page, bio_data_dir(bio), err);
    bio_put(bio);
}

static struct bio *mpage_bio_submit(int rw, struct bio *bio)
{
    bio->bi_end_io = mpage_end_io;
    guard_bio_eod(rw, bio);
    submit_bio(rw, bio);
    return nullptr;
}

static struct bio *mpage_alloc(struct block_device *bdev, sector_t first_sector, int nr_vecs, gfp_t gfp_flags)
{
    struct bio *bio = bio_alloc(gfp_flags, nr_vecs);
    if (bio == nullptr && (current->flags & PF_MEMALLOC)) {
        while (!bio && (nr_vecs /= 2))
            bio = bio_alloc(gfp_flags, nr_vecs);
    }
    if (bio) {
        bio->bi_bdev = bdev;
        bio->bi_iter.bi_sector = first_sector;
    }
    return bio;
}

// Copies a mapping the file system made up to date during get_block into
// the page's own buffer for that block.
static void map_buffer_to_page(struct page *page, struct buffer_head *bh, int page_block)
{
    struct inode *inode = ((struct address_space *)page->mapping)->host;
    if (!page_has_buffers(page)) {
        // A block that is the whole page needs no buffer.
        if (inode->i_blkbits == PAGE_SHIFT && buffer_uptodate(bh)) {
            SetPageUptodate(page);
            return;
        }
        create_empty_buffers(page, 1 << inode->i_blkbits, 0);
    }
    struct buffer_head *head = page_buffers(page), *page_bh = head;
    int block = 0;
    do {
        if (block == page_block) {
            page_bh->b_state = bh->b_state;
            page_bh->b_bdev = bh->b_bdev;
            page_bh->b_blocknr = bh->b_blocknr;
            break;
        }
        page_bh = page_bh->b_this_page;
        block++;
    } while (page_bh != head);
}

static struct bio *do_mpage_readpage(struct bio *bio, struct page *page, unsigned nr_pages, sector_t *last_block_in_bio,
                                     struct buffer_head *map_bh, unsigned long *first_logical_block,
                                     get_block_t get_block)
{
    struct inode *inode = ((struct address_space *)page->mapping)->host;
    const unsigned blkbits = inode->i_blkbits;
    const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
    const unsigned blocksize = 1 << blkbits;
    sector_t block_in_file, last_block, last_block_in_file;
    sector_t blocks[PAGE_SIZE / 512];
    unsigned page_block;
    unsigned first_hole = blocks_per_page;
    struct block_device *bdev = nullptr;
    int length;
    int fully_mapped = 1;
    unsigned nblocks, relative_block;

    if (page_has_buffers(page))
        goto confused;

    block_in_file = (sector_t)page->index << (PAGE_SHIFT - blkbits);
    last_block = block_in_file + nr_pages * blocks_per_page;
    last_block_in_file = (i_size_read(inode) + blocksize - 1) >> blkbits;
    if (last_block > last_block_in_file)
        last_block = last_block_in_file;
    page_block = 0;

    // Blocks left over from the previous page's mapping extent.
    nblocks = map_bh->b_size >> blkbits;
    if (buffer_mapped(map_bh) && block_in_file > *first_logical_block &&
        block_in_file < (*first_logical_block + nblocks)) {
        unsigned map_offset = block_in_file - *first_logical_block;
        unsigned last = nblocks - map_offset;
        for (relative_block = 0;; relative_block++) {
            if (relative_block == last) {
                clear_buffer_mapped(map_bh);
                break;
            }
            if (page_block == blocks_per_page)
                break;
            blocks[page_block] = map_bh->b_blocknr + map_offset + relative_block;
            page_block++;
            block_in_file++;
        }
        bdev = map_bh->b_bdev;
    }

    map_bh->b_page = page;
    while (page_block < blocks_per_page) {
        map_bh->b_state = 0;
        map_bh->b_size = 0;
        if (block_in_file < last_block) {
            map_bh->b_size = (last_block - block_in_file) << blkbits;
            if (get_block(inode, block_in_file, map_bh, 0))
                goto confused;
            *first_logical_block = block_in_file;
        }
        if (!buffer_mapped(map_bh)) {
            fully_mapped = 0;
            if (first_hole == blocks_per_page)
                first_hole = page_block;
            page_block++;
            block_in_file++;
            continue;
        }
        if (buffer_uptodate(map_bh)) {
            map_buffer_to_page(page, map_bh, page_block);
            goto confused;
        }
        if (first_hole != blocks_per_page)
            goto confused;  // hole, then data
        if (page_block && blocks[page_block - 1] != map_bh->b_blocknr - 1)
            goto confused;
        nblocks = map_bh->b_size >> blkbits;
        for (relative_block = 0;; relative_block++) {
            if (relative_block == nblocks) {
                clear_buffer_mapped(map_bh);
                break;
            } else if (page_block == blocks_per_page) {
                break;
            }
            blocks[page_block] = map_bh->b_blocknr + relative_block;
            page_block++;
            block_in_file++;
        }
        bdev = map_bh->b_bdev;
    }

    if (first_hole != blocks_per_page) {
        zero_user_segment(page, first_hole << blkbits, PAGE_SIZE);
        if (first_hole == 0) {
            SetPageUptodate(page);
            unlock_page(page);
            goto out;
        }
    } else if (fully_mapped) {
        SetPageMappedToDisk(page);
    }

    if (fully_mapped && blocks_per_page == 1 && !PageUptodate(page) && cleancache_get_page(page) == 0) {
        SetPageUptodate(page);
        goto confused;
    }

    if (bio && (*last_block_in_bio != blocks[0] - 1))
        bio = mpage_bio_submit(READ, bio);

alloc_new:
    if (bio == nullptr) {
        if (first_hole == blocks_per_page) {
            if (!bdev_read_page(bdev, blocks[0] << (blkbits - 9), page))
                goto out;
        }
        bio = mpage_alloc(bdev, blocks[0] << (blkbits - 9), min_t(int, nr_pages, bio_get_nr_vecs(bdev)),
                          mapping_gfp_mask((struct address_space *)page->mapping) & GFP_KERNEL);
        if (bio == nullptr)
            goto confused;
    }

    length = first_hole << blkbits;
    if (bio_add_page(bio, page, length, 0) < length) {
        bio = mpage_bio_submit(READ, bio);
        goto alloc_new;
    }

    relative_block = block_in_file - *first_logical_block;
    nblocks = map_bh->b_size >> blkbits;
    if ((buffer_boundary(map_bh) && relative_block == nblocks) || (first_hole != blocks_per_page))
        bio = mpage_bio_submit(READ, bio);
    else
        *last_block_in_bio = blocks[blocks_per_page - 1];
out:
    return bio;

confused:
    if (bio)
        bio = mpage_bio_submit(READ, bio);
    if (!PageUptodate(page))
        block_read_full_page(page, get_block);
    else
        unlock_page(page);
    goto out;
}

int mpage_readpages(struct address_space *mapping, struct list_head *pages, unsigned nr_pages, get_block_t get_block)
{
    struct bio *bio = nullptr;
    sector_t last_block_in_bio = 0;
    struct buffer_head map_bh = {};
    unsigned long first_logical_block = 0;
    for (unsigned page_idx = 0; page_idx < nr_pages; page_idx++) {
        struct page *page = list_entry(pages->prev, struct page, lru);
        list_del(&page->lru);
        if (!add_to_page_cache_lru(page, mapping, page->index, mapping_gfp_mask(mapping) & GFP_KERNEL))
            bio = do_mpage_readpage(bio, page, nr_pages - page_idx, &last_block_in_bio, &map_bh,
                                    &first_logical_block, get_block);
        put_page(page);
    }
    BUG_ON(!list_empty(pages));
    if (bio)
        mpage_bio_submit(READ, bio);
    return 0;
}

int mpage_readpage(struct page *page, get_block_t get_block)
{
    struct bio *bio = nullptr;
    sector_t last_block_in_bio = 0;
    struct buffer_head map_bh = {};
    unsigned long first_logical_block = 0;
    bio = do_mpage_readpage(bio, page, 1, &last_block_in_bio, &map_bh, &first_logical_block, get_block);
    if (bio)
        mpage_bio_submit(READ, bio);
    return 0;
}

/* ---- writing ---- */

struct mpage_data {
    struct bio *bio;
    sector_t last_block_in_bio;
    get_block_t *get_block;
    unsigned use_writepage;
};

// Clears the dirty bits of the first `first_unmapped` buffers of a page
// that has just been queued for writing.
static void clean_buffers(struct page *page, unsigned first_unmapped)
{
    unsigned buffer_counter = 0;
    if (!page_has_buffers(page))
        return;
    struct buffer_head *head = page_buffers(page), *bh = head;
    do {
        if (buffer_counter++ == first_unmapped)
            break;
        clear_buffer_dirty(bh);
        bh = bh->b_this_page;
    } while (bh != head);
    // Under buffer-head pressure the ring goes now, while the page is known
    // clean; a page that is not up to date still needs it.
    if (buffer_heads_over_limit && PageUptodate(page))
        try_to_free_buffers(page);
}

static int __mpage_writepage(struct page *page, struct writeback_control *wbc, void *data)
{
    struct mpage_data *mpd = (struct mpage_data *)data;
    struct bio *bio = mpd->bio;
    struct address_space *mapping = (struct address_space *)page->mapping;
    struct inode *inode = mapping->host;
    const unsigned blkbits = inode->i_blkbits;
    const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
    sector_t blocks[PAGE_SIZE / 512];
    unsigned page_block;
    unsigned first_unmapped = blocks_per_page;
    struct block_device *bdev = nullptr;
    int boundary = 0;
    sector_t boundary_block = 0;
    struct block_device *boundary_bdev = nullptr;
    int length;
    struct buffer_head map_bh = {};
    loff_t i_size = i_size_read(inode);
    unsigned long end_index;
    int ret = 0;

    if (page_has_buffers(page)) {
        struct buffer_head *head = page_buffers(page), *bh = head;
        page_block = 0;
        do {
            BUG_ON(buffer_locked(bh));
            if (!buffer_mapped(bh)) {
                // Dirty data with no block: made through a shared mapping.
                if (buffer_dirty(bh))
                    goto confused;
                if (first_unmapped == blocks_per_page)
                    first_unmapped = page_block;
                continue;
            }
            if (first_unmapped != blocks_per_page)
                goto confused;  // hole, then data
            if (!buffer_dirty(bh) || !buffer_uptodate(bh))
                goto confused;
            if (page_block && bh->b_blocknr != blocks[page_block - 1] + 1)
                goto confused;
            blocks[page_block++] = bh->b_blocknr;
            boundary = buffer_boundary(bh);
            if (boundary) {
                boundary_block = bh->b_blocknr;
                boundary_bdev = bh->b_bdev;
            }
            bdev = bh->b_bdev;
        } while ((bh = bh->b_this_page) != head);
        if (first_unmapped)
            goto page_is_mapped;
        // Every buffer unmapped: the buffer-head path knows what to do.
        goto confused;
    }

    // A page without buffers: map its blocks now.
    {
        BUG_ON(!PageUptodate(page));
        sector_t block_in_file = (sector_t)page->index << (PAGE_SHIFT - blkbits);
        sector_t last_block = (i_size - 1) >> blkbits;
        map_bh.b_page = page;
        for (page_block = 0; page_block < blocks_per_page;) {
            map_bh.b_state = 0;
            map_bh.b_size = 1 << blkbits;
            if (mpd->get_block(inode, block_in_file, &map_bh, 1))
                goto confused;
            if (buffer_new(&map_bh))
                unmap_underlying_metadata(map_bh.b_bdev, map_bh.b_blocknr);
            if (buffer_boundary(&map_bh)) {
                boundary_block = map_bh.b_blocknr;
                boundary_bdev = map_bh.b_bdev;
            }
            if (page_block && blocks[page_block - 1] != map_bh.b_blocknr - 1)
                goto confused;
            blocks[page_block++] = map_bh.b_blocknr;
            boundary = buffer_boundary(&map_bh);
            bdev = map_bh.b_bdev;
            if (block_in_file == last_block)
                break;
            block_in_file++;
        }
        BUG_ON(page_block == 0);
        first_unmapped = page_block;
    }

page_is_mapped:
    end_index = i_size >> PAGE_SHIFT;
    if (page->index >= end_index) {
        // Bytes past the end of file may have been written through a
        // mapping; they go to disk as zeros.
        unsigned offset = i_size & (PAGE_SIZE - 1);
        if (page->index > end_index || !offset)
            goto confused;
        zero_user_segment(page, offset, PAGE_SIZE);
    }

    if (bio && mpd->last_block_in_bio != blocks[0] - 1)
        bio = mpage_bio_submit(WRITE, bio);

alloc_new:
    if (bio == nullptr) {
        if (first_unmapped == blocks_per_page) {
            if (!bdev_write_page(bdev, blocks[0] << (blkbits - 9), page, wbc)) {
                clean_buffers(page, first_unmapped);
                goto out;
            }
        }
        bio = mpage_alloc(bdev, blocks[0] << (blkbits - 9), bio_get_nr_vecs(bdev), GFP_NOFS | __GFP_HIGH);
        if (bio == nullptr)
            goto confused;
    }

    length = first_unmapped << blkbits;
    if (bio_add_page(bio, page, length, 0) < length) {
        bio = mpage_bio_submit(WRITE, bio);
        goto alloc_new;
    }

    clean_buffers(page, first_unmapped);
    BUG_ON(PageWriteback(page));
    set_page_writeback(page);
    unlock_page(page);
    if (boundary || (first_unmapped != blocks_per_page)) {
        bio = mpage_bio_submit(WRITE, bio);
        if (boundary_block)
            write_boundary_block(boundary_bdev, boundary_block, 1 << blkbits);
    } else {
        mpd->last_block_in_bio = blocks[blocks_per_page - 1];
    }
    goto out;

confused:
    if (bio)
        bio = mpage_bio_submit(WRITE, bio);
    if (mpd->use_writepage) {
        ret = mapping->a_ops->writepage(page, wbc);
        mapping_set_error(mapping, ret);
    } else {
        ret = -EAGAIN;
        goto out;
    }
out:
    mpd->bio = bio;
    return ret;
}

int mpage_writepages(struct address_space *mapping, struct writeback_control *wbc, get_block_t get_block)
{
    struct blk_plug plug;
    int ret;
    blk_start_plug(&plug);
    if (!get_block) {
        ret = generic_writepages(mapping, wbc);
    } else {
        struct mpage_data mpd = {
            .bio = nullptr,
            .last_block_in_bio = 0,
            .get_block = get_block,
            .use_writepage = 1,
        };
        ret = write_cache_pages(mapping, wbc, __mpage_writepage, &mpd);
        if (mpd.bio)
            mpage_bio_submit(WRITE, mpd.bio);
    }
    blk_finish_plug(&plug);
    return ret;
}

int mpage_writepage(struct page *page, get_block_t *get_block, struct writeback_control *wbc)
{
    struct mpage_data mpd = {
        .bio = nullptr,
        .last_block_in_bio = 0,
        .get_block = get_block,
        .use_writepage = 0,
    };
    int ret = __mpage_writepage(page, wbc, &mpd);
    if (mpd.bio)
        mpage_bio_submit(WRITE, mpd.bio);
    return ret;
}

}  // extern "C"
