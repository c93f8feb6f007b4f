/* The firmware loader over files made in the root file system: the search
 * order, refused files, shared buffers, a failed first load with a waiter,
 * asynchronous requests and the suspend cache. */
#include <asm/uaccess.h>
#include <vexlo/completion.h>
#include <vexlo/device.h>
#include <vexlo/firmware.h>
#include <vexlo/fs.h>
#include <vexlo/jiffies.h>
#include <vexlo/ktest.h>
#include <vexlo/kthread.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/syslog.h>
#include <vexlo/timer.h>

extern "C" int fw_cache_pm_event(unsigned long mode);
extern "C" char fw_path_para[];

namespace {

struct address_limit {
    unsigned long old = get_fs();
    explicit address_limit(unsigned long limit) { set_fs(limit); }
    ~address_limit() { set_fs(old); }
};

void put_file(const char *path, const char *text)
{
    address_limit ks(KERNEL_DS);
    long fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return;
    (void)sys_write((unsigned)fd, text, strlen(text));
    sys_close((unsigned)fd);
}

void make_dirs()
{
    address_limit ks(KERNEL_DS);
    static const char *const dirs[] = {"/lib",          "/lib/firmware", "/lib/firmware/updates",
                                       "/lib/firmware/4.1.24", "/lib/firmware/updates/4.1.24", "/tmp",
                                       "/tmp/fwcustom"};
    for (const char *d : dirs)
        sys_mkdir(d, 0755);
}

void remove_file(const char *path)
{
    address_limit ks(KERNEL_DS);
    sys_unlink(path);
}

// Whether the newest part of the kernel log holds the text.
bool log_has(const char *text)
{
    static char buf[16384];
    address_limit ks(KERNEL_DS);
    int n = do_syslog(SYSLOG_ACTION_READ_ALL, buf, sizeof(buf) - 1, SYSLOG_FROM_READER);
    if (n < 0)
        return false;
    buf[n] = '\0';
    return strstr(buf, text) != nullptr;
}

bool fw_is(const struct firmware *fw, const char *text)
{
    return fw && fw->size == strlen(text) && memcmp(fw->data, text, fw->size) == 0;
}

}  // namespace

// The directories in order, the custom one first when set; a directory
// with an empty file of the name is passed over with a warning.
KTEST(firmware, search_order)
{
    make_dirs();
    put_file("/lib/firmware/kt-order.bin", "base");
    put_file("/lib/firmware/updates/kt-order.bin", "updates");
    put_file("/tmp/fwcustom/kt-order.bin", "custom");
    put_file("/lib/firmware/4.1.24/kt-empty.bin", "");
    put_file("/lib/firmware/kt-empty.bin", "full");

    const struct firmware *fw = nullptr;
    KT_EXPECT_EQ(t, request_firmware(&fw, "kt-order.bin", nullptr), 0);
    KT_EXPECT_TRUE(t, fw_is(fw, "updates"));
    release_firmware(fw);

    strcpy(fw_path_para, "/tmp/fwcustom");
    KT_EXPECT_EQ(t, request_firmware(&fw, "kt-order.bin", nullptr), 0);
    KT_EXPECT_TRUE(t, fw_is(fw, "custom"));
    release_firmware(fw);
    fw_path_para[0] = '\0';

    KT_EXPECT_EQ(t, request_firmware(&fw, "kt-empty.bin", nullptr), 0);
    KT_EXPECT_TRUE(t, fw_is(fw, "full"));
    release_firmware(fw);
    KT_EXPECT_TRUE(t, log_has("firmware, attempted to load /lib/firmware/4.1.24/kt-empty.bin, but failed with error -22"));
}

// Missing names, bad arguments, and the direct variant's silence.
KTEST(firmware, errors)
{
    const struct firmware *fw = reinterpret_cast<const struct firmware *>(0x1234);
    KT_EXPECT_EQ(t, request_firmware(&fw, nullptr, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, request_firmware(&fw, "", nullptr), -EINVAL);
    KT_EXPECT_TRUE(t, fw == reinterpret_cast<const struct firmware *>(0x1234));  // untouched
    KT_EXPECT_EQ(t, request_firmware(nullptr, "x", nullptr), -EINVAL);

    KT_EXPECT_EQ(t, request_firmware(&fw, "kt-none.bin", nullptr), -ENOENT);
    KT_EXPECT_TRUE(t, fw == nullptr);
    KT_EXPECT_TRUE(t, log_has("Direct firmware load for kt-none.bin failed with error -2"));
    KT_EXPECT_EQ(t, request_firmware_direct(&fw, "kt-none-direct.bin", nullptr), -ENOENT);
    KT_EXPECT_TRUE(t, !log_has("kt-none-direct.bin"));
    release_firmware(nullptr);
}

// One copy per name while any handle holds it.
KTEST(firmware, shared_buffer)
{
    make_dirs();
    put_file("/lib/firmware/kt-shared.bin", "shared image");
    const struct firmware *a = nullptr, *b = nullptr;
    KT_EXPECT_EQ(t, request_firmware(&a, "kt-shared.bin", nullptr), 0);
    remove_file("/lib/firmware/kt-shared.bin");  // no file access for a held image
    KT_EXPECT_EQ(t, request_firmware(&b, "kt-shared.bin", nullptr), 0);
    KT_EXPECT_TRUE(t, a && b && a->data == b->data);
    release_firmware(a);
    KT_EXPECT_TRUE(t, fw_is(b, "shared image"));
    release_firmware(b);
    KT_EXPECT_EQ(t, request_firmware_direct(&a, "kt-shared.bin", nullptr), -ENOENT);
}

namespace {
struct fifo_req {
    struct completion done;
    int ret;
    const struct firmware *fw;
};
fifo_req first, second;
int fifo_requester(void *data)
{
    auto *r = static_cast<fifo_req *>(data);
    r->ret = request_firmware(&r->fw, "kt-fifo.bin", nullptr);
    complete(&r->done);
    return 0;
}
}  // namespace

// A second requester waiting on a name whose first load fails gets an error
// instead of waiting for ever. The first load blocks opening a FIFO until
// the test opens its other end; a FIFO is no regular file, so it fails.
KTEST(firmware, failed_first_load_wakes_waiters)
{
    make_dirs();
    {
        address_limit ks(KERNEL_DS);
        KT_EXPECT_EQ(t, sys_mknod("/lib/firmware/kt-fifo.bin", S_IFIFO | 0644, 0), 0);
    }
    init_completion(&first.done);
    init_completion(&second.done);
    kthread_run(fifo_requester, &first, "kt-fw1");
    msleep(20);
    kthread_run(fifo_requester, &second, "kt-fw2");
    msleep(20);
    KT_EXPECT_TRUE(t, !completion_done(&second.done));
    {
        address_limit ks(KERNEL_DS);
        long fd = sys_open("/lib/firmware/kt-fifo.bin", O_WRONLY, 0);
        KT_EXPECT_TRUE(t, fd >= 0);
        KT_EXPECT_TRUE(t, wait_for_completion_timeout(&first.done, msecs_to_jiffies(1000)) != 0);
        KT_EXPECT_TRUE(t, wait_for_completion_timeout(&second.done, msecs_to_jiffies(1000)) != 0);
        if (fd >= 0)
            sys_close((unsigned)fd);
    }
    KT_EXPECT_EQ(t, first.ret, -EINVAL);
    KT_EXPECT_EQ(t, second.ret, -ENOENT);
    KT_EXPECT_TRUE(t, first.fw == nullptr && second.fw == nullptr);
    remove_file("/lib/firmware/kt-fifo.bin");
}

namespace {
struct completion async_done;
const struct firmware *async_fw;
void *async_context;
void async_cont(const struct firmware *fw, void *context)
{
    async_fw = fw;
    async_context = context;
    complete(&async_done);
}
}  // namespace

KTEST(firmware, nowait)
{
    make_dirs();
    put_file("/lib/firmware/kt-async.bin", "async");
    int ctx;
    static const char *const names[] = {"kt-async.bin", "kt-async-none.bin"};
    for (const char *name : names) {
        init_completion(&async_done);
        KT_EXPECT_EQ(t, request_firmware_nowait(nullptr, true, name, nullptr, GFP_KERNEL, &ctx, async_cont), 0);
        wait_for_completion(&async_done);
        KT_EXPECT_TRUE(t, async_context == &ctx);
        if (strcmp(name, "kt-async.bin") == 0)
            KT_EXPECT_TRUE(t, fw_is(async_fw, "async"));
        else
            KT_EXPECT_TRUE(t, async_fw == nullptr);
        release_firmware(async_fw);
    }
}

namespace {
void kt_dev_release(struct device *dev) {}
}  // namespace

// An image a device loaded is kept over suspend without its file and
// dropped ten seconds after resume.
KTEST(firmware, suspend_cache)
{
    make_dirs();
    put_file("/lib/firmware/kt-cached.bin", "cached");
    static struct device dev;
    memset(&dev, 0, sizeof(dev));
    device_initialize(&dev);
    dev.release = kt_dev_release;
    (void)dev_set_name(&dev, "kt-fwdev");
    KT_EXPECT_EQ(t, device_add(&dev), 0);

    const struct firmware *fw = nullptr;
    KT_EXPECT_EQ(t, request_firmware(&fw, "kt-cached.bin", &dev), 0);
    release_firmware(fw);
    KT_EXPECT_EQ(t, request_firmware(&fw, "kt-cached.bin", &dev), 0);  // one record per name
    KT_EXPECT_EQ(t, fw_cache_pm_event(3), 0);  // suspend-prepare
    release_firmware(fw);
    remove_file("/lib/firmware/kt-cached.bin");
    KT_EXPECT_EQ(t, request_firmware(&fw, "kt-cached.bin", &dev), 0);
    KT_EXPECT_TRUE(t, fw_is(fw, "cached"));
    release_firmware(fw);
    KT_EXPECT_EQ(t, fw_cache_pm_event(4), 0);  // post-suspend
    KT_EXPECT_EQ(t, request_firmware_direct(&fw, "kt-cached.bin", &dev), 0);
    release_firmware(fw);
    msleep(10100);
    KT_EXPECT_EQ(t, request_firmware_direct(&fw, "kt-cached.bin", &dev), -ENOENT);
    device_del(&dev);
    put_device(&dev);
}
