// The TAP back-end (see netport.h): frames go to and come from a TAP device
// of the host, one frame per read or write.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dev/netport.h"

namespace rov {

namespace {

// The host's TAP attach request and its flags: a layer-2 device, frames
// without a packet-information prefix.
constexpr unsigned long kTunSetIff = 0x400454ca;
constexpr short kIffTap = 0x0002;
constexpr short kIffNoPi = 0x1000;

class TapPort : public NetPort {
  public:
    ~TapPort() override
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    bool open(const std::string &name, std::string &error)
    {
        if (name.empty() || name.size() >= IFNAMSIZ) {
            error = "tap: a device name of 1 to " + std::to_string(IFNAMSIZ - 1) + " characters is needed";
            return false;
        }
        fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            error = std::string("tap: /dev/net/tun: ") + std::strerror(errno);
            return false;
        }
        ifreq ifr{};
        ifr.ifr_flags = kIffTap | kIffNoPi;
        std::memcpy(ifr.ifr_name, name.data(), name.size());
        if (::ioctl(fd_, kTunSetIff, &ifr) < 0) {
            error = "tap: " + name + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    void send(const Frame &f, std::vector<Frame> &replies) override
    {
        // A full queue or a device that is down drops the frame, as a cable
        // to a switch would.
        if (::write(fd_, f.data(), f.size()) < 0 && errno != EAGAIN && errno != EIO)
            return fail(std::string("tap: write: ") + std::strerror(errno));
        drain(0, replies);
    }

    void tick(std::vector<Frame> &replies) override
    {
        drain(virtual_ns ? pacer_.ahead_ms(virtual_ns()) : 0, replies);
    }

    bool wants_ticks() const override { return !failed_; }

  private:
    void drain(int wait_ms, std::vector<Frame> &replies)
    {
        if (failed_)
            return;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0)
            return;
        for (;;) {
            uint8_t buf[16384];
            ssize_t got = ::read(fd_, buf, sizeof buf);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN)
                    fail(std::string("tap: read: ") + std::strerror(errno));
                return;
            }
            if (got > 0)
                replies.emplace_back(buf, buf + got);
        }
    }

    int fd_ = -1;
    HostPacer pacer_;
};

}  // namespace

std::unique_ptr<NetPort> open_tap_port(const std::string &name, std::string &error)
{
    auto p = std::make_unique<TapPort>();
    if (!p->open(name, error))
        return nullptr;
    return p;
}

}  // namespace rov
