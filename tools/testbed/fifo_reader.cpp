#include "tools/testbed/fifo_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace atmoam::testbed {

namespace {

bool failed(std::string* why, const std::string& what) {
  *why = what + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool FifoReader::open_now(const std::string& path, std::string* why) {
  if (::mkfifo(path.c_str(), 0644) != 0 && errno != EEXIST) return failed(why, "mkfifo " + path);
  fd_.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd_.ok()) return failed(why, "open " + path);
  return true;
}

bool FifoReader::open_blocking(const std::string& path, std::string* why) {
  fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd_.ok()) return failed(why, "open " + path);
  ::fcntl(fd_.get(), F_SETFL, O_NONBLOCK);
  return true;
}

bool FifoReader::read_all(std::vector<uint8_t>* bytes, std::chrono::milliseconds timeout, std::string* why) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bytes->clear();
  for (;;) {
    uint8_t buf[256];
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n > 0) {
      bytes->insert(bytes->end(), buf, buf + n);
      continue;
    }
    // A FIFO reports its end only once a writer came and went.
    if (n == 0 && !bytes->empty()) return true;
    if (n < 0 && errno != EAGAIN) return failed(why, "read");
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      *why = "no whole report on the FIFO within " + std::to_string(timeout.count()) + " ms (" +
             std::to_string(bytes->size()) + " bytes)";
      return false;
    }
    pollfd p{fd_.get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
    if (n == 0 && (p.revents & POLLIN) == 0 && (p.revents & POLLHUP) != 0) {
      // Writer gone without writing: wait no longer.
      *why = "the writer closed the FIFO without writing";
      return false;
    }
  }
}

std::vector<uint8_t> FifoReader::read_now() {
  std::vector<uint8_t> bytes;
  uint8_t buf[256];
  for (ssize_t n; (n = ::read(fd_.get(), buf, sizeof buf)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
  return bytes;
}

}  // namespace atmoam::testbed
