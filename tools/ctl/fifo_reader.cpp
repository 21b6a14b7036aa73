#include "tools/ctl/fifo_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "tools/ctl/daemon_pid.h"

namespace atmoam::ctl {

namespace {

constexpr mode_t kFifoMode = 0644;
constexpr mode_t kPrivateFifoMode = 0600;
// How often a watched writer is looked for.
constexpr uint32_t kWatchStepMs = 100;

timespec time_left(uint64_t deadline_ms, bool watching) {
  const uint64_t now = now_ms();
  if (now >= deadline_ms) return timespec{0, 0};
  // A wait longer than 32 bits of milliseconds (49 days) is taken in
  // steps of that: the caller polls again. The divisions stay 32-bit,
  // which keeps the C library's long division out of the client.
  const uint64_t left_ms = deadline_ms - now;
  uint32_t left = left_ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left_ms);
  if (watching && left > kWatchStepMs) left = kWatchStepMs;
  return timespec{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
}

}  // namespace

uint64_t now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  // tv_nsec is below 10^9: a 32-bit division.
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint32_t>(t.tv_nsec) / 1000000u;
}

FifoReader::~FifoReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool FifoReader::open(const char* path, Message* why) {
  std::snprintf(path_, sizeof path_, "%s", path);
  created_ = ::mkfifo(path_, kFifoMode) == 0;
  if (!created_ && errno != EEXIST) return fail(why, "cannot create the FIFO %s: %s", path_, std::strerror(errno));
  return reopen(why);
}

bool FifoReader::open_private(const char* path, Message* why) {
  std::snprintf(path_, sizeof path_, "%s", path);
  struct stat st {};
  if (::lstat(path_, &st) == 0 && S_ISFIFO(st.st_mode) && (st.st_mode & 077) != 0) ::unlink(path_);
  created_ = ::mkfifo(path_, kPrivateFifoMode) == 0;
  if (!created_ && errno != EEXIST) return fail(why, "cannot create the FIFO %s: %s", path_, std::strerror(errno));
  return reopen(why);
}

void FifoReader::remove_if_created() {
  if (created_) ::unlink(path_);
  created_ = false;
}

// The fresh descriptor is opened before the old one is closed. A pipe
// that has no reader for a moment drops what it holds: a report the
// daemon wrote after the hang-up was seen (a reader opened while the
// previous report's writer still held the FIFO sees that writer's close as
// a hang-up) would be lost, and the wait for it would run into its bound.
bool FifoReader::reopen(Message* why) {
  const int fd = ::open(path_, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  if (fd_ < 0) return fail(why, "cannot open the FIFO %s: %s", path_, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    return fail(why, "%s exists and is not a FIFO", path_);
  }
  return true;
}

FifoReader::Result FifoReader::read_record(uint8_t* out, std::size_t size, uint64_t deadline_ms,
                                           const sigset_t& wait_mask, const volatile sig_atomic_t* stop, Message* why) {
  std::size_t got = 0;
  for (;;) {
    if (stop != nullptr && *stop) return Result::kInterrupted;
    if (now_ms() >= deadline_ms) return Result::kTimeout;
    if (watch_pid_ != 0 && !process_alive(watch_pid_)) return Result::kGone;
    pollfd p{fd_, POLLIN, 0};
    const timespec left = time_left(deadline_ms, watch_pid_ != 0);
    const int r = ::ppoll(&p, 1, &left, &wait_mask);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      fail(why, "poll on %s: %s", path_, std::strerror(errno));
      return Result::kError;
    }
    if (r == 0) continue;
    const ssize_t n = ::read(fd_, out + got, size - got);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) {
      fail(why, "read from %s: %s", path_, std::strerror(errno));
      return Result::kError;
    }
    if (n == 0) {
      // A writer came and went. A record cut short is an error; without
      // any data, wait on a fresh descriptor (the old one would report the
      // hang-up for ever).
      if (got > 0) {
        fail(why, "%s: the daemon wrote %u of %u bytes", path_, static_cast<unsigned>(got),
             static_cast<unsigned>(size));
        return Result::kError;
      }
      if (!reopen(why)) return Result::kError;
      continue;
    }
    got += static_cast<std::size_t>(n);
    if (got == size) return Result::kRecord;
  }
}

}  // namespace atmoam::ctl
