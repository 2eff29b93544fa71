// Descriptors: an owner that closes one, and close-on-exec for descriptors
// that a library opens without the mark and keeps, offering no way to ask for
// it: the calls that open them run inside a watch, and every descriptor
// without the mark that appeared while the watch was open gets it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace vey::Descriptors {

// Owns a descriptor: closes it when the value ends, or when another takes
// its place. Not shared between threads.
class owned {
 public:
  owned() = default;
  explicit owned(int fd) : fd_(fd) {}
  owned(owned&& other) noexcept : fd_(other.release()) {}
  owned(const owned&) = delete;
  owned& operator=(const owned&) = delete;
  owned& operator=(owned&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~owned() { reset(); }

  int get() const { return fd_; }
  // Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Watches shared by the calls of many threads: the first call opens one (a
// pass over the process's descriptor table), the calls that come while it is
// open join it, and the last to leave marks (a second pass). Once every call
// that was waiting when it opened has joined, the first call to leave closes
// it to newcomers, who open the next watch at once, beside it: a watch lasts
// about as long as one call. Only the call that marks waits for the marking:
// the others return as soon as their own call has, their descriptors marked
// shortly after, when the last call of their watch leaves.
//
// A descriptor that another thread opens without the mark while a watch is
// open is marked too: callers keep the watched calls short. Where the table
// cannot be read (no /proc/self/fd nor /dev/fd), nothing is marked.
//
// Threads: any thread may call run(); a call waits only while the watch it
// joins takes its first pass, or while it marks.
class Shared_watch {
 public:
  // Runs `open` inside a watch and returns what it returns; the descriptors
  // it opened are marked once the watch's last call has left (by the time
  // this returns when it is that call).
  template <class F>
  std::invoke_result_t<F&> run(F&& open) {
    struct Leave {
      Shared_watch* self;
      std::shared_ptr<Watch> watch;
      ~Leave() { self->leave(*watch); }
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

  struct Watch {
    snapshot before;    // taken when the watch opened; guarded by m_
    int inside = 0;     // guarded by m_; calls inside the watch
    int pending = 0;    // guarded by m_; of the calls waiting when it opened, the ones yet to join
    bool closed = false;  // guarded by m_; closed to newcomers
  };

  // The watch joined.
  std::shared_ptr<Watch> enter();
  void leave(Watch& watch);

  std::mutex m_;
  std::condition_variable opened_;  // signalled when a watch has opened
  bool opening_ = false;            // guarded by m_; a call takes the first pass of the next watch
  int waiting_ = 0;                 // guarded by m_; calls waiting for that watch
  std::shared_ptr<Watch> open_;     // guarded by m_; the watch newcomers join, if any
};

}  // namespace vey::Descriptors
