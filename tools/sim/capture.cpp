#include "tools/sim/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/bytes.h"

namespace atmoam::sim {

namespace {

constexpr uint32_t kPcapMagicMicroseconds = 0xA1B2C3D4;
constexpr uint16_t kPcapVersionMajor = 2;
constexpr uint16_t kPcapVersionMinor = 4;
constexpr uint32_t kSnapLength = 65535;
constexpr uint8_t kErfFlagVaryingLength = 0x04;

void put_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

struct SplitTime {
  uint32_t seconds;
  uint32_t nanoseconds;
};

SplitTime split(WallClock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  const auto s = ns / 1000000000;
  return SplitTime{static_cast<uint32_t>(s), static_cast<uint32_t>(ns - s * 1000000000)};
}

// ERF timestamps are 32.32 fixed point seconds.
uint32_t binary_fraction(uint32_t nanoseconds) {
  return static_cast<uint32_t>((uint64_t{nanoseconds} << 32) / 1000000000);
}

bool write_all(int fd, const std::vector<uint8_t>& bytes, std::string* why) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (why != nullptr) *why = std::string("capture write: ") + (n < 0 ? std::strerror(errno) : "wrote nothing");
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<uint8_t> pcap_file_header() {
  std::vector<uint8_t> h(kPcapFileHeaderSize, 0);
  put_be32(h.data() + 0, kPcapMagicMicroseconds);
  put_be16(h.data() + 4, kPcapVersionMajor);
  put_be16(h.data() + 6, kPcapVersionMinor);
  // bytes 8..15: time zone offset and accuracy, both 0
  put_be32(h.data() + 16, kSnapLength);
  put_be32(h.data() + 20, kLinkTypeErf);
  return h;
}

std::vector<uint8_t> captured_cell(const Record& rec, CellDirection dir, WallClock::time_point at) {
  const SplitTime t = split(at);
  constexpr std::size_t kErfRecordSize = kErfHeaderSize + kAtmCellSize;
  std::vector<uint8_t> out(kCapturedCellSize, 0);
  uint8_t* p = out.data();
  put_be32(p + 0, t.seconds);
  put_be32(p + 4, t.nanoseconds / 1000);
  put_be32(p + 8, kErfRecordSize);
  put_be32(p + 12, kErfRecordSize);

  uint8_t* erf = p + kPcapRecordHeaderSize;
  put_le32(erf + 0, binary_fraction(t.nanoseconds));
  put_le32(erf + 4, t.seconds);
  erf[8] = kErfTypeAtm;
  erf[9] = static_cast<uint8_t>(kErfFlagVaryingLength | static_cast<uint8_t>(dir));
  put_be16(erf + 10, kErfRecordSize);
  put_be16(erf + 12, 0);  // no cells lost
  put_be16(erf + 14, kAtmCellSize);
  std::memcpy(erf + kErfHeaderSize, rec.data(), kAtmCellSize);
  return out;
}

bool is_line_cell(const Record& rec) { return header_of(rec).vci != 0; }

CaptureWriter::~CaptureWriter() { close(); }

bool CaptureWriter::open(const std::string& path, std::string* why) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  cells_ = 0;
  error_.clear();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    if (why != nullptr) *why = "capture " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!write_all(fd_, pcap_file_header(), why)) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

bool CaptureWriter::is_open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fd_ >= 0;
}

bool CaptureWriter::write_cell(const Record& rec, CellDirection dir, WallClock::time_point at, std::string* why) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) {
    if (why != nullptr) *why = "capture: no file open";
    return false;
  }
  std::string failure;
  if (!write_all(fd_, captured_cell(rec, dir, at), &failure)) {
    if (error_.empty()) error_ = failure;
    if (why != nullptr) *why = failure;
    return false;
  }
  ++cells_;
  return true;
}

void CaptureWriter::close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::size_t CaptureWriter::cells_written() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cells_;
}

std::string CaptureWriter::error() const {
  std::lock_guard<std::mutex> lock(mu_);
  return error_;
}

}  // namespace atmoam::sim
