// Fetches Debian's kernel and busybox once, before the tests that boot them run side by side on the same unpacked
// directory (a ctest fixture): two fetches at once would unpack into each other.
#include <gtest/gtest.h>

#include "DebianGuest.h"

namespace hearth::cli {
namespace {

TEST(DebianGuestFetch, ThePackagesAreUnpackedOnce) {
  DebianGuest guest = debianGuest(std::filesystem::path(HEARTH_TEST_WORK_DIR) / "kernel-qemu" / "debian");
  if (guest.empty()) GTEST_SKIP() << "Debian's packages could not be fetched (no network or apt)";
  EXPECT_TRUE(std::filesystem::exists(guest.kernel()));
  EXPECT_TRUE(std::filesystem::exists(guest.busybox()));
}

}  // namespace
}  // namespace hearth::cli
