#include "debug/gdb.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu/core.h"
#include "log.h"
#include "machine.h"

namespace rov {

namespace {

const char kTargetXml[] =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target><architecture>mips</architecture>\n"
    "<feature name=\"org.gnu.gdb.mips.cpu\">\n"
    "REGS_CPU"
    "<reg name=\"lo\" bitsize=\"32\" regnum=\"33\"/><reg name=\"hi\" bitsize=\"32\" regnum=\"34\"/>\n"
    "<reg name=\"pc\" bitsize=\"32\" regnum=\"37\"/>\n</feature>\n"
    "<feature name=\"org.gnu.gdb.mips.cp0\">\n"
    "<reg name=\"status\" bitsize=\"32\" regnum=\"32\"/>\n"
    "<reg name=\"badvaddr\" bitsize=\"32\" regnum=\"35\"/>\n"
    "<reg name=\"cause\" bitsize=\"32\" regnum=\"36\"/>\n</feature>\n"
    "<feature name=\"org.gnu.gdb.mips.fpu\">\n"
    "REGS_FPU"
    "<reg name=\"fcsr\" bitsize=\"32\" group=\"float\" regnum=\"70\"/>\n"
    "<reg name=\"fir\" bitsize=\"32\" group=\"float\" regnum=\"71\"/>\n</feature>\n"
    "</target>\n";

std::string target_xml()
{
    std::string x = kTargetXml, cpu, fpu;
    char buf[96];
    for (int i = 0; i < 32; i++) {
        std::snprintf(buf, sizeof buf, "<reg name=\"r%d\" bitsize=\"32\" regnum=\"%d\"/>\n", i, i);
        cpu += buf;
        std::snprintf(buf, sizeof buf,
                      "<reg name=\"f%d\" bitsize=\"32\" type=\"ieee_single\" regnum=\"%d\"/>\n", i,
                      38 + i);
        fpu += buf;
    }
    x.replace(x.find("REGS_CPU"), 8, cpu);
    x.replace(x.find("REGS_FPU"), 8, fpu);
    return x;
}

constexpr unsigned kRegs = 72;

std::string hex32(uint32_t v)
{
    char b[9];
    // Target byte order: little endian.
    std::snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff,
                  v >> 24);
    return b;
}

uint32_t parse_hex32_le(const char *s)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        char b[3] = {s[2 * i], s[2 * i + 1], 0};
        v |= uint32_t(std::strtoul(b, nullptr, 16)) << (8 * i);
    }
    return v;
}

}  // namespace

GdbStub::GdbStub(Machine &m, int port) : m_(m), port_(port) {}

GdbStub::~GdbStub()
{
    if (fd_ >= 0)
        close(fd_);
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

bool GdbStub::wait_for_client()
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ||
        listen(listen_fd_, 1) < 0) {
        log_msg("gdb: cannot listen on port %d: %s", port_, std::strerror(errno));
        return false;
    }
    log_msg("gdb: waiting for a debugger on 127.0.0.1:%d", port_);
    fd_ = accept(listen_fd_, nullptr, nullptr);
    if (fd_ < 0) {
        log_msg("gdb: accept failed: %s", std::strerror(errno));
        return false;
    }
    // Small packets go out at once: the debugger waits for each reply.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

bool GdbStub::get_packet(std::string &out)
{
    for (;;) {
        size_t start = inbuf_.find('$');
        if (start != std::string::npos) {
            size_t hash = inbuf_.find('#', start);
            if (hash != std::string::npos && hash + 2 < inbuf_.size()) {
                out = inbuf_.substr(start + 1, hash - start - 1);
                inbuf_.erase(0, hash + 3);
                (void)!write(fd_, "+", 1);
                return true;
            }
        } else {
            inbuf_.clear();
        }
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0)
            return false;
        inbuf_.append(buf, size_t(n));
    }
}

void GdbStub::put_packet(const std::string &s)
{
    unsigned sum = 0;
    for (unsigned char ch : s)
        sum += ch;
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum & 0xff);
    std::string pkt = "$" + s + tail;
    (void)!write(fd_, pkt.data(), pkt.size());
}

bool GdbStub::poll_interrupt()
{
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    char buf[256];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0)
        return true;  // the debugger went away: stop
    for (ssize_t i = 0; i < n; i++)
        if (buf[i] == 0x03)
            return true;
    inbuf_.append(buf, size_t(n));
    return false;
}

bool GdbStub::read_reg(unsigned t, unsigned n, uint32_t &v)
{
    Cpu &c = m_.cpu();
    if (n < 32)
        v = c.gpr(t, n);
    else if (n == 32)
        v = c.cp0(t, 12, 0);
    else if (n == 33)
        v = c.lo(t);
    else if (n == 34)
        v = c.hi(t);
    else if (n == 35)
        v = c.cp0(t, 8, 0);
    else if (n == 36)
        v = c.cp0(t, 13, 0);
    else if (n == 37)
        v = c.pc(t);
    else if (n < kRegs)
        v = 0;  // no FPU
    else
        return false;
    return true;
}

void GdbStub::write_reg(unsigned t, unsigned n, uint32_t v)
{
    Cpu &c = m_.cpu();
    Thread &th = c.impl().th[t];
    if (n < 32)
        c.set_gpr(t, n, v);
    else if (n == 33)
        th.lo = v;
    else if (n == 34)
        th.hi = v;
    else if (n == 37)
        c.set_pc(t, v);
}

std::string GdbStub::read_regs(unsigned t)
{
    std::string s;
    for (unsigned n = 0; n < kRegs; n++) {
        uint32_t v;
        read_reg(t, n, v);
        s += hex32(v);
    }
    return s;
}

std::string GdbStub::stop_reply()
{
    if (m_.stopped())
        return "W" + std::string(m_.exit_status() < 16 ? "0" : "") +
               [&] {
                   char b[8];
                   std::snprintf(b, sizeof b, "%x", m_.exit_status() & 0xff);
                   return std::string(b);
               }();
    char b[32];
    std::snprintf(b, sizeof b, "T05thread:%x;", stop_thread_ + 1);
    return b;
}

void GdbStub::handle(const std::string &p, bool &resume, bool &step)
{
    Cpu &c = m_.cpu();
    Cpu::Impl &ci = c.impl();
    char b[64];
    if (p.empty()) {
        put_packet("");
        return;
    }
    switch (p[0]) {
    case '?': put_packet(stop_reply()); return;
    case 'g': put_packet(read_regs(g_thread_)); return;
    case 'G':
        for (unsigned n = 0; n < kRegs && 1 + 8 * (n + 1) <= p.size(); n++)
            write_reg(g_thread_, n, parse_hex32_le(p.c_str() + 1 + 8 * n));
        put_packet("OK");
        return;
    case 'p': {
        uint32_t v;
        if (!read_reg(g_thread_, unsigned(std::strtoul(p.c_str() + 1, nullptr, 16)), v))
            put_packet("E01");
        else
            put_packet(hex32(v));
        return;
    }
    case 'P': {
        size_t eq = p.find('=');
        if (eq == std::string::npos || p.size() < eq + 9) {
            put_packet("E01");
            return;
        }
        write_reg(g_thread_, unsigned(std::strtoul(p.c_str() + 1, nullptr, 16)),
                  parse_hex32_le(p.c_str() + eq + 1));
        put_packet("OK");
        return;
    }
    case 'm': {
        char *end;
        uint32_t addr = uint32_t(std::strtoul(p.c_str() + 1, &end, 16));
        uint32_t len = uint32_t(std::strtoul(end + 1, nullptr, 16));
        len = std::min<uint32_t>(len, 4096);
        std::vector<uint8_t> buf(len);
        if (!c.read_virt(g_thread_, addr, buf.data(), len)) {
            put_packet("E14");
            return;
        }
        std::string s;
        for (uint8_t x : buf) {
            std::snprintf(b, sizeof b, "%02x", x);
            s += b;
        }
        put_packet(s);
        return;
    }
    case 'M': {
        char *end;
        uint32_t addr = uint32_t(std::strtoul(p.c_str() + 1, &end, 16));
        uint32_t len = uint32_t(std::strtoul(end + 1, &end, 16));
        if (*end != ':' || p.size() < size_t(end - p.c_str()) + 1 + 2 * size_t(len)) {
            put_packet("E01");
            return;
        }
        std::vector<uint8_t> buf(len);
        for (uint32_t i = 0; i < len; i++) {
            char h[3] = {end[1 + 2 * i], end[2 + 2 * i], 0};
            buf[i] = uint8_t(std::strtoul(h, nullptr, 16));
        }
        put_packet(c.write_virt(g_thread_, addr, buf.data(), len) ? "OK" : "E14");
        return;
    }
    case 'Z':
    case 'z': {
        if (p.size() < 2 || (p[1] != '0' && p[1] != '1')) {
            put_packet("");
            return;
        }
        uint32_t addr = uint32_t(std::strtoul(p.c_str() + 3, nullptr, 16));
        if (p[0] == 'Z')
            ci.breakpoints[addr] = 1;
        else
            ci.breakpoints.erase(addr);
        ci.special_gen++;
        for (Thread &t : ci.th)
            t.fetch_tag = 1;
        put_packet("OK");
        return;
    }
    case 'H': {
        long tid = std::strtol(p.c_str() + 2, nullptr, 16);
        unsigned t = tid > 0 ? unsigned(tid - 1) % Cpu::kThreads : 0;
        if (p[1] == 'g')
            g_thread_ = t;
        else
            c_thread_ = t;
        put_packet("OK");
        return;
    }
    case 'T': {
        long tid = std::strtol(p.c_str() + 1, nullptr, 16);
        put_packet(tid >= 1 && tid <= long(Cpu::kThreads) ? "OK" : "E01");
        return;
    }
    case 'c': resume = true; return;
    case 's':
        step = true;
        return;
    case 'k':
        m_.stop(StopReason::Stopped, 5, "the debugger killed the run");
        resume = true;
        return;
    case 'D':
        detached_ = true;
        ci.breakpoints.clear();
        ci.special_gen++;
        for (Thread &t : ci.th)
            t.fetch_tag = 1;
        put_packet("OK");
        resume = true;
        return;
    case 'q':
        if (p.rfind("qSupported", 0) == 0) {
            put_packet("PacketSize=4000;qXfer:features:read+");
        } else if (p.rfind("qXfer:features:read:target.xml:", 0) == 0) {
            char *end;
            size_t off = std::strtoul(p.c_str() + 32, &end, 16);
            size_t len = std::strtoul(end + 1, nullptr, 16);
            std::string x = target_xml();
            if (off >= x.size())
                put_packet("l");
            else
                put_packet((off + len >= x.size() ? "l" : "m") + x.substr(off, len));
        } else if (p == "qfThreadInfo") {
            put_packet(c.running(1) ? "m1,2" : "m1");
        } else if (p == "qsThreadInfo") {
            put_packet("l");
        } else if (p == "qC") {
            std::snprintf(b, sizeof b, "QC%x", stop_thread_ + 1);
            put_packet(b);
        } else if (p == "qAttached") {
            put_packet("1");
        } else {
            put_packet("");
        }
        return;
    default: put_packet(""); return;
    }
}

void GdbStub::serve()
{
    Cpu::Impl &ci = m_.cpu().impl();
    for (;;) {
        std::string p;
        bool resume = false, step = false;
        while (!resume && !step) {
            if (!get_packet(p)) {
                detached_ = true;  // the debugger went away: run on
                break;
            }
            handle(p, resume, step);
        }
        if (detached_ || m_.stopped()) {
            ci.breakpoints.clear();
            ci.special_gen++;
            for (Thread &t : ci.th)
                t.fetch_tag = 1;
            if (!m_.stopped())
                m_.cpu().run(UINT64_MAX);
            if (!detached_)
                put_packet(stop_reply());
            return;
        }
        // Step over a breakpoint at a thread's current pc first.
        unsigned t = step ? c_thread_ : stop_thread_;
        if (!m_.cpu().running(t))
            t = 0;
        ci.step_one = true;
        for (Thread &th : ci.th)
            th.fetch_tag = 1;
        if (!ci.th[t].waiting) {
            m_.events().advance_to(ci.now);
            ci.run_batch(ci.th[t], 1);
        }
        ci.step_one = false;
        for (Thread &th : ci.th)
            th.fetch_tag = 1;
        stop_thread_ = t;
        if (!step) {
            ci.break_hit = false;
            while (!m_.stopped() && !ci.break_hit) {
                m_.cpu().run(ci.now + 1000000);
                if (poll_interrupt())
                    break;
            }
            if (ci.break_hit)
                stop_thread_ = ci.break_thread;
            ci.break_hit = false;
        }
        put_packet(stop_reply());
        if (m_.stopped())
            return;
    }
}

}  // namespace rov
