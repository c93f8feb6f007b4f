// The firmware's request interface: the kernel calls the firmware entry with
// (handle, address of a 120-byte request record), every field a 64-bit
// little-endian word:
//   0 function code, 8 status (set here), 16 handle, 24 flags,
//   32 parameter size, 40.. parameter block (up to 80 bytes).
// Served: 22 get an environment variable, 9 get the standard handle,
// 14 write (to the console), 1 exit. Anything else, and any request whose
// pointers or lengths the firmware cannot follow, gets an error status and
// a logged guest error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace rov {

// Kernel-virtual memory as the firmware reaches it.
class GuestMemory {
  public:
    virtual ~GuestMemory() = default;
    virtual bool read(uint32_t va, void *dst, uint32_t len) = 0;
    virtual bool write(uint32_t va, const void *src, uint32_t len) = 0;
};

class IocbServer {
  public:
    static constexpr uint32_t kSize = 120;
    enum Code : uint64_t { kExit = 1, kGetStdHandle = 9, kWrite = 14, kGetEnv = 22 };
    // Status values (negative: errors).
    static constexpr int64_t kOk = 0, kErrUnsupported = -1, kErrInvalid = -2, kErrBadHandle = -3,
                             kErrNoVar = -6;
    static constexpr uint64_t kConsoleHandle = 1;
    // Longest buffer the firmware follows in one request.
    static constexpr uint64_t kMaxLen = 1u << 24;

    IocbServer(const std::map<std::string, std::string> &env,
               std::function<void(const char *, size_t)> console, std::function<void(int)> exit)
        : env_(env), console_(std::move(console)), exit_(std::move(exit))
    {
    }

    // Serves the request at `va`; returns the dispatcher's result (the
    // request's status, or an error when the record itself is unreachable).
    int64_t serve(GuestMemory &mem, uint32_t va);

  private:
    int64_t getenv(GuestMemory &mem, const uint64_t *f);
    int64_t write(GuestMemory &mem, uint64_t *f);

    const std::map<std::string, std::string> &env_;
    std::function<void(const char *, size_t)> console_;
    std::function<void(int)> exit_;
};

}  // namespace rov
