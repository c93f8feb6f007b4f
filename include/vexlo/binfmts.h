/* Program execution: the state of one execution and the registry of
 * binary formats that the loaders join. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/list.h>
#include <vexlo/types.h>

struct file;
struct cred;
struct mm_struct;
struct vm_area_struct;
struct filename;
struct module;
struct page;
struct task_struct;

#define BINPRM_BUF_SIZE 128
#define MAX_ARG_STRLEN (32 * 4096)  // one string, its NUL included
#define MAX_ARG_STRINGS 0x7fffffff
#define MAX_ARG_PAGES 32
#define MAX_LOADER_DEPTH 5  // a sixth nested loader is refused
#define STACK_TOP_MAX 0x80000000ul

#define EXEC_FLAG_NONDUMP 0x1
#define EXEC_FLAG_EXECFD 0x2
#define EXEC_FLAG_NAME_GONE 0x4

#define UNSAFE_SHARE 1
#define UNSAFE_PTRACE 2
#define UNSAFE_PTRACE_CAP 4
#define UNSAFE_NO_NEW_PRIVS 8

struct binprm {
    char header[BINPRM_BUF_SIZE];
    struct vm_area_struct *stack_area;
    unsigned long charged_pages;
    struct mm_struct *new_mm;
    unsigned long arg_pos;
    unsigned int creds_ready : 1;
    unsigned int raised_caps : 1;
    unsigned int loader_depth;
    struct file *file;
    struct cred *new_cred;
    int unsafe_mask;
    unsigned int personality_clear;
    int argc, envc;
    const char *display_name;
    const char *exec_name;
    unsigned int exec_flags;
    unsigned int loader_word;
    unsigned long loader_addr;
    unsigned long execfn_addr;
};

struct binfmt {
    struct list_head lh;
    struct module *module;
    int (*load_program)(struct binprm *);
    int (*load_library)(struct file *);
    int (*dump_core)(void *);
    unsigned long min_dump_size;
};

/* A vector of strings handed to the copy: user pointers, or kernel ones
 * when the caller is the kernel itself. */
struct user_arg_ptr {
    const char *const *ptr;
};

__BEGIN_C
void __register_binfmt(struct binfmt *fmt, int insert);
void unregister_binfmt(struct binfmt *fmt);
static inline void register_binfmt(struct binfmt *fmt) { __register_binfmt(fmt, 0); }

int search_binary_handler(struct binprm *bprm);
int prepare_binprm(struct binprm *bprm);
int copy_strings_kernel(int argc, const char *const *argv, struct binprm *bprm);
int remove_arg_zero(struct binprm *bprm);
int bprm_change_interp(const char *interp, struct binprm *bprm);
struct file *open_exec(const char *name);
ssize_t read_code(struct file *file, unsigned long addr, loff_t pos, size_t len);
int flush_old_exec(struct binprm *bprm);
void setup_new_exec(struct binprm *bprm);
int setup_arg_pages(struct binprm *bprm, unsigned long stack_top, int executable_stack);
void install_exec_creds(struct binprm *bprm);
void set_binfmt(struct binfmt *fmt);
void would_dump(struct binprm *bprm, struct file *file);
int do_execve(struct filename *filename, const char *const *argv, const char *const *envp);
int do_execveat(int fd, struct filename *filename, const char *const *argv, const char *const *envp,
                int flags);
int kernel_execve(const char *filename, const char *const argv[], const char *const envp[]);
char *get_task_comm(char *buf, struct task_struct *tsk);
void __set_task_comm(struct task_struct *tsk, const char *buf, bool exec);

/* The loaders' start-up steps (core level, script before ELF). */
int init_script_binfmt(void);
int init_elf_binfmt(void);
extern struct binfmt script_format, elf_format;

/* Points where exec meets the address-space layer: building the new space
 * with its one-page stack area, reaching one of its stack pages, moving the
 * stack area to its final place, installing the space on the task, and
 * dropping it on failure. */
int exec_mm_create(struct binprm *bprm);
struct page *exec_stack_page(struct binprm *bprm, unsigned long pos, int write);
unsigned long exec_stack_size(struct binprm *bprm);
int exec_stack_relocate(struct binprm *bprm, unsigned long shift, int executable_stack);
int exec_mmap(struct binprm *bprm);
void exec_mm_drop(struct binprm *bprm);
__END_C
