// A message for the user in a fixed buffer: atm-oamctl builds its texts
// with printf formats, without the C++ runtime library, so it fits the
// box's flash beside the daemon.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace atmoam::ctl {

struct Message {
  char text[384] = {};
};

// Sets the message; always false, for `return fail(why, ...)`.
__attribute__((format(printf, 2, 3))) inline bool fail(Message* why, const char* format, ...) {
  if (why == nullptr) return false;
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(why->text, sizeof why->text, format, ap);
  va_end(ap);
  return false;
}

// Milliseconds of the monotonic clock.
uint64_t now_ms();

}  // namespace atmoam::ctl
