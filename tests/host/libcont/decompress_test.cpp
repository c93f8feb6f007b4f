// The boot-time decompression front ends against archives made by the
// host's own compression tools.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <vexlo/decompress/generic.h>

namespace {

using bytes = std::vector<unsigned char>;

// Runs a shell command with data on its standard input and returns its
// output.
bytes run_tool(const std::string &cmd, const bytes &data)
{
    char in_path[] = "/tmp/libcont-inXXXXXX";
    int fd = mkstemp(in_path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
    std::string full = cmd + " < " + in_path;
    FILE *p = popen(full.c_str(), "r");
    bytes out;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.insert(out.end(), buf, buf + n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    unlink(in_path);
    return out;
}

// A payload that compresses well but is not trivial: text with a slowly
// changing counter, then some pseudo-random bytes.
bytes payload(size_t n)
{
    bytes d;
    u32 x = 12345;
    while (d.size() < n) {
        if (d.size() < n / 2) {
            char line[64];
            snprintf(line, sizeof line, "line %zu of the initial archive\n", d.size() / 31);
            d.insert(d.end(), line, line + strlen(line));
        } else {
            x = x * 1103515245 + 12345;
            d.push_back((unsigned char)(x >> 16));
        }
    }
    d.resize(n);
    return d;
}

// What the front end reported.
std::vector<std::string> errors;
void record_error(const char *text) { errors.push_back(text); }

// The streaming callbacks read from and write to these.
const bytes *fill_src;
size_t fill_pos;
size_t fill_step;
bytes flushed;

long fill_from_src(void *buf, unsigned long size)
{
    size_t n = std::min<size_t>({size, fill_src->size() - fill_pos, fill_step});
    memcpy(buf, fill_src->data() + fill_pos, n);
    fill_pos += n;
    return (long)n;
}

long flush_to_vec(void *buf, unsigned long size)
{
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    flushed.insert(flushed.end(), p, p + size);
    return (long)size;
}

long flush_short(void *buf, unsigned long size) { return size ? (long)size - 1 : 0; }

struct method_case {
    const char *tool;
    const char *name;
};

const method_case methods[] = {
    {"gzip -c -9", "gzip"},
    {"bzip2 -c", "bzip2"},
    {"xz -c --check=crc32", "xz"},
    {"xz -c --check=crc64 --x86 --lzma2", "xz"},
    {"xz -c --check=sha256", "xz"},
    {"xz -c --format=lzma", "lzma"},
    {"lzop -c", "lzo"},
    {"lz4 -c -l", "lz4"},
};

class Method : public ::testing::TestWithParam<method_case> {
protected:
    void SetUp() override
    {
        errors.clear();
        flushed.clear();
    }
};

// Each method is recognised by its magic and decodes the same archive three
// ways: whole input into one buffer, whole input flushed in chunks, and input
// fetched in small pieces through the fill routine.
TEST_P(Method, DecodesHostArchive)
{
    const method_case &mc = GetParam();
    bytes data = payload(600 * 1024);
    bytes packed = run_tool(mc.tool, data);
    ASSERT_GE(packed.size(), 2u);

    const char *name = nullptr;
    decompress_fn fn = decompress_method(packed.data(), packed.size(), &name);
    ASSERT_NE(fn, nullptr);
    EXPECT_STREQ(name, mc.name);

    bytes out(data.size() + 4096);
    long pos = -1;
    EXPECT_EQ(fn(packed.data(), packed.size(), nullptr, nullptr, out.data(), &pos, record_error), 0)
        << (errors.empty() ? "" : errors[0]);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(0, memcmp(out.data(), data.data(), data.size()));
    EXPECT_EQ(pos, (long)packed.size());

    flushed.clear();
    EXPECT_EQ(fn(packed.data(), packed.size(), nullptr, flush_to_vec, nullptr, &pos, record_error), 0);
    EXPECT_EQ(flushed, data);

    // lz4 and lzo treat a fill that returns less than asked as the end of
    // the data; the others take whatever a fill gives.
    flushed.clear();
    fill_src = &packed;
    fill_pos = 0;
    bool whole_reads = !strcmp(mc.name, "lz4") || !strcmp(mc.name, "lzo");
    fill_step = whole_reads ? SIZE_MAX : 1000;
    EXPECT_EQ(fn(nullptr, 0, fill_from_src, flush_to_vec, nullptr, &pos, record_error), 0)
        << (errors.empty() ? "" : errors[0]);
    EXPECT_EQ(flushed, data);
}

// A truncated archive fails with one message and a negative result, whatever
// the method.
TEST_P(Method, TruncatedInputFails)
{
    const method_case &mc = GetParam();
    bytes data = payload(100 * 1024);
    bytes packed = run_tool(mc.tool, data);
    bytes cut(packed.begin(), packed.begin() + packed.size() * 2 / 3);
    decompress_fn fn = decompress_method(cut.data(), cut.size(), nullptr);
    ASSERT_NE(fn, nullptr);
    bytes out(data.size() + 4096);
    long pos;
    EXPECT_LT(fn(cut.data(), cut.size(), nullptr, nullptr, out.data(), &pos, record_error), 0);
    EXPECT_EQ(errors.size(), 1u);
}

// A flush routine that does not take everything fails the front end.
TEST_P(Method, ShortFlushFails)
{
    const method_case &mc = GetParam();
    bytes data = payload(10 * 1024);
    bytes packed = run_tool(mc.tool, data);
    decompress_fn fn = decompress_method(packed.data(), packed.size(), nullptr);
    ASSERT_NE(fn, nullptr);
    long pos;
    EXPECT_LT(fn(packed.data(), packed.size(), nullptr, flush_short, nullptr, &pos, record_error), 0);
    EXPECT_LE(errors.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(HostTools, Method, ::testing::ValuesIn(methods),
                         [](const ::testing::TestParamInfo<method_case> &info) {
                             return std::to_string(info.index) + "_" + info.param.name;
                         });

TEST(DecompressMethod, MagicTable)
{
    const struct {
        bytes in;
        decompress_fn fn;
        const char *name;
    } cases[] = {
        {{0x1f}, nullptr, nullptr},
        {{}, nullptr, nullptr},
        {{0x1f, 0x8b}, gunzip, "gzip"},
        {{0x1f, 0x9e}, gunzip, "gzip"},
        {{0x42, 0x5a}, bunzip2, "bzip2"},
        {{0x5d, 0x00}, unlzma, "lzma"},
        {{0xfd, 0x37}, unxz, "xz"},
        {{0x89, 0x4c}, unlzo, "lzo"},
        {{0x02, 0x21}, unlz4, "lz4"},
        {{0x07, 0x07, 0x01}, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        const char *name = "unset";
        EXPECT_EQ(decompress_method(c.in.data(), c.in.size(), &name), c.fn);
        if (c.name)
            EXPECT_STREQ(name, c.name);
        else
            EXPECT_EQ(name, nullptr);
    }
}

class Gzip : public ::testing::Test {
protected:
    void SetUp() override { errors.clear(); }
};

// A stored file name is skipped; one that runs to the end of the input is a
// header error.
TEST_F(Gzip, StoredName)
{
    bytes data = payload(5000);
    char dir[] = "/tmp/libcont-gzXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/archive.cpio";
    FILE *f = fopen(file.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    bytes packed = run_tool("gzip -c --name " + file, {});
    unlink(file.c_str());
    rmdir(dir);
    ASSERT_TRUE(packed[3] & 0x08);

    bytes out(data.size());
    long pos;
    EXPECT_EQ(gunzip(packed.data(), packed.size(), nullptr, nullptr, out.data(), &pos, record_error), 0);
    EXPECT_EQ(out, data);
    EXPECT_EQ(pos, (long)packed.size());

    bytes name_only(packed.begin(), packed.begin() + 10 + 5);
    EXPECT_EQ(gunzip(name_only.data(), name_only.size(), nullptr, nullptr, out.data(), &pos,
                     record_error),
              -1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "header error");
}

// 1f 9e is recognised as gzip and then rejected; so is a header that is too
// short.
TEST_F(Gzip, NotAGzipFile)
{
    bytes packed = run_tool("gzip -c", payload(100));
    bytes cases[] = {packed, bytes(packed.begin(), packed.begin() + 9)};
    cases[0][1] = 0x9e;
    for (bytes &in : cases) {
        errors.clear();
        long pos = 77;
        bytes out(200);
        EXPECT_EQ(gunzip(in.data(), in.size(), nullptr, nullptr, out.data(), &pos, record_error), -1);
        EXPECT_EQ(pos, 0);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], "Not a gzip file");
    }
}

// An output limit that is too small fails instead of overrunning the buffer.
TEST_F(Gzip, OutputLimit)
{
    bytes data = payload(4000);
    bytes packed = run_tool("gzip -c", data);
    bytes out(data.size());
    long pos;
    EXPECT_EQ(__gunzip(packed.data(), packed.size(), nullptr, nullptr, out.data(), 1000, &pos,
                       record_error),
              -1);
    EXPECT_EQ(__gunzip(packed.data(), packed.size(), nullptr, nullptr, out.data(), data.size(),
                       &pos, record_error),
              0);
    EXPECT_EQ(out, data);
}

class Lz4 : public ::testing::Test {
protected:
    void SetUp() override
    {
        errors.clear();
        flushed.clear();
    }
};

// Two legacy frames back to back decode as one stream; an input that ends
// right after a further magic ends the stream without reading past it.
TEST_F(Lz4, ConcatenatedFrames)
{
    bytes a = payload(3000), b = payload(7000);
    bytes pa = run_tool("lz4 -c -l", a), pb = run_tool("lz4 -c -l", b);
    bytes both = pa;
    both.insert(both.end(), pb.begin(), pb.end());
    long pos;
    EXPECT_EQ(unlz4(both.data(), both.size(), nullptr, flush_to_vec, nullptr, &pos, record_error), 0);
    bytes ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    EXPECT_EQ(flushed, ab);
    EXPECT_EQ(pos, (long)both.size());

    // Exactly sized heap copy, so a read past the end is caught.
    bytes trailing = pa;
    trailing.insert(trailing.end(), pa.begin(), pa.begin() + 4);
    unsigned char *exact = static_cast<unsigned char *>(malloc(trailing.size()));
    memcpy(exact, trailing.data(), trailing.size());
    flushed.clear();
    EXPECT_EQ(unlz4(exact, trailing.size(), nullptr, flush_to_vec, nullptr, &pos, record_error), 0);
    EXPECT_EQ(flushed, a);
    free(exact);
}

TEST_F(Lz4, ArgumentChecks)
{
    bytes packed = run_tool("lz4 -c -l", payload(100));
    bytes out(200);
    long pos;
    const struct {
        unsigned char *in;
        decompress_fill_fn fill;
        decompress_flush_fn flush;
        unsigned char *out;
        const char *text;
    } cases[] = {
        {packed.data(), nullptr, nullptr, nullptr, "NULL output pointer and no flush function provided"},
        {packed.data(), fill_from_src, nullptr, out.data(), "Both input pointer and fill function provided,"},
        {nullptr, nullptr, nullptr, out.data(), "NULL input pointer and missing fill function"},
    };
    for (const auto &c : cases) {
        errors.clear();
        EXPECT_EQ(unlz4(c.in, packed.size(), c.fill, c.flush, c.out, &pos, record_error), -1);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], c.text);
    }
    errors.clear();
    bytes bad = packed;
    bad[0] ^= 1;
    EXPECT_EQ(unlz4(bad.data(), bad.size(), nullptr, nullptr, out.data(), &pos, record_error), -1);
    EXPECT_EQ(errors.at(0), "invalid header");
}

// lzop stores a block that does not compress as it is; the front end copies
// it.
TEST(Lzo, StoredBlock)
{
    errors.clear();
    bytes data(4096);
    u32 x = 99;
    for (auto &c : data) {
        x = x * 1664525 + 1013904223;
        c = (unsigned char)(x >> 24);
    }
    bytes packed = run_tool("lzop -c", data);
    // No compressed block: the archive is header + sizes + checksum + data.
    ASSERT_GT(packed.size(), data.size());
    bytes out(data.size());
    long pos;
    EXPECT_EQ(unlzo(packed.data(), packed.size(), nullptr, nullptr, out.data(), &pos, record_error), 0);
    EXPECT_EQ(out, data);
    EXPECT_EQ(pos, (long)packed.size());

    bytes bad = packed;
    bad[0] = 0;
    EXPECT_EQ(unlzo(bad.data(), bad.size(), nullptr, nullptr, out.data(), &pos, record_error), -1);
    EXPECT_EQ(errors.at(0), "invalid header");
}

// The xz front end's texts for a wrong magic and a damaged block.
TEST(Xz, ErrorTexts)
{
    bytes data = payload(20000);
    bytes packed = run_tool("xz -c", data);
    bytes wrong_magic = packed;
    wrong_magic[5] ^= 0xff;
    bytes damaged = packed;
    damaged[packed.size() / 2] ^= 0x55;
    const struct {
        bytes *in;
        const char *text;
    } cases[] = {
        {&wrong_magic, "Input is not in the XZ format (wrong magic bytes)"},
        {&damaged, "XZ-compressed data is corrupt"},
    };
    for (const auto &c : cases) {
        errors.clear();
        bytes out(data.size() + 100);
        long pos;
        EXPECT_EQ(unxz(c.in->data(), c.in->size(), nullptr, nullptr, out.data(), &pos, record_error), -1);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], c.text);
    }
}

}  // namespace
