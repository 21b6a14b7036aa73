// The pid file and the instance lock: the content, the lock on a file of
// its own that only root may open, and every path that is refused.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "daemon/pid_file.h"
#include "tests/support/fake_core.h"

namespace atmoam::test {
namespace {

// Gives an empty string for a missing file as well as for an empty one, so a comparison with ""
// alone does not show that the file is there.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Looks at the path itself with lstat: a symbolic link to nowhere counts as existing, which the
// first case of RefusedPaths relies on.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Counts the entries of /proc/self/fd except "." and "..". With 0, 1 and 2 open, opendir adds its
// own descriptor 3, the loop counts four, and the result is 3.
std::size_t open_descriptors() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;  // the directory's own
}

// The pid of the lock's holder as another process sees it.
int holder_seen_from_a_child(const std::string& path) {
  // F_GETLK does not report record locks the calling process holds itself, and a forked child does
  // not inherit them. So the question has to come from a child: 1 means the parent holds the lock,
  // 2 another process, 0 that no lock was seen or the file could not be opened, and -1 that the
  // child did not exit normally.
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    struct flock lock {};
    // Only a write lock conflicts with a read lock, so a holder is reported only if its lock is
    // exclusive. The zeroed start and length cover the whole file.
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    // _exit leaves without running the exit handlers or flushing the stdio buffers copied from the
    // test process.
    if (fd < 0 || ::fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) ::_exit(0);
    ::_exit(lock.l_pid == ::getppid() ? 1 : 2);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Uses lstat and opens nothing: closing any descriptor of the lock file in this process would
// release the record lock a test is still looking at. A failed lstat gives 0, which matches none
// of the expected modes.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(PidFile, HoldsTheDigitsAndTheLockFileIsLockedWhileItsDescriptorIsOpen) {
  FakeCore fc(4711);
  const std::string path = fc.run_dir() + "/oam.pid";
  const std::string lock = fc.run_dir() + "/oam.lock";
  // Longer than the four digits that replace it, so content that was overwritten but not cut would
  // show as "471156789 stale".
  std::ofstream(path) << "123456789 stale\n";
  // Fixed so that the mode checked below comes from the daemon's code: under an inherited 077 even
  // a file created with 0666 would end up as 0600.
  const mode_t old_mask = ::umask(022);
  const int fd = write_pid_file(fc.core);
  ::umask(old_mask);
  ASSERT_GE(fd, 0) << fc.errors();
  EXPECT_EQ(fc.errors(), "");
  EXPECT_EQ(read_file(path), "4711");
  EXPECT_EQ(mode_of(lock), 0600u) << "others may open the lock file";
  EXPECT_EQ(holder_seen_from_a_child(lock), 1) << "another process does not see this one holding the lock";
  EXPECT_EQ(fc.sys.close(fd), 0);
  // The pid file still exists here; only the open descriptor kept the lock.
  EXPECT_EQ(holder_seen_from_a_child(lock), 0) << "the lock outlived the descriptor";
}

TEST(PidFile, ANewPidFileIsReadableByAll) {
  FakeCore fc(4711);
  // An inherited umask of 077 would turn 0644 into 0600 and fail the test for no fault of the
  // daemon.
  const mode_t old_mask = ::umask(022);
  const int fd = write_pid_file(fc.core);
  ::umask(old_mask);
  ASSERT_GE(fd, 0) << fc.errors();
  EXPECT_EQ(mode_of(fc.run_dir() + "/oam.pid"), 0644u);
  fc.sys.close(fd);
}

TEST(PidFile, WhileAnotherDaemonHoldsTheLockBothFilesAreLeftAlone) {
  FakeCore fc(7);
  const std::string path = fc.run_dir() + "/oam.pid";
  const std::string lock = fc.run_dir() + "/oam.lock";
  std::ofstream(path) << "4711";
  // This core's pid is 7, so a pid file written in spite of the lock would no longer read 4711.
  fc.sys.lock_held_by = 4711;
  const std::size_t before = open_descriptors();
  EXPECT_EQ(write_pid_file(fc.core), -1);
  EXPECT_EQ(fc.errors(), "atm-oamd: already running as pid 4711 (it holds the lock on " + lock + ")\n");
  EXPECT_EQ(read_file(path), "4711");
  EXPECT_TRUE(fc.sys.writes.empty());
  EXPECT_EQ(open_descriptors(), before);
}

// Every way the pid file can be refused: -1, one line naming the path, no
// descriptor left open, and nothing written anywhere.
struct RefusedCase {
  const char* name;
  // Runs before the call and may change the directory, the fake's failures or core.run_dir. An
  // ASSERT that fails in it leaves only this function; the checks in the loop still run.
  std::function<void(FakeCore&, const std::string& path)> arrange;
  std::string why;                // after "atm-oamd: <path>: "
  bool file_stays = false;        // something is at the pid file's path afterwards
  const char* named = "oam.pid";  // the file the line names
};

TEST(PidFile, RefusedPaths) {
  const RefusedCase cases[] = {
      {"a symbolic link, even to nowhere",
       [](FakeCore& fc, const std::string& path) {
         ASSERT_EQ(::symlink((fc.run_dir() + "/target").c_str(), path.c_str()), 0);
       },
       "not a regular file", true},
      {"a FIFO without a reader (the open must not wait)",
       [](FakeCore&, const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, "not a regular file",
       true},
      {"a directory", [](FakeCore&, const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); },
       "not a regular file", true},
      {"a directory that does not exist",
       [](FakeCore& fc, const std::string&) {
         // Static because core.run_dir keeps only the pointer, which is still read after this
         // function has returned.
         static std::string missing;
         missing = fc.run_dir() + "/missing";
         fc.core.run_dir = missing.c_str();
       },
       "No such file or directory", false, "oam.lock"},
      {"no room for the digits", [](FakeCore& fc, const std::string&) { fc.sys.fail_write_errno = ENOSPC; },
       "No space left on device"},
      {"the old content cannot be cut", [](FakeCore& fc, const std::string&) { fc.sys.fail_ftruncate_errno = EIO; },
       "Input/output error"},
      {"no locks on this file system", [](FakeCore& fc, const std::string&) { fc.sys.fail_lock_errno = ENOLCK; },
       "No locks available", false, "oam.lock"},
      {"a lock file others may open",
       [](FakeCore& fc, const std::string&) {
         const std::string lock = fc.run_dir() + "/oam.lock";
         // Creates the empty file. The member call matters: std::ofstream(lock); alone would
         // declare a variable named lock.
         std::ofstream(lock).flush();
         ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
       },
       "others may open it (only a lock file of mode 0600 is used)", false, "oam.lock"},
      {"a symbolic link at the lock file",
       [](FakeCore& fc, const std::string&) {
         ASSERT_EQ(::symlink((fc.run_dir() + "/target").c_str(), (fc.run_dir() + "/oam.lock").c_str()), 0);
       },
       "not a regular file", false, "oam.lock"},
      {"a FIFO at the lock file",
       [](FakeCore& fc, const std::string&) { ASSERT_EQ(::mkfifo((fc.run_dir() + "/oam.lock").c_str(), 0600), 0); },
       "not a regular file", false, "oam.lock"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCore fc;
    c.arrange(fc, fc.run_dir() + "/oam.pid");
    // Built after arrange, which may have pointed core.run_dir at another directory.
    const std::string path = std::string(fc.core.run_dir) + "/oam.pid";
    const std::string named = std::string(fc.core.run_dir) + "/" + c.named;
    // Taken after arrange as well, so that only what write_pid_file leaves open can change the
    // count.
    const std::size_t before = open_descriptors();
    EXPECT_EQ(write_pid_file(fc.core), -1);
    EXPECT_EQ(fc.errors(), "atm-oamd: " + named + ": " + c.why + "\n");
    EXPECT_EQ(open_descriptors(), before);
    // Where file_stays is false, a failure after the pid file was opened, such as ENOSPC, must not
    // leave an empty file behind.
    EXPECT_EQ(exists(path), c.file_stays);
    EXPECT_FALSE(exists(fc.run_dir() + "/target")) << "the link was followed";
  }
}

// With a reader the FIFO opens at once; it is refused all the same and
// nothing is written into it.
TEST(PidFile, AFifoWithAReaderIsRefusedUntouched) {
  FakeCore fc;
  const std::string path = fc.run_dir() + "/oam.pid";
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  // O_NONBLOCK lets the reading end open at once although there is no writer yet.
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(write_pid_file(fc.core), -1);
  EXPECT_EQ(fc.errors(), "atm-oamd: " + path + ": not a regular file\n");
  EXPECT_TRUE(fc.sys.writes.empty());
  char byte = 0;
  // A read of 0 means that no writer is left and no data waits: a writer still open would give -1
  // with EAGAIN, a written byte 1.
  EXPECT_EQ(::read(reader, &byte, 1), 0) << "the writer is still open, or it wrote";
  ::close(reader);
}

}  // namespace
}  // namespace atmoam::test
