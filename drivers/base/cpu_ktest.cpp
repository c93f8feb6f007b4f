/* Processor devices, their topology and cache directories, container
 * devices and device properties. The test image's processor support
 * reports two first-level caches and a shared second-level one, so that
 * the cache directories exist here. */
#include <asm/uaccess.h>
#include <vexlo/container.h>
#include <vexlo/cpu_device.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/property.h>
#include <vexlo/string.h>

extern "C" long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags,
                          void *data);
extern "C" long sys_umount(const char *name, int flags);

extern "C" {
int init_cache_level(unsigned int cpu)
{
    struct cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
    ci->num_levels = 2;
    ci->num_leaves = 3;
    return 0;
}

int populate_cache_leaves(unsigned int cpu)
{
    struct cacheinfo *leaf = get_cpu_cacheinfo(cpu)->info_list;
    leaf[0] = {.type = CACHE_TYPE_DATA, .level = 1, .coherency_line_size = 16, .number_of_sets = 256,
               .ways_of_associativity = 4, .size = 16384, .attributes = CACHE_WRITE_BACK | CACHE_READ_ALLOCATE};
    leaf[1] = {.type = CACHE_TYPE_INST, .level = 1, .coherency_line_size = 16, .number_of_sets = 512,
               .ways_of_associativity = 4, .size = 32768, .attributes = CACHE_READ_ALLOCATE};
    leaf[2] = {.type = CACHE_TYPE_UNIFIED, .level = 2, .coherency_line_size = 64, .number_of_sets = 1024,
               .ways_of_associativity = 8, .size = 524288,
               .attributes = CACHE_WRITE_THROUGH | CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE};
    return 0;
}
}

namespace {

struct address_limit {
    unsigned long old = get_fs();
    explicit address_limit(unsigned long limit) { set_fs(limit); }
    ~address_limit() { set_fs(old); }
};

const char *read_file(const char *path)
{
    static char buf[256];
    address_limit ks(KERNEL_DS);
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0)
        return "(no file)";
    long n = sys_read((unsigned)fd, buf, sizeof(buf) - 1);
    sys_close((unsigned)fd);
    buf[n < 0 ? 0 : n] = '\0';
    return buf;
}

bool exists(const char *path)
{
    address_limit ks(KERNEL_DS);
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd >= 0)
        sys_close((unsigned)fd);
    return fd >= 0;
}

struct sysfs_mount {
    sysfs_mount()
    {
        address_limit ks(KERNEL_DS);
        sys_mkdir("/ktcpu", 0755);
        sys_mount("sysfs", "/ktcpu", "sysfs", 0, nullptr);
    }
    ~sysfs_mount()
    {
        address_limit ks(KERNEL_DS);
        sys_umount("/ktcpu", 0);
    }
};

}  // namespace

KTEST(cpu, sysfs_tree)
{
    sysfs_mount m;
    struct {
        const char *file, *want;
    } cases[] = {
        {"/ktcpu/devices/system/cpu/online", "0-1\n"},
        {"/ktcpu/devices/system/cpu/possible", "0-1\n"},
        {"/ktcpu/devices/system/cpu/present", "0-1\n"},
        {"/ktcpu/devices/system/cpu/offline", "\n"},
        {"/ktcpu/devices/system/cpu/kernel_max", "1\n"},
        {"/ktcpu/devices/system/cpu/cpu1/topology/physical_package_id", "0\n"},
        {"/ktcpu/devices/system/cpu/cpu1/topology/thread_siblings_list", "1\n"},  // one thread per core here
        {"/ktcpu/devices/system/cpu/cpu0/topology/core_siblings", "3\n"},
        {"/ktcpu/devices/system/cpu/cpu0/cache/index0/type", "Data\n"},
        {"/ktcpu/devices/system/cpu/cpu0/cache/index1/type", "Instruction\n"},
        {"/ktcpu/devices/system/cpu/cpu0/cache/index2/type", "Unified\n"},
        {"/ktcpu/devices/system/cpu/cpu0/cache/index0/size", "16K\n"},
        {"/ktcpu/devices/system/cpu/cpu1/cache/index2/level", "2\n"},
        {"/ktcpu/devices/system/cpu/cpu1/cache/index2/ways_of_associativity", "8\n"},
        {"/ktcpu/devices/system/cpu/cpu0/cache/index0/write_policy", "WriteBack\n"},
        {"/ktcpu/devices/system/cpu/cpu0/cache/index0/allocation_policy", "ReadAllocate\n"},
        {"/ktcpu/devices/system/cpu/cpu0/cache/index2/write_policy", "WriteThrough\n"},
        {"/ktcpu/devices/system/cpu/cpu0/cache/index2/allocation_policy", "ReadWriteAllocate\n"},
        // A first-level leaf is the processor's own; the second level is shared.
        {"/ktcpu/devices/system/cpu/cpu1/cache/index0/shared_cpu_list", "1\n"},
        {"/ktcpu/devices/system/cpu/cpu0/cache/index2/shared_cpu_list", "0-1\n"},
        {"/ktcpu/devices/system/cpu/cpu1/cache/index2/shared_cpu_map", "3\n"},
    };
    for (auto &c : cases) {
        const char *got = read_file(c.file);
        if (strcmp(got, c.want) != 0)
            ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\", expected \"%s\"", c.file, got, c.want);
    }
    // Processors counted beyond the ids follow the offline list.
    const char *offline = "/ktcpu/devices/system/cpu/offline";
    total_cpus = 3;
    KT_EXPECT_STREQ(t, read_file(offline), "2\n");
    total_cpus = 5;
    KT_EXPECT_STREQ(t, read_file(offline), "2-4\n");
    total_cpus = 0;
    // Absent values hide their files.
    KT_EXPECT_TRUE(t, !exists("/ktcpu/devices/system/cpu/cpu0/cache/index1/physical_line_partition"));
    KT_EXPECT_TRUE(t, !exists("/ktcpu/devices/system/cpu/cpu0/cache/index1/write_policy"));
    KT_EXPECT_TRUE(t, get_cpu_device(0) != nullptr && get_cpu_device(2) == nullptr);
    KT_EXPECT_TRUE(t, cpu_is_hotpluggable(1));
}

namespace {
int offlines;
int kt_container_offline(struct container_dev *cdev)
{
    offlines++;
    return 0;
}
void kt_container_release(struct device *dev) {}
}  // namespace

KTEST(cpu, container_offline)
{
    static struct container_dev cdev;
    memset(&cdev, 0, sizeof(cdev));
    cdev.offline = kt_container_offline;
    cdev.dev.bus = &container_subsys;
    cdev.dev.id = 7;
    cdev.dev.release = kt_container_release;
    KT_EXPECT_EQ(t, device_register(&cdev.dev), 0);
    KT_EXPECT_STREQ(t, dev_name(&cdev.dev), "container7");
    offlines = 0;
    KT_EXPECT_EQ(t, device_offline(&cdev.dev), 0);
    KT_EXPECT_EQ(t, offlines, 1);
    KT_EXPECT_EQ(t, device_online(&cdev.dev), 0);
    KT_EXPECT_EQ(t, offlines, 1);
    device_unregister(&cdev.dev);
}

KTEST(property, typed_reads)
{
    static u16 widths[] = {8, 16};
    static u32 rates[] = {100, 400, 1000};
    static const char *names[] = {"a", "b"};
    static struct property_entry props[] = {
        {.name = "widths", .nval = 2, .type = DEV_PROP_U16, .value = {.u16_data = widths}},
        {.name = "rates", .nval = 3, .type = DEV_PROP_U32, .value = {.u32_data = rates}},
        {.name = "names", .nval = 2, .type = DEV_PROP_STRING, .value = {.str = names}},
        {},
    };
    static struct property_set pset = {.properties = props};
    static struct device dev;
    memset(&dev, 0, sizeof(dev));

    u32 got[3] = {};
    KT_EXPECT_EQ(t, device_property_read_u32_array(&dev, "rates", got, 1), -ENODATA);
    KT_EXPECT_TRUE(t, !device_property_present(&dev, "rates"));
    device_add_property_set(&dev, &pset);
    KT_EXPECT_TRUE(t, device_property_present(&dev, "rates"));
    KT_EXPECT_TRUE(t, !device_property_present(&dev, "rate"));
    KT_EXPECT_EQ(t, device_property_read_u32_array(&dev, "rates", nullptr, 0), 3);
    KT_EXPECT_EQ(t, device_property_read_u32_array(&dev, "rates", got, 4), -EOVERFLOW);
    KT_EXPECT_EQ(t, got[0], 0);  // nothing copied
    KT_EXPECT_EQ(t, device_property_read_u32_array(&dev, "rates", got, 2), 0);
    KT_EXPECT_TRUE(t, got[0] == 100 && got[1] == 400 && got[2] == 0);
    KT_EXPECT_EQ(t, device_property_read_u32_array(&dev, "widths", got, 1), -EPROTO);
    KT_EXPECT_EQ(t, device_property_read_u32_array(&dev, "none", got, 1), -ENODATA);
    const char *s[2] = {};
    KT_EXPECT_EQ(t, device_property_read_string_array(&dev, "names", s, 2), 0);
    KT_EXPECT_TRUE(t, s[1] && strcmp(s[1], "b") == 0);
    KT_EXPECT_EQ(t, device_property_read_string(&dev, "names", s), -ENXIO);
}
