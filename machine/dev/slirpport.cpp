// The user-mode network back-end (see netport.h): the box's frames go into
// libslirp, which answers ARP, DHCP and DNS itself and carries TCP and UDP
// over the host's own sockets.
#include <arpa/inet.h>
#include <poll.h>
#include <slirp/libslirp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "dev/netport.h"

namespace rov {

namespace {

class SlirpPort : public NetPort {
  public:
    ~SlirpPort() override
    {
        if (slirp_)
            slirp_cleanup(slirp_);
    }

    bool open(const std::string &args, std::string &error)
    {
        SlirpConfig cfg{};
        cfg.version = 4;
        cfg.restricted = 0;
        cfg.in_enabled = true;
        inet_pton(AF_INET, "10.0.2.0", &cfg.vnetwork);
        inet_pton(AF_INET, "255.255.255.0", &cfg.vnetmask);
        inet_pton(AF_INET, "10.0.2.2", &cfg.vhost);
        inet_pton(AF_INET, "10.0.2.15", &cfg.vdhcp_start);
        inet_pton(AF_INET, "10.0.2.3", &cfg.vnameserver);
        cfg.in6_enabled = false;
        cfg.vhostname = "rov7aze";
        cfg.if_mtu = 1500;
        cfg.if_mru = 1500;

        static const SlirpCb cb = {
            .send_packet = on_send,
            .guest_error = on_guest_error,
            .clock_get_ns = on_clock,
            .timer_new = nullptr,
            .timer_free = on_timer_free,
            .timer_mod = on_timer_mod,
            .register_poll_fd = [](int, void *) {},
            .unregister_poll_fd = [](int, void *) {},
            .notify = [](void *) {},
            .init_completed = nullptr,
            .timer_new_opaque = on_timer_new,
        };
        slirp_ = slirp_new(&cfg, &cb, this);
        if (!slirp_) {
            error = "slirp: could not start the user-mode network";
            return false;
        }
        return add_forwards(args, error);
    }

    void send(const Frame &f, std::vector<Frame> &replies) override
    {
        take_pending(replies);
        out_ = &replies;
        slirp_input(slirp_, f.data(), int(f.size()));
        serve(0);
        out_ = nullptr;
    }

    void tick(std::vector<Frame> &replies) override
    {
        take_pending(replies);
        out_ = &replies;
        serve(virtual_ns ? pacer_.ahead_ms(virtual_ns()) : 0);
        out_ = nullptr;
    }

    bool wants_ticks() const override { return true; }

  private:
    struct Timer {
        SlirpTimerId id;
        void *cb_opaque;
        int64_t expire_ms;  // -1: not armed
    };

    void take_pending(std::vector<Frame> &replies)
    {
        for (auto &f : pending_)
            replies.push_back(std::move(f));
        pending_.clear();
    }

    // "tcp:HOSTPORT:GUESTPORT" or "udp:...", comma-separated.
    bool add_forwards(const std::string &args, std::string &error)
    {
        size_t at = 0;
        while (at < args.size()) {
            size_t end = args.find(',', at);
            if (end == std::string::npos)
                end = args.size();
            std::string one = args.substr(at, end - at);
            at = end + 1;
            unsigned hport = 0, gport = 0;
            char proto[4] = {};
            char tail = 0;
            if (std::sscanf(one.c_str(), "%3[a-z]:%u:%u%c", proto, &hport, &gport, &tail) != 3 ||
                (std::strcmp(proto, "tcp") && std::strcmp(proto, "udp")) || !hport || hport > 65535 || !gport ||
                gport > 65535) {
                error = "slirp: bad forward " + one + " (tcp:HOSTPORT:GUESTPORT or udp:HOSTPORT:GUESTPORT)";
                return false;
            }
            in_addr host{}, guest{};
            inet_pton(AF_INET, "127.0.0.1", &host);
            inet_pton(AF_INET, "10.0.2.15", &guest);
            if (slirp_add_hostfwd(slirp_, proto[0] == 'u', host, int(hport), guest, int(gport)) < 0) {
                error = "slirp: cannot forward host port " + std::to_string(hport) + ": " + std::strerror(errno);
                return false;
            }
        }
        return true;
    }

    // Polls the host sockets (waiting up to `wait_ms`), lets slirp serve
    // them and runs its due timers; frames it sends land in *out_.
    void serve(int wait_ms)
    {
        uint32_t timeout = uint32_t(wait_ms);
        fds_.clear();
        slirp_pollfds_fill(slirp_, &timeout, on_add_poll, this);
        if (timeout > uint32_t(wait_ms))
            timeout = uint32_t(wait_ms);
        int n = ::poll(fds_.data(), fds_.size(), int(timeout));
        slirp_pollfds_poll(slirp_, n < 0, on_get_revents, this);
        int64_t now = int64_t(on_clock(this) / 1000000);
        for (auto &t : timers_)
            if (t.expire_ms >= 0 && t.expire_ms <= now) {
                t.expire_ms = -1;
                slirp_handle_timer(slirp_, t.id, t.cb_opaque);
            }
    }

    static SlirpPort *self(void *opaque) { return static_cast<SlirpPort *>(opaque); }

    static ssize_t on_send(const void *buf, size_t len, void *opaque)
    {
        SlirpPort *p = self(opaque);
        // Frames slirp produces outside a send or tick wait for the next one.
        auto *b = static_cast<const uint8_t *>(buf);
        if (p->out_)
            p->out_->emplace_back(b, b + len);
        else
            p->pending_.emplace_back(b, b + len);
        return ssize_t(len);
    }
    static void on_guest_error(const char *msg, void *) { std::fprintf(stderr, "slirp: %s\n", msg); }
    static int64_t on_clock(void *)
    {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
    static void *on_timer_new(SlirpTimerId id, void *cb_opaque, void *opaque)
    {
        SlirpPort *p = self(opaque);
        p->timers_.push_back(Timer{id, cb_opaque, -1});
        return reinterpret_cast<void *>(p->timers_.size());
    }
    static void on_timer_free(void *timer, void *opaque)
    {
        self(opaque)->timers_.at(reinterpret_cast<size_t>(timer) - 1).expire_ms = -1;
    }
    static void on_timer_mod(void *timer, int64_t expire_ms, void *opaque)
    {
        self(opaque)->timers_.at(reinterpret_cast<size_t>(timer) - 1).expire_ms = expire_ms;
    }
    static int on_add_poll(int fd, int events, void *opaque)
    {
        SlirpPort *p = self(opaque);
        short ev = 0;
        if (events & SLIRP_POLL_IN)
            ev |= POLLIN;
        if (events & SLIRP_POLL_OUT)
            ev |= POLLOUT;
        if (events & SLIRP_POLL_PRI)
            ev |= POLLPRI;
        p->fds_.push_back(pollfd{fd, ev, 0});
        return int(p->fds_.size() - 1);
    }
    static int on_get_revents(int idx, void *opaque)
    {
        SlirpPort *p = self(opaque);
        if (idx < 0 || size_t(idx) >= p->fds_.size())
            return 0;
        short r = p->fds_[size_t(idx)].revents;
        int out = 0;
        if (r & POLLIN)
            out |= SLIRP_POLL_IN;
        if (r & POLLOUT)
            out |= SLIRP_POLL_OUT;
        if (r & POLLPRI)
            out |= SLIRP_POLL_PRI;
        if (r & POLLERR)
            out |= SLIRP_POLL_ERR;
        if (r & POLLHUP)
            out |= SLIRP_POLL_HUP;
        return out;
    }

    Slirp *slirp_ = nullptr;
    std::vector<Frame> *out_ = nullptr;
    std::vector<Frame> pending_;
    std::vector<pollfd> fds_;
    std::vector<Timer> timers_;
    HostPacer pacer_;
};

}  // namespace

std::unique_ptr<NetPort> open_slirp_port(const std::string &args, std::string &error)
{
    auto p = std::make_unique<SlirpPort>();
    if (!p->open(args, error))
        return nullptr;
    return p;
}

}  // namespace rov
