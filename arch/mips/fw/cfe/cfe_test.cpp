// Firmware requests: what goes into the request record.
#include <asm/cfe.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>
#include <vexlo/sprintf.h>
#include <vexlo/cmdline.h>
#include <vexlo/kstrtox.h>

namespace {
struct cfe_iocb last;
long last_handle;
int calls;

// Records the request and answers like a firmware that knows one variable.
int fake_firmware(long handle, long iocb)
{
    auto *x = reinterpret_cast<struct cfe_iocb *>(iocb);
    memcpy(&last, x, sizeof(last));
    last_handle = handle;
    calls++;
    x->status = -1;
    if (x->fcode == CFE_CMD_ENV_GET) {
        const char *name = reinterpret_cast<const char *>((unsigned long)x->plist.envbuf.name_ptr);
        if (x->plist.envbuf.name_length == 10 && !memcmp(name, "DRAM0_SIZE", 10)) {
            strlcpy(reinterpret_cast<char *>((unsigned long)x->plist.envbuf.val_ptr), "512",
                    (size_t)x->plist.envbuf.val_length);
            x->status = 0;
        }
    }
    return 0;
}

// Points the library at the fake for the test's lifetime.
struct fake_guard {
    fake_guard()
    {
        calls = 0;
        cfe_init(0x1234, reinterpret_cast<u32>(&fake_firmware));
    }
    ~fake_guard() { cfe_init(cfe_handle, cfe_entry); }
};
}  // namespace

KTEST(cfe, getenv_request_record)
{
    fake_guard g;
    static char value[16];
    KT_EXPECT_EQ(t, cfe_getenv("DRAM0_SIZE", value, sizeof(value)), 0);
    KT_EXPECT_STREQ(t, value, "512");
    KT_EXPECT_EQ(t, last_handle, 0x1234);
    KT_EXPECT_EQ(t, last.fcode, CFE_CMD_ENV_GET);
    KT_EXPECT_EQ(t, last.psize, 40);
    KT_EXPECT_EQ(t, last.plist.envbuf.index, 0);
    KT_EXPECT_EQ(t, last.plist.envbuf.name_length, 10);  // no NUL counted
    KT_EXPECT_EQ(t, last.plist.envbuf.val_length, 16);
    // Kernel addresses are sign-extended.
    KT_EXPECT_EQ(t, (u32)(last.plist.envbuf.val_ptr >> 32), 0xffffffffu);
    KT_EXPECT_EQ(t, (u32)last.plist.envbuf.val_ptr, reinterpret_cast<u32>(value));

    KT_EXPECT_TRUE(t, cfe_getenv("NO_SUCH", value, sizeof(value)) != 0);
    KT_EXPECT_STREQ(t, value, "");  // a failed lookup leaves the buffer empty
}

KTEST(cfe, exit_and_write_records)
{
    fake_guard g;
    cfe_exit(1, 7);
    KT_EXPECT_EQ(t, last.fcode, CFE_CMD_FW_RESTART);
    KT_EXPECT_EQ(t, last.flags, CFE_FLG_WARMSTART);
    KT_EXPECT_EQ(t, last.plist.exitstat.status, 7);
    static const unsigned char msg[] = "hi";
    cfe_write(5, msg, 2);
    KT_EXPECT_EQ(t, last.fcode, CFE_CMD_DEV_WRITE);
    KT_EXPECT_EQ(t, last.handle, 5);
    KT_EXPECT_EQ(t, last.plist.buffer.offset, 0);
    KT_EXPECT_EQ(t, last.plist.buffer.length, 2);
}

KTEST(cfe, no_dispatcher_no_request)
{
    cfe_init(0, 0);
    static char value[8] = "junk";
    struct cfe_iocb x = {};
    KT_EXPECT_EQ(t, cfe_iocb_dispatch(&x), -1);
    KT_EXPECT_EQ(t, cfe_getenv("DRAM0_SIZE", value, sizeof(value)), 0);
    KT_EXPECT_STREQ(t, value, "");
    cfe_init(cfe_handle, cfe_entry);
}
