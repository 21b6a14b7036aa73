// Reads the log that the preload library writes for the ATM PVC stand-in
// (env ATMOAM_ATM_LOG): one call a line, the call's name, then key=value
// fields, for example
//   socket domain=8 type=2 protocol=13 result=5
//   setsockopt fd=5 level=264 name=0x42020054 len=84 value=0100... result=0
//   bind fd=5 len=12 addr=0800... family=8 itf=0 vpi=1 vci=32 result=0
//   close fd=5 result=0
// A failed call ends in "result=-1 errno=<NAME>".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace atmoam::sim {

struct AtmCall {
  std::string call;  // "socket", "setsockopt", "bind" or "close"
  std::map<std::string, std::string> fields;
  std::string line;  // the line as logged, without its newline

  bool has(const std::string& key) const { return fields.count(key) != 0; }
  // A numeric field (decimal or 0x hex); nullopt when missing or not a number.
  std::optional<long long> number(const std::string& key) const;
  // A hex field as bytes; nullopt when missing or not hex.
  std::optional<std::vector<uint8_t>> bytes(const std::string& key) const;
  std::string text(const std::string& key) const;  // "" when missing
};

std::vector<AtmCall> parse_atm_log(const std::string& text);
// The calls logged in `path` so far; none when the file does not exist.
std::vector<AtmCall> read_atm_log(const std::string& path);

}  // namespace atmoam::sim
