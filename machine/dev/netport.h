// The host side of the Ethernet port: where the frames the box sends go and
// where the frames it receives come from.
//
// The Unix-domain datagram back-end ("unix:PATH") carries one raw Ethernet
// frame (no frame check sequence) per datagram to a peer bound at PATH. It
// runs in lock step so a run stays deterministic: after every frame the
// model sends, and at every tick while the receiver runs, the model waits
// for the peer's answer, which is any number of frames followed by one empty
// datagram. A tick is itself an empty datagram. Frames the peer sends reach
// the box a fixed latency after the frame or tick they answer.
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

    // "" (no peer: frames are dropped), "unix:PATH".
    static std::unique_ptr<NetPort> open(const std::string &spec, std::string &error);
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
