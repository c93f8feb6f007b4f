/* The driver model from user space: /sys/devices/system/cpu, the I2C
 * device files over the test image's emulated bus (an EEPROM filled from a
 * firmware file of the archive, a register file, an SMBus chip), clients
 * made and removed through sysfs, and the uevent helper program. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <tap.h>
#include <uapi/asm/i2c.h>
#include <uapi/asm/stat.h>
#include <unistd.h>

#include "util.h"

#define DEV "/tmp/ddev"
#define HELPER_MARK "/tmp/uevent-helper-ran"

static char buf[4096];

static const char *slurp(const char *path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return "(none)";
    long total = 0, n;
    while ((n = read(fd, buf + total, sizeof(buf) - 1 - total)) > 0)
        total += n;
    close(fd);
    buf[total] = 0;
    return buf;
}

static void cpus(void)
{
    static const struct {
        const char *file, *want;
    } cases[] = {
        {"/sys/devices/system/cpu/online", "0-1\n"},
        {"/sys/devices/system/cpu/possible", "0-1\n"},
        {"/sys/devices/system/cpu/present", "0-1\n"},
        {"/sys/devices/system/cpu/offline", "\n"},
        {"/sys/devices/system/cpu/kernel_max", "1\n"},
        {"/sys/devices/system/cpu/cpu0/topology/core_siblings_list", "0-1\n"},
        {"/sys/devices/system/cpu/cpu1/topology/physical_package_id", "0\n"},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        tap_is_str(slurp(cases[i].file), cases[i].want, "%s", cases[i].file);
    TAP_OK(access("/sys/devices/system/cpu/cpu1/online", F_OK) == 0, "cpu1 has an online switch");
    TAP_OK(access("/sys/devices/system/container", F_OK) == 0, "container subsystem");
}

/* The driver cores' places in sysfs, and the shared-buffer table of a
 * system with no buffers exported. */
static void cores(void)
{
    TAP_OK(access("/sys/class/leds", F_OK) == 0, "LED class");
    TAP_OK(access("/sys/class/power_supply", F_OK) == 0, "power-supply class");
    TAP_OK(access("/sys/bus/spi/devices", F_OK) == 0, "SPI bus");
    TAP_OK(access("/sys/class/spi_master", F_OK) == 0, "SPI master class");
    mkdir("/tmp/dbg", 0755);
    TAP_IS(mount("debugfs", "/tmp/dbg", "debugfs", 0, 0), 0, "debugfs mounted");
    tap_is_str(slurp("/tmp/dbg/dma_buf/bufinfo"),
               "\nDma-buf Objects:\nsize\tflags\tmode\tcount\texp_name\n\nTotal 0 objects, 0 bytes\n",
               "dma_buf/bufinfo with no buffers");
    umount2("/tmp/dbg", 0);
}

static int smbus(int fd, int rw, int cmd, int kind, union i2c_smbus_buffer *data)
{
    struct i2c_smbus_args a = {(unsigned char)rw, (unsigned char)cmd, (unsigned)kind, data};
    return ioctl(fd, I2C_SMBUS, &a);
}

static void i2c_files(void)
{
    tap_is_str(slurp("/sys/i2c-adapter/i2c-0/name"), "vexlo test bus\n", "adapter in the compat directory");
    tap_is_str(slurp("/sys/bus/i2c/devices/0-0050/name"), "vexlo-eeprom\n", "EEPROM client");
    tap_is_str(slurp("/sys/bus/i2c/devices/0-0050/modalias"), "i2c:vexlo-eeprom\n", "client modalias");
    TAP_OK(access("/sys/bus/i2c/devices/0-0050/driver", F_OK) == 0, "EEPROM client bound to its driver");
    tap_is_str(slurp("/sys/class/i2c-dev/i2c-0/name"), "vexlo test bus\n", "i2c-dev class device");

    int fd = open(DEV "/i2c-0", O_RDWR);
    TAP_OK(fd >= 0, "/dev/i2c-0 opens");
    unsigned funcs = 0;
    TAP_OK(ioctl(fd, I2C_FUNCS, &funcs) == 0 && (funcs & I2C_FUNC_I2C), "functionality");
    TAP_OK(fails_with(ioctl(fd, I2C_SLAVE, 0x50), EBUSY), "address of a bound client is busy");
    TAP_OK(ioctl(fd, I2C_SLAVE, 0x48) == 0, "address of an unbound client is free");
    TAP_OK(fails_with(ioctl(fd, I2C_SLAVE, 0x80), EINVAL), "0x80 refused without ten-bit");
    TAP_OK(ioctl(fd, I2C_SLAVE_FORCE, 0x50) == 0, "forced address");

    // The EEPROM holds the firmware file: set the offset, read it back.
    char off = 0, data[18];
    TAP_IS(write(fd, &off, 1), 1, "EEPROM offset written");
    TAP_IS(read(fd, data, sizeof(data)), (long)sizeof(data), "EEPROM read");
    TAP_OK(memcmp(data, "vexlo test eeprom\n", 18) == 0, "EEPROM holds the firmware image");
    TAP_OK(fails_with(lseek(fd, 0, SEEK_SET), ESPIPE), "no seeking");

    union i2c_smbus_buffer d;
    ioctl(fd, I2C_SLAVE, 0x48);
    TAP_OK(smbus(fd, I2C_SMBUS_READ, 7, I2C_SMBUS_BYTE_DATA, &d) == 0 && d.byte == 7, "SMBus byte read");
    d.word = 0xbeef;
    TAP_OK(smbus(fd, I2C_SMBUS_WRITE, 0x40, I2C_SMBUS_WORD_DATA, &d) == 0, "SMBus word write");
    d.word = 0;
    TAP_OK(smbus(fd, I2C_SMBUS_READ, 0x40, I2C_SMBUS_WORD_DATA, &d) == 0 && d.word == 0xbeef, "SMBus word read back");
    memset(&d, 0, sizeof(d));
    TAP_OK(smbus(fd, I2C_SMBUS_READ, 0x80, I2C_SMBUS_I2C_BLOCK_BROKEN, &d) == 0 && d.block[0] == 32 &&
               d.block[1] == 0x80 && d.block[32] == 0x9f,
           "old I2C block kind reads 32 bytes");
    TAP_OK(smbus(fd, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, 0) == 0, "quick with no data");
    TAP_OK(fails_with(smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, 0), EINVAL), "byte data without data");
    TAP_OK(fails_with(smbus(fd, I2C_SMBUS_READ, 0, 9, &d), EINVAL), "kind 9");
    TAP_OK(fails_with(smbus(fd, 2, 0, I2C_SMBUS_BYTE_DATA, &d), EINVAL), "direction 2");

    ioctl(fd, I2C_SLAVE, 0x2c);
    memset(&d, 0, sizeof(d));
    TAP_OK(smbus(fd, I2C_SMBUS_READ, 0x10, I2C_SMBUS_BLOCK_DATA, &d) == 0 && d.block[0] == 5 &&
               memcmp(&d.block[1], "vexlo", 5) == 0,
           "SMBus block read");
    TAP_OK(fails_with(smbus(fd, I2C_SMBUS_READ, 0x20, I2C_SMBUS_BLOCK_DATA, &d), EPROTO),
           "a block count above 32 fails the read");
    ioctl(fd, I2C_PEC, 1);
    TAP_OK(smbus(fd, I2C_SMBUS_READ, 0x10, I2C_SMBUS_BLOCK_DATA, &d) == 0 && d.block[0] == 5, "block read with PEC");
    TAP_OK(fails_with(smbus(fd, I2C_SMBUS_READ, 0x21, I2C_SMBUS_BYTE_DATA, &d), EBADMSG), "wrong PEC");
    ioctl(fd, I2C_PEC, 0);

    // A combined write-then-read of the register file.
    unsigned char reg = 0x20, got[4] = {0};
    struct i2c_message msgs[2] = {{0x48, 0, 1, &reg}, {0x48, I2C_M_RD, 4, got}};
    struct i2c_rdwr_args rdwr = {msgs, 2};
    TAP_IS(ioctl(fd, I2C_RDWR, &rdwr), 2, "combined transfer");
    TAP_OK(got[0] == 0x20 && got[3] == 0x23, "combined read data");
    rdwr.nmsgs = 43;
    TAP_OK(fails_with(ioctl(fd, I2C_RDWR, &rdwr), EINVAL), "43 messages refused");
    static unsigned char big[8193];
    struct i2c_message bigmsg = {0x48, I2C_M_RD, 8193, big};
    struct i2c_rdwr_args bigarg = {&bigmsg, 1};
    TAP_OK(fails_with(ioctl(fd, I2C_RDWR, &bigarg), EINVAL), "8193-byte message refused");
    // A length-first read needs room for a whole block past its extra bytes.
    unsigned char lenfirst[32] = {1};
    struct i2c_message lenmsg = {0x48, I2C_M_RD | I2C_M_RECV_LEN, 32, lenfirst};
    struct i2c_rdwr_args lenarg = {&lenmsg, 1};
    TAP_OK(fails_with(ioctl(fd, I2C_RDWR, &lenarg), EINVAL), "length-first read of 32 bytes refused");
    TAP_OK(fails_with(ioctl(fd, 0x0709, 0), ENOTTY), "unknown ioctl");
    close(fd);

    // Clients made and removed through sysfs.
    TAP_IS(write_text("/sys/bus/i2c/devices/i2c-0/new_device", "vexlo-regs 0x30\n"), 16, "new_device");
    tap_is_str(slurp("/sys/bus/i2c/devices/0-0030/name"), "vexlo-regs\n", "user-space client");
    TAP_IS(write_text("/sys/bus/i2c/devices/i2c-0/new_device", "vexlo-regs 0x31 x"), -EINVAL, "extra parameters");
    TAP_IS(write_text("/sys/bus/i2c/devices/i2c-0/new_device", "vexlo-regs 0x48\n"), -EINVAL, "busy address");
    TAP_IS(write_text("/sys/bus/i2c/devices/i2c-0/delete_device", "0x30\n"), 5, "delete_device");
    TAP_IS(write_text("/sys/bus/i2c/devices/i2c-0/delete_device", "0x30\n"), -ENOENT, "deleted twice");
    TAP_OK(access("/sys/bus/i2c/devices/0-0030", F_OK) != 0, "client gone");
}

static void uevent_helper(const char *self)
{
    unlink(HELPER_MARK);
    TAP_OK(write_text("/sys/kernel/uevent_helper", self) > 0, "helper path set");
    TAP_OK(write_text("/sys/devices/system/cpu/cpu0/uevent", "change") == 6, "change event raised");
    int seen = 0;
    for (int i = 0; i < 200 && !seen; i++) {
        seen = access(HELPER_MARK, F_OK) == 0;
        if (!seen)
            sleep_ms(10);
    }
    TAP_OK(seen, "helper program ran");
    tap_is_str(slurp(HELPER_MARK), "change cpu /devices/system/cpu/cpu0 /\n", "helper's arguments and variables");
    write_text("/sys/kernel/uevent_helper", "\n");
}

/* Started as the uevent helper: records what it was given. */
static int helper_main(int argc, char **argv)
{
    const char *action = getenv("ACTION"), *devpath = getenv("DEVPATH"), *home = getenv("HOME");
    if (!action || !devpath || strcmp(action, "change") != 0 || strcmp(devpath, "/devices/system/cpu/cpu0") != 0)
        return 0;
    int fd = open(HELPER_MARK ".tmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return 1;
    char line[256];
    int n = snprintf(line, sizeof(line), "%s %s %s %s\n", action, argc > 1 ? argv[1] : "-", devpath,
                     home ? home : "-");
    write(fd, line, n);
    close(fd);
    rename(HELPER_MARK ".tmp", HELPER_MARK);
    return 0;
}

int main(int argc, char **argv)
{
    if (getenv("SEQNUM"))
        return helper_main(argc, argv);
    tap_plan("drivers", 60);
    mount("proc", "/proc", "proc", 0, 0);
    mkdir("/sys", 0755);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    mkdir("/tmp", 01777);
    mkdir(DEV, 0755);
    TAP_IS(mount("devtmpfs", DEV, "devtmpfs", 0, 0), 0, "devtmpfs mounted");
    cpus();
    i2c_files();
    cores();
    uevent_helper("/tests/drivers");
    return tap_done();
}
