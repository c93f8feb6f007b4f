// 32-bit little-endian MIPS o32 ELF programs: fixed-address executables and
// position-independent ones, with or without a program interpreter.
#include <asm/uaccess.h>
#include <asm/ptrace.h>
#include <vexlo/binfmts.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/mm.h>
#include <vexlo/random.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

struct elf_hdr {
    unsigned char e_ident[16];
    u16 e_type, e_machine;
    u32 e_version, e_entry, e_phoff, e_shoff, e_flags;
    u16 e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
static_assert(sizeof(elf_hdr) == 52);

struct elf_phdr {
    u32 p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
};
static_assert(sizeof(elf_phdr) == 32);

constexpr u16 ET_EXEC = 2, ET_DYN = 3, EM_MIPS = 8;
constexpr u32 PT_LOAD = 1, PT_INTERP = 3, PT_GNU_STACK = 0x6474e551, PT_LOPROC = 0x70000000,
              PT_HIPROC = 0x7fffffff;
constexpr u32 PF_X = 1, PF_W = 2, PF_R = 4;
constexpr unsigned long TASK_SIZE = 0x80000000ul;
constexpr unsigned long ELF_ET_DYN_BASE = 0x55555554ul;
constexpr unsigned long ELF_STACK_TOP = 0x7ffff000ul;
constexpr int EXSTACK_DEFAULT = 0, EXSTACK_DISABLE_X = 1, EXSTACK_ENABLE_X = 2;
constexpr int AUXV_WORDS = 42;
constexpr unsigned long MAP_PRIVATE = 0x2, MAP_FIXED = 0x10, MAP_DENYWRITE = 0x2000,
                        MAP_EXECUTABLE = 0x4000;
constexpr unsigned long PROT_READ = 1, PROT_WRITE = 2, PROT_EXEC = 4;
constexpr unsigned long ADDR_NO_RANDOMIZE = 0x40000, MMAP_PAGE_ZERO = 0x100000;

enum aux : u32 {
    AT_NULL = 0, AT_IGNORE = 1, AT_EXECFD = 2, AT_PHDR = 3, AT_PHENT = 4, AT_PHNUM = 5,
    AT_PAGESZ = 6, AT_BASE = 7, AT_FLAGS = 8, AT_ENTRY = 9, AT_UID = 11, AT_EUID = 12,
    AT_GID = 13, AT_EGID = 14, AT_PLATFORM = 15, AT_HWCAP = 16, AT_CLKTCK = 17, AT_SECURE = 23,
    AT_RANDOM = 25, AT_EXECFN = 31,
};

bool bad_addr(unsigned long a) { return a >= TASK_SIZE; }

bool elf_check_arch(const elf_hdr *h)
{
    // Class 32-bit and data little-endian: a big-endian file's fields
    // would be read byte-swapped.
    return h->e_machine == EM_MIPS && h->e_ident[4] == 1 && h->e_ident[5] == 1 && (h->e_flags & 0xe220) == 0;
}

bool elf_magic(const elf_hdr *h)
{
    return h->e_ident[0] == 0x7f && h->e_ident[1] == 'E' && h->e_ident[2] == 'L' && h->e_ident[3] == 'F';
}

bool can_mmap(struct file *f) { return f->f_op && f->f_op->mmap; }

unsigned long elf_prot(u32 f)
{
    return ((f & PF_R) ? PROT_READ : 0) | ((f & PF_W) ? PROT_WRITE : 0) | ((f & PF_X) ? PROT_EXEC : 0);
}

// Loaded image bounds, recorded in the address space at the end.
struct layout {
    unsigned long start_code, end_code, start_data, end_data, start_brk, brk, start_stack;
    unsigned long arg_start, arg_end, env_start, env_end;
    unsigned long saved_auxv[AUXV_WORDS];
};

}  // namespace

extern "C" {

int arch_elf_pt_proc(void *ehdr, void *phdr, struct file *f, bool is_interp, void *state);
int arch_check_elf(void *ehdr, bool has_interp, void *state);
void mips_set_personality_fp(void *state);
unsigned long arch_align_stack(unsigned long sp);
unsigned long arch_mmap_rnd(void);
unsigned long arch_randomize_brk(void *mm, unsigned long brk);
int arch_setup_additional_pages(struct binprm *bprm, int uses_interp);
void start_thread(struct pt_regs *regs, unsigned long pc, unsigned long sp);
unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flag, unsigned long offset);
int vm_munmap(unsigned long start, size_t len);
unsigned long vm_brk(unsigned long addr, unsigned long len);
unsigned int get_random_int(void);
extern int randomize_va_space;  // the address-space randomisation setting

__weak int arch_elf_pt_proc(void *ehdr, void *phdr, struct file *f, bool is_interp, void *state) { return 0; }
__weak int arch_check_elf(void *ehdr, bool has_interp, void *state) { return 0; }
__weak void mips_set_personality_fp(void *state) {}

static int load_elf_binary(struct binprm *bprm);
static int load_elf_library(struct file *file);

struct binfmt elf_format = {
    .lh = LIST_HEAD_INIT(elf_format.lh),
    .module = nullptr,
    .load_program = load_elf_binary,
    .load_library = load_elf_library,
    .dump_core = nullptr,
    .min_dump_size = 4096,
};

static int set_brk(unsigned long start, unsigned long end, layout *lay)
{
    start = PAGE_ALIGN(start);
    end = PAGE_ALIGN(end);
    if (end > start) {
        unsigned long addr = vm_brk(start, end - start);
        if (bad_addr(addr))
            return (long)addr;
    }
    lay->start_brk = lay->brk = end;
    return 0;
}

static int padzero(unsigned long elf_bss)
{
    unsigned long nbyte = elf_bss & (PAGE_SIZE - 1);
    if (nbyte) {
        nbyte = PAGE_SIZE - nbyte;
        if (clear_user(reinterpret_cast<void *>(elf_bss), nbyte))
            return -EFAULT;
    }
    return 0;
}

static unsigned long elf_map(struct file *filep, unsigned long addr, const elf_phdr *eppnt, int prot, int type,
                             unsigned long total_size)
{
    unsigned long size = eppnt->p_filesz + (eppnt->p_vaddr & (PAGE_SIZE - 1));
    unsigned long off = eppnt->p_offset - (eppnt->p_vaddr & (PAGE_SIZE - 1));
    addr &= PAGE_MASK;
    size = PAGE_ALIGN(size);
    if (!size)
        return addr;
    unsigned long map_addr;
    if (total_size) {
        // Reserve the whole image so a chosen placement leaves room for it.
        total_size = PAGE_ALIGN(total_size);
        map_addr = vm_mmap(filep, addr, total_size, prot, type, off);
        if (!bad_addr(map_addr))
            vm_munmap(map_addr + size, total_size - size);
    } else {
        map_addr = vm_mmap(filep, addr, size, prot, type, off);
    }
    return map_addr;
}

static unsigned long total_mapping_size(const elf_phdr *cmds, int nr)
{
    int first = -1, last = -1;
    for (int i = 0; i < nr; i++)
        if (cmds[i].p_type == PT_LOAD) {
            last = i;
            if (first < 0)
                first = i;
        }
    if (first < 0)
        return 0;
    return cmds[last].p_vaddr + cmds[last].p_memsz - (cmds[first].p_vaddr & PAGE_MASK);
}

// The segment bounds that mapping would refuse (and, for a fixed-address
// executable, an entry outside user space), checked while the old program
// can still be returned to: -EINVAL or 0.
static int check_elf_layout(const elf_hdr *h, const elf_phdr *phdrs)
{
    for (int i = 0; i < h->e_phnum; i++) {
        const elf_phdr *e = &phdrs[i];
        if (e->p_type != PT_LOAD)
            continue;
        if (bad_addr(e->p_vaddr) || e->p_filesz > e->p_memsz || e->p_memsz > TASK_SIZE ||
            TASK_SIZE - e->p_memsz < e->p_vaddr)
            return -EINVAL;
        // A file part that cannot be mapped: its offset and address lie
        // at different places within a page.
        if ((e->p_filesz || (e->p_vaddr & ~PAGE_MASK)) && ((e->p_offset - e->p_vaddr) & ~PAGE_MASK))
            return -EINVAL;
    }
    if (h->e_type == ET_EXEC && bad_addr(h->e_entry))
        return -EINVAL;
    return 0;
}

// Reads the program-header table; NULL when it is malformed or short.
static elf_phdr *load_elf_phdrs(const elf_hdr *h, struct file *f)
{
    if (h->e_phentsize != sizeof(elf_phdr))
        return nullptr;
    if (h->e_phnum < 1 || h->e_phnum > 4096 / sizeof(elf_phdr))
        return nullptr;
    unsigned int size = h->e_phnum * sizeof(elf_phdr);
    elf_phdr *p = static_cast<elf_phdr *>(kmalloc(size, GFP_KERNEL));
    if (!p)
        return nullptr;
    int r = kernel_read(f, h->e_phoff, reinterpret_cast<char *>(p), size);
    if (r != (int)size) {
        kfree(p);
        return nullptr;
    }
    return p;
}

static unsigned long load_elf_interp(const elf_hdr *h, struct file *interpreter, unsigned long *interp_map_addr,
                                     unsigned long no_base, const elf_phdr *phdrs)
{
    unsigned long load_addr = 0, last_bss = 0, elf_bss = 0;
    int load_addr_set = 0;
    unsigned long error = (unsigned long)-EINVAL;
    if ((h->e_type != ET_EXEC && h->e_type != ET_DYN) || !elf_check_arch(h) || !can_mmap(interpreter))
        return error;
    unsigned long total_size = total_mapping_size(phdrs, h->e_phnum);
    if (!total_size)
        return error;
    for (int i = 0; i < h->e_phnum; i++) {
        const elf_phdr *e = &phdrs[i];
        if (e->p_type != PT_LOAD)
            continue;
        int type = MAP_PRIVATE | MAP_DENYWRITE;
        int prot = elf_prot(e->p_flags);
        unsigned long vaddr = e->p_vaddr;
        if (h->e_type == ET_EXEC || load_addr_set)
            type |= MAP_FIXED;
        else if (no_base && h->e_type == ET_DYN)
            load_addr = -vaddr;
        unsigned long map_addr = elf_map(interpreter, load_addr + vaddr, e, prot, type, total_size);
        total_size = 0;
        if (!*interp_map_addr)
            *interp_map_addr = map_addr;
        if (bad_addr(map_addr))
            return map_addr;
        if (!load_addr_set && h->e_type == ET_DYN) {
            load_addr = map_addr - (vaddr & PAGE_MASK);
            load_addr_set = 1;
        }
        unsigned long k = load_addr + e->p_vaddr;
        if (bad_addr(k) || e->p_filesz > e->p_memsz || e->p_memsz > TASK_SIZE || TASK_SIZE - e->p_memsz < k)
            return (unsigned long)-ENOMEM;
        k = load_addr + e->p_vaddr + e->p_filesz;
        if (k > elf_bss)
            elf_bss = k;
        k = load_addr + e->p_memsz + e->p_vaddr;
        if (k > last_bss)
            last_bss = k;
    }
    if (last_bss > elf_bss) {
        if (padzero(elf_bss))
            return (unsigned long)-EFAULT;
        elf_bss = PAGE_ALIGN(elf_bss);
        last_bss = PAGE_ALIGN(last_bss);
        if (last_bss > elf_bss) {
            unsigned long r = vm_brk(elf_bss, last_bss - elf_bss);
            if (bad_addr(r))
                return r;
        }
    }
    return load_addr;
}

// Stores the user addresses of `count` consecutive strings starting at
// *str, then a null pointer, advancing both cursors.
static int put_string_pointers(unsigned long **u, unsigned long *str, int count)
{
    for (; count > 0; count--) {
        if (put_user(*str, (*u)++))
            return -EFAULT;
        long len = strnlen_user(reinterpret_cast<const char *>(*str), MAX_ARG_STRLEN);
        if (!len || len > (long)MAX_ARG_STRLEN)
            return -EINVAL;
        *str += len;
    }
    if (put_user(0ul, (*u)++))
        return -EFAULT;
    return 0;
}

static int create_elf_tables(struct binprm *bprm, const elf_hdr *exec, unsigned long load_addr,
                             unsigned long interp_load_addr, unsigned long entry, layout *lay)
{
    unsigned long p = arch_align_stack(bprm->arg_pos);
    u8 random[16];
    get_random_bytes(random, sizeof(random));
    p -= sizeof(random);
    unsigned long u_rand = p;
    if (copy_to_user(reinterpret_cast<void *>(p), random, sizeof(random)))
        return -EFAULT;

    unsigned long *elf_info = lay->saved_auxv;
    int ei = 0;
    auto aux_ent = [&](unsigned long id, unsigned long val) {
        elf_info[ei++] = id;
        elf_info[ei++] = val;
    };
    const struct cred *cred = current_cred();
    aux_ent(AT_HWCAP, 0);
    aux_ent(AT_PAGESZ, PAGE_SIZE);
    aux_ent(AT_CLKTCK, 100);
    aux_ent(AT_PHDR, load_addr + exec->e_phoff);
    aux_ent(AT_PHENT, sizeof(elf_phdr));
    aux_ent(AT_PHNUM, exec->e_phnum);
    aux_ent(AT_BASE, interp_load_addr);
    aux_ent(AT_FLAGS, 0);
    aux_ent(AT_ENTRY, entry);
    aux_ent(AT_UID, cred->uid);
    aux_ent(AT_EUID, cred->euid);
    aux_ent(AT_GID, cred->gid);
    aux_ent(AT_EGID, cred->egid);
    aux_ent(AT_SECURE, 0);
    aux_ent(AT_RANDOM, u_rand);
    aux_ent(AT_EXECFN, bprm->execfn_addr);
    if (bprm->exec_flags & EXEC_FLAG_EXECFD)
        aux_ent(AT_EXECFD, bprm->loader_word);
    memset(&elf_info[ei], 0, sizeof(lay->saved_auxv) - ei * sizeof(elf_info[0]));
    ei += 2;  // the terminating pair

    int items = (bprm->argc + 1) + (bprm->envc + 1) + 1;
    unsigned long sp = (p - ei * sizeof(unsigned long) - items * sizeof(unsigned long)) & ~15ul;
    bprm->arg_pos = sp;
    unsigned long *u = reinterpret_cast<unsigned long *>(sp);
    if (put_user((unsigned long)bprm->argc, u++))
        return -EFAULT;
    unsigned long str = lay->arg_start;
    lay->arg_end = lay->arg_start;
    int err = put_string_pointers(&u, &str, bprm->argc);
    if (err)
        return err;
    lay->arg_end = lay->env_start = str;
    err = put_string_pointers(&u, &str, bprm->envc);
    if (err)
        return err;
    lay->env_end = str;
    if (copy_to_user(u, elf_info, ei * sizeof(unsigned long)))
        return -EFAULT;
    return 0;
}

/* Checks the executable and its interpreter and reads what loading needs;
 * the old program is untouched until every check has passed. */
static int load_elf_binary(struct binprm *bprm)
{
    struct loc_t {
        elf_hdr elf_ex;
        elf_hdr interp_elf_ex;
    };
    struct file *interpreter = nullptr;
    char *elf_interpreter = nullptr;
    elf_phdr *elf_phdata = nullptr, *interp_elf_phdata = nullptr;
    int executable_stack = EXSTACK_DEFAULT;
    int retval, i;
    layout *lay = nullptr;
    unsigned long elf_entry, load_addr = 0, load_bias = 0, interp_load_addr = 0;
    int load_addr_set = 0;
    unsigned long elf_bss, elf_brk, start_code, end_code, start_data, end_data;
    struct { int fp_abi = -1, interp_fp_abi = -1, overall_fp_mode = -1; } arch_state;
    const elf_phdr *ep;

    loc_t *loc = static_cast<loc_t *>(kmalloc(sizeof(loc_t), GFP_KERNEL));
    if (!loc)
        return -ENOMEM;
    memcpy(&loc->elf_ex, bprm->header, sizeof(elf_hdr));

    retval = -ENOEXEC;
    if (!elf_magic(&loc->elf_ex))
        goto out;
    if (loc->elf_ex.e_type != ET_EXEC && loc->elf_ex.e_type != ET_DYN)
        goto out;
    if (!elf_check_arch(&loc->elf_ex) || !can_mmap(bprm->file))
        goto out;
    elf_phdata = load_elf_phdrs(&loc->elf_ex, bprm->file);
    if (!elf_phdata)
        goto out;
    retval = check_elf_layout(&loc->elf_ex, elf_phdata);
    if (retval)
        goto out_free_ph;

    for (i = 0; i < loc->elf_ex.e_phnum; i++) {
        ep = &elf_phdata[i];
        if (ep->p_type != PT_INTERP)
            continue;
        retval = -ENOEXEC;
        if (ep->p_filesz > 4096 || ep->p_filesz < 2)
            goto out_free_ph;
        retval = -ENOMEM;
        elf_interpreter = static_cast<char *>(kmalloc(ep->p_filesz, GFP_KERNEL));
        if (!elf_interpreter)
            goto out_free_ph;
        retval = kernel_read(bprm->file, ep->p_offset, elf_interpreter, ep->p_filesz);
        if (retval != (int)ep->p_filesz) {
            if (retval >= 0)
                retval = -EIO;
            goto out_free_interp;
        }
        retval = -ENOEXEC;
        if (elf_interpreter[ep->p_filesz - 1] != '\0')
            goto out_free_interp;
        interpreter = open_exec(elf_interpreter);
        retval = PTR_ERR(interpreter);
        if (IS_ERR(interpreter)) {
            interpreter = nullptr;
            goto out_free_interp;
        }
        would_dump(bprm, interpreter);
        retval = kernel_read(interpreter, 0, bprm->header, BINPRM_BUF_SIZE);
        if (retval != BINPRM_BUF_SIZE) {
            if (retval >= 0)
                retval = -EIO;
            goto out_free_dentry;
        }
        memcpy(&loc->interp_elf_ex, bprm->header, sizeof(elf_hdr));
        break;  // only the first interpreter header counts
    }

    for (i = 0; i < loc->elf_ex.e_phnum; i++) {
        ep = &elf_phdata[i];
        if (ep->p_type == PT_GNU_STACK) {
            executable_stack = (ep->p_flags & PF_X) ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;
        } else if (ep->p_type >= PT_LOPROC && ep->p_type <= PT_HIPROC) {
            retval = arch_elf_pt_proc(&loc->elf_ex, const_cast<elf_phdr *>(ep), bprm->file, false, &arch_state);
            if (retval)
                goto out_free_dentry;
        }
    }

    if (elf_interpreter) {
        retval = -ELIBBAD;
        if (!elf_magic(&loc->interp_elf_ex) || !elf_check_arch(&loc->interp_elf_ex))
            goto out_free_dentry;
        interp_elf_phdata = load_elf_phdrs(&loc->interp_elf_ex, interpreter);
        if (!interp_elf_phdata)
            goto out_free_dentry;
        for (i = 0; i < loc->interp_elf_ex.e_phnum; i++) {
            ep = &interp_elf_phdata[i];
            if (ep->p_type >= PT_LOPROC && ep->p_type <= PT_HIPROC) {
                retval = arch_elf_pt_proc(&loc->interp_elf_ex, const_cast<elf_phdr *>(ep), interpreter, true,
                                          &arch_state);
                if (retval)
                    goto out_free_dentry;
            }
        }
    }

    retval = arch_check_elf(&loc->elf_ex, elf_interpreter != nullptr, &arch_state);
    if (retval)
        goto out_free_dentry;

    lay = static_cast<layout *>(kzalloc(sizeof(layout), GFP_KERNEL));
    retval = -ENOMEM;
    if (!lay)
        goto out_free_dentry;

    // The point of no return.
    retval = flush_old_exec(bprm);
    if (retval)
        goto out_free_dentry;
    mips_set_personality_fp(&arch_state);
    if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
        current->flags |= PF_RANDOMIZE;
    setup_new_exec(bprm);
    {
        unsigned long top = ELF_STACK_TOP;
        if (current->flags & PF_RANDOMIZE)
            top -= (get_random_int() & 0x7ff) << PAGE_SHIFT;
        retval = setup_arg_pages(bprm, top, executable_stack);
        if (retval < 0)
            goto out_free_dentry;
    }
    lay->arg_start = lay->start_stack = bprm->arg_pos;

    elf_bss = 0;
    elf_brk = 0;
    start_code = ~0ul;
    end_code = 0;
    start_data = 0;
    end_data = 0;
    for (i = 0; i < loc->elf_ex.e_phnum; i++) {
        ep = &elf_phdata[i];
        if (ep->p_type != PT_LOAD)
            continue;
        if (elf_brk > elf_bss) {
            // A bss left by an earlier segment becomes heap first.
            retval = set_brk(elf_bss + load_bias, elf_brk + load_bias, lay);
            if (retval)
                goto out_free_dentry;
            unsigned long nbyte = elf_bss & (PAGE_SIZE - 1);
            if (nbyte) {
                nbyte = PAGE_SIZE - nbyte;
                if (nbyte > elf_brk - elf_bss)
                    nbyte = elf_brk - elf_bss;
                if (clear_user(reinterpret_cast<void *>(elf_bss + load_bias), nbyte)) {
                    // A read-only bss page; nothing to do.
                }
            }
        }
        int prot = elf_prot(ep->p_flags);
        int flags = MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE;
        unsigned long vaddr = ep->p_vaddr;
        unsigned long total_size = 0;
        if (loc->elf_ex.e_type == ET_EXEC || load_addr_set) {
            flags |= MAP_FIXED;
        } else if (loc->elf_ex.e_type == ET_DYN) {
            load_bias = ELF_ET_DYN_BASE - vaddr;
            if (current->flags & PF_RANDOMIZE)
                load_bias += arch_mmap_rnd();
            load_bias &= PAGE_MASK;
            total_size = total_mapping_size(elf_phdata, loc->elf_ex.e_phnum);
            if (!total_size) {
                retval = -EINVAL;
                goto out_free_dentry;
            }
        }
        unsigned long error = elf_map(bprm->file, load_bias + vaddr, ep, prot, flags, total_size);
        if (bad_addr(error)) {
            retval = IS_ERR((void *)error) ? PTR_ERR((void *)error) : -EINVAL;
            goto out_free_dentry;
        }
        if (!load_addr_set) {
            load_addr_set = 1;
            load_addr = ep->p_vaddr - ep->p_offset;
            if (loc->elf_ex.e_type == ET_DYN) {
                load_bias += error - ((load_bias + vaddr) & PAGE_MASK);
                load_addr += load_bias;
            }
        }
        unsigned long k = ep->p_vaddr;
        if (k < start_code)
            start_code = k;
        if (start_data < k)
            start_data = k;
        if (bad_addr(k) || ep->p_filesz > ep->p_memsz || ep->p_memsz > TASK_SIZE || TASK_SIZE - ep->p_memsz < k) {
            retval = -EINVAL;
            goto out_free_dentry;
        }
        k = ep->p_vaddr + ep->p_filesz;
        if (k > elf_bss)
            elf_bss = k;
        if ((ep->p_flags & PF_X) && end_code < k)
            end_code = k;
        if (end_data < k)
            end_data = k;
        k = ep->p_vaddr + ep->p_memsz;
        if (k > elf_brk)
            elf_brk = k;
    }

    loc->elf_ex.e_entry += load_bias;
    elf_bss += load_bias;
    elf_brk += load_bias;
    start_code += load_bias;
    end_code += load_bias;
    start_data += load_bias;
    end_data += load_bias;

    retval = set_brk(elf_bss, elf_brk, lay);
    if (retval)
        goto out_free_dentry;
    if (elf_bss != elf_brk && padzero(elf_bss)) {
        retval = -EFAULT;
        goto out_free_dentry;
    }

    if (elf_interpreter) {
        unsigned long interp_map_addr = 0;
        elf_entry = load_elf_interp(&loc->interp_elf_ex, interpreter, &interp_map_addr, load_bias,
                                    interp_elf_phdata);
        if (!bad_addr(elf_entry)) {
            interp_load_addr = elf_entry;
            elf_entry += loc->interp_elf_ex.e_entry;
        }
        if (bad_addr(elf_entry)) {
            retval = IS_ERR((void *)elf_entry) ? (int)elf_entry : -EINVAL;
            goto out_free_dentry;
        }
        allow_write_access(interpreter);
        fput(interpreter);
        interpreter = nullptr;
        kfree(elf_interpreter);
        elf_interpreter = nullptr;
    } else {
        elf_entry = loc->elf_ex.e_entry;
        if (bad_addr(elf_entry)) {
            retval = -EINVAL;
            goto out_free_dentry;
        }
    }
    kfree(interp_elf_phdata);
    interp_elf_phdata = nullptr;

    set_binfmt(&elf_format);
    retval = arch_setup_additional_pages(bprm, interp_load_addr != 0);
    if (retval < 0)
        goto out_free_dentry;
    install_exec_creds(bprm);
    retval = create_elf_tables(bprm, &loc->elf_ex, load_addr, interp_load_addr, loc->elf_ex.e_entry, lay);
    if (retval < 0)
        goto out_free_dentry;
    lay->start_code = start_code;
    lay->end_code = end_code;
    lay->start_data = start_data;
    lay->end_data = end_data;
    lay->start_stack = bprm->arg_pos;
    if ((current->flags & PF_RANDOMIZE) && randomize_va_space > 1)
        lay->brk = lay->start_brk = arch_randomize_brk(nullptr, lay->brk);
    {
        // The image bounds, kept in the space for brk and the process listings.
        struct mm_struct *mm = (struct mm_struct *)current->mm;
        mm->start_code = lay->start_code;
        mm->end_code = lay->end_code;
        mm->start_data = lay->start_data;
        mm->end_data = lay->end_data;
        mm->start_brk = lay->start_brk;
        mm->brk = lay->brk;
        mm->start_stack = lay->start_stack;
        mm->arg_start = lay->arg_start;
        mm->arg_end = lay->arg_end;
        mm->env_start = lay->env_start;
        mm->env_end = lay->env_end;
        static_assert(sizeof(lay->saved_auxv) == sizeof(mm->saved_auxv));
        memcpy(mm->saved_auxv, lay->saved_auxv, sizeof(mm->saved_auxv));
    }
    {
        // The user-register frame at the top of the kernel stack.
        struct pt_regs *regs = reinterpret_cast<struct pt_regs *>(static_cast<char *>(current->stack) + THREAD_SIZE - 32) - 1;
        for (int r = 1; r <= 28; r++)
            regs->regs[r] = 0;
        regs->regs[30] = 0;
        regs->regs[31] = 0;
        start_thread(regs, elf_entry, bprm->arg_pos);
    }
    retval = 0;

out_free_dentry:
    kfree(interp_elf_phdata);
    if (interpreter) {
        allow_write_access(interpreter);
        fput(interpreter);
    }
out_free_interp:
    kfree(elf_interpreter);
out_free_ph:
    kfree(elf_phdata);
out:
    kfree(lay);
    kfree(loc);
    return retval;
}

static int load_elf_library(struct file *file)
{
    elf_hdr h;
    int retval = -ENOEXEC;
    if (kernel_read(file, 0, reinterpret_cast<char *>(&h), sizeof(h)) != (int)sizeof(h))
        return -ENOEXEC;
    if (!elf_magic(&h) || h.e_type != ET_EXEC || h.e_phnum > 2 || !elf_check_arch(&h) || !can_mmap(file))
        return -ENOEXEC;
    unsigned int size = h.e_phnum * sizeof(elf_phdr);
    elf_phdr *ph = static_cast<elf_phdr *>(kmalloc(size ? size : 1, GFP_KERNEL));
    if (!ph)
        return -ENOMEM;
    const elf_phdr *e = nullptr;
    int loads = 0;
    if (kernel_read(file, h.e_phoff, reinterpret_cast<char *>(ph), size) != (int)size)
        goto out;
    for (int i = 0; i < h.e_phnum; i++)
        if (ph[i].p_type == PT_LOAD) {
            e = &ph[i];
            loads++;
        }
    if (loads != 1)
        goto out;
    {
        unsigned long page = e->p_vaddr & PAGE_MASK;
        unsigned long off = e->p_vaddr & ~PAGE_MASK;
        unsigned long error = vm_mmap(file, page, e->p_filesz + off, PROT_READ | PROT_WRITE | PROT_EXEC,
                                      MAP_FIXED | MAP_PRIVATE | MAP_DENYWRITE, e->p_offset - off);
        if (error != page) {
            retval = (int)error;
            goto out;
        }
        unsigned long elf_bss = e->p_vaddr + e->p_filesz;
        if (padzero(elf_bss)) {
            retval = -EFAULT;
            goto out;
        }
        unsigned long len = PAGE_ALIGN(e->p_filesz + e->p_vaddr);
        unsigned long bss = e->p_memsz + e->p_vaddr;
        if (bss > len) {
            error = vm_brk(len, bss - len);
            if (bad_addr(error)) {
                retval = (int)error;
                goto out;
            }
        }
        retval = 0;
    }
out:
    kfree(ph);
    return retval;
}

int __init init_elf_binfmt(void)
{
    register_binfmt(&elf_format);
    return 0;
}
core_initcall(init_elf_binfmt);

}  // extern "C"
