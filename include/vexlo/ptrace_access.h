/* The access test for looking into another task (its memory, open files,
 * and most of /proc/<pid>), and the dumpable setting it depends on. */
#pragma once

#include <vexlo/compiler.h>

struct task_struct;
struct mm_struct;

#define PTRACE_MODE_READ      0x01
#define PTRACE_MODE_ATTACH    0x02
#define PTRACE_MODE_NOAUDIT   0x04
#define PTRACE_MODE_FSCREDS   0x08
#define PTRACE_MODE_REALCREDS 0x10
#define PTRACE_MODE_READ_FSCREDS   (PTRACE_MODE_READ | PTRACE_MODE_FSCREDS)
#define PTRACE_MODE_ATTACH_FSCREDS (PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS)

/* Dumpable values (low two bits of an address space's flags). */
#define SUID_DUMP_DISABLE 0
#define SUID_DUMP_USER    1
#define SUID_DUMP_ROOT    2
#define MMF_DUMPABLE_MASK 3UL

__BEGIN_C
int __ptrace_may_access(struct task_struct *task, unsigned int mode);
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode);
void set_dumpable(struct mm_struct *mm, int value);
int get_dumpable(struct mm_struct *mm);
extern int suid_dumpable;  // the mode given to images run with ids the caller lacks
__END_C
