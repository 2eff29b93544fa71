// The bridge between host threads and a runtime's worker thread.
//
// Each runtime has one worker thread that takes work items from its queue
// strictly one at a time, in order, and runs each to its end (with every
// thread it waits for) before the next. Host threads hand items over with
// dispatch (and wait on a one-shot reply slot) or dispatch_async (and go on).
//
// Threads:
// - The runtime table (alloc_state, get_state, free_state, start_worker,
//   stop_worker, dispatch, dispatch_async) is host-side: callers hold the
//   interface lock, so it needs no lock of its own. The worker never touches it.
//   Each process has its own: a child made by fork() starts with an empty one.
// - Lock order: interface lock, then a state's work mutex (held only while
//   pushing or popping), then a slot's mutex (held only while filling or
//   reading it).
// - A dead worker never hangs a caller: once a worker's loop has ended, for any
//   reason, every item still queued and every item pushed later answers the
//   absent reply at once.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/fiber.hpp"

namespace vey::Runtime {
struct t;
}

namespace vey::Vey_capi {

// The host's stop of a stream, raised by a chunk callback.
using Stream_cancelled = vey::Stream_cancelled;

// ---------------------------------------------------------------------------
// Replies shared by every handler

// `text` escaped for pasting into a JSON string literal of a reply template:
// '"' and '\\' get a backslash, line feed, carriage return and tab become \n,
// \r and \t, every other byte below 0x20 becomes \u00xx (lower-case hex); all
// other bytes (0x7F and non-UTF-8 bytes included) pass unchanged.
std::string json_escape(std::string_view text);

// {"error": "<json_escape(message)>"}
std::string error_json(std::string_view message);

// What a JSON handler answers when its worker gave no reply.
inline constexpr std::string_view no_response_reply = R"({"error": "internal: no response from worker"})";

// The debug trace, written to file descriptor 2 (hence the name).
// Writes `text` and a line feed to standard error when the environment
// variable VEY_FFI_DEBUG is set (to anything, the empty text included; read on
// every call); otherwise nothing. Never fails.
void fd_log(std::string_view text) noexcept;

// ---------------------------------------------------------------------------
// Work items

// What a work function receives on the worker thread.
class worker {
 public:
  // A worker that serves no runtime (for work functions that need none).
  worker() = default;
  // `without_database`: the start went on without the state database that
  // the configuration named.
  explicit worker(Runtime::t& runtime, bool without_database = false)
      : runtime_(&runtime), without_database_(without_database) {}

  // The runtime this worker serves. Precondition: there is one.
  Runtime::t& runtime() const {
    assert(runtime_ != nullptr);
    return *runtime_;
  }

  bool without_database() const { return without_database_; }

  // The stop of the work item being run: asked when a shutdown's drain time
  // is up while the item still runs. Set by the work loop for each item.
  std::stop_token item_stop() const { return item_stop_; }
  void set_item_stop(std::stop_token token) { item_stop_ = std::move(token); }

 private:
  Runtime::t* runtime_ = nullptr;
  bool without_database_ = false;
  std::stop_token item_stop_;
};

// A queued unit of work: a run and what to do when it cannot run.
class work_item {
 public:
  // run: calls the work function and delivers its result; may raise.
  // abandon: delivers the absent reply (run raised, or will never run); must
  // not raise. cancel: what a shutdown whose drain time is up does with the
  // item still queued (abandon when empty); must not raise. Any may be empty.
  work_item(std::move_only_function<void(worker&)> run, std::move_only_function<void()> abandon,
            std::move_only_function<void()> cancel = {});

  // The item that ends the work loop. It is never run nor abandoned.
  static work_item shutdown_sentinel();
  // A step of a shutdown (the runtime's close): a shutdown never drops it.
  static work_item shutdown_step(std::move_only_function<void(worker&)> run, std::move_only_function<void()> abandon);

  bool is_shutdown_sentinel() const noexcept { return sentinel_; }
  bool is_shutdown_step() const noexcept { return sentinel_ || step_; }
  void run(worker& w);
  void abandon() noexcept;
  void cancel() noexcept;

 private:
  work_item() = default;
  std::move_only_function<void(worker&)> run_;
  std::move_only_function<void()> abandon_;
  std::move_only_function<void()> cancel_;
  bool sentinel_ = false;
  bool step_ = false;
};

// How long a shutdown waits (seconds): for the work queued before it, then,
// once the running item has been asked to stop, for that item.
struct shutdown_limits {
  double drain_timeout = 30.0;
  double cancel_grace_period = 5.0;
};

// The state of one runtime: its work queue with the mutex and condition
// that guard it. Thread-safe.
class state {
 public:
  // Appends the items in one step and wakes the worker. When the worker's loop
  // has ended, abandons them instead (the shutdown sentinel is dropped).
  // Answers whether they were queued.
  bool push(std::vector<work_item> items);
  bool push(work_item item);

  // Worker side: the first item, waiting while the queue is empty.
  work_item pop();

  // Worker side: a fresh stop source for the item about to run; its token.
  std::stop_token begin_item();

  // Host side, when a shutdown's drain time is up: asks the running item to
  // stop and drops every queued item but the shutdown's own steps (each
  // dropped item's cancel runs).
  void cancel_running_and_queued();

  void set_shutdown_limits(shutdown_limits limits);
  shutdown_limits limits() const;

  // Worker side, when its loop ends: abandons every queued item and makes
  // every later push abandon its items. Idempotent.
  void stop() noexcept;

 private:
  mutable std::mutex work_mutex_;
  std::condition_variable work_cond_;  // signalled on every push
  std::deque<work_item> work_queue_;   // guarded by work_mutex_
  bool stopped_ = false;               // guarded by work_mutex_
  std::stop_source running_stop_;      // guarded by work_mutex_: the running item's
  shutdown_limits limits_;             // guarded by work_mutex_
};

// A slot: a one-shot reply, filled by the worker, taken by the one thread
// that waits.
template <class T>
class slot {
 public:
  // Sets the value (replacing an earlier one) and wakes the taker. The wake
  // comes after the unlock, so that the taker does not wake into a held mutex;
  // the slot outlives it (both sides hold it by shared_ptr).
  void put(std::optional<T> value) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      filled_ = true;
    }
    cond_.notify_all();
  }

  // Waits until a value was put or the deadline passes; true when put.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return cond_.wait_until(lock, deadline, [&] { return filled_; });
  }

  // Waits until a value was put, then answers it (absent: no reply).
  std::optional<T> take() {
    std::unique_lock lock(mutex_);
    cond_.wait(lock, [&] { return filled_; });
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool filled_ = false;         // guarded by mutex_
  std::optional<T> value_;      // guarded by mutex_
};

// The value a work function's result travels as (nothing becomes monostate).
template <class R>
using reply_value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// ---------------------------------------------------------------------------
// The runtime table (host side, under the interface lock)

// Creates the process-wide tables of this module (they also come into being on
// first use). Part of the one-time start of the C surface.
void init_module();

// The next value of the process-wide id counter (1, 2, ...; never reused).
// Runtime ids and event-subscription ids share it.
int next_id();

// Allocates a runtime id with a new, empty state.
int alloc_state();
// The state of `id`, or null when the id is unknown.
std::shared_ptr<state> get_state(int id);
// Forgets `id`, joining its worker thread first when it has one. Unknown ids
// are ignored. Must not be called on that worker thread.
void free_state(int id);
// Whether no runtime id is allocated.
bool no_runtimes();

// Whether runtime `id` was made before the fork that made this process: by
// the parent (or an earlier ancestor), whose worker threads do not exist here.
// Such an id is in no table of this process. Takes no lock; any thread.
bool inherited_runtime(int id);

// ---------------------------------------------------------------------------
// Dispatch

namespace detail {
bool queue_blocking(int id, work_item item);
bool queue_async(int id, work_item item);
void trace_taken();
}  // namespace detail

// Runs f(worker&) on runtime `id`'s worker and waits for it. Answers f's
// result, or absent when the id is unknown, f raised, or the worker has ended.
// There is no time limit.
template <class F, class R = std::invoke_result_t<F&, worker&>>
std::optional<reply_value<R>> dispatch(int id, F f) {
  auto reply = std::make_shared<slot<reply_value<R>>>();
  work_item item(
      [reply, f = std::move(f)](worker& w) mutable {
        if constexpr (std::is_void_v<R>) {
          f(w);
          reply->put(std::monostate{});
        } else {
          reply->put(f(w));
        }
      },
      [reply] { reply->put(std::nullopt); });
  if (!detail::queue_blocking(id, std::move(item))) return std::nullopt;
  auto value = reply->take();
  detail::trace_taken();
  return value;
}

// Queues f(worker&) on runtime `id`'s worker and returns at once; what f
// raises is traced and dropped. When the id is unknown or the worker has ended,
// f is destroyed unrun before this returns (what it captured is released then)
// and the answer is false.
// `cancel`, when given, replaces that destruction when a shutdown whose drain
// time is up drops the queued item.
bool dispatch_async(int id, std::move_only_function<void(worker&)> f, std::move_only_function<void()> cancel = {});

// ---------------------------------------------------------------------------
// The worker

// Worker side: takes and runs items until the shutdown sentinel. A result goes
// to the item's slot; an item that raises is traced and answers absent, and
// the loop goes on. A control exception (Cancelled, Stream_cancelled) ends the
// loop and is rethrown. However the loop ends, the state stops (see state).
void work_loop(worker& w, state& st);

// What a runtime's start hook reports through, on the worker thread.
class launch {
 public:
  // The runtime exists: queues `first` (when given) ahead of any other work,
  // releases the waiting start_worker with success, then serves work items
  // (work_loop) until the shutdown sentinel. Does nothing when the start was
  // already reported.
  void serve(worker& w, std::move_only_function<void()> first = nullptr);
  // The start failed: releases the waiting start_worker with `message`.
  void fail(std::string message);

 private:
  friend struct launch_access;
  launch(std::shared_ptr<state> st, std::shared_ptr<slot<std::expected<void, std::string>>> started);
  bool report(std::expected<void, std::string> outcome);
  std::shared_ptr<state> state_;
  std::shared_ptr<slot<std::expected<void, std::string>>> started_;
  bool reported_ = false;
};

// The seam where a runtime is built: runs on the new worker thread, builds the
// runtime there and then calls l.serve(worker(runtime)), or l.fail(text). A
// hook that raises, or returns without reporting, fails the start.
using start_runtime = std::move_only_function<void(launch& l)>;

// Host side: starts the worker thread of `id` (from alloc_state), runs `start`
// on it and waits until it serves or fails. `meanwhile`, when given, runs on
// the calling thread once the thread exists, before the wait (a new thread
// may wait a while for its first turn on a processor). On failure the thread
// has been joined and the id forgotten, and the answer is the failure text.
std::expected<void, std::string> start_worker(int id, start_runtime start,
                                              std::move_only_function<void() noexcept> meanwhile = nullptr);

// Host side: queues `close` and the shutdown sentinel in one step, waits until
// close has run (or raised, or was abandoned by a dead worker), joins the
// worker thread and forgets `id`. False when the id is unknown. The work
// queued before gets the drain time of the state's limits; when that is up,
// the running item is asked to stop through its own stop (the runtime's scope
// is left alone, so close still runs its steps), the queued items are
// dropped, and the running item gets the grace period; after that the wait
// goes on as long as the item runs (an item that ignores its stop, such as a
// host handler that never returns, cannot be ended).
bool stop_worker(int id, std::move_only_function<void(worker&)> close);

}  // namespace vey::Vey_capi
