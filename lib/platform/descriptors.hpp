// Close-on-exec for descriptors that a library opens without the mark and
// keeps (and offers no way to ask for it): found by watching which
// descriptors appear while the library call runs.
//
// Threads: a watch belongs to the thread that made it. Descriptors that other
// threads open meanwhile without the mark may be marked too, and a descriptor
// that the watched call opens at a number another thread freed meanwhile may
// be missed by a watch of the lowest free numbers: callers that must not miss
// one compare the count with what they expect and watch again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace vey::Descriptors {

enum class scope {
  // The lowest free descriptor numbers (a new descriptor takes the lowest
  // free number): a few system calls.
  Lowest_free,
  // Every open descriptor, compared by identity: a pass over the whole table.
  Whole_table,
};

class Watch {
 public:
  // Notes the state of `what` now. Lowest_free watches `slots` numbers.
  explicit Watch(scope what, std::size_t slots = 8);
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Marks close-on-exec every descriptor that was opened since the watch
  // began and lacks the mark; returns how many it marked. Call once.
  std::size_t mark_opened();

 private:
  struct identity {
    int fd;
    dev_t dev;
    ino_t ino;
    auto operator<=>(const identity&) const = default;
  };
  static std::vector<identity> inheritable();

  scope scope_;
  std::vector<int> free_;           // Lowest_free: numbers free when the watch began
  std::vector<identity> before_;    // Whole_table: descriptors without the mark then, sorted
};

}  // namespace vey::Descriptors
