#include "tools/sim/atm_log.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace atmoam::sim {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

AtmCall parse_line(const std::string& line) {
  AtmCall c;
  c.line = line;
  std::istringstream words(line);
  words >> c.call;
  std::string word;
  while (words >> word) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) {
      c.fields[word] = "";
    } else {
      c.fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
  }
  return c;
}

}  // namespace

std::optional<long long> AtmCall::number(const std::string& key) const {
  auto it = fields.find(key);
  if (it == fields.end() || it->second.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(it->second.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return v;
}

std::optional<std::vector<uint8_t>> AtmCall::bytes(const std::string& key) const {
  auto it = fields.find(key);
  if (it == fields.end() || it->second.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i < it->second.size(); i += 2) {
    const int hi = hex_digit(it->second[i]);
    const int lo = hex_digit(it->second[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string AtmCall::text(const std::string& key) const {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

std::vector<AtmCall> parse_atm_log(const std::string& text) {
  std::vector<AtmCall> calls;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) calls.push_back(parse_line(line));
  }
  return calls;
}

std::vector<AtmCall> read_atm_log(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream all;
  all << in.rdbuf();
  return parse_atm_log(all.str());
}

}  // namespace atmoam::sim
