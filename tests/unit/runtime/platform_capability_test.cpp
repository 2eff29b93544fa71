/*
 * Checks which process features are reported as available and what the platform is called. The
 * first two tests pass the operating system name in, so the answers for other systems can be
 * checked on one machine. The last test asks about the host itself, so it holds only on macOS or
 * Linux.
 */
#include "runtime/platform_capability.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <string>

namespace vey {
namespace {

using Capability::feature;

constexpr feature kFeatures[] = {feature::Process_spawning, feature::Pipe_io, feature::Signal_kill};

TEST(Capability, EverythingIsAvailableExceptOnWindows) {
  for (const char* os : {"Unix", "Cygwin", "Plan9"})
    for (feature f : kFeatures)
      EXPECT_TRUE(std::holds_alternative<Capability::availability::Available>(Capability::detect_for_os(os, f))) << os;

  std::set<std::string> reasons;
  for (feature f : kFeatures) {
    auto answer = Capability::detect_for_os("Win32", f);
    auto* no = std::get_if<Capability::availability::Unavailable>(&answer);
    ASSERT_TRUE(no);
    EXPECT_NE(no->reason.find("Windows"), std::string::npos) << no->reason;
    reasons.insert(no->reason);
  }
  // Three entries mean that no two features share a reason. The set sorts by bytes, so begin()
  // below is the reason that comes first in that order, not the one inserted first.
  EXPECT_EQ(reasons.size(), 3u);
  EXPECT_NE(reasons.begin()->find("tracking entry"), std::string::npos);
}

TEST(Capability, PlatformNames) {
  char dir_template[] = "/tmp/vey_capability_XXXXXX";
  ASSERT_TRUE(mkdtemp(dir_template));
  const std::string existing = dir_template;
  const std::string missing = existing + "/absent";
  struct Case {
    const char* os;
    std::string marker;
    const char* name;
  };
  // The marker path decides between the two "Unix" names: present gives macOS, absent gives Linux.
  // Win32 and Cygwin keep their names though the marker exists, and an unknown name comes back
  // unchanged.
  for (const Case& c : {Case{"Win32", existing, "Windows"}, Case{"Cygwin", existing, "Cygwin"},
                        Case{"Unix", existing, "macOS"}, Case{"Unix", missing, "Linux"},
                        Case{"Plan9", existing, "Plan9"}})
    EXPECT_EQ(Capability::platform_name_for_os(c.os, c.marker), c.name) << c.os << " " << c.marker;
  rmdir(dir_template);
}

TEST(Capability, ThisPlatform) {
  struct stat st {};
  const bool mac = ::stat("/System/Library", &st) == 0;
  EXPECT_EQ(Capability::os_type(), "Unix");
  EXPECT_FALSE(Capability::is_windows());
  EXPECT_EQ(Capability::platform_name(), mac ? "macOS" : "Linux");
  for (feature f : kFeatures)
    EXPECT_TRUE(std::holds_alternative<Capability::availability::Available>(Capability::detect(f)));
}

}  // namespace
}  // namespace vey
