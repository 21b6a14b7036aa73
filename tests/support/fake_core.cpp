#include "tests/support/fake_core.h"

#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "daemon/script_wait.h"
#include "event/event.h"
#include "timer/timer.h"

namespace atmoam::test {

MemStream::MemStream() : file_(open_memstream(&data_, &size_)) {}

MemStream::~MemStream() {
  if (file_ != nullptr) std::fclose(file_);
  std::free(data_);
}

std::string MemStream::all() {
  std::fflush(file_);
  return flushed();
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/atmoam-unit-XXXXXX";
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

FakeCore::FakeCore(int pid) : pid_setter_(sys, pid), core(sys, out_.file(), err_.file(), states_) {
  core.run_dir = run_dir_.path().c_str();
  core.loop.slots = &slots_;
  register_script_wait(core, answer_while_script_runs);  // as daemon_main does
}

std::string FakeCore::new_output() {
  const std::string all = output();
  std::string fresh = all.substr(std::min(seen_, all.size()));
  seen_ = all.size();
  return fresh;
}

int FakeCore::run_timer_expiries() { return atmoam::run_timer_expiries(core); }

int FakeCore::advance(std::chrono::nanoseconds d) {
  const int64_t target = sys.now_ns() + d.count();
  int ran = run_timer_expiries();
  while (sys.advance_to_next(std::chrono::nanoseconds(target - sys.now_ns()))) ran += run_timer_expiries();
  return ran;
}

void FakeCore::step() { daemon_step(core); }

void FakeCore::receive(const OamRecord& rec, uint32_t source_port) {
  sys.inject(rec, source_port);
  step();
}

OamRecord with_crc(OamRecord rec) {
  fill_crc10(&rec);
  return rec;
}

OamRecord make_cell(uint32_t vpi, uint32_t vci, uint32_t pti, uint8_t type, uint8_t indication, uint32_t tag) {
  OamRecord r{};
  build_oam_cell(&r, vpi, vci, pti, type, indication, tag);
  return with_crc(r);
}

}  // namespace atmoam::test
