#include "tests/process/daemon_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/testbed/fd.h"

namespace atmoam::ptest {

namespace {

using Clock = std::chrono::steady_clock;
using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

// Between two looks at /proc while waiting for a state; each wait is
// bounded by its timeout.
constexpr milliseconds kRecheck{1};

// Idle detection (poll_wait, idle_now, wait_idle) reads the daemon's wait
// from outside and depends on:
// - the daemon's receive wait being either recvmmsg blocked on its netlink
//   socket (where nothing else can end the wait; its signal handlers end
//   it) or poll or ppoll over that socket (or -1 for a socket it cannot
//   use), the pipe its signal handlers write to and a report FIFO's
//   descriptor; the wait while the event script runs being such a poll:
//   any other wait is reported as such (foreign_wait_text) rather than
//   read;
// - the system call numbers of <sys/syscall.h> as the test is built:
//   daemon and test built for the same ABI (not a 32-bit daemon, not one
//   under qemu-user, whose /proc/<pid>/syscall shows the emulator's);
// - /proc/<pid>/syscall ("nr arg0 .. arg5 sp pc" in hex, "running", or a
//   negative number outside a system call), poll's arguments (pollfd
//   array, count, int timeout in ms), ppoll's (array, count, timespec
//   pointer, null without a bound) and recvmmsg's (the descriptor first);
// - the layout of struct pollfd, the same in the daemon as here, read from
//   /proc/<pid>/mem at the array's address;
// - /proc/net/netlink (Rmem in the 5th column, Inode in the 10th) for the
//   sockets' queues, FIONREAD through /proc/<pid>/fd for the pipes', and
//   the context switch counts of /proc/<pid>/status to tell that the
//   daemon did not run between two looks.
// A change of any of these must come with a change here.
#ifdef SYS_poll
constexpr long kSysPoll = SYS_poll;
#else
constexpr long kSysPoll = -1;  // no poll(2) on this architecture, only ppoll
#endif
constexpr long kSysPpoll = SYS_ppoll;
constexpr long kSysRecvmmsg = SYS_recvmmsg;
static_assert(sizeof(pollfd) == 8 && offsetof(pollfd, events) == 4 && offsetof(pollfd, revents) == 6,
              "the daemon's pollfd array is read as {int fd; short events; short revents}");

// How long the daemon may stay blocked in one system call that is neither
// poll nor ppoll before wait_idle() gives up on it: far longer than any
// call the daemon passes through on its way (a write, the start of the
// event script), far shorter than a test's wait.
constexpr milliseconds kForeignWaitBound{2000};

bool is_poll(long nr) { return nr == kSysPoll || nr == kSysPpoll; }
// The daemon's own waits: poll, or the receive that waits.
bool is_wait(long nr) { return is_poll(nr) || nr == kSysRecvmmsg; }

std::string foreign_wait_text(const SyscallState& s, milliseconds how_long) {
  return "the daemon has been blocked in system call " + std::to_string(s.nr) + " for " +
         std::to_string(how_long.count()) + " ms, not in poll (" + std::to_string(kSysPoll) + "), ppoll (" +
         std::to_string(kSysPpoll) + ") or recvmmsg (" + std::to_string(kSysRecvmmsg) +
         "): the idle check reads only these waits; if the daemon's receive wait has changed, "
         "change DaemonProcess::poll_wait with it (/proc syscall: \"" +
         s.text + "\")";
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// ATMOAM_DAEMON_WRAPPER: a command (absolute path first, words split at
// spaces) that runs the daemon in its own process, e.g. under valgrind. It
// is given the daemon's path and arguments, and in ATMOAM_DAEMON_ARGV0 the
// argv[0] the daemon is to see; it must exec the daemon in its own process.
std::vector<std::string> wrapper_words() {
  std::vector<std::string> words;
  const char* w = std::getenv("ATMOAM_DAEMON_WRAPPER");
  std::istringstream in(w != nullptr ? w : "");
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Printable form of captured bytes for failure messages.
std::string quoted(const std::string& s) {
  std::string q = "\"";
  for (const unsigned char c : s) {
    if (c == '\n') {
      q += "\\n";
    } else if (c == '\\' || c == '"') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      q += buf;
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "\"";
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Drains what a non-blocking pipe holds; false once it reports the end.
bool drain(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into->append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    return errno == EAGAIN || errno == EINTR;
  }
}

std::string proc_path(pid_t pid, const std::string& leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

bool context_switches(pid_t pid, uint64_t* total) {
  std::ifstream in(proc_path(pid, "status"));
  if (!in) return false;
  std::string line;
  uint64_t sum = 0;
  int seen = 0;
  while (std::getline(in, line)) {
    if (starts_with(line, "voluntary_ctxt_switches:") || starts_with(line, "nonvoluntary_ctxt_switches:")) {
      sum += std::stoull(line.substr(line.find(':') + 1));
      ++seen;
    }
  }
  *total = sum;
  return seen == 2;
}

std::string fd_link(pid_t pid, int fd) {
  char buf[256];
  const ssize_t n = ::readlink(proc_path(pid, "fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  if (n < 0) return "";
  return std::string(buf, static_cast<std::size_t>(n));
}

// Inode of a "socket:[N]" link, 0 when it is none.
uint64_t socket_inode_of(const std::string& link) {
  if (!starts_with(link, "socket:[")) return 0;
  return std::stoull(link.substr(8));
}

// Bytes queued in a pipe the daemon holds, read through its /proc link.
bool pipe_queued(pid_t pid, int fd, uint64_t* bytes) {
  const int p = ::open(proc_path(pid, "fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (p < 0) return false;
  int n = 0;
  const bool ok = ::ioctl(p, FIONREAD, &n) == 0;
  ::close(p);
  *bytes = static_cast<uint64_t>(n);
  return ok;
}

bool netlink_queued(uint64_t inode, uint64_t* bytes) {
  for (const auto& [ino, rmem] : netlink_rmem_by_inode()) {
    if (ino == inode) {
      *bytes = rmem;
      return true;
    }
  }
  return false;
}

bool same_wait(const SyscallState& a, const SyscallState& b) {
  return a.kind == b.kind && a.nr == b.nr && std::memcmp(a.args, b.args, sizeof a.args) == 0;
}

}  // namespace

std::string daemon_path() { return std::string(ATMOAM_BIN_DIR) + "/atm-oamd"; }
std::string preload_path() { return std::string(ATMOAM_LIB_DIR) + "/libatmoam_preload.so"; }

std::vector<std::pair<uint64_t, uint64_t>> netlink_rmem_by_inode() {
  std::vector<std::pair<uint64_t, uint64_t>> result;
  std::ifstream in("/proc/net/netlink");
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sk, groups;
    uint64_t eth = 0, port = 0, rmem = 0, wmem = 0, dump = 0, locks = 0, drops = 0, inode = 0;
    if (f >> sk >> eth >> port >> groups >> rmem >> wmem >> dump >> locks >> drops >> inode) {
      result.emplace_back(inode, rmem);
    }
  }
  return result;
}

bool read_file(const std::string& path, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *content = all.str();
  return true;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string PollWait::describe() const {
  std::ostringstream s;
  s << (nr == kSysPoll    ? "poll"
        : nr == kSysPpoll    ? "ppoll"
        : nr == kSysRecvmmsg ? "recvmmsg"
                             : "syscall " + std::to_string(nr))
    << " timeout " << (infinite ? "none" : "finite") << ", fds:";
  for (std::size_t i = 0; i < fds.size(); ++i) {
    s << " [" << fds[i].fd << " " << kinds[i] << " events 0x" << std::hex << fds[i].events << std::dec << " queued "
      << queued[i] << "]";
  }
  return s.str();
}

DaemonProcess::~DaemonProcess() {
  kill();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

AssertionResult DaemonProcess::start(const DaemonOptions& options) {
  if (started()) return AssertionFailure() << "daemon already started (pid " << pid() << ")";
  const std::string path = daemon_path();
  if (::access(path.c_str(), X_OK) != 0) return AssertionFailure() << errno_text("daemon binary " + path);
  if (options.preload && ::access(preload_path().c_str(), R_OK) != 0) {
    return AssertionFailure() << errno_text("preload library " + preload_path());
  }

  testbed::ChildSetup setup;
  setup.path = path;
  setup.argv = {options.argv0};
  setup.argv.insert(setup.argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string>& env = setup.env;
  env = testbed::inherited_environment();
  if (options.preload) env.push_back("LD_PRELOAD=" + preload_path());
  if (options.sim_port != 0) env.push_back("ATMOAM_SIM_PORT=" + std::to_string(options.sim_port));
  if (!options.atm_log.empty()) env.push_back("ATMOAM_ATM_LOG=" + options.atm_log);
  if (!options.atm_fail.empty()) env.push_back("ATMOAM_ATM_FAIL=" + options.atm_fail);
  if (!options.netlink_fail.empty()) env.push_back("ATMOAM_NETLINK_FAIL=" + options.netlink_fail);
  if (options.stdout_unbuffered) env.push_back("ATMOAM_STDOUT_UNBUFFERED=1");
  env.insert(env.end(), options.env.begin(), options.env.end());
  const std::vector<std::string> wrapper = wrapper_words();
  if (!wrapper.empty()) {
    env.push_back("ATMOAM_DAEMON_ARGV0=" + options.argv0);
    setup.argv[0] = path;
    setup.argv.insert(setup.argv.begin(), wrapper.begin(), wrapper.end());
    setup.path = wrapper[0];
    wrapped_ = true;
  }

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return AssertionFailure() << errno_text("pipe");
  testbed::Fd out_read(out_pipe[0]);
  testbed::Fd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return AssertionFailure() << errno_text("pipe");
  testbed::Fd err_read(err_pipe[0]);
  testbed::Fd err_write(err_pipe[1]);
  if (options.stdout_pipe_size != 0 && ::fcntl(out_read.get(), F_SETPIPE_SZ, options.stdout_pipe_size) < 0) {
    return AssertionFailure() << errno_text("F_SETPIPE_SZ");
  }
  testbed::Fd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_fd.ok()) return AssertionFailure() << errno_text("/dev/null");
  setup.std_fds[0] = null_fd.get();
  // A terminal given as standard output leaves the pipe without a writer:
  // its reader sees the end at once.
  setup.std_fds[1] = options.stdout_fd >= 0 ? options.stdout_fd : out_write.get();
  setup.std_fds[2] = err_write.get();
  setup.closed_fds = options.closed_fds;
  setup.die_with_parent = true;
  std::string why;
  if (!child_.start(setup, &why)) return AssertionFailure() << why;
  out_fd_ = out_read.release();
  err_fd_ = err_read.release();
  ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  return AssertionSuccess();
}

void DaemonProcess::close_output_reader() {
  pump();
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
}

AssertionResult DaemonProcess::signal(int signo) const {
  if (!child_.running()) return AssertionFailure() << "no daemon to signal";
  if (!child_.signal(signo)) return AssertionFailure() << errno_text("kill");
  return AssertionSuccess();
}

void DaemonProcess::pump() {
  if (out_fd_ >= 0 && reading_out_ && !drain(out_fd_, &out_)) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
  if (err_fd_ >= 0 && !drain(err_fd_, &err_)) {
    ::close(err_fd_);
    err_fd_ = -1;
  }
}

const std::string& DaemonProcess::out() {
  pump();
  return out_;
}

const std::string& DaemonProcess::err() {
  pump();
  return err_;
}

std::string DaemonProcess::describe() {
  pump();
  std::ostringstream s;
  s << "daemon pid " << pid() << " (" << child_.status_text() << ")";
  if (child_.running()) s << ", /proc syscall: " << syscall_state().text;
  s << "\n  stdout so far: " << quoted(out_) << "\n  stderr so far: " << quoted(err_);
  return s.str();
}

AssertionResult DaemonProcess::wait_out_equals(const std::string& expected, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pump();
    if (out_ == expected) return AssertionSuccess();
    if (!starts_with(expected, out_) || out_fd_ < 0 || Clock::now() >= deadline) {
      return AssertionFailure() << "stdout is not " << quoted(expected) << "\n" << describe();
    }
    pollfd p{out_fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::chrono::ceil<milliseconds>(deadline - Clock::now()).count()));
  }
}

AssertionResult DaemonProcess::wait_out_contains(const std::string& part, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pump();
    if (out_.find(part) != std::string::npos) return AssertionSuccess();
    if (out_fd_ < 0 || Clock::now() >= deadline) {
      return AssertionFailure() << "stdout never contained " << quoted(part) << " within " << timeout.count() << " ms\n"
                                << describe();
    }
    pollfd p{out_fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::chrono::ceil<milliseconds>(deadline - Clock::now()).count()));
  }
}

AssertionResult DaemonProcess::wait_err_contains(const std::string& part, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pump();
    if (err_.find(part) != std::string::npos) return AssertionSuccess();
    if (err_fd_ < 0 || Clock::now() >= deadline) {
      return AssertionFailure() << "stderr never contained " << quoted(part) << " within " << timeout.count() << " ms\n"
                                << describe();
    }
    pollfd p{err_fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::chrono::ceil<milliseconds>(deadline - Clock::now()).count()));
  }
}

AssertionResult DaemonProcess::wait_exit(milliseconds timeout) {
  if (!started()) return AssertionFailure() << "daemon not started";
  if (!child_.wait_exit(timeout)) {
    return AssertionFailure() << "daemon did not exit within " << timeout.count() << " ms\n" << describe();
  }
  // The pipes end once the process is gone; take everything.
  const auto deadline = Clock::now() + timeout;
  for (pump(); out_fd_ >= 0 || err_fd_ >= 0; pump()) {
    if (Clock::now() >= deadline) {
      return AssertionFailure() << "the daemon's output pipes stayed open after its exit\n" << describe();
    }
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    ::poll(p, 2, static_cast<int>(std::chrono::ceil<milliseconds>(deadline - Clock::now()).count()));
  }
  return AssertionSuccess();
}

AssertionResult DaemonProcess::wait_exit_status(int status, milliseconds timeout) {
  AssertionResult exited_now = wait_exit(timeout);
  if (!exited_now) return exited_now;
  if (WIFEXITED(wait_status()) && WEXITSTATUS(wait_status()) == status) return AssertionSuccess();
  return AssertionFailure() << "expected exit status " << status << "\n" << describe();
}

SyscallState DaemonProcess::syscall_state() const {
  SyscallState s;
  std::string text;
  if (!child_.running() || !read_file(proc_path(pid(), "syscall"), &text)) return s;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  s.text = text;
  if (text == "running") {
    s.kind = SyscallState::kRunning;
    return s;
  }
  std::istringstream f(text);
  f >> s.nr;
  if (s.nr < 0) {
    s.kind = SyscallState::kBlockedOutsideSyscall;
    return s;
  }
  s.kind = SyscallState::kInSyscall;
  for (auto& a : s.args) {
    std::string word;
    f >> word;
    a = std::stoull(word, nullptr, 16);
  }
  return s;
}

std::vector<uint64_t> DaemonProcess::socket_inodes() const {
  std::vector<uint64_t> inodes;
  DIR* d = ::opendir(proc_path(pid(), "fd").c_str());
  if (d == nullptr) return inodes;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const uint64_t ino = socket_inode_of(fd_link(pid(), std::atoi(e->d_name)));
    if (ino != 0) inodes.push_back(ino);
  }
  ::closedir(d);
  return inodes;
}

AssertionResult DaemonProcess::poll_wait(PollWait* wait) const {
  const SyscallState s = syscall_state();
  if (s.kind != SyscallState::kInSyscall || !is_wait(s.nr)) {
    AssertionResult not_poll = AssertionFailure() << "daemon is not blocked in poll/ppoll/recvmmsg: ";
    if (s.kind == SyscallState::kInSyscall) not_poll << "it is in system call " << s.nr << ", ";
    return not_poll << "/proc syscall says \"" << s.text << "\"";
  }
  PollWait w;
  w.nr = s.nr;
  if (s.nr == kSysRecvmmsg) {
    // The receive that waits: its socket alone, without a bound.
    w.infinite = true;
    w.fds.push_back(pollfd{static_cast<int>(s.args[0]), POLLIN, 0});
    return describe_polled(w, wait);
  }
  // poll: int timeout in the third argument; ppoll: a null timespec.
  w.infinite = s.nr == kSysPoll ? static_cast<int32_t>(s.args[2] & 0xFFFFFFFFu) < 0 : s.args[2] == 0;
  const std::size_t n = s.args[1];
  if (n > 64) return AssertionFailure() << "daemon polls " << n << " descriptors";
  w.fds.resize(n);
  const int mem = ::open(proc_path(pid(), "mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return AssertionFailure() << errno_text("open /proc/<pid>/mem");
  const ssize_t got = ::pread(mem, w.fds.data(), n * sizeof(pollfd), static_cast<off_t>(s.args[0]));
  ::close(mem);
  if (got != static_cast<ssize_t>(n * sizeof(pollfd))) {
    return AssertionFailure() << errno_text("read of the daemon's pollfd array");
  }
  return describe_polled(w, wait);
}

AssertionResult DaemonProcess::describe_polled(PollWait w, PollWait* wait) const {
  for (const pollfd& p : w.fds) {
    uint64_t queued = 0;
    std::string kind = "none";
    if (p.fd >= 0) {
      const std::string link = fd_link(pid(), p.fd);
      const uint64_t ino = socket_inode_of(link);
      if (starts_with(link, "pipe:")) {
        kind = "pipe";
        if (!pipe_queued(pid(), p.fd, &queued)) return AssertionFailure() << errno_text("FIONREAD on " + link);
      } else if (ino != 0 && netlink_queued(ino, &queued)) {
        kind = "netlink";
      } else {
        kind = link.empty() ? "closed" : link;
      }
    }
    w.kinds.push_back(kind);
    w.queued.push_back(queued);
  }
  *wait = w;
  return AssertionSuccess();
}

AssertionResult DaemonProcess::idle_now(std::string* why, SyscallState* foreign) {
  *foreign = SyscallState{};
  uint64_t switches_before = 0;
  uint64_t switches_after = 0;
  if (!context_switches(pid(), &switches_before)) {
    *why = "cannot read /proc/<pid>/status";
    return AssertionFailure();
  }
  const SyscallState before = syscall_state();
  PollWait w;
  if (AssertionResult in_poll = poll_wait(&w); !in_poll) {
    *why = in_poll.message();
    // Blocked in another call, not passing through it: a wait of its own.
    const SyscallState again = syscall_state();
    if (before.kind == SyscallState::kInSyscall && !is_wait(before.nr) && same_wait(before, again) &&
        context_switches(pid(), &switches_after) && switches_after == switches_before) {
      *foreign = before;
    }
    return AssertionFailure();
  }
  for (std::size_t i = 0; i < w.fds.size(); ++i) {
    if (w.queued[i] != 0) {
      *why = "something is queued for the daemon: " + w.describe();
      return AssertionFailure();
    }
  }
  // Its netlink sockets, polled or not, hold nothing.
  const auto rmem = netlink_rmem_by_inode();
  for (const uint64_t ino : socket_inodes()) {
    for (const auto& [i, bytes] : rmem) {
      if (i == ino && bytes != 0) {
        *why = "netlink socket inode " + std::to_string(ino) + " holds " + std::to_string(bytes) + " bytes";
        return AssertionFailure();
      }
    }
  }
  const SyscallState after = syscall_state();
  if (!context_switches(pid(), &switches_after) || switches_after != switches_before || !same_wait(before, after)) {
    *why = "the daemon ran while it was looked at";
    return AssertionFailure();
  }
  return AssertionSuccess();
}

AssertionResult DaemonProcess::wait_idle(milliseconds timeout) {
  if (!started()) return AssertionFailure() << "daemon not started";
  const auto deadline = Clock::now() + timeout;
  std::string why;
  SyscallState foreign_seen;
  auto foreign_since = Clock::now();
  for (;;) {
    if (child_.reap(false)) return AssertionFailure() << "daemon exited instead of waiting for records\n" << describe();
    SyscallState foreign;
    if (idle_now(&why, &foreign)) return AssertionSuccess();
    if (foreign.kind != SyscallState::kInSyscall) {
      foreign_seen = SyscallState{};
    } else if (!same_wait(foreign, foreign_seen)) {
      foreign_seen = foreign;
      foreign_since = Clock::now();
    } else if (Clock::now() - foreign_since >= kForeignWaitBound) {
      return AssertionFailure() << foreign_wait_text(foreign, kForeignWaitBound) << "\n" << describe();
    }
    if (Clock::now() >= deadline) {
      return AssertionFailure() << "daemon not idle in its receive wait within " << timeout.count() << " ms: " << why
                                << "\n"
                                << describe();
    }
    std::this_thread::sleep_for(kRecheck);
  }
}

void DaemonProcess::kill() {
  if (!child_.running()) return;
  // A wrapper (valgrind) is given the chance to report on the way out.
  if (wrapped_) {
    child_.signal(SIGTERM);
    if (wait_exit(kWait)) return;
  }
  child_.kill();
  pump();
}

}  // namespace atmoam::ptest
