// Process-wide state that a child made by fork() does not share with its
// parent.
//
// Only the thread that called fork() goes on in the child. Whatever another
// thread of the parent held at that moment stays held in the child for ever
// (a mutex it had locked, a table it was changing), and whatever another
// thread was to do never happens there. So the child leaves such state as it
// found it and uses state of its own: a Per_process<T> gives each process
// its own T, made on first use, and never touches (nor destroys) the one it
// inherited.
//
// A process tells that it is a child by its fork generation, which a fork
// handler of the library raises in every child: the handler stores to an
// atomic and takes no lock, so a fork from any thread (a host handler on a
// worker thread included) cannot wait on it. A process made otherwise than
// through fork() (posix_spawn, vfork followed by exec) runs no fork handler
// and keeps nothing of ours.
//
// Threads: any thread may call these at any time.
#pragma once

#include <atomic>
#include <cstdint>

namespace vey::Forks {

// The number of forks between this process and the one that loaded the
// library: 0 there, one more in each child. Never changes while the process
// runs.
std::uint64_t generation() noexcept;

// One T per process: the first get() of a process (of each fork generation)
// makes a value-initialised T, which every later get() of that process
// answers. A child's first get() leaves the parent's T untouched and never
// destroys it (a thread of the parent may have left it locked or half
// changed). Constant-initialised, so usable from static initialisers.
template <class T>
class Per_process {
 public:
  constexpr Per_process() = default;
  Per_process(const Per_process&) = delete;
  Per_process& operator=(const Per_process&) = delete;

  T& get() {
    const std::uint64_t now = generation();
    node* current = current_.load(std::memory_order_acquire);
    if (current && current->generation == now) return current->value;
    return renew(current, now);
  }

 private:
  struct node {
    std::uint64_t generation;
    node* inherited;  // kept so that the parent's value stays reachable
    T value{};
  };

  // Several threads of a new process may come at once: one node wins.
  T& renew(node* seen, std::uint64_t now) {
    auto* fresh = new node{now, seen};
    while (!current_.compare_exchange_weak(seen, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
      if (seen && seen->generation == now) {
        delete fresh;
        return seen->value;
      }
      fresh->inherited = seen;
    }
    return fresh->value;
  }

  std::atomic<node*> current_{nullptr};
};

}  // namespace vey::Forks
