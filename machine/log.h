// Model diagnostics on the host's standard error. Guest errors (a device or
// the firmware given something it cannot do) are reported, never fatal.
#pragma once

#include <cstdarg>

namespace rov {

void log_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Logs a message the first time this exact text is produced.
void log_once(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A guest did something the hardware would not accept; counted and logged.
void guest_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
unsigned guest_error_count();
// Silences model diagnostics (tests that provoke them on purpose).
void log_set_quiet(bool quiet);

}  // namespace rov
