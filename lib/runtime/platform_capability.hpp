// What the platform the library runs on offers: its display name and whether
// child processes, pipes and signals can be used. The shell runner and the
// MCP transport over a child's standard streams ask before they start a
// process and give the explanation as their failure when the answer is no.
// Stateless; every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/types/form.hpp"

namespace vey::Capability {

enum class feature { Process_spawning, Pipe_io, Signal_kill };

#define VEY_CTORS_availability(C0, C, R, F) \
  C0(Available)                             \
  C(Unavailable, F(std::string, reason))
VEY_VARIANT(availability)

// The operating-system type the build targets: "Unix", "Win32" or "Cygwin".
std::string_view os_type();

// True when os_type() is "Win32".
bool is_windows();
// "Windows" for "Win32", "Cygwin" for "Cygwin", "macOS" on "Unix" when the
// directory "/System/Library" exists and "Linux" otherwise.
std::string platform_name();
// Available for every feature except on Windows, where each feature is
// Unavailable with a one-sentence explanation naming its tracking entry.
availability detect(feature f);

// The same answers for a given operating-system type; `macos_marker` is the
// directory whose existence tells macOS from Linux. Any other type is its own
// platform name.
std::string platform_name_for_os(std::string_view os_type, const std::string& macos_marker);
availability detect_for_os(std::string_view os_type, feature f);

}  // namespace vey::Capability
