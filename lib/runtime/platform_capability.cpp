/*
 * Reports the platform of the build and whether a feature can be used on it. The type is fixed
 * when compiling; the two _for_os functions take it as an argument and do the deciding, so the
 * answers for one system can be computed on another.
 */
#include "runtime/platform_capability.hpp"

#include <sys/stat.h>

namespace vey::Capability {

namespace {

const std::string& unavailable_text(feature f) {
  static const std::string process =
      "Process spawning needs the process support of the fiber scheduler, which is not implemented on "
      "Windows (tracking entry: vey issue windows-process-spawning).";
  static const std::string pipe =
      "Pipe-based input and output needs Unix-domain sockets, which have limited support on Windows "
      "(tracking entry: vey issue windows-pipe-io).";
  static const std::string signal =
      "Signal-based process kill (SIGTERM / SIGKILL) is not available on Windows, where TerminateProcess "
      "is to be used instead (tracking entry: vey issue windows-signal-kill).";
  switch (f) {
    case feature::Process_spawning:
      return process;
    case feature::Pipe_io:
      return pipe;
    case feature::Signal_kill:
      return signal;
  }
  // Reached only by a value outside the enumeration, since the switch handles each named feature.
  return process;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts. A path that cannot be examined
  // gives false, which platform_name_for_os turns into "Linux".
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string_view os_type() {
#if defined(_WIN32)
  return "Win32";
#elif defined(__CYGWIN__)
  return "Cygwin";
#else
  return "Unix";
#endif
}

bool is_windows() { return os_type() == "Win32"; }

std::string platform_name() { return platform_name_for_os(os_type(), "/System/Library"); }

availability detect(feature f) { return detect_for_os(os_type(), f); }

std::string platform_name_for_os(std::string_view os_type, const std::string& macos_marker) {
  if (os_type == "Win32") return "Windows";
  if (os_type == "Cygwin") return "Cygwin";
  if (os_type == "Unix") return is_directory(macos_marker) ? "macOS" : "Linux";
  return std::string(os_type);
}

availability detect_for_os(std::string_view os_type, feature f) {
  // Only the exact text "Win32" is refused: "Cygwin" with Pipe_io is Available, and so is an
  // unknown type.
  if (os_type != "Win32") return availability::Available{};
  return availability::Unavailable{unavailable_text(f)};
}

}  // namespace vey::Capability
