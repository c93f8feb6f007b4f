// In-kernel cases of the loop driver: its transfer registry, and a
// transfer's module held for as long as a device is bound to it.
#include <vexlo/ktest.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/kdev_t.h>
#include <vexlo/loop.h>
#include <vexlo/module.h>
#include <vexlo/string.h>
#include <uapi/asm/blkdev.h>

KTEST(loop, transfer_registry)
{
    static struct loop_func_table spare = {.number = 5};
    static struct loop_func_table out_of_range = {.number = MAX_LO_CRYPT};
    static struct loop_func_table clash = {.number = LO_CRYPT_XOR};
    KT_EXPECT_EQ(t, loop_register_transfer(&out_of_range), -EINVAL);
    KT_EXPECT_EQ(t, loop_register_transfer(&clash), -EINVAL);
    KT_EXPECT_EQ(t, loop_register_transfer(&spare), 0);
    KT_EXPECT_EQ(t, loop_register_transfer(&spare), -EINVAL);
    // The plain copy in slot 0 cannot be removed; empty or unknown slots are refused.
    static const int refused[] = {LO_CRYPT_NONE, MAX_LO_CRYPT, -1, 6};
    for (int n : refused)
        KT_EXPECT_EQ(t, loop_unregister_transfer(n), -EINVAL);
    KT_EXPECT_EQ(t, loop_unregister_transfer(5), 0);
    KT_EXPECT_EQ(t, loop_unregister_transfer(5), -EINVAL);
}

KTEST(loop, bound_transfer_pins_its_module)
{
    // A module record as a loaded module has it: live, one base reference.
    static struct module owner;
    owner.state = MODULE_STATE_LIVE;
    atomic_set(&owner.refcnt, 1);
    static struct loop_func_table pinned = {.number = 5};
    pinned.owner = &owner;
    KT_EXPECT_EQ(t, loop_register_transfer(&pinned), 0);
    sys_unlink("/ktloop6");
    sys_unlink("/ktloop6.img");
    KT_EXPECT_EQ(t, sys_mknod("/ktloop6", S_IFBLK | 0600, new_encode_dev(MKDEV(7, 6))), 0);
    long file = sys_open("/ktloop6.img", O_RDWR | O_CREAT | O_LARGEFILE, 0600);
    long lfd = sys_open("/ktloop6", O_RDWR, 0);
    KT_EXPECT_TRUE(t, file >= 0 && lfd >= 0);
    KT_EXPECT_EQ(t, sys_ftruncate64(file, 65536), 0);
    KT_EXPECT_EQ(t, sys_ioctl(lfd, LOOP_SET_FD, file), 0);
    struct loop_info64 info;
    memset(&info, 0, sizeof(info));
    info.lo_encrypt_type = 5;
    KT_EXPECT_EQ(t, sys_ioctl(lfd, LOOP_SET_STATUS64, (unsigned long)&info), 0);
    KT_EXPECT_EQ(t, module_refcount(&owner), 1);
    // Setting the status again releases the old binding before taking the new.
    KT_EXPECT_EQ(t, sys_ioctl(lfd, LOOP_SET_STATUS64, (unsigned long)&info), 0);
    KT_EXPECT_EQ(t, module_refcount(&owner), 1);
    // Unbinding lets go of it.
    KT_EXPECT_EQ(t, sys_ioctl(lfd, LOOP_CLR_FD, 0), 0);
    KT_EXPECT_EQ(t, module_refcount(&owner), 0);
    // A module on its way out cannot be bound; unregistering the transfer
    // releases a device still bound to it.
    KT_EXPECT_EQ(t, sys_ioctl(lfd, LOOP_SET_FD, file), 0);
    owner.state = MODULE_STATE_GOING;
    KT_EXPECT_EQ(t, sys_ioctl(lfd, LOOP_SET_STATUS64, (unsigned long)&info), -EINVAL);
    KT_EXPECT_EQ(t, module_refcount(&owner), 0);
    owner.state = MODULE_STATE_LIVE;
    KT_EXPECT_EQ(t, sys_ioctl(lfd, LOOP_SET_STATUS64, (unsigned long)&info), 0);
    KT_EXPECT_EQ(t, module_refcount(&owner), 1);
    KT_EXPECT_EQ(t, loop_unregister_transfer(5), 0);
    KT_EXPECT_EQ(t, module_refcount(&owner), 0);
    KT_EXPECT_EQ(t, sys_ioctl(lfd, LOOP_CLR_FD, 0), 0);
    KT_EXPECT_EQ(t, module_refcount(&owner), 0);
    sys_close(lfd);
    sys_close(file);
    sys_unlink("/ktloop6");
    sys_unlink("/ktloop6.img");
}
