// The host side of a UART: where transmitted bytes go and received bytes
// come from. UART0 is the terminal (standard input and output, raw mode when
// standard input is a terminal); the other UARTs are unattached by default
// and can be attached to files or to a Unix-domain socket.
//
// Attachments (MachineConfig::uart_attach):
//   ""            default: standard input/output for UART0, nothing otherwise
//   "stdio"       standard input and output
//   "null"        output discarded, no input
//   "file:OUT"    output written to the file OUT, no input
//   "file:OUT,IN" output to OUT, input read from the file IN
//   "unix:PATH"   a listening Unix-domain socket; one client at a time
//   "script:FILE" output to standard output, input typed from a script
//                 that waits for the guest's output (ScriptPort below)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rov {

class HostPort {
  public:
    static constexpr int kNone = -1;  // nothing to read now
    static constexpr int kEof = -2;   // no more input, ever

    virtual ~HostPort() = default;
    virtual void put(uint8_t c) = 0;
    // The next input byte, kNone or kEof. Ports whose reads may wait for the
    // host (pipes) say so with may_block(); they are read only while the
    // guest listens for input.
    virtual int get() = 0;
    virtual bool may_block() const { return false; }
    virtual bool interactive() const { return false; }
    virtual void flush() {}

    // Interactive terminals: the host typed the quit escape (Ctrl-A x).
    std::function<void()> on_quit;

    // Builds a port from its attachment text; nullptr (with
    // `error` set) when it cannot be opened. `uart` is the port number.
    static std::unique_ptr<HostPort> open(const std::string &attachment, unsigned uart,
                                          std::string &error);
};

// Input typed by a script, in step with the guest's output, so that a test
// can type a key exactly when the guest is ready for it: the run stays the
// same, instruction for instruction, however fast the host is. Script lines:
//   wait TEXT   hold the input until TEXT has appeared in the output (after
//               what the previous wait matched)
//   send TEXT   type TEXT
//   timeout S   a wait that lasts more than S virtual seconds (default
//               60) ends the run (on_stuck)
//   stop        end the run there (as a power-off: status 0), e.g. to
//               measure a boot up to a prompt
//   # ...       a comment (blank lines are skipped too)
// TEXT takes the escapes \n \r \t \e \\ \xHH and ^X for a control
// character (^? is DEL, \^ a plain caret); leading and trailing blanks are
// kept when TEXT is quoted ("..."). When the script ends, so does the input.
class ScriptPort : public HostPort {
  public:
    // The script's steps from its text; false (with `error` set, naming the
    // line) when a line is not understood.
    bool parse(const std::string &text, std::string &error);
    // Where the output also goes (none: kept only for matching).
    std::unique_ptr<HostPort> sink;
    // The virtual clock in cycles, and what to do when a wait lasts too
    // long (an idle guest would otherwise wait for ever at no cost).
    std::function<uint64_t()> clock;
    std::function<void(const std::string &why)> on_stuck;
    std::function<void()> on_stop;  // the script's "stop" step
    void put(uint8_t c) override;
    int get() override;
    void flush() override;

  private:
    struct Step {
        bool wait;
        std::string text;
        bool stop = false;
    };
    std::vector<Step> steps_;
    size_t step_ = 0, pos_ = 0;
    double timeout_s_ = 60;
    uint64_t wait_since_ = UINT64_MAX;
    std::string seen_;  // output since the last match
};

// A port for tests: output collected in a string, input from a string.
class StringPort : public HostPort {
  public:
    std::string out, in;
    size_t pos = 0;
    bool eof_at_end = true;
    void put(uint8_t c) override { out.push_back(char(c)); }
    int get() override
    {
        if (pos < in.size())
            return uint8_t(in[pos++]);
        return eof_at_end ? kEof : kNone;
    }
};

}  // namespace rov
