#include "bench/proc_info.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace atmoam::bench {

namespace {

std::string proc_path(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// RAII for the stdio streams of /proc files.
struct File {
  explicit File(const std::string& path) : f(std::fopen(path.c_str(), "r")) {}
  ~File() {
    if (f != nullptr) std::fclose(f);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  FILE* f;
};

// The kB value of a "Name:  value kB" line, when the line is that field.
std::optional<uint64_t> field_kb(const char* line, const char* name) {
  const std::size_t n = std::strlen(name);
  if (std::strncmp(line, name, n) != 0 || line[n] != ':') return std::nullopt;
  unsigned long long v = 0;
  if (std::sscanf(line + n + 1, "%llu", &v) != 1) return std::nullopt;
  return static_cast<uint64_t>(v);
}

bool ends_with(const char* line, const char* tail) {
  std::size_t len = std::strlen(line);
  while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == ' ')) --len;
  const std::size_t n = std::strlen(tail);
  return len >= n && std::strncmp(line + len - n, tail, n) == 0;
}

// Mapping lines begin with the address range ("start-end"), field lines
// with "Name:".
bool is_mapping_line(const char* line) {
  const char* space = std::strchr(line, ' ');
  const char* dash = std::strchr(line, '-');
  return space != nullptr && dash != nullptr && dash < space && space[-1] != ':';
}

}  // namespace

std::optional<uint64_t> status_kb(pid_t pid, const std::string& field) {
  File in(proc_path(pid, "status"));
  if (in.f == nullptr) return std::nullopt;
  char line[512];
  while (std::fgets(line, sizeof line, in.f) != nullptr) {
    if (auto v = field_kb(line, field.c_str())) return v;
  }
  return std::nullopt;
}

std::optional<HeapInfo> heap_info(pid_t pid) {
  File in(proc_path(pid, "smaps"));
  if (in.f == nullptr) return std::nullopt;
  HeapInfo heap;
  bool in_heap = false;
  char line[512];
  while (std::fgets(line, sizeof line, in.f) != nullptr) {
    if (is_mapping_line(line)) {
      in_heap = ends_with(line, "[heap]");
      continue;
    }
    if (!in_heap) continue;
    if (auto v = field_kb(line, "Size")) heap.size_kb += *v;
    if (auto v = field_kb(line, "Rss")) heap.rss_kb += *v;
  }
  return heap;
}

std::optional<uint64_t> posix_timers(pid_t pid) {
  File in(proc_path(pid, "timers"));
  if (in.f == nullptr) return std::nullopt;
  uint64_t n = 0;
  char line[512];
  while (std::fgets(line, sizeof line, in.f) != nullptr) {
    if (std::strncmp(line, "ID:", 3) == 0) ++n;
  }
  return n;
}

std::optional<uint64_t> file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace atmoam::bench
