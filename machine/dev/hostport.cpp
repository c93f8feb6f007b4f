#include "dev/hostport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clock.h"
#include "log.h"

namespace rov {

namespace {

bool write_all(int fd, const char *p, size_t n)
{
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w, n -= size_t(w);
    }
    return true;
}

// The terminal settings to restore at exit (set once, for standard input).
struct termios saved_tty;
bool tty_raw = false;

void restore_tty()
{
    if (tty_raw) {
        tcsetattr(0, TCSAFLUSH, &saved_tty);
        tty_raw = false;
    }
}

class FdPort : public HostPort {
  public:
    FdPort(int in_fd, int out_fd, bool own) : in_(in_fd), out_(out_fd), own_(own)
    {
        if (in_ >= 0 && isatty(in_)) {
            interactive_ = true;
            if (!tty_raw && tcgetattr(in_, &saved_tty) == 0) {
                struct termios raw = saved_tty;
                raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
                raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
                raw.c_cflag &= ~(CSIZE | PARENB);
                raw.c_cflag |= CS8;
                raw.c_cc[VMIN] = 1;
                raw.c_cc[VTIME] = 0;
                if (tcsetattr(in_, TCSAFLUSH, &raw) == 0) {
                    tty_raw = true;
                    std::atexit(restore_tty);
                }
            }
        } else if (in_ >= 0) {
            struct stat st;
            may_block_ = fstat(in_, &st) != 0 || !S_ISREG(st.st_mode);
        }
    }
    ~FdPort() override
    {
        flush();
        if (interactive_)
            restore_tty();
        if (own_) {
            if (in_ >= 0)
                close(in_);
            if (out_ >= 0 && out_ != in_)
                close(out_);
        }
    }
    void put(uint8_t c) override
    {
        if (out_ < 0)
            return;
        buf_.push_back(char(c));
        if (interactive_ || c == '\n' || buf_.size() >= 4096)
            flush();
    }
    void flush() override
    {
        if (!buf_.empty() && out_ >= 0)
            write_all(out_, buf_.data(), buf_.size());
        buf_.clear();
    }
    int get() override
    {
        if (in_ < 0 || eof_)
            return kEof;
        if (interactive_) {
            struct pollfd p = {in_, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0)
                return kNone;
        }
        uint8_t c;
        ssize_t r;
        do
            r = ::read(in_, &c, 1);
        while (r < 0 && errno == EINTR);
        if (r <= 0) {
            eof_ = true;
            return kEof;
        }
        if (interactive_) {
            // Ctrl-A x quits; Ctrl-A Ctrl-A sends one Ctrl-A.
            if (escape_) {
                escape_ = false;
                if (c == 'x' || c == 'X') {
                    if (on_quit)
                        on_quit();
                    return kNone;
                }
                return c;
            }
            if (c == 0x01) {
                escape_ = true;
                return kNone;
            }
        }
        return c;
    }
    bool may_block() const override { return may_block_; }
    bool interactive() const override { return interactive_; }

  private:
    int in_, out_;
    bool own_;
    bool interactive_ = false, may_block_ = false, eof_ = false, escape_ = false;
    std::string buf_;
};

class NullPort : public HostPort {
  public:
    void put(uint8_t) override {}
    int get() override { return kEof; }
};

// A listening Unix-domain socket: output is dropped while no client is
// connected; a client that goes away is replaced by the next one.
class SocketPort : public HostPort {
  public:
    SocketPort(int listen_fd, std::string path) : lfd_(listen_fd), path_(std::move(path)) {}
    ~SocketPort() override
    {
        if (cfd_ >= 0)
            close(cfd_);
        close(lfd_);
        unlink(path_.c_str());
    }
    void put(uint8_t c) override
    {
        accept_client();
        if (cfd_ >= 0 && ::send(cfd_, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
            drop();
    }
    int get() override
    {
        accept_client();
        if (cfd_ < 0)
            return kNone;
        uint8_t c;
        ssize_t r = ::recv(cfd_, &c, 1, MSG_DONTWAIT);
        if (r == 1)
            return c;
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            drop();
        return kNone;
    }
    bool interactive() const override { return true; }

  private:
    void accept_client()
    {
        if (cfd_ < 0)
            cfd_ = accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    void drop()
    {
        close(cfd_);
        cfd_ = -1;
    }
    int lfd_, cfd_ = -1;
    std::string path_;
};

// One script text: escapes and control characters turned into bytes.
bool unescape(const std::string &in, std::string &out)
{
    std::string s = in;
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        s = s.substr(1, s.size() - 2);
    out.clear();
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '^') {
            if (++i == s.size())
                return false;
            char k = s[i];
            if (k == '?')
                out.push_back(0x7f);
            else if (k >= '@' && k <= '_')
                out.push_back(char(k - '@'));
            else if (k >= 'a' && k <= 'z')
                out.push_back(char(k - 'a' + 1));
            else
                return false;
            continue;
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++i == s.size())
            return false;
        switch (s[i]) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'e': out.push_back(0x1b); break;
        case '\\': out.push_back('\\'); break;
        case '^': out.push_back('^'); break;
        case '"': out.push_back('"'); break;
        case 'x': {
            std::string hex = s.substr(i + 1, 2);
            char *end;
            long v = std::strtol(hex.c_str(), &end, 16);
            if (hex.size() != 2 || !std::isxdigit(uint8_t(hex[0])) || *end)
                return false;
            out.push_back(char(v));
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

}  // namespace

bool ScriptPort::parse(const std::string &text, std::string &error)
{
    steps_.clear();
    step_ = pos_ = 0;
    unsigned lineno = 0;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        lineno++;
        size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos || line[b] == '#')
            continue;
        size_t e = line.find_last_not_of(" \t\r");
        line = line.substr(b, e - b + 1);
        size_t sp = line.find_first_of(" \t");
        std::string word = line.substr(0, sp);
        std::string arg;
        if (sp != std::string::npos)
            arg = line.substr(line.find_first_not_of(" \t", sp));
        Step st;
        if (word == "timeout") {
            char *end;
            timeout_s_ = std::strtod(arg.c_str(), &end);
            if (arg.empty() || *end || timeout_s_ <= 0) {
                error = "line " + std::to_string(lineno) + ": bad timeout '" + arg + "'";
                return false;
            }
            continue;
        }
        if (word == "stop" && sp == std::string::npos) {
            st.wait = false;
            st.stop = true;
            steps_.push_back(std::move(st));
            continue;
        }
        if (word == "wait" || word == "send") {
            st.wait = word == "wait";
        } else {
            error = "line " + std::to_string(lineno) + ": unknown step '" + word + "'";
            return false;
        }
        if (!unescape(arg, st.text) || st.text.empty()) {
            error = "line " + std::to_string(lineno) + ": bad text '" + arg + "'";
            return false;
        }
        steps_.push_back(std::move(st));
    }
    return true;
}

void ScriptPort::put(uint8_t c)
{
    if (sink)
        sink->put(c);
    seen_.push_back(char(c));
    // Only the tail can still hold the start of a match.
    if (seen_.size() > (1u << 20))
        seen_.erase(0, seen_.size() - (1u << 16));
}

int ScriptPort::get()
{
    while (step_ < steps_.size()) {
        Step &st = steps_[step_];
        if (st.wait) {
            size_t at = seen_.find(st.text);
            if (at == std::string::npos) {
                if (!clock)
                    return kNone;
                uint64_t now = clock();
                if (wait_since_ == UINT64_MAX)
                    wait_since_ = now;
                if (double(now - wait_since_) / kCpuHz <= timeout_s_)
                    return kNone;
                if (on_stuck)
                    on_stuck("input script: waited " + std::to_string(int(timeout_s_)) +
                             " s for '" + st.text + "'");
                step_ = steps_.size();
                return kEof;
            }
            wait_since_ = UINT64_MAX;
            seen_.erase(0, at + st.text.size());
            step_++;
            continue;
        }
        if (st.stop) {
            step_ = steps_.size();
            if (on_stop)
                on_stop();
            return kEof;
        }
        if (pos_ < st.text.size())
            return uint8_t(st.text[pos_++]);
        step_++;
        pos_ = 0;
    }
    return kEof;
}

void ScriptPort::flush()
{
    if (sink)
        sink->flush();
}

std::unique_ptr<HostPort> HostPort::open(const std::string &attachment, unsigned uart,
                                         std::string &error)
{
    if (attachment == "stdio" || (attachment.empty() && uart == 0))
        return std::make_unique<FdPort>(0, 1, false);
    if (attachment.empty() || attachment == "null")
        return std::make_unique<NullPort>();
    if (attachment.rfind("file:", 0) == 0) {
        std::string rest = attachment.substr(5), out = rest, in;
        size_t comma = rest.find(',');
        if (comma != std::string::npos)
            out = rest.substr(0, comma), in = rest.substr(comma + 1);
        int ofd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (ofd < 0) {
            error = out + ": " + std::strerror(errno);
            return nullptr;
        }
        int ifd = -1;
        if (!in.empty() && (ifd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
            error = in + ": " + std::strerror(errno);
            close(ofd);
            return nullptr;
        }
        return std::make_unique<FdPort>(ifd, ofd, true);
    }
    if (attachment.rfind("unix:", 0) == 0) {
        std::string path = attachment.substr(5);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        if (path.empty() || path.size() >= sizeof sa.sun_path) {
            error = "bad socket path '" + path + "'";
            return nullptr;
        }
        std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        unlink(path.c_str());
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 ||
            listen(fd, 1) < 0) {
            error = path + ": " + std::strerror(errno);
            if (fd >= 0)
                close(fd);
            return nullptr;
        }
        return std::make_unique<SocketPort>(fd, path);
    }
    if (attachment.rfind("script:", 0) == 0) {
        std::string path = attachment.substr(7);
        FILE *f = std::fopen(path.c_str(), "rb");
        if (!f) {
            error = path + ": " + std::strerror(errno);
            return nullptr;
        }
        std::string text;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            text.append(buf, n);
        std::fclose(f);
        auto port = std::make_unique<ScriptPort>();
        if (!port->parse(text, error)) {
            error = path + ": " + error;
            return nullptr;
        }
        port->sink = std::make_unique<FdPort>(-1, 1, false);
        return port;
    }
    error = "unknown UART attachment '" + attachment + "'";
    return nullptr;
}

}  // namespace rov
