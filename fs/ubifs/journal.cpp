/* The journal: every change reaches flash as one group of nodes written
 * at one place of a journal head, then the index is pointed at the new
 * nodes and the space of the nodes they replace is counted as dirty. */
#include "ubifs.h"

#include <vexlo/dcache.h>
#include <vexlo/err.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>

namespace {

/* Reserves len bytes in head jhead: returns with the commit lock held for
 * reading and the head's write-buffer mutex held. */
int reserve_space(struct ubifs_info *c, int jhead, int len)
{
    struct ubifs_wbuf *wbuf = &c->jheads[jhead].wbuf;
    int err, lnum, offs = 0, squeeze = jhead == BASEHD, gc_tries = 0;

    ubifs_assert(!c->ro_medium && !c->ro_mounted);
again:
    mutex_lock(&wbuf->io_mutex);
    if (c->ro_error) {
        err = -EROFS;
        goto out_unlock;
    }
    if (wbuf->lnum != -1 && c->leb_size - (wbuf->offs + wbuf->used_len) >= len)
        return 0;
    lnum = ubifs_find_free_space(c, len, &offs, squeeze);
    if (lnum >= 0)
        goto out;
    err = lnum;
    if (err != -ENOSPC)
        goto out_unlock;
    mutex_unlock(&wbuf->io_mutex);
    lnum = ubifs_garbage_collect(c, 0);
    if (lnum < 0) {
        err = lnum;
        if (err != -ENOSPC)
            return err;
        if (++gc_tries < 3)
            goto again;
        return -ENOSPC;
    }
    mutex_lock(&wbuf->io_mutex);
    if (wbuf->lnum != -1 && c->leb_size - (wbuf->offs + wbuf->used_len) >= len) {
        /* Another writer gave the head room meanwhile. */
        err = ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
        if (err)
            goto out_unlock;
        return 0;
    }
    offs = 0;
out:
    err = ubifs_wbuf_sync_nolock(wbuf);
    /* An empty LEB may still hold what a cut commit left: start it
     * afresh. */
    if (!err && offs == 0)
        err = ubifs_leb_unmap(c, lnum);
    if (!err)
        err = ubifs_add_bud_to_log(c, jhead, lnum, offs);
    if (err) {
        int err1 = ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
        if (err1 && err == -EAGAIN)
            err = err1;
        goto out_unlock;
    }
    {
        /* The head leaves its old LEB for good. */
        vx::spin_guard g(wbuf->state_lock);
        wbuf->lnum = -1;
    }
    err = ubifs_wbuf_seek_nolock(wbuf, lnum, offs);
    if (err)
        goto out_unlock;
    return 0;
out_unlock:
    mutex_unlock(&wbuf->io_mutex);
    return err;
}

int make_reservation(struct ubifs_info *c, int jhead, int len)
{
    int err, cmt_retries = 0, nospc_retries = 0;

    {
        /* A commit the log asked for runs before new writes. */
        int state;
        {
            vx::spin_guard g(c->commit_state_lock);
            state = c->commit_state;
        }
        if (state == CS_REQUIRED || (state == CS_BG_REQUESTED && !c->bg_thread)) {
            err = ubifs_run_commit(c);
            if (err)
                return err;
        }
    }
again:
    down_read(&c->commit_sem);
    err = reserve_space(c, jhead, len);
    if (!err)
        return 0;
    up_read(&c->commit_sem);
    if (err == -ENOSPC && nospc_retries++ < 2)
        err = -EAGAIN;
    if (err == -EAGAIN) {
        if (cmt_retries > 128) {
            ubifs_err(c, "stuck in space allocation");
            err = -ENOSPC;
            goto out;
        } else if (cmt_retries > 32) {
            ubifs_warn(c, "too many space allocation re-tries (%d)", cmt_retries);
        }
        cmt_retries += 1;
        err = ubifs_run_commit(c);
        if (err)
            return err;
        goto again;
    }
out:
    ubifs_err(c, "cannot reserve %d bytes in jhead %d, error %d", len, jhead, err);
    if (err == -ENOSPC) {
        down_write(&c->commit_sem);
        dump_stack();
        ubifs_dump_budg(c, &c->budg);
        ubifs_dump_lprops(c);
        int lp_err = dbg_check_lprops(c);
        ubifs_msg(c, "LEB properties check: %d", lp_err);
        up_write(&c->commit_sem);
    }
    return err;
}

void release_head(struct ubifs_info *c, int jhead)
{
    mutex_unlock(&c->jheads[jhead].wbuf.io_mutex);
}

void finish_reservation(struct ubifs_info *c)
{
    up_read(&c->commit_sem);
}

int get_dent_type(umode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG: return UBIFS_ITYPE_REG;
    case S_IFDIR: return UBIFS_ITYPE_DIR;
    case S_IFLNK: return UBIFS_ITYPE_LNK;
    case S_IFBLK: return UBIFS_ITYPE_BLK;
    case S_IFCHR: return UBIFS_ITYPE_CHR;
    case S_IFIFO: return UBIFS_ITYPE_FIFO;
    case S_IFSOCK: return UBIFS_ITYPE_SOCK;
    default: return 0;
    }
}

void pack_inode(struct ubifs_info *c, struct ubifs_ino_node *ino, const struct inode *inode, int last)
{
    const struct ubifs_inode *ui = ubifs_inode(inode);
    int data_len = 0;

    memset(ino, 0, UBIFS_INO_NODE_SZ);
    ino->ch.node_type = UBIFS_INO_NODE;
    ino_key_init(reinterpret_cast<union ubifs_key *>(ino->key), static_cast<u32>(inode->i_ino));
    ino->creat_sqnum = ui->creat_sqnum;
    ino->size = static_cast<u64>(ui->ui_size);
    ino->atime_sec = static_cast<u64>(static_cast<s64>(inode->i_atime.tv_sec));
    ino->atime_nsec = static_cast<u32>(inode->i_atime.tv_nsec);
    ino->ctime_sec = static_cast<u64>(static_cast<s64>(inode->i_ctime.tv_sec));
    ino->ctime_nsec = static_cast<u32>(inode->i_ctime.tv_nsec);
    ino->mtime_sec = static_cast<u64>(static_cast<s64>(inode->i_mtime.tv_sec));
    ino->mtime_nsec = static_cast<u32>(inode->i_mtime.tv_nsec);
    ino->uid = static_cast<u32>(inode->i_uid);
    ino->gid = static_cast<u32>(inode->i_gid);
    ino->mode = inode->i_mode;
    ino->flags = ui->flags;
    ino->compr_type = static_cast<u16>(ui->compr_type);
    ino->data_len = static_cast<u32>(ui->data_len);
    ino->xattr_cnt = ui->xattr_cnt;
    ino->xattr_size = ui->xattr_size;
    ino->xattr_names = ui->xattr_names;
    ino->nlink = inode->i_nlink;
    if (inode->i_nlink) {
        if (ui->data_len)
            memcpy(ino->data, ui->data, ui->data_len);
        data_len = ui->data_len;
    }
    ubifs_prep_grp_node(c, ino, UBIFS_INO_NODE_SZ + data_len, last);
}

/* Writes a group of len bytes at the head's position; returns that
 * position in *lnum, *offs. The caller holds the head. */
int write_head(struct ubifs_info *c, int jhead, void *buf, int len, int *lnum, int *offs, int sync)
{
    struct ubifs_wbuf *wbuf = &c->jheads[jhead].wbuf;
    ubifs_assert(jhead != GCHD);
    *lnum = wbuf->lnum;
    *offs = wbuf->offs + wbuf->used_len;
    int err = ubifs_wbuf_write_nolock(wbuf, buf, len);
    if (err)
        return err;
    if (sync)
        err = ubifs_wbuf_sync_nolock(wbuf);
    return err;
}

bool inode_is_sync(const struct inode *inode)
{
    return IS_SYNC(inode) || (ubifs_inode(inode)->flags & UBIFS_SYNC_FL);
}

bool inode_is_dirsync(const struct inode *inode)
{
    return (inode->i_sb->s_flags & (MS_SYNCHRONOUS | MS_DIRSYNC)) ||
           (ubifs_inode(inode)->flags & (UBIFS_SYNC_FL | UBIFS_DIRSYNC_FL));
}

void mark_clean(struct ubifs_info *c, const struct inode *inode)
{
    struct ubifs_inode *ui = ubifs_inode(inode);
    {
        vx::spin_guard g(ui->synced_size_lock);
        ui->synced_i_size = ui->ui_size;
    }
    if (ui->dirty) {
        ubifs_release_dirty_inode_budget(c, ui);
        ui->dirty = 0;
    }
}

void add_ino(struct ubifs_info *c, int jhead, ino_t inum)
{
    ubifs_wbuf_add_ino_nolock(&c->jheads[jhead].wbuf, inum);
}

int fail(struct ubifs_info *c, int err, bool held_head, int jhead)
{
    if (held_head)
        release_head(c, jhead);
    ubifs_ro_mode(c, err);
    finish_reservation(c);
    return err;
}

}  // namespace

extern "C" {

int ubifs_jnl_update(struct ubifs_info *c, const struct inode *dir, const struct qstr *nm, const struct inode *inode,
                     int deletion, int xent)
{
    const struct ubifs_inode *host_ui = ubifs_inode(dir);
    int err, dlen, ilen, len, lnum, offs, sync = inode_is_dirsync(dir);
    int aligned_dlen, aligned_ilen, last_reference = deletion && inode->i_nlink == 0;
    union ubifs_key dent_key, ino_key;

    ubifs_assert(mutex_is_locked(const_cast<struct mutex *>(&host_ui->vfs_inode.i_mutex)) || xent);
    dlen = UBIFS_DENT_NODE_SZ + static_cast<int>(nm->len) + 1;
    ilen = UBIFS_INO_NODE_SZ;
    if (!last_reference) {
        ilen += ubifs_inode(inode)->data_len;
        sync |= inode_is_sync(inode);
    }
    aligned_dlen = UBIFS_ALIGN(dlen, 8);
    aligned_ilen = UBIFS_ALIGN(ilen, 8);
    len = aligned_dlen + aligned_ilen + UBIFS_INO_NODE_SZ + host_ui->data_len;
    auto *dent = static_cast<struct ubifs_dent_node *>(kzalloc(len, GFP_NOFS));
    if (!dent)
        return -ENOMEM;
    err = make_reservation(c, BASEHD, len);
    if (err) {
        kfree(dent);
        return err;
    }
    if (!xent) {
        dent->ch.node_type = UBIFS_DENT_NODE;
        dent_key_init(c, &dent_key, static_cast<u32>(dir->i_ino), reinterpret_cast<const char *>(nm->name),
                      static_cast<int>(nm->len));
    } else {
        dent->ch.node_type = UBIFS_XENT_NODE;
        xent_key_init(c, &dent_key, static_cast<u32>(dir->i_ino), reinterpret_cast<const char *>(nm->name),
                      static_cast<int>(nm->len));
    }
    memcpy(dent->key, &dent_key, UBIFS_SK_LEN);
    dent->inum = deletion ? 0 : inode->i_ino;
    dent->type = static_cast<u8>(get_dent_type(inode->i_mode));
    dent->nlen = static_cast<u16>(nm->len);
    memcpy(dent->name, nm->name, nm->len);
    dent->name[nm->len] = '\0';
    ubifs_prep_grp_node(c, dent, dlen, 0);

    auto *ino = reinterpret_cast<struct ubifs_ino_node *>(reinterpret_cast<u8 *>(dent) + aligned_dlen);
    pack_inode(c, ino, inode, 0);
    ino = reinterpret_cast<struct ubifs_ino_node *>(reinterpret_cast<u8 *>(ino) + aligned_ilen);
    pack_inode(c, ino, dir, 1);

    if (last_reference) {
        err = ubifs_add_orphan(c, inode->i_ino);
        if (err) {
            release_head(c, BASEHD);
            finish_reservation(c);
            kfree(dent);
            return err;
        }
        ubifs_inode(inode)->deletion_cmtno = c->cmt_no;
    }
    err = write_head(c, BASEHD, dent, len, &lnum, &offs, sync);
    if (err)
        goto out_ro;
    if (!sync) {
        add_ino(c, BASEHD, inode->i_ino);
        add_ino(c, BASEHD, dir->i_ino);
    }
    release_head(c, BASEHD);
    kfree(dent);
    dent = nullptr;

    if (deletion) {
        err = ubifs_tnc_remove_nm(c, &dent_key, reinterpret_cast<const char *>(nm->name), static_cast<int>(nm->len));
        if (!err)
            err = ubifs_update_one_lp(c, lnum, LPROPS_NC, dlen, 0, 0);
    } else {
        err = ubifs_tnc_add_nm(c, &dent_key, lnum, offs, dlen, reinterpret_cast<const char *>(nm->name),
                               static_cast<int>(nm->len));
    }
    if (err)
        goto out_ro_nohead;
    ino_key_init(&ino_key, static_cast<u32>(inode->i_ino));
    err = ubifs_tnc_add(c, &ino_key, lnum, offs + aligned_dlen, ilen);
    if (err)
        goto out_ro_nohead;
    ino_key_init(&ino_key, static_cast<u32>(dir->i_ino));
    err = ubifs_tnc_add(c, &ino_key, lnum, offs + aligned_dlen + aligned_ilen, UBIFS_INO_NODE_SZ + host_ui->data_len);
    if (err)
        goto out_ro_nohead;
    finish_reservation(c);
    mark_clean(c, inode);
    mark_clean(c, dir);
    return 0;

out_ro:
    release_head(c, BASEHD);
    kfree(dent);
out_ro_nohead:
    if (last_reference)
        ubifs_delete_orphan(c, inode->i_ino);
    ubifs_ro_mode(c, err);
    finish_reservation(c);
    return err;
}

int ubifs_jnl_write_data(struct ubifs_info *c, const struct inode *inode, const union ubifs_key *key, const void *buf,
                         int len)
{
    int err, lnum, offs, compr_type, out_len, dlen, allocated = 1;
    const struct ubifs_inode *ui = ubifs_inode(inode);

    ubifs_assert(len > 0 && len <= UBIFS_BLOCK_SIZE);
    dlen = UBIFS_DATA_NODE_SZ + UBIFS_BLOCK_SIZE * 2;
    auto *data = static_cast<struct ubifs_data_node *>(kmalloc(dlen, GFP_NOFS | __GFP_NOWARN));
    if (!data) {
        /* The reserve buffer keeps write-back going without memory. */
        allocated = 0;
        mutex_lock(&c->write_reserve_mutex);
        data = static_cast<struct ubifs_data_node *>(c->write_reserve_buf);
    }
    memset(data, 0, UBIFS_DATA_NODE_SZ);
    data->ch.node_type = UBIFS_DATA_NODE;
    memcpy(data->key, key, UBIFS_SK_LEN);
    data->size = static_cast<u32>(len);
    compr_type = (ui->flags & UBIFS_COMPR_FL) ? ui->compr_type : UBIFS_COMPR_NONE;
    out_len = dlen - UBIFS_DATA_NODE_SZ;
    ubifs_compress(c, buf, len, data->data, &out_len, &compr_type);
    ubifs_assert(out_len <= UBIFS_BLOCK_SIZE);
    dlen = UBIFS_DATA_NODE_SZ + out_len;
    data->compr_type = static_cast<u16>(compr_type);

    err = make_reservation(c, DATAHD, dlen);
    if (err)
        goto out_free;
    ubifs_prepare_node(c, data, dlen, 0);
    err = write_head(c, DATAHD, data, dlen, &lnum, &offs, 0);
    if (err) {
        release_head(c, DATAHD);
        goto out_ro;
    }
    add_ino(c, DATAHD, inode->i_ino);
    release_head(c, DATAHD);
    err = ubifs_tnc_add(c, key, lnum, offs, dlen);
    if (err)
        goto out_ro;
    finish_reservation(c);
    goto out_free;
out_ro:
    ubifs_ro_mode(c, err);
    finish_reservation(c);
out_free:
    if (!allocated)
        mutex_unlock(&c->write_reserve_mutex);
    else
        kfree(data);
    return err;
}

int ubifs_jnl_write_inode(struct ubifs_info *c, const struct inode *inode)
{
    int err, lnum, offs, len = UBIFS_INO_NODE_SZ, last_reference = !inode->i_nlink, sync = 0;
    struct ubifs_inode *ui = ubifs_inode(inode);

    if (!last_reference) {
        len += ui->data_len;
        sync = inode_is_sync(inode);
    }
    auto *ino = static_cast<struct ubifs_ino_node *>(kzalloc(len, GFP_NOFS));
    if (!ino)
        return -ENOMEM;
    err = make_reservation(c, BASEHD, len);
    if (err) {
        kfree(ino);
        return err;
    }
    pack_inode(c, ino, inode, 1);
    err = write_head(c, BASEHD, ino, len, &lnum, &offs, sync);
    if (err) {
        kfree(ino);
        return fail(c, err, true, BASEHD);
    }
    if (!sync)
        add_ino(c, BASEHD, inode->i_ino);
    release_head(c, BASEHD);
    kfree(ino);
    if (last_reference) {
        err = ubifs_tnc_remove_ino(c, inode->i_ino);
        if (err)
            return fail(c, err, false, BASEHD);
        ubifs_delete_orphan(c, inode->i_ino);
        err = ubifs_update_one_lp(c, lnum, LPROPS_NC, len, 0, 0);
    } else {
        union ubifs_key key;
        ino_key_init(&key, static_cast<u32>(inode->i_ino));
        err = ubifs_tnc_add(c, &key, lnum, offs, len);
    }
    if (err)
        return fail(c, err, false, BASEHD);
    finish_reservation(c);
    {
        vx::spin_guard g(ui->synced_size_lock);
        ui->synced_i_size = ui->ui_size;
    }
    return 0;
}

int ubifs_jnl_delete_inode(struct ubifs_info *c, const struct inode *inode)
{
    struct ubifs_inode *ui = ubifs_inode(inode);
    ubifs_assert(inode->i_nlink == 0);
    if (ui->deletion_cmtno != c->cmt_no)
        return ubifs_jnl_write_inode(c, inode);
    down_read(&c->commit_sem);
    if (ui->deletion_cmtno != c->cmt_no) {
        up_read(&c->commit_sem);
        return ubifs_jnl_write_inode(c, inode);
    }
    /* The deletion entry is still in the journal: dropping the inode from
     * the index is enough, the replay would drop it through the orphan. */
    int err = ubifs_tnc_remove_ino(c, inode->i_ino);
    if (err)
        ubifs_ro_mode(c, err);
    else
        ubifs_delete_orphan(c, inode->i_ino);
    up_read(&c->commit_sem);
    return err;
}

int ubifs_jnl_rename(struct ubifs_info *c, const struct inode *old_dir, const struct dentry *old_dentry,
                     const struct inode *new_dir, const struct dentry *new_dentry, int sync)
{
    const struct inode *old_inode = d_inode(old_dentry);
    const struct inode *new_inode = d_inode(new_dentry);
    int err, dlen1, dlen2, ilen = 0, lnum, offs, len, aligned_dlen1, aligned_dlen2, plen = UBIFS_INO_NODE_SZ;
    int last_reference = !!(new_inode && new_inode->i_nlink == 0), move = old_dir != new_dir;
    union ubifs_key key;

    ubifs_assert(ubifs_inode(old_dir)->data_len == 0);
    ubifs_assert(ubifs_inode(new_dir)->data_len == 0);
    ubifs_assert(mutex_is_locked(const_cast<struct mutex *>(&ubifs_inode(old_dir)->ui_mutex)));
    ubifs_assert(mutex_is_locked(const_cast<struct mutex *>(&ubifs_inode(new_dir)->ui_mutex)));
    if (new_inode)
        ubifs_assert(mutex_is_locked(const_cast<struct mutex *>(&ubifs_inode(new_inode)->ui_mutex)));
    dlen1 = UBIFS_DENT_NODE_SZ + static_cast<int>(new_dentry->d_name.len) + 1;
    dlen2 = UBIFS_DENT_NODE_SZ + static_cast<int>(old_dentry->d_name.len) + 1;
    if (new_inode) {
        ilen = UBIFS_INO_NODE_SZ;
        if (!last_reference)
            ilen += ubifs_inode(new_inode)->data_len;
    }
    aligned_dlen1 = UBIFS_ALIGN(dlen1, 8);
    aligned_dlen2 = UBIFS_ALIGN(dlen2, 8);
    len = aligned_dlen1 + aligned_dlen2 + UBIFS_ALIGN(ilen, 8) + UBIFS_ALIGN(plen, 8);
    if (move)
        len += plen;
    auto *buf = static_cast<u8 *>(kzalloc(len, GFP_NOFS));
    if (!buf)
        return -ENOMEM;
    err = make_reservation(c, BASEHD, len);
    if (err) {
        kfree(buf);
        return err;
    }
    auto *dent = reinterpret_cast<struct ubifs_dent_node *>(buf);
    dent->ch.node_type = UBIFS_DENT_NODE;
    union ubifs_key new_key, old_key;
    dent_key_init(c, &new_key, static_cast<u32>(new_dir->i_ino),
                  reinterpret_cast<const char *>(new_dentry->d_name.name), static_cast<int>(new_dentry->d_name.len));
    memcpy(dent->key, &new_key, UBIFS_SK_LEN);
    dent->inum = old_inode->i_ino;
    dent->type = static_cast<u8>(get_dent_type(old_inode->i_mode));
    dent->nlen = static_cast<u16>(new_dentry->d_name.len);
    memcpy(dent->name, new_dentry->d_name.name, new_dentry->d_name.len);
    ubifs_prep_grp_node(c, dent, dlen1, 0);

    auto *dent2 = reinterpret_cast<struct ubifs_dent_node *>(buf + aligned_dlen1);
    dent2->ch.node_type = UBIFS_DENT_NODE;
    dent_key_init(c, &old_key, static_cast<u32>(old_dir->i_ino),
                  reinterpret_cast<const char *>(old_dentry->d_name.name), static_cast<int>(old_dentry->d_name.len));
    memcpy(dent2->key, &old_key, UBIFS_SK_LEN);
    dent2->inum = 0;
    dent2->type = 0;
    dent2->nlen = static_cast<u16>(old_dentry->d_name.len);
    memcpy(dent2->name, old_dentry->d_name.name, old_dentry->d_name.len);
    ubifs_prep_grp_node(c, dent2, dlen2, 0);

    u8 *p = buf + aligned_dlen1 + aligned_dlen2;
    if (new_inode) {
        pack_inode(c, reinterpret_cast<struct ubifs_ino_node *>(p), new_inode, 0);
        p += UBIFS_ALIGN(ilen, 8);
    }
    pack_inode(c, reinterpret_cast<struct ubifs_ino_node *>(p), old_dir, !move);
    if (move)
        pack_inode(c, reinterpret_cast<struct ubifs_ino_node *>(p + UBIFS_ALIGN(plen, 8)), new_dir, 1);

    if (last_reference) {
        err = ubifs_add_orphan(c, new_inode->i_ino);
        if (err) {
            release_head(c, BASEHD);
            finish_reservation(c);
            kfree(buf);
            return err;
        }
        ubifs_inode(new_inode)->deletion_cmtno = c->cmt_no;
    }
    err = write_head(c, BASEHD, buf, len, &lnum, &offs, sync);
    kfree(buf);
    if (err) {
        release_head(c, BASEHD);
        goto out_ro;
    }
    if (!sync) {
        add_ino(c, BASEHD, new_dir->i_ino);
        add_ino(c, BASEHD, old_dir->i_ino);
        if (new_inode)
            add_ino(c, BASEHD, new_inode->i_ino);
    }
    release_head(c, BASEHD);

    err = ubifs_tnc_add_nm(c, &new_key, lnum, offs, dlen1, reinterpret_cast<const char *>(new_dentry->d_name.name),
                           static_cast<int>(new_dentry->d_name.len));
    if (!err)
        err = ubifs_update_one_lp(c, lnum, LPROPS_NC, dlen2, 0, 0);
    if (!err)
        err = ubifs_tnc_remove_nm(c, &old_key, reinterpret_cast<const char *>(old_dentry->d_name.name),
                                  static_cast<int>(old_dentry->d_name.len));
    offs += aligned_dlen1 + aligned_dlen2;
    if (!err && new_inode) {
        ino_key_init(&key, static_cast<u32>(new_inode->i_ino));
        err = ubifs_tnc_add(c, &key, lnum, offs, ilen);
        offs += UBIFS_ALIGN(ilen, 8);
    }
    if (!err) {
        ino_key_init(&key, static_cast<u32>(old_dir->i_ino));
        err = ubifs_tnc_add(c, &key, lnum, offs, plen);
    }
    if (!err && move) {
        ino_key_init(&key, static_cast<u32>(new_dir->i_ino));
        err = ubifs_tnc_add(c, &key, lnum, offs + UBIFS_ALIGN(plen, 8), plen);
    }
    if (err)
        goto out_ro;
    finish_reservation(c);
    if (new_inode)
        mark_clean(c, new_inode);
    mark_clean(c, old_dir);
    if (move)
        mark_clean(c, new_dir);
    return 0;
out_ro:
    if (last_reference)
        ubifs_delete_orphan(c, new_inode->i_ino);
    ubifs_ro_mode(c, err);
    finish_reservation(c);
    return err;
}

/* Cuts the compressed data node dn to len bytes of data. */
static int recomp_data_node(const struct ubifs_info *c, struct ubifs_data_node *dn, int *new_len)
{
    int len = static_cast<int>(dn->ch.len) - UBIFS_DATA_NODE_SZ;
    int out_len = static_cast<int>(dn->size) * 2;
    auto *buf = static_cast<u8 *>(kmalloc(out_len, GFP_NOFS));
    if (!buf)
        return -ENOMEM;
    int compr_type = dn->compr_type;
    int err = ubifs_decompress(c, dn->data, len, buf, &out_len, compr_type);
    if (!err) {
        int clen = UBIFS_BLOCK_SIZE;
        ubifs_compress(c, buf, *new_len, dn->data, &clen, &compr_type);
        ubifs_assert(clen <= UBIFS_BLOCK_SIZE);
        dn->compr_type = static_cast<u16>(compr_type);
        dn->size = static_cast<u32>(*new_len);
        *new_len = UBIFS_DATA_NODE_SZ + clen;
    }
    kfree(buf);
    return err;
}

int ubifs_jnl_truncate(struct ubifs_info *c, const struct inode *inode, loff_t old_size, loff_t new_size)
{
    union ubifs_key key, to_key;
    struct ubifs_inode *ui = ubifs_inode(inode);
    int err, dlen = 0, len, lnum, offs, bit, sz, sync = inode_is_sync(inode);
    ino_t inum = inode->i_ino;
    unsigned int blk;

    ubifs_assert(!ui->data_len && S_ISREG(inode->i_mode));
    ubifs_assert(mutex_is_locked(&ui->ui_mutex));
    sz = UBIFS_TRUN_NODE_SZ + UBIFS_INO_NODE_SZ + UBIFS_MAX_DATA_NODE_SZ * 2 + 96;
    auto *ino = static_cast<struct ubifs_ino_node *>(kzalloc(sz, GFP_NOFS));
    if (!ino)
        return -ENOMEM;
    auto *trun = reinterpret_cast<struct ubifs_trun_node *>(reinterpret_cast<u8 *>(ino) + UBIFS_INO_NODE_SZ);
    trun->ch.node_type = UBIFS_TRUN_NODE;
    trun->inum = static_cast<u32>(inum);
    trun->old_size = static_cast<u64>(old_size);
    trun->new_size = static_cast<u64>(new_size);
    auto *dn = reinterpret_cast<struct ubifs_data_node *>(reinterpret_cast<u8 *>(trun) + UBIFS_TRUN_NODE_SZ);

    dlen = static_cast<int>(new_size & (UBIFS_BLOCK_SIZE - 1));
    if (dlen) {
        blk = static_cast<unsigned int>(new_size >> UBIFS_BLOCK_SHIFT);
        data_key_init(&key, static_cast<u32>(inum), blk);
        err = ubifs_tnc_lookup(c, &key, dn);
        if (err == -ENOENT) {
            dlen = 0; /* a hole */
        } else if (err) {
            goto out_free;
        } else {
            if (static_cast<int>(dn->size) <= dlen) {
                dlen = 0; /* nothing to cut */
            } else {
                int compr_type = dn->compr_type;
                if (compr_type != UBIFS_COMPR_NONE) {
                    err = recomp_data_node(c, dn, &dlen);
                    if (err)
                        goto out_free;
                } else {
                    dn->size = static_cast<u32>(dlen);
                    dlen += UBIFS_DATA_NODE_SZ;
                }
            }
        }
    }
    len = UBIFS_TRUN_NODE_SZ + UBIFS_INO_NODE_SZ;
    if (dlen)
        len += dlen;
    err = make_reservation(c, BASEHD, len);
    if (err)
        goto out_free;
    pack_inode(c, ino, inode, 0);
    ubifs_prep_grp_node(c, trun, UBIFS_TRUN_NODE_SZ, dlen ? 0 : 1);
    if (dlen)
        ubifs_prep_grp_node(c, dn, dlen, 1);
    err = write_head(c, BASEHD, ino, len, &lnum, &offs, sync);
    if (err) {
        kfree(ino);
        return fail(c, err, true, BASEHD);
    }
    if (!sync)
        add_ino(c, BASEHD, inum);
    release_head(c, BASEHD);
    if (dlen) {
        sz = offs + UBIFS_INO_NODE_SZ + UBIFS_TRUN_NODE_SZ;
        err = ubifs_tnc_add(c, &key, lnum, sz, dlen);
        if (err)
            goto out_ro;
    }
    ino_key_init(&key, static_cast<u32>(inum));
    err = ubifs_tnc_add(c, &key, lnum, offs, UBIFS_INO_NODE_SZ);
    if (!err)
        err = ubifs_update_one_lp(c, lnum, LPROPS_NC, UBIFS_TRUN_NODE_SZ, 0, 0);
    if (err)
        goto out_ro;
    bit = new_size & (UBIFS_BLOCK_SIZE - 1);
    blk = static_cast<unsigned int>((new_size >> UBIFS_BLOCK_SHIFT) + (bit ? 1 : 0));
    data_key_init(&key, static_cast<u32>(inum), blk);
    bit = old_size & (UBIFS_BLOCK_SIZE - 1);
    blk = static_cast<unsigned int>((old_size >> UBIFS_BLOCK_SHIFT) - (bit ? 0 : 1));
    data_key_init(&to_key, static_cast<u32>(inum), blk);
    err = ubifs_tnc_remove_range(c, &key, &to_key);
    if (err)
        goto out_ro;
    finish_reservation(c);
    kfree(ino);
    mark_clean(c, inode);
    return 0;
out_ro:
    kfree(ino);
    ubifs_ro_mode(c, err);
    finish_reservation(c);
    return err;
out_free:
    kfree(ino);
    return err;
}

int ubifs_jnl_delete_xattr(struct ubifs_info *c, const struct inode *host, const struct inode *inode,
                           const struct qstr *nm)
{
    int err, xlen, hlen, len, lnum, xent_offs, aligned_xlen, sync = inode_is_dirsync(host);
    const struct ubifs_inode *host_ui = ubifs_inode(host);
    union ubifs_key xent_key, key1, key2;

    ubifs_assert(inode->i_nlink == 0);
    ubifs_assert(mutex_is_locked(const_cast<struct mutex *>(&host_ui->ui_mutex)));
    xlen = UBIFS_DENT_NODE_SZ + static_cast<int>(nm->len) + 1;
    aligned_xlen = UBIFS_ALIGN(xlen, 8);
    hlen = host_ui->data_len + UBIFS_INO_NODE_SZ;
    len = aligned_xlen + UBIFS_INO_NODE_SZ + UBIFS_ALIGN(hlen, 8);
    auto *xent = static_cast<struct ubifs_dent_node *>(kzalloc(len, GFP_NOFS));
    if (!xent)
        return -ENOMEM;
    err = make_reservation(c, BASEHD, len);
    if (err) {
        kfree(xent);
        return err;
    }
    xent->ch.node_type = UBIFS_XENT_NODE;
    xent_key_init(c, &xent_key, static_cast<u32>(host->i_ino), reinterpret_cast<const char *>(nm->name),
                  static_cast<int>(nm->len));
    memcpy(xent->key, &xent_key, UBIFS_SK_LEN);
    xent->inum = 0;
    xent->type = static_cast<u8>(get_dent_type(inode->i_mode));
    xent->nlen = static_cast<u16>(nm->len);
    memcpy(xent->name, nm->name, nm->len);
    ubifs_prep_grp_node(c, xent, xlen, 0);
    auto *ino = reinterpret_cast<struct ubifs_ino_node *>(reinterpret_cast<u8 *>(xent) + aligned_xlen);
    pack_inode(c, ino, inode, 0);
    ino = reinterpret_cast<struct ubifs_ino_node *>(reinterpret_cast<u8 *>(ino) + UBIFS_INO_NODE_SZ);
    pack_inode(c, ino, host, 1);
    err = write_head(c, BASEHD, xent, len, &lnum, &xent_offs, sync);
    kfree(xent);
    if (err)
        return fail(c, err, true, BASEHD);
    if (!sync)
        add_ino(c, BASEHD, host->i_ino);
    release_head(c, BASEHD);
    err = ubifs_tnc_remove_nm(c, &xent_key, reinterpret_cast<const char *>(nm->name), static_cast<int>(nm->len));
    if (!err)
        err = ubifs_update_one_lp(c, lnum, LPROPS_NC, xlen, 0, 0);
    if (!err) {
        ino_key_init(&key1, static_cast<u32>(inode->i_ino));
        key2.u32[0] = static_cast<u32>(inode->i_ino);
        key2.u32[1] = 0xFFFFFFFFu;
        err = ubifs_tnc_remove_range(c, &key1, &key2);
    }
    if (!err)
        err = ubifs_update_one_lp(c, lnum, LPROPS_NC, UBIFS_INO_NODE_SZ, 0, 0);
    if (!err) {
        ino_key_init(&key1, static_cast<u32>(host->i_ino));
        err = ubifs_tnc_add(c, &key1, lnum, xent_offs + len - hlen, hlen);
    }
    if (err)
        return fail(c, err, false, BASEHD);
    finish_reservation(c);
    mark_clean(c, host);
    return 0;
}

int ubifs_jnl_change_xattr(struct ubifs_info *c, const struct inode *inode, const struct inode *host)
{
    int err, len1, len2, aligned_len, aligned_len1, lnum, offs, sync = inode_is_dirsync(host);
    const struct ubifs_inode *host_ui = ubifs_inode(host);
    union ubifs_key key;

    ubifs_assert(host->i_nlink > 0 && inode->i_nlink > 0);
    ubifs_assert(mutex_is_locked(const_cast<struct mutex *>(&host_ui->ui_mutex)));
    len1 = UBIFS_INO_NODE_SZ + host_ui->data_len;
    len2 = UBIFS_INO_NODE_SZ + ubifs_inode(inode)->data_len;
    aligned_len1 = UBIFS_ALIGN(len1, 8);
    aligned_len = aligned_len1 + UBIFS_ALIGN(len2, 8);
    auto *ino = static_cast<struct ubifs_ino_node *>(kzalloc(aligned_len, GFP_NOFS));
    if (!ino)
        return -ENOMEM;
    err = make_reservation(c, BASEHD, aligned_len);
    if (err) {
        kfree(ino);
        return err;
    }
    pack_inode(c, ino, host, 0);
    pack_inode(c, reinterpret_cast<struct ubifs_ino_node *>(reinterpret_cast<u8 *>(ino) + aligned_len1), inode, 1);
    err = write_head(c, BASEHD, ino, aligned_len, &lnum, &offs, sync);
    kfree(ino);
    if (err)
        return fail(c, err, true, BASEHD);
    if (!sync) {
        add_ino(c, BASEHD, host->i_ino);
        add_ino(c, BASEHD, inode->i_ino);
    }
    release_head(c, BASEHD);
    ino_key_init(&key, static_cast<u32>(host->i_ino));
    err = ubifs_tnc_add(c, &key, lnum, offs, len1);
    if (!err) {
        ino_key_init(&key, static_cast<u32>(inode->i_ino));
        err = ubifs_tnc_add(c, &key, lnum, offs + aligned_len1, len2);
    }
    if (err)
        return fail(c, err, false, BASEHD);
    finish_reservation(c);
    mark_clean(c, host);
    return 0;
}
}
