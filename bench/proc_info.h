// What /proc tells about a running process's memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace atmoam::bench {

// A "Name:   1234 kB" field of /proc/<pid>/status, in kB.
std::optional<uint64_t> status_kb(pid_t pid, const std::string& field);

// The [heap] mapping of /proc/<pid>/smaps: its size (the extent of the
// program break above the data segment) and its resident part, in kB.
// Both are 0 when the process has no heap mapping yet.
struct HeapInfo {
  uint64_t size_kb = 0;
  uint64_t rss_kb = 0;
  bool operator==(const HeapInfo&) const = default;
};
std::optional<HeapInfo> heap_info(pid_t pid);

// POSIX timers the process holds (entries of /proc/<pid>/timers).
std::optional<uint64_t> posix_timers(pid_t pid);

// Size of a file in bytes.
std::optional<uint64_t> file_size(const std::string& path);

}  // namespace atmoam::bench
