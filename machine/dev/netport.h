// The host side of the Ethernet port: where the frames the box sends go and
// where the frames it receives come from.
//
// The Unix-domain datagram back-end ("unix:PATH") carries one raw Ethernet
// frame (no frame check sequence) per datagram to a peer bound at PATH. It
// runs in lock step so a run stays deterministic: after every frame the
// model sends, and at every tick while the receiver runs, the model waits
// for the peer's answer, which is any number of frames followed by one empty
// datagram. A tick is itself an empty datagram. Frames the peer sends reach
// the box a fixed latency after the frame or tick they answer. A datagram
// shorter than an Ethernet header that starts with '!' is a command to the
// port instead, taking effect in line with the frames around it:
// "!cable MS" pulls the cable and plugs it back MS milliseconds later.
//
// The user-mode back-end ("slirp[:FWD,...]") gives the box a private network
// 10.0.2.0/24 whose router, 10.0.2.2, is the host itself: DHCP offers the box
// 10.0.2.15, 10.0.2.3 answers name queries, and connections the box opens to
// outside addresses are made by the model with ordinary host sockets, so no
// privileges are needed. Each FWD, "tcp:HOSTPORT:GUESTPORT" or
// "udp:HOSTPORT:GUESTPORT", forwards a port of the host's loopback address
// to the box. It cannot be deterministic: while the box listens, virtual
// time is held back so it never runs ahead of the host's clock, and the
// host's sockets are served at every tick.
//
// The TAP back-end ("tap:NAME") exchanges frames with the host's TAP device
// NAME (made by the caller, who may need privileges for that), so the
// host's own tools are the box's peers. It is paced like slirp.
//
// Any back-end can also write every frame, in both directions, to a pcap
// capture file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rov {

using Frame = std::vector<uint8_t>;

class NetPort {
  public:
    virtual ~NetPort();
    // Sends one frame from the box; the answers (if any) are appended to
    // `replies` in order.
    virtual void send(const Frame &f, std::vector<Frame> &replies) = 0;
    // A tick while the box listens: frames the peer wants to send now.
    virtual void tick(std::vector<Frame> &replies) { (void)replies; }
    // True when ticks are wanted (the peer may start traffic of its own).
    virtual bool wants_ticks() const { return false; }
    // Set when the peer stopped answering: the run cannot go on.
    std::function<void(const std::string &)> on_failure;
    // The model's virtual time in nanoseconds, for back-ends paced by the
    // host's clock.
    std::function<uint64_t()> virtual_ns;

    // "" (no peer: frames are dropped), "unix:PATH", "slirp[:FWD,...]",
    // "tap:NAME".
    static std::unique_ptr<NetPort> open(const std::string &spec, std::string &error);

  protected:
    // The peer is gone for good: reports it once through on_failure.
    void fail(const std::string &why)
    {
        failed_ = true;
        if (on_failure)
            on_failure(why);
    }
    bool failed_ = false;
};

std::unique_ptr<NetPort> open_slirp_port(const std::string &args, std::string &error);
std::unique_ptr<NetPort> open_tap_port(const std::string &name, std::string &error);

// Holds virtual time back to the host's: wait() sleeps (up to a cap) while
// the virtual clock is ahead of the real one, counted from the first call,
// polling the given descriptors meanwhile.
class HostPacer {
  public:
    // The milliseconds to wait now; 0 when virtual time is not ahead.
    int ahead_ms(uint64_t virtual_ns);

  private:
    bool started_ = false;
    uint64_t virt0_ = 0;
    uint64_t real0_ = 0;
};

// Writes frames in the classic pcap format (link type Ethernet), time stamps
// from virtual time.
class PcapWriter {
  public:
    ~PcapWriter();
    bool open(const std::string &path, std::string &error);
    void write(uint64_t cycle, const uint8_t *data, size_t len);
    bool is_open() const { return f_ != nullptr; }

  private:
    FILE *f_ = nullptr;
};

}  // namespace rov
