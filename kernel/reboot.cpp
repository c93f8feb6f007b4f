// Bringing the system to an end: restart, halt and power-off, the chains
// told beforehand, and the reboot system call.
#include <asm/uaccess.h>
#include <vexlo/cpu.h>
#include <vexlo/cpumask.h>
#include <vexlo/cred.h>
#include <vexlo/device.h>
#include <vexlo/kmsg_dump.h>
#include <vexlo/kstrtox.h>
#include <vexlo/errno.h>
#include <vexlo/cmdline.h>
#include <vexlo/init.h>
#include <vexlo/kmod.h>
#include <vexlo/workqueue.h>
#include <vexlo/irqflags.h>
#include <vexlo/mutex.h>
#include <vexlo/notifier.h>
#include <vexlo/pid.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched/signal.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/string.h>

extern "C" {

void machine_restart(char *command);
void machine_halt(void);
void machine_power_off(void);
extern void (*pm_power_off)(void);

BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);
ATOMIC_NOTIFIER_HEAD(restart_handler_list);
int reboot_mode;
char reboot_type = 'a';
int reboot_force;
int reboot_default = 1;
int reboot_cpu;
int C_A_D = 1;
void (*pm_power_off_prepare)(void);
int (*syscall_reboot_hook)(unsigned int cmd);

namespace {

constexpr unsigned int SYS_RESTART = 1, SYS_HALT = 2, SYS_POWER_OFF = 3;
constexpr unsigned int CMD_RESTART = 0x01234567, CMD_CAD_ON = 0x89ABCDEF, CMD_CAD_OFF = 0,
                       CMD_HALT = 0xCDEF0123, CMD_POWER_OFF = 0x4321FEDC, CMD_RESTART2 = 0xA1B2C3D4;
constexpr int CAP_SYS_BOOT = 22;
DEFINE_MUTEX(reboot_mutex);

void going_down(unsigned long event, void *cmd, int state)
{
    blocking_notifier_call_chain(&reboot_notifier_list, event, cmd);
    system_state = (enum system_states)state;
    // No user program starts once the system is going down.
    __usermodehelper_disable(UMH_DISABLED);
    device_shutdown();
}

}  // namespace

// The last steps run on one processor, which no hotplug takes away.
void migrate_to_reboot_cpu(void)
{
    cpu_hotplug_disable();
    unsigned int cpu = (unsigned int)reboot_cpu;
    if (cpu >= NR_CPUS || !cpu_online(cpu))
        cpu = __builtin_ctzl(cpu_online_mask->bits[0]);
    current->flags |= PF_NO_SETAFFINITY;
    struct cpumask mask;
    cpumask_clear(&mask);
    cpumask_set_cpu(cpu, &mask);
    (void)set_cpus_allowed_ptr(current, &mask);
}

void kernel_restart_prepare(char *cmd) { going_down(SYS_RESTART, cmd, SYSTEM_RESTART); }

// After a panic: nothing is told and no device is shut down.
void emergency_restart(void)
{
    kmsg_dump(KMSG_DUMP_EMERG);
    machine_restart(nullptr);
}


int register_reboot_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&reboot_notifier_list, nb);
}

int unregister_reboot_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}

int register_restart_handler(struct notifier_block *nb)
{
    return atomic_notifier_chain_register(&restart_handler_list, nb);
}

int unregister_restart_handler(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

void do_kernel_restart(char *cmd) { atomic_notifier_call_chain(&restart_handler_list, reboot_mode, cmd); }

void kernel_restart(char *cmd)
{
    kernel_restart_prepare(cmd);
    migrate_to_reboot_cpu();
    syscore_shutdown();
    if (cmd)
        printk(KERN_EMERG "reboot: Restarting system with command '%s'\n", cmd);
    else
        printk(KERN_EMERG "reboot: Restarting system\n");
    kmsg_dump(KMSG_DUMP_RESTART);
    machine_restart(cmd);
}

void kernel_halt(void)
{
    going_down(SYS_HALT, nullptr, SYSTEM_HALT);
    migrate_to_reboot_cpu();
    syscore_shutdown();
    printk(KERN_EMERG "reboot: System halted\n");
    kmsg_dump(KMSG_DUMP_HALT);
    machine_halt();
}

void kernel_power_off(void)
{
    going_down(SYS_POWER_OFF, nullptr, SYSTEM_POWER_OFF);
    if (pm_power_off_prepare)
        pm_power_off_prepare();
    migrate_to_reboot_cpu();
    syscore_shutdown();
    printk(KERN_EMERG "reboot: Power down\n");
    kmsg_dump(KMSG_DUMP_POWEROFF);
    machine_power_off();
}

long sys_reboot(int magic1, int magic2, unsigned int cmd, void *arg)
{
    if (!capable(CAP_SYS_BOOT))
        return -EPERM;
    if ((unsigned int)magic1 != 0xfee1dead ||
        (magic2 != 0x28121969 && magic2 != 0x05121996 && magic2 != 0x16041998 && magic2 != 0x20112000))
        return -EINVAL;
    if (syscall_reboot_hook && syscall_reboot_hook(cmd) == 0)
        return 0;
    if (cmd == CMD_POWER_OFF && !pm_power_off)
        cmd = CMD_HALT;
    long ret = 0;
    mutex_lock(&reboot_mutex);
    switch (cmd) {
    case CMD_RESTART:
        kernel_restart(nullptr);
        break;
    case CMD_CAD_ON:
        C_A_D = 1;
        break;
    case CMD_CAD_OFF:
        C_A_D = 0;
        break;
    case CMD_HALT:
        kernel_halt();
        mutex_unlock(&reboot_mutex);
        do_exit(0);
        break;
    case CMD_POWER_OFF:
        kernel_power_off();
        mutex_unlock(&reboot_mutex);
        do_exit(0);
        break;
    case CMD_RESTART2: {
        char buffer[256];
        long n = strncpy_from_user(buffer, static_cast<const char *>(arg), sizeof(buffer) - 1);
        if (n < 0) {
            ret = -EFAULT;
            break;
        }
        buffer[n] = '\0';
        kernel_restart(buffer);
        break;
    }
    default:
        ret = -EINVAL;
        break;
    }
    mutex_unlock(&reboot_mutex);
    return ret;
}

/* Orderly power-off and reboot: the user-space programs first. */

char poweroff_cmd[256] = "/sbin/poweroff";
static const char reboot_cmd[] = "/sbin/reboot";
void emergency_sync(void);

static int run_cmd(const char *cmd)
{
    static char *envp[] = {(char *)"HOME=/", (char *)"PATH=/sbin:/bin:/usr/sbin:/usr/bin", nullptr};
    char **argv = argv_split(GFP_KERNEL, cmd, nullptr);
    if (!argv)
        return -ENOMEM;
    int ret = call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC);
    argv_free(argv);
    return ret;
}

static bool poweroff_force;

static void poweroff_work_func(struct work_struct *)
{
    bool force = poweroff_force;
    poweroff_force = false;
    int ret = run_cmd(poweroff_cmd);
    if (ret && force) {
        pr_warn("reboot: Failed to start orderly shutdown: forcing the issue\n");
        emergency_sync();
        kernel_power_off();
    }
}

static void reboot_work_func(struct work_struct *)
{
    if (run_cmd(reboot_cmd)) {
        pr_warn("reboot: Failed to start orderly reboot: forcing the issue\n");
        emergency_sync();
        kernel_restart(nullptr);
    }
}

static struct work_struct poweroff_work;
static struct work_struct reboot_work;
static struct work_struct cad_work;

static void deferred_cad(struct work_struct *) { kernel_restart(nullptr); }

static int __init orderly_work_init(void)
{
    INIT_WORK(&poweroff_work, poweroff_work_func);
    INIT_WORK(&reboot_work, reboot_work_func);
    INIT_WORK(&cad_work, deferred_cad);
    return 0;
}
core_initcall(orderly_work_init);

int orderly_poweroff(bool force)
{
    if (force)
        poweroff_force = true;
    schedule_work(&poweroff_work);
    return 0;
}

int orderly_reboot(void)
{
    schedule_work(&reboot_work);
    return 0;
}

// "reboot=": comma-separated items, each decided by its first character.
int reboot_setup(char *str)
{
    for (;;) {
        reboot_default = 0;
        switch (*str) {
        case 'w': reboot_mode = 1; break;
        case 'c': reboot_mode = 0; break;
        case 'h': reboot_mode = 2; break;
        case 'g': reboot_mode = 4; break;
        case 's': {
            // "s<cpu>" and "smp<cpu>" choose the processor; "s" alone is soft.
            const char *num = nullptr;
            if (str[1] >= '0' && str[1] <= '9')
                num = str + 1;
            else if (str[1] == 'm' && str[2] == 'p' && str[3] >= '0' && str[3] <= '9')
                num = str + 3;
            if (!num) {
                reboot_mode = 3;
                break;
            }
            char item[16];
            size_t n = strcspn(num, ",");
            if (n >= sizeof(item))
                return -EINVAL;
            memcpy(item, num, n);
            item[n] = '\0';
            int rc = kstrtoint(item, 0, &reboot_cpu);
            if (rc)
                return rc;
            break;
        }
        case 'b': case 'a': case 'k': case 't': case 'e': case 'p': reboot_type = *str; break;
        case 'f': reboot_force = 1; break;
        default: break;
        }
        str = strchr(str, ',');
        if (!str)
            break;
        str++;
    }
    return 1;
}
__setup("reboot=", reboot_setup);

extern int cad_pid;

// The reboot key: an orderly restart, or an interrupt to the process that
// asked for it when the key is switched off.
void ctrl_alt_del(void)
{
    if (C_A_D) {
        schedule_work(&cad_work);
        return;
    }
    rcu_read_lock();
    struct pid *pid = find_vpid(cad_pid);
    if (pid)
        (void)kill_pid(pid, SIGINT, 1);
    rcu_read_unlock();
}

}  // extern "C"
