#include "tools/ctl/fifo_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace atmoam::ctl {

namespace {

constexpr mode_t kFifoMode = 0644;

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

timespec time_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
  if (left <= 0) return timespec{0, 0};
  return timespec{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
}

}  // namespace

FifoReader::~FifoReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool FifoReader::open(const std::string& path, std::string* why) {
  path_ = path;
  created_ = ::mkfifo(path.c_str(), kFifoMode) == 0;
  if (!created_ && errno != EEXIST) {
    *why = errno_text("cannot create the FIFO " + path);
    return false;
  }
  return reopen(why);
}

void FifoReader::remove_if_created() {
  if (created_) ::unlink(path_.c_str());
  created_ = false;
}

bool FifoReader::reopen(std::string* why) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    *why = errno_text("cannot open the FIFO " + path_);
    return false;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    *why = path_ + " exists and is not a FIFO";
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

FifoReader::Result FifoReader::read_record(uint8_t* out, std::size_t size, Clock::time_point deadline,
                                           const sigset_t& wait_mask, const volatile sig_atomic_t* stop,
                                           std::string* why) {
  std::size_t got = 0;
  for (;;) {
    if (stop != nullptr && *stop) return Result::kInterrupted;
    if (Clock::now() >= deadline) return Result::kTimeout;
    pollfd p{fd_, POLLIN, 0};
    const timespec left = time_left(deadline);
    const int r = ::ppoll(&p, 1, &left, &wait_mask);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *why = errno_text("poll on " + path_);
      return Result::kError;
    }
    if (r == 0) continue;
    const ssize_t n = ::read(fd_, out + got, size - got);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) {
      *why = errno_text("read from " + path_);
      return Result::kError;
    }
    if (n == 0) {
      // A writer came and went. A record cut short is an error; without
      // any data, wait on a fresh descriptor (the old one would report the
      // hang-up for ever).
      if (got > 0) {
        *why = path_ + ": the daemon wrote " + std::to_string(got) + " of " + std::to_string(size) + " bytes";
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
