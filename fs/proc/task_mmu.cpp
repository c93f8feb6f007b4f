/* A task's address space as text and as a page array: maps (one line per
 * area), smaps (with page statistics), pagemap (one 64-bit word per
 * virtual page) and the clear_refs control. */
#include <vexlo/swapops.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <vexlo/kdev_t.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/kstrtox.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/mm_types.h>
#include <vexlo/page-flags.h>
#include <vexlo/pid.h>
#include <vexlo/printk.h>
#include <vexlo/ptrace_access.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include "internal.h"

#define USER_TOP 0x80000000UL

extern "C" {

struct proc_maps_private {
    struct inode *inode;
    struct task_struct *task;  // held from start to stop of one pass
    struct mm_struct *mm;      // structure reference from open
};

static struct vm_area_struct *m_vma_at(struct mm_struct *mm, loff_t pos)
{
    struct vm_area_struct *vma = mm->mmap;
    while (vma && pos-- > 0)
        vma = vma->vm_next;
    return vma;
}

static void vma_stop(struct proc_maps_private *priv)
{
    struct mm_struct *mm = priv->mm;
    up_read(&mm->mmap_sem);
    mmput(mm);
}

static void *m_start(struct seq_file *m, loff_t *ppos)
{
    auto *priv = static_cast<struct proc_maps_private *>(m->private_);
    priv->task = get_proc_task(priv->inode);
    if (!priv->task)
        return ERR_PTR(-ESRCH);
    struct mm_struct *mm = priv->mm;
    if (!mm || !atomic_inc_not_zero(&mm->mm_users))
        return nullptr;
    down_read(&mm->mmap_sem);
    struct vm_area_struct *vma = m_vma_at(mm, *ppos);
    if (vma)
        return vma;
    vma_stop(priv);
    return nullptr;
}

static void *m_next(struct seq_file *m, void *v, loff_t *pos)
{
    auto *priv = static_cast<struct proc_maps_private *>(m->private_);
    auto *vma = static_cast<struct vm_area_struct *>(v);
    (*pos)++;
    struct vm_area_struct *next = vma->vm_next;
    if (!next)
        vma_stop(priv);
    return next;
}

static void m_stop(struct seq_file *m, void *v)
{
    auto *priv = static_cast<struct proc_maps_private *>(m->private_);
    if (v && !IS_ERR(v))
        vma_stop(priv);
    if (priv->task) {
        put_task_struct(priv->task);
        priv->task = nullptr;
    }
}

static int proc_maps_open(struct inode *inode, struct file *file, const struct seq_operations *ops)
{
    auto *priv = static_cast<struct proc_maps_private *>(
        __seq_open_private(file, ops, sizeof(struct proc_maps_private)));
    if (!priv)
        return -ENOMEM;
    priv->inode = inode;
    priv->mm = proc_mem_open(inode, PTRACE_MODE_READ);
    if (IS_ERR(priv->mm)) {
        int err = static_cast<int>(PTR_ERR(priv->mm));
        seq_release_private(inode, file);
        return err;
    }
    return 0;
}

static int proc_map_release(struct inode *inode, struct file *file)
{
    auto *seq = static_cast<struct seq_file *>(file->private_data);
    auto *priv = static_cast<struct proc_maps_private *>(seq->private_);
    if (priv->mm)
        mmdrop(priv->mm);
    return seq_release_private(inode, file);
}

static void show_map_vma(struct seq_file *m, struct vm_area_struct *vma, bool is_pid)
{
    struct mm_struct *mm = vma->vm_mm;
    struct file *file = vma->vm_file;
    auto *priv = static_cast<struct proc_maps_private *>(m->private_);
    unsigned long ino = 0;
    unsigned long long pgoff = 0;
    unsigned long start = vma->vm_start, end = vma->vm_end;
    unsigned int major = 0, minor = 0;
    unsigned long flags = vma->vm_flags;
    if (file) {
        struct inode *inode = file_inode(file);
        dev_t dev = inode->i_sb->s_dev;
        major = MAJOR(dev);
        minor = MINOR(dev);
        ino = inode->i_ino;
        pgoff = static_cast<unsigned long long>(vma->vm_pgoff) << PAGE_SHIFT;
    }
    // The guard page below a stack is not part of it.
    if ((flags & VM_GROWSDOWN) && !(vma->vm_prev && (vma->vm_prev->vm_flags & VM_GROWSDOWN) &&
                                    vma->vm_prev->vm_end == start))
        start += PAGE_SIZE;
    seq_setwidth(m, 25 + sizeof(void *) * 6 - 1);
    seq_printf(m, "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %lu ", start, end, flags & VM_READ ? 'r' : '-',
               flags & VM_WRITE ? 'w' : '-', flags & VM_EXEC ? 'x' : '-', flags & VM_MAYSHARE ? 's' : 'p', pgoff,
               major, minor, ino);
    if (file) {
        seq_pad(m, ' ');
        seq_path(m, &file->f_path, "\n");
        goto done;
    }
    {
        const char *name = vma->vm_ops && vma->vm_ops->name ? vma->vm_ops->name(vma) : nullptr;
        if (!name)
            name = arch_vma_name(vma);
        if (!name) {
            if (!mm) {
                name = "[vdso]";
            } else if (vma->vm_start <= mm->brk && vma->vm_end >= mm->start_brk) {
                name = "[heap]";
            } else {
                int tid = 0;
                if (priv->task) {
                    rcu_read_lock();
                    struct task_struct *t = task_of_stack(priv->task, vma, is_pid);
                    if (t)
                        tid = t->pid;
                    rcu_read_unlock();
                }
                if (tid != 0) {
                    if (!is_pid || (vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack)) {
                        name = "[stack]";
                    } else {
                        seq_pad(m, ' ');
                        seq_printf(m, "[stack:%d]", tid);
                    }
                }
            }
        }
        if (name) {
            seq_pad(m, ' ');
            seq_puts(m, name);
        }
    }
done:
    seq_putc(m, '\n');
}

static int show_pid_map(struct seq_file *m, void *v)
{
    show_map_vma(m, static_cast<struct vm_area_struct *>(v), true);
    return 0;
}

static int show_tid_map(struct seq_file *m, void *v)
{
    show_map_vma(m, static_cast<struct vm_area_struct *>(v), false);
    return 0;
}

static const struct seq_operations proc_pid_maps_op = {m_start, m_stop, m_next, show_pid_map};
static const struct seq_operations proc_tid_maps_op = {m_start, m_stop, m_next, show_tid_map};

static int pid_maps_open(struct inode *inode, struct file *file)
{
    return proc_maps_open(inode, file, &proc_pid_maps_op);
}
static int tid_maps_open(struct inode *inode, struct file *file)
{
    return proc_maps_open(inode, file, &proc_tid_maps_op);
}

const struct file_operations proc_pid_maps_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = pid_maps_open, .release = proc_map_release,
};
const struct file_operations proc_tid_maps_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = tid_maps_open, .release = proc_map_release,
};

/* smaps: per-area page statistics. */

#define PSS_SHIFT 12

struct mem_size_stats {
    unsigned long resident, shared_clean, shared_dirty, private_clean, private_dirty, referenced, anonymous,
        swap;
    u64 pss;
};

static int smaps_pte_entry(pte_t *pte, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    auto *mss = static_cast<struct mem_size_stats *>(walk->private_);
    struct vm_area_struct *vma = walk->vma;
    spin_lock(&walk->mm->page_table_lock);
    pte_t ptent = *pte;
    if (pte_present(ptent)) {
        struct page *page = vm_normal_page(vma, addr, ptent);
        if (page) {
            if (PageAnon(page))
                mss->anonymous += PAGE_SIZE;
            mss->resident += PAGE_SIZE;
            if (pte_young(ptent) || PageReferenced(page))
                mss->referenced += PAGE_SIZE;
            int mapcount = page_mapcount(page);
            bool dirty = pte_dirty(ptent) || PageDirty(page);
            if (mapcount >= 2) {
                if (dirty)
                    mss->shared_dirty += PAGE_SIZE;
                else
                    mss->shared_clean += PAGE_SIZE;
                mss->pss += (static_cast<u64>(PAGE_SIZE) << PSS_SHIFT) / static_cast<u64>(mapcount);
            } else {
                if (dirty)
                    mss->private_dirty += PAGE_SIZE;
                else
                    mss->private_clean += PAGE_SIZE;
                mss->pss += static_cast<u64>(PAGE_SIZE) << PSS_SHIFT;
            }
        }
    } else if (!pte_none(ptent)) {
        mss->swap += PAGE_SIZE;
    }
    spin_unlock(&walk->mm->page_table_lock);
    return 0;
}

static int show_smap(struct seq_file *m, void *v, bool is_pid)
{
    auto *vma = static_cast<struct vm_area_struct *>(v);
    struct mem_size_stats mss;
    memset(&mss, 0, sizeof(mss));
    struct mm_walk smaps_walk = {};
    smaps_walk.pte_entry = smaps_pte_entry;
    smaps_walk.mm = vma->vm_mm;
    smaps_walk.private_ = &mss;
    if (vma->vm_mm)
        walk_page_vma(vma, &smaps_walk);
    show_map_vma(m, vma, is_pid);
    seq_printf(m,
               "Size:           %8lu kB\nRss:            %8lu kB\nPss:            %8lu kB\n"
               "Shared_Clean:   %8lu kB\nShared_Dirty:   %8lu kB\nPrivate_Clean:  %8lu kB\n"
               "Private_Dirty:  %8lu kB\nReferenced:     %8lu kB\nAnonymous:      %8lu kB\n"
               "AnonHugePages:  %8lu kB\nSwap:           %8lu kB\nKernelPageSize: %8lu kB\n"
               "MMUPageSize:    %8lu kB\nLocked:         %8lu kB\n",
               (vma->vm_end - vma->vm_start) >> 10, mss.resident >> 10,
               static_cast<unsigned long>(mss.pss >> (10 + PSS_SHIFT)), mss.shared_clean >> 10,
               mss.shared_dirty >> 10, mss.private_clean >> 10, mss.private_dirty >> 10, mss.referenced >> 10,
               mss.anonymous >> 10, 0UL, mss.swap >> 10, 4UL, 4UL,
               (vma->vm_flags & VM_LOCKED) ? static_cast<unsigned long>(mss.pss >> (10 + PSS_SHIFT)) : 0UL);
    static const char mnemonics[] = "rdwrexshmrmwmemsgd??pfdw??loiosrrrdcde??acnrht??ar??dd??mmhgnhmg";
    seq_puts(m, "VmFlags: ");
    for (unsigned i = 0; i < 32; i++)
        if (vma->vm_flags & (1UL << i))
            seq_printf(m, "%c%c ", mnemonics[2 * i], mnemonics[2 * i + 1]);
    seq_putc(m, '\n');
    return 0;
}

static int show_pid_smap(struct seq_file *m, void *v) { return show_smap(m, v, true); }
static int show_tid_smap(struct seq_file *m, void *v) { return show_smap(m, v, false); }

static const struct seq_operations proc_pid_smaps_op = {m_start, m_stop, m_next, show_pid_smap};
static const struct seq_operations proc_tid_smaps_op = {m_start, m_stop, m_next, show_tid_smap};

static int pid_smaps_open(struct inode *inode, struct file *file)
{
    return proc_maps_open(inode, file, &proc_pid_smaps_op);
}
static int tid_smaps_open(struct inode *inode, struct file *file)
{
    return proc_maps_open(inode, file, &proc_tid_smaps_op);
}

const struct file_operations proc_pid_smaps_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = pid_smaps_open, .release = proc_map_release,
};
const struct file_operations proc_tid_smaps_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = tid_smaps_open, .release = proc_map_release,
};

/* clear_refs. */

static bool soft_dirty_cleared;

enum clear_refs_types { CLEAR_REFS_ALL = 1, CLEAR_REFS_ANON, CLEAR_REFS_MAPPED, CLEAR_REFS_SOFT_DIRTY,
                        CLEAR_REFS_MM_HIWATER_RSS, CLEAR_REFS_LAST };

static int clear_refs_pte_entry(pte_t *pte, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    spin_lock(&walk->mm->page_table_lock);
    pte_t ptent = *pte;
    if (pte_present(ptent)) {
        struct page *page = vm_normal_page(walk->vma, addr, ptent);
        if (page) {
            set_pte_at(walk->mm, addr, pte, pte_mkold(ptent));
            ClearPageReferenced(page);
        }
    }
    spin_unlock(&walk->mm->page_table_lock);
    return 0;
}

static int clear_refs_test_walk(unsigned long start, unsigned long end, struct mm_walk *walk)
{
    auto type = static_cast<int>(reinterpret_cast<unsigned long>(walk->private_));
    struct vm_area_struct *vma = walk->vma;
    if (vma->vm_flags & VM_PFNMAP)
        return 1;
    if (type == CLEAR_REFS_ANON && vma->vm_file)
        return 1;
    if (type == CLEAR_REFS_MAPPED && !vma->vm_file)
        return 1;
    return 0;
}

static ssize_t clear_refs_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    char buffer[13];
    memset(buffer, 0, sizeof(buffer));
    if (count > sizeof(buffer) - 1)
        count = sizeof(buffer) - 1;
    if (copy_from_user(buffer, buf, count))
        return -EFAULT;
    int itype;
    int rv = kstrtoint(strstrip(buffer), 10, &itype);
    if (rv < 0)
        return rv;
    if (itype < CLEAR_REFS_ALL || itype >= CLEAR_REFS_LAST)
        return -EINVAL;
    if (itype == CLEAR_REFS_SOFT_DIRTY && !soft_dirty_cleared) {
        soft_dirty_cleared = true;
        pr_warn("The pagemap bits 55-60 has changed their meaning! See the vexlo/Documentation/vm/pagemap.txt "
                "for details.\n");
    }
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    struct mm_struct *mm = get_task_mm(task);
    if (mm) {
        if (itype == CLEAR_REFS_MM_HIWATER_RSS) {
            down_write(&mm->mmap_sem);
            mm->hiwater_rss = get_mm_rss(mm);
            up_write(&mm->mmap_sem);
        } else {
            down_read(&mm->mmap_sem);
            // Without soft-dirty tracking, value 4 only walks.
            struct mm_walk walk = {};
            if (itype != CLEAR_REFS_SOFT_DIRTY)
                walk.pte_entry = clear_refs_pte_entry;
            walk.test_walk = clear_refs_test_walk;
            walk.mm = mm;
            walk.private_ = reinterpret_cast<void *>(static_cast<unsigned long>(itype));
            if (walk.pte_entry)
                walk_page_range(0, USER_TOP, &walk);
            flush_tlb_mm(mm);
            up_read(&mm->mmap_sem);
        }
        mmput(mm);
    }
    put_task_struct(task);
    return static_cast<ssize_t>(count);
}

const struct file_operations proc_clear_refs_operations = {
    .llseek = noop_llseek,
    .write = clear_refs_write,
};

/* pagemap. */

#define PM_ENTRY_BYTES 8
#define PAGEMAP_WALK_SIZE (4UL << 20)
#define PM_PRESENT (1ULL << 63)
#define PM_SWAP (1ULL << 62)
#define PM_FILE (1ULL << 61)
#define PM_PSHIFT_BITS(v2) ((v2) ? 0ULL : (static_cast<u64>(PAGE_SHIFT) << 55))
#define PM_END_OF_BUFFER 1
#define PM_BUF_LEN 1024

struct pagemapread {
    int pos, len;
    u64 *buffer;
    bool v2;
};

static int add_to_pagemap(u64 entry, struct pagemapread *pm)
{
    pm->buffer[pm->pos++] = entry;
    return pm->pos >= pm->len ? PM_END_OF_BUFFER : 0;
}

static int pagemap_pte_hole(unsigned long start, unsigned long end, struct mm_walk *walk)
{
    auto *pm = static_cast<struct pagemapread *>(walk->private_);
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
        int err = add_to_pagemap(PM_PSHIFT_BITS(pm->v2), pm);
        if (err)
            return err;
    }
    return 0;
}

static int pagemap_pte_entry(pte_t *pte, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    auto *pm = static_cast<struct pagemapread *>(walk->private_);
    u64 entry = PM_PSHIFT_BITS(pm->v2);
    spin_lock(&walk->mm->page_table_lock);
    pte_t ptent = *pte;
    if (pte_present(ptent)) {
        entry |= pte_pfn(ptent) | PM_PRESENT;
        struct page *page = vm_normal_page(walk->vma, addr, ptent);
        if (page && !PageAnon(page))
            entry |= PM_FILE;
    } else if (!pte_none(ptent)) {
        // A swap entry: type in bits 0-4, offset above.
        struct swap_entry swp = pte_to_swp_entry(ptent);
        entry |= PM_SWAP | swp_type(swp) | ((u64)swp_offset(swp) << 5);
    }
    spin_unlock(&walk->mm->page_table_lock);
    return add_to_pagemap(entry, pm);
}

static ssize_t pagemap_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    ssize_t ret = -EINVAL;
    if ((*ppos % PM_ENTRY_BYTES) || (count % PM_ENTRY_BYTES))
        goto out_task;
    ret = 0;
    if (!count)
        goto out_task;
    {
        struct pagemapread pm;
        pm.v2 = soft_dirty_cleared;
        pm.len = PM_BUF_LEN;
        pm.buffer = static_cast<u64 *>(kmalloc(pm.len * PM_ENTRY_BYTES, GFP_KERNEL));
        ret = -ENOMEM;
        if (!pm.buffer)
            goto out_task;
        struct mm_struct *mm = mm_access(task, PTRACE_MODE_READ_FSCREDS);
        ret = PTR_ERR(mm);
        if (!mm || IS_ERR(mm)) {
            if (!mm)
                ret = 0;
            kfree(pm.buffer);
            goto out_task;
        }
        struct mm_walk walk = {};
        walk.pte_hole = pagemap_pte_hole;
        walk.pte_entry = pagemap_pte_entry;
        walk.mm = mm;
        walk.private_ = &pm;
        unsigned long src = static_cast<unsigned long>(*ppos);
        unsigned long svpfn = src / PM_ENTRY_BYTES;
        unsigned long start_vaddr = svpfn << PAGE_SHIFT;
        if (svpfn > (USER_TOP >> PAGE_SHIFT))
            start_vaddr = USER_TOP;
        ret = 0;
        while (count && start_vaddr < USER_TOP) {
            pm.pos = 0;
            unsigned long end = (start_vaddr + PAGEMAP_WALK_SIZE) & ~(PAGEMAP_WALK_SIZE - 1);
            if (end < start_vaddr || end > USER_TOP)
                end = USER_TOP;
            down_read(&mm->mmap_sem);
            ret = walk_page_range(start_vaddr, end, &walk);
            up_read(&mm->mmap_sem);
            if (ret < 0)
                break;
            start_vaddr = end;
            size_t len = min(count, static_cast<size_t>(PM_ENTRY_BYTES) * pm.pos);
            if (copy_to_user(buf, pm.buffer, len)) {
                ret = -EFAULT;
                break;
            }
            *ppos += static_cast<loff_t>(len);
            buf += len;
            count -= len;
        }
        if (!ret || ret == PM_END_OF_BUFFER)
            ret = static_cast<ssize_t>(*ppos - static_cast<loff_t>(src));
        mmput(mm);
        kfree(pm.buffer);
    }
out_task:
    put_task_struct(task);
    return ret;
}

static int pagemap_open(struct inode *inode, struct file *file)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    static bool warned;
    if (!warned) {
        warned = true;
        pr_warn("Bits 55-60 of /proc/PID/pagemap entries are about to stop being page-shift some time soon. "
                "See the vexlo/Documentation/vm/pagemap.txt for details.\n");
    }
    return 0;
}

loff_t mem_lseek(struct file *file, loff_t offset, int orig);

const struct file_operations proc_pagemap_operations = {
    .llseek = mem_lseek,
    .read = pagemap_read,
    .open = pagemap_open,
};

}  // extern "C"
