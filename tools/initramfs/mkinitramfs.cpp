// mkinitramfs: writes an initial archive (newc cpio, optionally compressed
// with the host's xz the way the kernel's decompressor expects: CRC32
// check) from a list file.
//
// usage: mkinitramfs [--xz] [--mtime SECONDS] -o OUTPUT LIST
//
// The list has one entry a line; blank lines and lines starting with # are
// skipped. Paths are absolute; each parent directory must be listed before
// its entries (the kernel creates no missing parents). Modes are octal.
//
//   dir      PATH MODE UID GID
//   file     PATH SOURCE MODE UID GID
//   symlink  PATH TARGET MODE UID GID
//   char     PATH MODE UID GID MAJOR MINOR
//   block    PATH MODE UID GID MAJOR MINOR
//   fifo     PATH MODE UID GID
//   hardlink PATH EXISTING        (another name of an earlier file entry)
//
// Any entry but a hard link may end with mtime=SECONDS; the others get
// --mtime (default 0), so the same list and inputs give the same archive.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{

constexpr uint32_t kIfDir = 0040000, kIfReg = 0100000, kIfLnk = 0120000;
constexpr uint32_t kIfChr = 0020000, kIfBlk = 0060000, kIfIfo = 0010000;
constexpr size_t kMaxName = 4095;   // the kernel skips longer names
constexpr size_t kMaxTarget = 4096; // and longer link targets

struct Entry {
    std::string path; // without the leading slash, as stored
    uint32_t mode = 0;
    uint32_t uid = 0, gid = 0;
    uint32_t mtime = 0;
    uint32_t rmajor = 0, rminor = 0;
    uint32_t ino = 0;
    std::string data; // file contents or link target
    int group = -1;   // hard-link group (index of the first name's entry)
};

[[noreturn]] void fail(const std::string &where, const std::string &msg)
{
    std::fprintf(stderr, "mkinitramfs: %s: %s\n", where.c_str(), msg.c_str());
    std::exit(1);
}

bool parse_u32(const std::string &s, int base, uint32_t &out)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, base);
    if (*end || errno || v > 0xffffffffull || s[0] == '-')
        return false;
    out = uint32_t(v);
    return true;
}

std::string check_path(const std::string &where, const std::string &p)
{
    if (p.size() < 2 || p[0] != '/')
        fail(where, "path must be absolute and not the root: " + p);
    std::string rel = p.substr(1);
    if (rel.size() > kMaxName)
        fail(where, "path too long");
    std::stringstream ss(rel);
    std::string comp;
    while (std::getline(ss, comp, '/'))
        if (comp.empty() || comp == "." || comp == "..")
            fail(where, "path with an empty, . or .. component: " + p);
    if (rel.back() == '/')
        fail(where, "path ends with /: " + p);
    return rel;
}

std::string parent_of(const std::string &rel)
{
    size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string read_file(const std::string &where, const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail(where, "cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<Entry> parse_list(const std::string &list, uint32_t default_mtime)
{
    std::ifstream in(list);
    if (!in)
        fail(list, "cannot open");
    std::vector<Entry> entries;
    std::map<std::string, size_t> by_path;
    std::set<std::string> dirs{""};
    std::string line;
    uint32_t next_ino = 721;
    for (int lineno = 1; std::getline(in, line); lineno++) {
        std::string where = list + ":" + std::to_string(lineno);
        std::istringstream ss(line);
        std::vector<std::string> w;
        for (std::string t; ss >> t;)
            w.push_back(t);
        if (w.empty() || w[0][0] == '#')
            continue;
        Entry e;
        e.mtime = default_mtime;
        if (w.size() > 1 && w.back().rfind("mtime=", 0) == 0) {
            if (!parse_u32(w.back().substr(6), 10, e.mtime))
                fail(where, "bad mtime: " + w.back());
            w.pop_back();
        }
        const std::string &kind = w[0];
        auto need = [&](size_t n) {
            if (w.size() != n)
                fail(where, kind + " takes " + std::to_string(n - 1) + " fields");
        };
        auto perms = [&](const std::string &m, const std::string &u, const std::string &g) {
            uint32_t mode;
            if (!parse_u32(m, 8, mode) || mode > 07777)
                fail(where, "bad mode: " + m);
            if (!parse_u32(u, 10, e.uid) || !parse_u32(g, 10, e.gid))
                fail(where, "bad owner: " + u + " " + g);
            return mode;
        };
        if (w.size() < 2)
            fail(where, "missing path");
        e.path = check_path(where, w[1]);
        if (by_path.count(e.path))
            fail(where, "listed twice: " + w[1]);
        if (!dirs.count(parent_of(e.path)))
            fail(where, "parent directory not listed before: " + w[1]);
        if (kind == "dir") {
            need(5);
            e.mode = kIfDir | perms(w[2], w[3], w[4]);
            dirs.insert(e.path);
        } else if (kind == "file") {
            need(6);
            e.mode = kIfReg | perms(w[3], w[4], w[5]);
            e.data = read_file(where, w[2]);
            if (e.data.size() > 0xffffffffull)
                fail(where, "file too large");
        } else if (kind == "symlink") {
            need(6);
            e.mode = kIfLnk | perms(w[3], w[4], w[5]);
            e.data = w[2];
            if (e.data.size() > kMaxTarget)
                fail(where, "link target too long");
        } else if (kind == "char" || kind == "block") {
            need(7);
            e.mode = (kind == "char" ? kIfChr : kIfBlk) | perms(w[2], w[3], w[4]);
            if (!parse_u32(w[5], 10, e.rmajor) || !parse_u32(w[6], 10, e.rminor) ||
                e.rmajor > 0xfff || e.rminor > 0xfffff)
                fail(where, "bad device number: " + w[5] + " " + w[6]);
        } else if (kind == "fifo") {
            need(5);
            e.mode = kIfIfo | perms(w[2], w[3], w[4]);
        } else if (kind == "hardlink") {
            need(3);
            auto it = by_path.find(w[2].size() > 1 ? w[2].substr(1) : w[2]);
            if (w[2][0] != '/' || it == by_path.end() ||
                (entries[it->second].mode & 0170000) != kIfReg)
                fail(where, "not an earlier file entry: " + w[2]);
            Entry &first = entries[it->second];
            if (first.group < 0)
                first.group = int(it->second);
            std::string path = e.path;
            e = first; // one inode: the first name's attributes
            e.path = path;
        } else {
            fail(where, "unknown entry kind: " + kind);
        }
        if (kind != "hardlink")
            e.ino = next_ino++;
        by_path[e.path] = entries.size();
        entries.push_back(std::move(e));
    }
    return entries;
}

void put_header(std::string &out, const Entry &e, uint32_t nlink, uint32_t size)
{
    char hdr[111];
    std::snprintf(hdr, sizeof(hdr), "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X",
                  e.ino, e.mode, e.uid, e.gid, nlink, e.mtime, size, 0u, 0u, e.rmajor, e.rminor,
                  unsigned(e.path.size() + 1), 0u);
    out.append(hdr, 110);
    out += e.path;
    out += '\0';
    out.append((4 - out.size() % 4) % 4, '\0');
}

std::string write_cpio(const std::vector<Entry> &entries)
{
    // Names of one hard-link group share the inode; the body goes with the
    // last name, the earlier ones are empty.
    std::map<int, int> names, last;
    for (size_t i = 0; i < entries.size(); i++)
        if (entries[i].group >= 0) {
            names[entries[i].group]++;
            last[entries[i].group] = int(i);
        }
    std::string out;
    for (size_t i = 0; i < entries.size(); i++) {
        const Entry &e = entries[i];
        uint32_t nlink = (e.mode & 0170000) == kIfDir ? 2 : 1;
        bool body = true;
        if (e.group >= 0) {
            nlink = uint32_t(names[e.group]);
            body = last[e.group] == int(i);
        }
        uint32_t size = body ? uint32_t(e.data.size()) : 0;
        put_header(out, e, nlink, size);
        if (size) {
            out.append(e.data);
            out.append((4 - out.size() % 4) % 4, '\0');
        }
    }
    Entry trailer;
    trailer.path = "TRAILER!!!";
    put_header(out, trailer, 1, 0);
    return out;
}

bool write_all(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Compresses through the host's xz: CRC32 check (the decoder supports no
// other) and a 1 MiB dictionary to keep the kernel's decoder small.
bool write_xz(const std::string &data, int outfd)
{
    int p[2];
    if (pipe(p) != 0)
        return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outfd, 1);
    posix_spawn_file_actions_addclose(&fa, p[1]);
    char *argv[] = {const_cast<char *>("xz"),
                    const_cast<char *>("--format=xz"),
                    const_cast<char *>("--check=crc32"),
                    const_cast<char *>("--lzma2=preset=6,dict=1MiB"),
                    const_cast<char *>("-c"),
                    nullptr};
    pid_t pid;
    int rc = posix_spawnp(&pid, "xz", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[0]);
    if (rc != 0) {
        close(p[1]);
        return false;
    }
    bool ok = write_all(p[1], data);
    close(p[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    bool xz = false;
    uint32_t mtime = 0;
    std::string output, list;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--xz") {
            xz = true;
        } else if (a == "--mtime" && i + 1 < argc) {
            if (!parse_u32(argv[++i], 10, mtime))
                fail("--mtime", "not a number of seconds");
        } else if (a == "-o" && i + 1 < argc) {
            output = argv[++i];
        } else if (list.empty() && a[0] != '-') {
            list = a;
        } else {
            std::fprintf(stderr, "usage: mkinitramfs [--xz] [--mtime SECONDS] -o OUTPUT LIST\n");
            return 2;
        }
    }
    if (output.empty() || list.empty()) {
        std::fprintf(stderr, "usage: mkinitramfs [--xz] [--mtime SECONDS] -o OUTPUT LIST\n");
        return 2;
    }
    std::string cpio = write_cpio(parse_list(list, mtime));
    std::string tmp = output + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        fail(output, "cannot create");
    bool ok = xz ? write_xz(cpio, fileno(f)) : write_all(fileno(f), cpio);
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), output.c_str()) != 0) {
        std::remove(tmp.c_str());
        fail(output, xz ? "writing failed (is xz installed?)" : "writing failed");
    }
    return 0;
}
