// What exec holds while a loader runs: the thread group's credential guard
// (taken before the new credentials are computed, released when they are
// installed or dropped) and the charge of the argument pages to the old
// address space (given back when the exec fails). A recording format at
// the head of the registry takes files starting with "\177EST".
#include <vexlo/binfmts.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/mm_types.h>
#include <vexlo/mutex.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/string.h>

extern "C" long sys_mkdir(const char *pathname, int mode);

namespace {

constexpr int state_result = -EOWNERDEAD;

struct state_record {
    bool guard_held;
    long charged;          // anonymous pages of the old space during the load
    unsigned long pages;   // what the exec record says it charged
};
state_record seen;

int load_state(struct binprm *bprm)
{
    if (memcmp(bprm->header, "\177EST", 4))
        return -ENOEXEC;
    seen.guard_held = mutex_is_locked(&current->signal->cred_guard_mutex);
    struct mm_struct *mm = static_cast<struct mm_struct *>(current->mm);
    seen.charged = mm ? get_mm_counter(mm, MM_ANONPAGES) : -1;
    seen.pages = bprm->charged_pages;
    return state_result;
}

struct binfmt state_format = {
    .lh = LIST_HEAD_INIT(state_format.lh), .module = nullptr, .load_program = load_state,
    .load_library = nullptr, .dump_core = nullptr, .min_dump_size = 0};

}  // namespace

KTEST(exec_state, guard_and_argument_charge_during_load)
{
    sys_mkdir("/xs", 0755);
    long fd = sys_open("/xs/state", O_WRONLY | O_CREAT | O_TRUNC, 0755);
    KT_EXPECT_TRUE(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_write(fd, "\177EST", 4), 4);
    sys_close(fd);
    __register_binfmt(&state_format, 1);

    // This thread borrows an address space of its own, the old space of
    // the exec.
    struct mm_struct *mm = mm_alloc();
    KT_EXPECT_TRUE(t, mm != nullptr);
    if (mm) {
        use_mm(mm);
        static const char *const argv[] = {"state", nullptr};
        memset(&seen, 0, sizeof(seen));
        KT_EXPECT_EQ(t, kernel_execve("/xs/state", argv, nullptr), state_result);
        KT_EXPECT_TRUE(t, seen.guard_held);
        KT_EXPECT_TRUE(t, seen.pages >= 1);
        KT_EXPECT_EQ(t, seen.charged, (long)seen.pages);
        // The failed exec gave the charge and the guard back.
        KT_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 0);
        KT_EXPECT_TRUE(t, !mutex_is_locked(&current->signal->cred_guard_mutex));
        unuse_mm(mm);
        mmput(mm);
    }
    unregister_binfmt(&state_format);
}
