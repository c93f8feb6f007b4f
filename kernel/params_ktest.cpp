// Parameter parsing and the standard types, and the /sys/module files of
// built-in parameters seen through a sysfs mount.
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/moduleparam.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" long sys_mkdir(const char *pathname, int mode);
extern "C" long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags,
                          void *data);
extern "C" int panic_timeout;

namespace {

// A bool with bytes right behind it: setting the bool must not touch them.
struct {
    bool b;
    u8 guard[3];
} flag_box;
int ival, bintv;
bool inv;
char sbuf[8];
const kparam_string sparam = {sizeof(sbuf), sbuf};
char *cp;
int arr[3];
unsigned int arr_num;
const kparam_array aparam = {3, sizeof(int), &arr_num, &param_ops_int, arr};
int foo_bar, dash_name;
unsigned char bytev;
long longv;

const kernel_param table[] = {
    {"b", &param_ops_bool, 0644, -1, 0, {&flag_box.b}},
    {"i", &param_ops_int, 0644, -1, 0, {&ival}},
    {"inv", &param_ops_invbool, 0644, -1, 0, {&inv}},
    {"bint", &param_ops_bint, 0644, -1, 0, {&bintv}},
    {"s", &param_ops_string, 0644, -1, 0, {const_cast<kparam_string *>(&sparam)}},
    {"cp", &param_ops_charp, 0644, -1, 0, {&cp}},
    {"a", &param_array_ops, 0644, -1, 0, {const_cast<kparam_array *>(&aparam)}},
    {"foo_bar", &param_ops_int, 0644, -1, 0, {&foo_bar}},
    {"dash-name", &param_ops_int, 0644, -1, 0, {&dash_name}},
    {"byte", &param_ops_byte, 0644, -1, 0, {&bytev}},
    {"long", &param_ops_long, 0644, -1, 0, {&longv}},
    {"late", &param_ops_int, 0644, 3, 0, {&ival}},
};
constexpr unsigned kN = sizeof(table) / sizeof(table[0]);

char *parse(char *text) { return parse_args("ktest", text, table, kN, -1, -1, nullptr, nullptr); }

int parse_err(const char *text)
{
    static char buf[128];
    strscpy(buf, text, sizeof(buf));
    char *r = parse(buf);
    return IS_ERR(r) ? (int)PTR_ERR(r) : (r ? 1 : 0);
}

}  // namespace

KTEST(params, parse_table)
{
    struct {
        const char *text;
        int result;
    } cases[] = {
        {"i=5", 0},
        {"i", -EINVAL},       // no value for an int
        {"i=", -EINVAL},      // empty value for an int
        {"i=0x10 byte=255", 0},
        {"byte=256", -ERANGE},
        {"i=12abc", -EINVAL},
        {"nosuch=1", -ENOENT},
        {"b=true", -EINVAL},  // only the first character counts, and t is not one
        {"s=1234567", 0},
        {"s=12345678", -ENOSPC},
        {"late=9", 0},        // another level: ignored
    };
    for (auto &c : cases)
        KT_EXPECT_EQ(t, parse_err(c.text), c.result);
    KT_EXPECT_EQ(t, bytev, 255);
    KT_EXPECT_EQ(t, ival, 0x10);  // late=9 left it alone
    KT_EXPECT_STREQ(t, sbuf, "1234567");

    // Bool forms; the bytes after the bool stay untouched.
    flag_box.guard[0] = flag_box.guard[1] = flag_box.guard[2] = 0xa5;
    KT_EXPECT_EQ(t, parse_err("b"), 0);
    KT_EXPECT_EQ(t, flag_box.b, true);
    KT_EXPECT_EQ(t, parse_err("b=no"), 0);
    KT_EXPECT_EQ(t, flag_box.b, false);
    KT_EXPECT_EQ(t, parse_err("b=Yes"), 0);
    KT_EXPECT_EQ(t, flag_box.b, true);
    KT_EXPECT_EQ(t, flag_box.guard[0], 0xa5);
    KT_EXPECT_EQ(t, flag_box.guard[1], 0xa5);
    KT_EXPECT_EQ(t, flag_box.guard[2], 0xa5);
    KT_EXPECT_EQ(t, parse_err("inv=y bint"), 0);
    KT_EXPECT_EQ(t, inv, false);
    KT_EXPECT_EQ(t, bintv, 1);

    // Dashes and underscores are the same character.
    KT_EXPECT_EQ(t, parse_err("foo-bar=3 dash_name=4"), 0);
    KT_EXPECT_EQ(t, foo_bar, 3);
    KT_EXPECT_EQ(t, dash_name, 4);
    KT_EXPECT_TRUE(t, parameqn("a-b.c", "a_b.x", 4));

    // Quotes: around the value, and around the whole argument.
    KT_EXPECT_EQ(t, parse_err("s=\"a b c\""), 0);
    KT_EXPECT_STREQ(t, sbuf, "a b c");
    KT_EXPECT_EQ(t, parse_err("\"s=x y\" i=7"), 0);
    KT_EXPECT_STREQ(t, sbuf, "x y");
    KT_EXPECT_EQ(t, ival, 7);
    KT_EXPECT_EQ(t, parse_err("s="), 0);
    KT_EXPECT_STREQ(t, sbuf, "");
    KT_EXPECT_EQ(t, parse_err("cp=hello"), 0);
    KT_EXPECT_STREQ(t, cp, "hello");
    KT_EXPECT_EQ(t, parse_err("cp=again"), 0);  // the earlier heap copy is freed
    KT_EXPECT_STREQ(t, cp, "again");
    destroy_params(&table[5], 1);

    // "--" ends the parameters; an error stops the rest.
    char text[] = "i=1 -- i=2";
    char *rest = parse(text);
    KT_EXPECT_STREQ(t, rest, "i=2");
    KT_EXPECT_EQ(t, ival, 1);
    KT_EXPECT_EQ(t, parse_err("nosuch i=3"), -ENOENT);
    KT_EXPECT_EQ(t, ival, 1);
    KT_EXPECT_EQ(t, parse_err("long=-5"), 0);
    KT_EXPECT_EQ(t, longv, -5);
}

KTEST(params, arrays_and_get)
{
    KT_EXPECT_EQ(t, parse_err("a=1,2,3,4"), -EINVAL);  // one too many
    KT_EXPECT_EQ(t, arr_num, 3u);
    KT_EXPECT_EQ(t, arr[2], 3);
    KT_EXPECT_EQ(t, parse_err("a=7,x"), -EINVAL);
    KT_EXPECT_EQ(t, arr[0], 7);
    KT_EXPECT_EQ(t, parse_err("a=4,5"), 0);
    KT_EXPECT_EQ(t, arr_num, 2u);

    static char page[4096];
    __kernel_param_lock();
    KT_EXPECT_EQ(t, table[6].ops->get(page, &table[6]), 3);
    __kernel_param_unlock();
    KT_EXPECT_STREQ(t, page, "4,5");
    flag_box.b = true;
    table[0].ops->get(page, &table[0]);
    KT_EXPECT_STREQ(t, page, "Y");
    inv = true;
    table[2].ops->get(page, &table[2]);
    KT_EXPECT_STREQ(t, page, "N");
    ival = -3;
    table[1].ops->get(page, &table[1]);
    KT_EXPECT_STREQ(t, page, "-3");
    KT_EXPECT_EQ(t, parse_err("s=abc"), 0);
    table[4].ops->get(page, &table[4]);
    KT_EXPECT_STREQ(t, page, "abc");
}

namespace {

const char *read_file(const char *path)
{
    static char buf[64];
    memset(buf, 0, sizeof(buf));
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0)
        return "(open failed)";
    sys_read(fd, buf, sizeof(buf) - 1);
    sys_close(fd);
    return buf;
}

}  // namespace

KTEST(params, sysfs_files)
{
    sys_mkdir("/ktparams", 0755);
    KT_EXPECT_EQ(t, sys_mount("sysfs", "/ktparams", "sysfs", 0, nullptr), 0);
    // The directories stay after the boot-time setup let go of them.
    static const char *const dirs[] = {"/ktparams/module", "/ktparams/module/kernel",
                                       "/ktparams/module/kernel/parameters"};
    for (const char *dir : dirs) {
        long d = sys_open(dir, O_RDONLY | O_DIRECTORY, 0);
        if (d < 0)
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld", dir, d);
        else
            sys_close(d);
    }
    char want[24];
    int saved = panic_timeout;
    snprintf(want, sizeof(want), "%d\n", panic_timeout);
    // A name without a component goes to "kernel".
    KT_EXPECT_STREQ(t, read_file("/ktparams/module/kernel/parameters/panic"), want);
    long fd = sys_open("/ktparams/module/kernel/parameters/panic", O_WRONLY, 0);
    KT_EXPECT_TRUE(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_write(fd, "5\n", 2), 2);
    KT_EXPECT_EQ(t, sys_write(fd, "x\n", 2), -EINVAL);
    sys_close(fd);
    KT_EXPECT_STREQ(t, read_file("/ktparams/module/kernel/parameters/panic"), "5\n");
    panic_timeout = saved;
    // "component.name" is the file name in the component's directory.
    fd = sys_open("/ktparams/module/printk/parameters/time", O_RDONLY, 0);
    KT_EXPECT_TRUE(t, fd >= 0);
    if (fd >= 0)
        sys_close(fd);
}
