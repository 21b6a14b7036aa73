// A capture of the cells that cross the simulated line, in a file that
// Wireshark and tshark open and decode as ATM OAM cells: pcap with link
// type 197 (ERF), one ERF record of type 3 (ATM) per cell, holding the
// 4-byte cell header without HEC and the 48-byte payload, stamped with
// the time the cell crossed.
//
// The ERF interface number tells the direction: 0 for cells the daemon
// sent towards the line, 1 for cells the far end sent to the daemon.
//
// Every multi-byte field is written byte by byte in its own byte order:
// the pcap headers big-endian (the magic says so), the ERF timestamp
// little-endian and the rest of the ERF header big-endian, as ERF has them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tools/sim/records.h"

namespace atmoam::sim {

enum class CellDirection : uint8_t { kFromDaemon = 0, kToDaemon = 1 };

inline constexpr uint32_t kLinkTypeErf = 197;
inline constexpr uint8_t kErfTypeAtm = 3;
inline constexpr std::size_t kPcapFileHeaderSize = 24;
inline constexpr std::size_t kPcapRecordHeaderSize = 16;
inline constexpr std::size_t kErfHeaderSize = 16;
inline constexpr std::size_t kAtmCellSize = 52;  // header without HEC, payload
inline constexpr std::size_t kCapturedCellSize = kPcapRecordHeaderSize + kErfHeaderSize + kAtmCellSize;

using WallClock = std::chrono::system_clock;

// The 24-byte pcap file header: microsecond timestamps, link type ERF.
std::vector<uint8_t> pcap_file_header();
// One pcap record: its 16-byte header, then the ERF record of the cell in
// bytes 0..51 of `rec`.
std::vector<uint8_t> captured_cell(const Record& rec, CellDirection dir, WallClock::time_point at);

// Whether a record is a cell on the line rather than a command or the
// registration record (header VCI 0).
bool is_line_cell(const Record& rec);

// Writes the file. One write per cell, so the file on disk is always a
// whole capture, even when the process is killed. Safe to call from any
// thread.
class CaptureWriter {
 public:
  CaptureWriter() = default;
  ~CaptureWriter();
  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;

  // Creates (or truncates) the file and writes the file header.
  bool open(const std::string& path, std::string* why = nullptr);
  bool is_open() const;
  // Appends one cell; false (and why) when the file is not open or the
  // write failed.
  bool write_cell(const Record& rec, CellDirection dir, WallClock::time_point at = WallClock::now(),
                  std::string* why = nullptr);
  void close();

  std::size_t cells_written() const;
  // The first write error, if any, as text.
  std::string error() const;

 private:
  mutable std::mutex mu_;
  int fd_ = -1;
  std::size_t cells_ = 0;
  std::string error_;
};

}  // namespace atmoam::sim
