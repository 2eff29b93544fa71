// Who a process is, told apart from a later process given the same pid, and
// whether it still runs, as far as another process on the same host can
// tell.
//
// Everything is read from /proc (Linux). A field that cannot be read is
// empty, and a process whose identity has an empty field cannot be checked.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace vey::Process_identity {

struct identity {
  std::string boot_id;        // /proc/sys/kernel/random/boot_id, without its newline
  std::string pid_namespace;  // the link /proc/self/ns/pid, e.g. "pid:[4026531836]"
  std::int64_t pid = 0;       // in that namespace
  std::string start_time;     // field 22 of /proc/<pid>/stat: clock ticks after boot

  friend bool operator==(const identity&, const identity&) = default;
};

// This process, read once.
const identity& self();

// The identity of the process `pid` of this host and namespace as it runs
// now; start_time empty when no process has that pid (or it cannot be read).
identity of_pid(std::int64_t pid);

enum class liveness {
  Alive,    // a process with that pid and start time runs here
  Gone,     // no process has that pid here, or the one that has it started at another time
  Unknown,  // another boot or pid namespace, or something could not be read
};

liveness check(const identity& process);

}  // namespace vey::Process_identity
