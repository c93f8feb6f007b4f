// Every present processor gets its device on the "cpu" subsystem.
#include <vexlo/cpu_device.h>
#include <vexlo/init.h>
#include <vexlo/percpu.h>

namespace {
DEFINE_PER_CPU(struct cpu, cpu_devices);
}  // namespace

extern "C" {

static int __init topology_init(void)
{
    int i;
    for_each_present_cpu(i) {
        struct cpu *c = &per_cpu(cpu_devices, i);
        c->hotpluggable = 1;
        int ret = register_cpu(c, i);
        if (ret)
            printk(KERN_WARNING "topology_init: register_cpu %d failed (%d)\n", i, ret);
    }
    return 0;
}
subsys_initcall(topology_init);

}  // extern "C"
