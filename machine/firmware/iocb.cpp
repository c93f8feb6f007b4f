#include "firmware/iocb.h"

#include <cstring>
#include <vector>

#include "log.h"

namespace rov {

namespace {

// Field indexes (64-bit words) of the request record.
enum { F_CODE, F_STATUS, F_HANDLE, F_FLAGS, F_PSIZE, P0, P1, P2, P3, P4 };
// Environment block: index, name address, name length, value address,
// value length. Buffer block: offset, address, length, returned length.
enum { ENV_INDEX = P0, ENV_NAME = P1, ENV_NAME_LEN = P2, ENV_VAL = P3, ENV_VAL_LEN = P4 };
enum { BUF_OFFSET = P0, BUF_ADDR = P1, BUF_LEN = P2, BUF_RETLEN = P3 };
enum { EXIT_STATUS = P0 };

// A kernel address is stored sign-extended to 64 bits.
bool address(uint64_t field, uint32_t &va)
{
    uint64_t ext = uint64_t(int64_t(int32_t(uint32_t(field))));
    if (ext != field)
        return false;
    va = uint32_t(field);
    return true;
}

}  // namespace

int64_t IocbServer::serve(GuestMemory &mem, uint32_t va)
{
    uint64_t f[kSize / 8];
    if (!mem.read(va, f, kSize)) {
        guest_error("firmware: request record at 0x%08x is not readable", va);
        return kErrInvalid;
    }
    int64_t status;
    switch (f[F_CODE]) {
    case kGetEnv:
        status = getenv(mem, f);
        break;
    case kGetStdHandle:
        f[F_HANDLE] = kConsoleHandle;
        status = kOk;
        break;
    case kWrite:
        status = write(mem, f);
        break;
    case kExit:
        if (exit_)
            exit_(int(int64_t(f[EXIT_STATUS])));
        status = kOk;
        break;
    default:
        guest_error("firmware: unsupported request code %llu", (unsigned long long)f[F_CODE]);
        status = kErrUnsupported;
        break;
    }
    f[F_STATUS] = uint64_t(status);
    if (!mem.write(va, f, kSize)) {
        guest_error("firmware: request record at 0x%08x is not writable", va);
        return kErrInvalid;
    }
    return status;
}

int64_t IocbServer::getenv(GuestMemory &mem, const uint64_t *f)
{
    uint32_t name_va, val_va;
    uint64_t name_len = f[ENV_NAME_LEN], val_len = f[ENV_VAL_LEN];
    if (!address(f[ENV_NAME], name_va) || !address(f[ENV_VAL], val_va) || name_len > kMaxLen ||
        val_len > kMaxLen) {
        guest_error("firmware: getenv with a bad name or value buffer");
        return kErrInvalid;
    }
    std::string name(name_len, '\0');
    if (name_len && !mem.read(name_va, name.data(), uint32_t(name_len))) {
        guest_error("firmware: getenv name at 0x%08x is not readable", name_va);
        return kErrInvalid;
    }
    auto it = env_.find(name);
    if (it == env_.end())
        return kErrNoVar;
    if (val_len == 0)
        return kOk;
    // The value, cut to fit the buffer, always terminated.
    std::string v = it->second.substr(0, val_len - 1);
    if (!mem.write(val_va, v.c_str(), uint32_t(v.size() + 1))) {
        guest_error("firmware: getenv value buffer at 0x%08x is not writable", val_va);
        return kErrInvalid;
    }
    return kOk;
}

int64_t IocbServer::write(GuestMemory &mem, uint64_t *f)
{
    if (f[F_HANDLE] != kConsoleHandle) {
        guest_error("firmware: write to unknown handle %llu", (unsigned long long)f[F_HANDLE]);
        return kErrBadHandle;
    }
    uint32_t va;
    uint64_t len = f[BUF_LEN];
    if (!address(f[BUF_ADDR], va) || len > kMaxLen) {
        guest_error("firmware: write with a bad buffer");
        return kErrInvalid;
    }
    std::vector<char> buf(len);
    if (len && !mem.read(va, buf.data(), uint32_t(len))) {
        guest_error("firmware: write buffer at 0x%08x (%llu bytes) is not readable", va,
                    (unsigned long long)len);
        return kErrInvalid;
    }
    if (console_ && len)
        console_(buf.data(), len);
    f[BUF_RETLEN] = len;
    return kOk;
}

}  // namespace rov
