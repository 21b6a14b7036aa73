// The whole-process tests run in a private mount namespace, so each test
// can put a fresh tmpfs on /run without touching the host's.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/process/fixture.h"

namespace {

std::string make_private_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("mount(\"/\", MS_REC | MS_PRIVATE): ") + std::strerror(errno);
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  atmoam::ptest::set_namespace_error(make_private_mount_namespace());
  return RUN_ALL_TESTS();
}
