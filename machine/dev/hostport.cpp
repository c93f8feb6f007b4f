#include "dev/hostport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

}  // namespace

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
    error = "unknown UART attachment '" + attachment + "'";
    return nullptr;
}

}  // namespace rov
