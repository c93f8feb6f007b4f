// mkinitramfs end to end: lists in, archives out, read back by a small
// newc reader of our own and by the host's cpio and xz.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

struct Member {
    uint32_t ino, mode, uid, gid, nlink, mtime, size, rmajor, rminor;
    std::string name, body;
};

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Reads a newc archive; every header and body must start on a 4-byte
// boundary and the archive must end with the trailer.
std::vector<Member> read_newc(const std::string &a)
{
    std::vector<Member> out;
    size_t off = 0;
    for (;;) {
        EXPECT_EQ(off % 4, 0u);
        if (off + 110 > a.size()) {
            ADD_FAILURE() << "archive ends without a trailer";
            return out;
        }
        EXPECT_EQ(a.substr(off, 6), "070701");
        auto field = [&](int i) {
            return uint32_t(std::stoul(a.substr(off + 6 + 8 * i, 8), nullptr, 16));
        };
        Member m{field(0), field(1), field(2),  field(3), field(4), field(5),
                 field(6), field(9), field(10), "",       ""};
        uint32_t namesize = field(11);
        m.name = a.substr(off + 110, namesize - 1);
        EXPECT_EQ(a[off + 110 + namesize - 1], '\0');
        size_t body = (off + 110 + namesize + 3) & ~size_t(3);
        m.body = a.substr(body, m.size);
        off = (body + m.size + 3) & ~size_t(3);
        if (m.name == "TRAILER!!!")
            return out;
        out.push_back(m);
    }
}

class Tool : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/mkinitramfs-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::ofstream(dir + "/payload") << "payload bytes\n";
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    // Runs the tool on the list text; returns its exit status.
    int run(const std::string &list, const std::string &out, const std::string &opts = "")
    {
        std::ofstream(dir + "/list") << list;
        std::string cmd = std::string(MKINITRAMFS) + " " + opts + " -o " + out + " " + dir +
                          "/list 2>" + dir + "/stderr";
        int rc = std::system(cmd.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }

    std::string dir;
};

TEST_F(Tool, EveryEntryKindWithItsFields)
{
    std::string list = "# a comment\n"
                       "\n"
                       "dir /dev 0755 0 0\n"
                       "char /dev/console 0600 0 5 5 1\n"
                       "block /dev/big 0660 0 6 259 300000 mtime=77\n"
                       "dir /bin 0755 0 0 mtime=1000\n"
                       "file /bin/prog " +
                       dir +
                       "/payload 0755 10 20 mtime=1234567890\n"
                       "symlink /bin/sh prog 0777 0 0\n"
                       "fifo /dev/pipe 0644 1 1\n";
    std::string out = dir + "/a.cpio";
    ASSERT_EQ(run(list, out, "--mtime 42"), 0) << slurp(dir + "/stderr");
    auto m = read_newc(slurp(out));
    ASSERT_EQ(m.size(), 7u);

    struct Want {
        const char *name;
        uint32_t mode, uid, gid, nlink, mtime, rmajor, rminor;
        std::string body;
    } want[] = {
        {"dev", 040755, 0, 0, 2, 42, 0, 0, ""},
        {"dev/console", 020600, 0, 5, 1, 42, 5, 1, ""},
        {"dev/big", 060660, 0, 6, 1, 77, 259, 300000, ""},
        {"bin", 040755, 0, 0, 2, 1000, 0, 0, ""},
        {"bin/prog", 0100755, 10, 20, 1, 1234567890, 0, 0, "payload bytes\n"},
        {"bin/sh", 0120777, 0, 0, 1, 42, 0, 0, "prog"},
        {"dev/pipe", 010644, 1, 1, 1, 42, 0, 0, ""},
    };
    for (size_t i = 0; i < 7; i++) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(m[i].name, want[i].name);
        EXPECT_EQ(m[i].mode, want[i].mode);
        EXPECT_EQ(m[i].uid, want[i].uid);
        EXPECT_EQ(m[i].gid, want[i].gid);
        EXPECT_EQ(m[i].nlink, want[i].nlink);
        EXPECT_EQ(m[i].mtime, want[i].mtime);
        EXPECT_EQ(m[i].rmajor, want[i].rmajor);
        EXPECT_EQ(m[i].rminor, want[i].rminor);
        EXPECT_EQ(m[i].body, want[i].body);
        for (size_t j = 0; j < i; j++)
            EXPECT_NE(m[i].ino, m[j].ino);
    }

    // The host's cpio reads the same names, in order.
    std::string names;
    FILE *p = popen(("cpio -it --quiet < " + out).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256];
    while (fgets(line, sizeof(line), p))
        names += line;
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(names, "dev\ndev/console\ndev/big\nbin\nbin/prog\nbin/sh\ndev/pipe\n");
}

TEST_F(Tool, HardLinksShareOneInodeWithTheBodyOnTheLastName)
{
    std::string list = "file /a " + dir +
                       "/payload 0644 0 0\n"
                       "dir /d 0755 0 0\n"
                       "hardlink /d/b /a\n"
                       "hardlink /c /d/b\n";
    std::string out = dir + "/l.cpio";
    ASSERT_EQ(run(list, out), 0) << slurp(dir + "/stderr");
    auto m = read_newc(slurp(out));
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].ino, m[2].ino);
    EXPECT_EQ(m[0].ino, m[3].ino);
    EXPECT_NE(m[0].ino, m[1].ino);
    for (int i : {0, 2, 3}) {
        EXPECT_EQ(m[i].nlink, 3u);
        EXPECT_EQ(m[i].mode, 0100644u);
    }
    EXPECT_EQ(m[0].size, 0u);
    EXPECT_EQ(m[2].size, 0u);
    EXPECT_EQ(m[3].body, "payload bytes\n");
}

TEST_F(Tool, CompressedWithACrc32Check)
{
    std::string list = "dir /x 0755 0 0\nfile /x/f " + dir + "/payload 0600 0 0\n";
    ASSERT_EQ(run(list, dir + "/p.cpio"), 0);
    ASSERT_EQ(run(list, dir + "/p.cpio.xz", "--xz"), 0) << slurp(dir + "/stderr");
    std::string xz = slurp(dir + "/p.cpio.xz");
    ASSERT_GE(xz.size(), 12u);
    EXPECT_EQ(xz.substr(0, 6), std::string("\xfd"
                                           "7zXZ\0",
                                           6));
    EXPECT_EQ(xz[6], '\0');
    EXPECT_EQ(xz[7], '\x01'); // stream flags: CRC32
    ASSERT_EQ(std::system(("xz -dc " + dir + "/p.cpio.xz > " + dir + "/d.cpio").c_str()), 0);
    EXPECT_EQ(slurp(dir + "/d.cpio"), slurp(dir + "/p.cpio"));
}

TEST_F(Tool, RefusesListsTheKernelCouldNotUnpack)
{
    struct Bad {
        const char *why;
        std::string list;
    } bad[] = {
        {"relative path", "dir dev 0755 0 0\n"},
        {"root itself", "dir / 0755 0 0\n"},
        {"dot-dot", "dir /a 0755 0 0\ndir /a/../b 0755 0 0\n"},
        {"empty component", "dir /a 0755 0 0\ndir /a//b 0755 0 0\n"},
        {"parent not listed", "dir /a/b 0755 0 0\n"},
        {"parent is a file", "file /a " + dir + "/payload 0644 0 0\nfifo /a/b 0644 0 0\n"},
        {"listed twice", "dir /a 0755 0 0\ndir /a 0700 0 0\n"},
        {"mode not octal", "dir /a 0759 0 0\n"},
        {"mode too large", "dir /a 17777 0 0\n"},
        {"missing field", "char /c 0600 0 0 5\n"},
        {"device minor too large", "char /c 0600 0 0 5 1048576\n"},
        {"unknown kind", "socket /s 0600 0 0\n"},
        {"missing source", "file /f " + dir + "/nothing 0644 0 0\n"},
        {"link to a directory", "dir /d 0755 0 0\nhardlink /e /d\n"},
        {"link to nothing", "hardlink /e /f\n"},
        {"bad mtime", "dir /a 0755 0 0 mtime=soon\n"},
        {"long target", "symlink /s " + std::string(4097, 'x') + " 0777 0 0\n"},
    };
    for (const Bad &b : bad) {
        std::string out = dir + "/bad.cpio";
        EXPECT_NE(run(b.list, out), 0) << b.why;
        EXPECT_NE(access(out.c_str(), F_OK), 0) << b.why << ": output left behind";
        EXPECT_NE(access((out + ".tmp").c_str(), F_OK), 0) << b.why << ": temporary left behind";
        EXPECT_NE(slurp(dir + "/stderr").find("mkinitramfs:"), std::string::npos) << b.why;
    }
}

} // namespace
