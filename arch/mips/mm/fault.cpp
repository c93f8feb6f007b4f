// Page faults reported by the TLB handlers: vmalloc-area synchronisation,
// user faults handed to the memory-management core, signals for bad user
// accesses, and resumption at an exception-table fix-up (or an oops) for
// kernel accesses. Also the architecture's page-pinning entry points.
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>
#include <vexlo/irqflags.h>
#include <vexlo/preempt.h>
#include <vexlo/printk.h>
#include <vexlo/ratelimit.h>
#include <vexlo/sched.h>
#include <vexlo/smp.h>

struct mm_struct;
struct vm_area_struct;
struct page;
struct task_struct;

// The memory-management core's services: the three every fault needs, and
// the rest weak until they are linked in.
extern "C" {
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
int expand_stack(struct vm_area_struct *vma, unsigned long address);
int handle_mm_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
                    unsigned int flags);
__weak void pagefault_out_of_memory(void);
__weak int current_fatal_signal_pending(void);
__weak int unhandled_signal(struct task_struct *tsk, int sig);
__weak void print_vma_addr(const char *prefix, unsigned long rip);
__weak void record_fault(unsigned long address, int write);
__weak long get_user_pages_unlocked(struct task_struct *tsk, struct mm_struct *mm,
                                    unsigned long start, unsigned long nr_pages, int write,
                                    int force, struct page **pages);
__weak struct page *gup_get_page(unsigned long pfn);
__weak extern unsigned long *pgd_current[2];
__weak extern unsigned long swapper_pg_dir[1024];
__weak extern unsigned long invalid_pte_table[1024];
__weak void task_comm_pid(struct task_struct *t, const char **comm, int *pid);
__weak extern int show_unhandled_signals;
void bust_spinlocks(int yes);
}

namespace {

constexpr unsigned long kVmallocStart = 0xe0000000UL, kVmallocEnd = 0xff1ed000UL;
constexpr unsigned int FAULT_FLAG_WRITE = 0x01, FAULT_FLAG_ALLOW_RETRY = 0x04,
                       FAULT_FLAG_KILLABLE = 0x10, FAULT_FLAG_TRIED = 0x20, FAULT_FLAG_USER = 0x40;
constexpr unsigned int VM_FAULT_OOM = 0x001, VM_FAULT_SIGBUS = 0x002, VM_FAULT_MAJOR = 0x004,
                       VM_FAULT_SIGSEGV = 0x040, VM_FAULT_RETRY = 0x400, VM_FAULT_ERROR = 0x873;
constexpr unsigned long VM_READ = 1, VM_WRITE = 2, VM_EXEC = 4, VM_GROWSDOWN = 0x100;
constexpr int kSegvMaperr = 0x30001, kSegvAccerr = 0x30002;
constexpr int kSigBus = 10, kSigSegv = 11;

DEFINE_RATELIMIT_STATE(segv_ratelimit, 5 * 1000, 10);

inline struct task_struct *current_task() { return current_thread_info()->task; }

// The address space, its semaphore and its areas are read in place: the
// fault path runs for every first touch of a page.
inline struct mm_struct *current_mm() { return static_cast<struct mm_struct *>(current_task()->mm); }
inline void mmap_read_lock(struct mm_struct *mm) { down_read(&mm->mmap_sem); }
inline void mmap_read_unlock(struct mm_struct *mm) { up_read(&mm->mmap_sem); }
inline unsigned long vma_start(struct vm_area_struct *vma) { return vma->vm_start; }
inline unsigned long vma_flags(struct vm_area_struct *vma) { return vma->vm_flags; }
inline void count_fault(bool major)
{
    if (major)
        current_task()->maj_flt++;
    else
        current_task()->min_flt++;
}

void no_context(struct pt_regs *regs, unsigned long address)
{
    const int w = 8;
    if (fixup_exception(regs)) {
        current_thread_info()->baduaddr = address;
        return;
    }
    bust_spinlocks(1);
    printk(KERN_ALERT "CPU %d Unable to handle kernel paging request at virtual address %0*lx, epc == %0*lx, ra == %0*lx\n",
           raw_smp_processor_id(), w, address, w, regs->cp0_epc, w, regs->regs[31]);
    die("Oops", regs);
}

void bad_area(struct pt_regs *regs, unsigned long write, unsigned long address, int code)
{
    const int w = 8;
    if (!user_mode(regs)) {
        no_context(regs, address);
        return;
    }
    if (record_fault)
        record_fault(address, write);
    bool show = (&show_unhandled_signals == nullptr) || show_unhandled_signals;
    if (show && (!unhandled_signal || unhandled_signal(current_task(), kSigSegv)) &&
        __ratelimit(&segv_ratelimit)) {
        const char *comm = "";
        int pid = 0;
        if (task_comm_pid)
            task_comm_pid(current_task(), &comm, &pid);
        pr_info("\ndo_page_fault(): sending SIGSEGV to %s for invalid %s %0*lx", comm,
                write ? "write access to" : "read access from", w, address);
        pr_info("epc = %0*lx in", w, regs->cp0_epc);
        if (print_vma_addr)
            print_vma_addr(" ", regs->cp0_epc);
        pr_info("ra  = %0*lx in", w, regs->regs[31]);
        if (print_vma_addr)
            print_vma_addr(" ", regs->regs[31]);
        pr_info("\n");
    }
    force_sig_fault(kSigSegv, code, address);
}

// The vmalloc area is mapped through the kernel's page directory; copy the
// directory entry into this processor's current one and retry.
void vmalloc_fault(struct pt_regs *regs, unsigned long address)
{
    unsigned int cpu = raw_smp_processor_id();
    unsigned long index = address >> 22;
    if (!swapper_pg_dir || !pgd_current || !invalid_pte_table) {
        no_context(regs, address);
        return;
    }
    unsigned long k = swapper_pg_dir[index];
    if (pgd_current[cpu])
        pgd_current[cpu][index] = k;
    if (k == (unsigned long)invalid_pte_table) {
        no_context(regs, address);
        return;
    }
    const unsigned long *pte = (const unsigned long *)k + ((address >> 12) & 0x3ff);
    if (!(*pte & 1))
        no_context(regs, address);
}

}  // namespace

extern "C" {

int fixup_exception(struct pt_regs *regs)
{
    const struct exception_table_entry *e = search_exception_tables(exception_epc(regs));
    if (!e)
        return 0;
    regs->cp0_epc = e->nextinsn;
    return 1;
}

void __do_page_fault(struct pt_regs *regs, unsigned long write, unsigned long address)
{
    if (address >= kVmallocStart && address <= kVmallocEnd) {
        vmalloc_fault(regs, address);
        return;
    }

    struct mm_struct *mm = current_mm();
    if ((preempt_count() & ~0x200000) || !mm) {
        bad_area(regs, write, address, kSegvMaperr);
        return;
    }

    unsigned int flags = FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE;
    if (user_mode(regs))
        flags |= FAULT_FLAG_USER;

    for (;;) {
        mmap_read_lock(mm);
        struct vm_area_struct *vma = find_vma(mm, address);
        int code = kSegvMaperr;
        if (!vma)
            goto bad;
        if (vma_start(vma) > address) {
            if (!(vma_flags(vma) & VM_GROWSDOWN) || expand_stack(vma, address))
                goto bad;
        }
        code = kSegvAccerr;
        if (write) {
            if (!(vma_flags(vma) & VM_WRITE))
                goto bad;
            flags |= FAULT_FLAG_WRITE;
        } else if (!(vma_flags(vma) & (VM_READ | VM_WRITE | VM_EXEC))) {
            goto bad;
        }

        {
            unsigned int fault = handle_mm_fault(mm, vma, address, flags);
            if ((fault & VM_FAULT_RETRY) && current_fatal_signal_pending &&
                current_fatal_signal_pending())
                return;
            if (fault & VM_FAULT_ERROR) {
                if (fault & VM_FAULT_OOM) {
                    mmap_read_unlock(mm);
                    if (!user_mode(regs)) {
                        no_context(regs, address);
                        return;
                    }
                    if (pagefault_out_of_memory)
                        pagefault_out_of_memory();
                    return;
                }
                if (fault & VM_FAULT_SIGSEGV) {
                    code = kSegvAccerr;
                    goto bad;
                }
                if (fault & VM_FAULT_SIGBUS) {
                    mmap_read_unlock(mm);
                    if (!user_mode(regs)) {
                        no_context(regs, address);
                        return;
                    }
                    if (record_fault)
                        record_fault(address, write);
                    force_sig_fault(kSigBus, kSegvAccerr, address);
                    return;
                }
                __asm__ __volatile__("break 12");  // an error the core never gives here
            }
            if (flags & FAULT_FLAG_ALLOW_RETRY) {
                count_fault(fault & VM_FAULT_MAJOR);
                if (fault & VM_FAULT_RETRY) {
                    flags &= ~FAULT_FLAG_ALLOW_RETRY;
                    flags |= FAULT_FLAG_TRIED;
                    continue;  // the core released the semaphore
                }
            }
            mmap_read_unlock(mm);
            return;
        }
    bad:
        mmap_read_unlock(mm);
        bad_area(regs, write, address, code);
        return;
    }
}

// The TLB handlers' entry: the same code under its second name, so a fault
// costs no extra call.
void do_page_fault(struct pt_regs *regs, unsigned long write, unsigned long address)
    __attribute__((alias("__do_page_fault")));

// Lockless pinning with interrupts off: stops at the first page that is
// absent (or read-only when writing). A count whose byte range wraps or
// leaves the allowed space pins nothing.
int __get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages)
{
    start &= ~0xfffUL;
    if (nr_pages <= 0)
        return 0;
    unsigned long limit = get_addr_limit();
    unsigned long long len = (unsigned long long)nr_pages << 12;
    unsigned long long end = start + len;
    if (end > 0x100000000ULL || ((start | (unsigned long)len | (unsigned long)end) & limit) ||
        (limit && end > limit))
        return 0;
    struct mm_struct *mm = current_mm();
    if (!mm || !gup_get_page || !invalid_pte_table)
        return 0;

    int count = 0;
    vx::irq_guard guard;
    unsigned long *pgd = mm_pgd(mm);
    for (unsigned long addr = start; addr < (unsigned long)end && count < nr_pages;) {
        unsigned long table = pgd[addr >> 22];
        if (table == (unsigned long)invalid_pte_table)
            break;
        const unsigned long *pte = (const unsigned long *)table + ((addr >> 12) & 0x3ff);
        if (!(*pte & 1) || (write && !(*pte & 4)))
            break;
        struct page *p = gup_get_page(*pte >> 11);
        if (!p)
            break;
        pages[count++] = p;
        addr += 4096;
    }
    return count;
}

// Always the locked walk, which faults pages in and ends a range at the
// last area it can reach. The count travels as a byte length in a 32-bit
// word, so only its low 20 bits survive.
int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages)
{
    if (nr_pages < 0)
        return 0;
    if (!get_user_pages_unlocked)
        return -14;
    unsigned long nr = ((unsigned long)nr_pages << 12) >> 12;
    return (int)get_user_pages_unlocked(current_task(), current_mm(),
                                        start & ~0xfffUL, nr, write, 0, pages);
}

}  // extern "C"
