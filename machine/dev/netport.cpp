#include "dev/netport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>

#include "clock.h"

namespace rov {

NetPort::~NetPort() = default;

namespace {

// No peer: the cable leads nowhere.
class NullPort : public NetPort {
  public:
    void send(const Frame &, std::vector<Frame> &) override {}
};

class UnixDgramPort : public NetPort {
  public:
    // How long the model waits for the peer's answer before giving up.
    static constexpr int kAnswerMs = 20000;

    ~UnixDgramPort() override
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    bool open(const std::string &path, std::string &error)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            error = std::string("socket: ") + std::strerror(errno);
            return false;
        }
        // An automatically chosen abstract address, so the peer can answer.
        sockaddr_un self{};
        self.sun_family = AF_UNIX;
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&self), sizeof(sa_family_t)) < 0) {
            error = std::string("bind: ") + std::strerror(errno);
            return false;
        }
        sockaddr_un peer{};
        peer.sun_family = AF_UNIX;
        if (path.size() >= sizeof peer.sun_path) {
            error = path + ": path too long";
            return false;
        }
        std::memcpy(peer.sun_path, path.data(), path.size());
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&peer), sizeof peer) < 0) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    void send(const Frame &f, std::vector<Frame> &replies) override
    {
        exchange(f.data(), f.size(), replies);
    }
    void tick(std::vector<Frame> &replies) override { exchange(nullptr, 0, replies); }
    bool wants_ticks() const override { return !failed_; }

  private:
    void exchange(const uint8_t *data, size_t len, std::vector<Frame> &replies)
    {
        if (failed_)
            return;
        if (::send(fd_, data ? data : reinterpret_cast<const uint8_t *>(""), len, 0) < 0)
            return fail(std::string("network peer: send: ") + std::strerror(errno));
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            int n = ::poll(&p, 1, kAnswerMs);
            if (n == 0)
                return fail("network peer: no answer");
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return fail(std::string("network peer: poll: ") + std::strerror(errno));
            }
            uint8_t buf[16384];
            ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return fail(std::string("network peer: recv: ") + std::strerror(errno));
            }
            if (got == 0)
                return;  // the end of the answer
            replies.emplace_back(buf, buf + got);
        }
    }

    int fd_ = -1;
};

}  // namespace

std::unique_ptr<NetPort> NetPort::open(const std::string &spec, std::string &error)
{
    if (spec.empty() || spec == "none")
        return std::make_unique<NullPort>();
    if (spec.rfind("unix:", 0) == 0) {
        auto p = std::make_unique<UnixDgramPort>();
        if (!p->open(spec.substr(5), error))
            return nullptr;
        return p;
    }
    if (spec == "slirp" || spec.rfind("slirp:", 0) == 0)
        return open_slirp_port(spec.size() > 5 ? spec.substr(6) : "", error);
    if (spec.rfind("tap:", 0) == 0)
        return open_tap_port(spec.substr(4), error);
    error = "unknown network back-end " + spec + " (none, unix:PATH, slirp[:FWD,...], tap:NAME)";
    return nullptr;
}

static uint64_t real_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

int HostPacer::ahead_ms(uint64_t virt)
{
    uint64_t real = real_ns();
    if (!started_) {
        started_ = true;
        virt0_ = virt;
        real0_ = real;
        return 0;
    }
    uint64_t v = virt - virt0_, r = real - real0_;
    if (v <= r)
        return 0;
    // Never more than a tenth of a second at once, so a long jump of the
    // virtual clock cannot freeze the host side.
    return int(std::min<uint64_t>((v - r + 999999) / 1000000, 100));
}

PcapWriter::~PcapWriter()
{
    if (f_)
        std::fclose(f_);
}

bool PcapWriter::open(const std::string &path, std::string &error)
{
    f_ = std::fopen(path.c_str(), "wb");
    if (!f_) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // Magic, version 2.4, zone 0, accuracy 0, snap length, Ethernet.
    const uint32_t hdr[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    std::fwrite(hdr, sizeof hdr, 1, f_);
    std::fflush(f_);
    return true;
}

void PcapWriter::write(uint64_t cycle, const uint8_t *data, size_t len)
{
    if (!f_)
        return;
    uint64_t us = cycle / (kCpuHz / 1000000);
    const uint32_t rec[4] = {uint32_t(us / 1000000), uint32_t(us % 1000000), uint32_t(len), uint32_t(len)};
    std::fwrite(rec, sizeof rec, 1, f_);
    std::fwrite(data, 1, len, f_);
    std::fflush(f_);
}

}  // namespace rov
