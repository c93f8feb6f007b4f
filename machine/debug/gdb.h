// GDB remote stub: one GDB thread per hardware thread, breakpoints held in
// the model (the guest's memory is never patched), usable with
// gdb-multiarch over TCP.
#pragma once

#include <cstdint>
#include <string>

namespace rov {

class Machine;

class GdbStub {
  public:
    GdbStub(Machine &m, int port);
    ~GdbStub();
    // Listens on 127.0.0.1:port and accepts one debugger. False on failure.
    bool wait_for_client();
    // Serves the debugger until the machine stops (or the debugger detaches,
    // after which the machine runs on freely).
    void serve();

  private:
    bool get_packet(std::string &out);
    void put_packet(const std::string &s);
    void handle(const std::string &p, bool &resume, bool &step);
    std::string read_regs(unsigned t);
    bool read_reg(unsigned t, unsigned n, uint32_t &v);
    void write_reg(unsigned t, unsigned n, uint32_t v);
    bool poll_interrupt();
    std::string stop_reply();

    Machine &m_;
    int port_;
    int listen_fd_ = -1, fd_ = -1;
    unsigned g_thread_ = 0;  // register and memory accesses
    unsigned c_thread_ = 0;  // the thread single steps apply to
    unsigned stop_thread_ = 0;
    bool detached_ = false;
    std::string inbuf_;
};

}  // namespace rov
