// Close-on-exec for descriptors that a library opens without the mark and
// keeps, offering no way to ask for it: the calls that open them run inside a
// watch, and every descriptor without the mark that appeared while the watch
// was open gets it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace vey::Descriptors {

// One watch shared by the calls of many threads: the first call opens it (a
// pass over the process's descriptor table), the calls that come while it is
// open join it, and the last to leave marks (a second pass). Once every call
// that was waiting when it opened has joined, the first call to leave closes
// it to newcomers, who wait for the next watch: a watch lasts about as long
// as one call.
//
// A descriptor that another thread opens without the mark while a watch is
// open is marked too: callers keep the watched calls short. Where the table
// cannot be read (no /proc/self/fd nor /dev/fd), nothing is marked.
//
// Threads: any thread may call run(); it waits while a pass runs.
class Shared_watch {
 public:
  // Runs `open` inside a watch and returns what it returns, once the
  // descriptors opened during the watch are marked.
  template <class F>
  std::invoke_result_t<F&> run(F&& open) {
    struct Leave {
      Shared_watch* self;
      std::uint64_t watch;
      ~Leave() { self->leave(watch); }
    } leave{this, enter()};
    return open();
  }

 private:
  struct identity {
    int fd;
    dev_t dev;
    ino_t ino;
    auto operator<=>(const identity&) const = default;
  };
  using snapshot = std::optional<std::vector<identity>>;
  // The open descriptors without the mark, sorted; none when the table
  // cannot be read.
  static snapshot inheritable() noexcept;
  static void mark_new(const snapshot& before) noexcept;

  // The number of the watch joined.
  std::uint64_t enter();
  void leave(std::uint64_t watch);

  enum class phase { Closed, Opening, Open, Draining, Marking };

  std::mutex m_;
  std::condition_variable changed_;
  phase phase_ = phase::Closed;  // guarded by m_
  std::uint64_t opened_ = 0;     // guarded by m_; number of the last watch opened
  std::uint64_t marked_ = 0;     // guarded by m_; number of the last watch marked
  int inside_ = 0;               // guarded by m_; calls inside the open watch
  int waiting_ = 0;              // guarded by m_; calls waiting for a watch to open
  int pending_ = 0;              // guarded by m_; of those waiting when it opened, the ones yet to join
  snapshot before_;              // guarded by m_; taken when the watch opened
};

}  // namespace vey::Descriptors
