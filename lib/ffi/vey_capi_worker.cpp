// Runtime table, work queues and worker threads.
#include <atomic>
#include <unordered_map>

#include "ffi/guard.hpp"
#include "ffi/vey_capi.hpp"
#include "platform/forks.hpp"
#include "platform/thread.hpp"

namespace vey::Vey_capi {

// ---------------------------------------------------------------------------
// work_item

work_item::work_item(std::move_only_function<void(worker&)> run, std::move_only_function<void()> abandon,
                     std::move_only_function<void()> cancel)
    : run_(std::move(run)), abandon_(std::move(abandon)), cancel_(std::move(cancel)) {}

work_item work_item::shutdown_sentinel() {
  work_item item;
  item.sentinel_ = true;
  return item;
}

// The step mark is what lets the item outlive cancel_running_and_queued, so the runtime is still
// closed after a drain timeout.
work_item work_item::shutdown_step(std::move_only_function<void(worker&)> run, std::move_only_function<void()> abandon) {
  work_item item(std::move(run), std::move(abandon));
  item.step_ = true;
  return item;
}

void work_item::run(worker& w) {
  // Calling an empty move_only_function is undefined behaviour, hence the test here and in
  // abandon().
  if (run_) run_(w);
}

// Tells a waiter that no result will come. It can follow a run that raised halfway, and since it
// is noexcept, a function that raises here ends the process.
void work_item::abandon() noexcept {
  if (abandon_) abandon_();
}

// Used for items dropped by a shutdown. Without a cancel function it falls back to abandon, so a
// blocked dispatch is released either way.
void work_item::cancel() noexcept {
  if (cancel_) {
    cancel_();
  } else {
    abandon();
  }
}

// ---------------------------------------------------------------------------
// state

namespace {

// Runs the callers' functions, so both callers invoke it after releasing work_mutex_.
void abandon_all(std::deque<work_item>& items) noexcept {
  for (auto& item : items)
    if (!item.is_shutdown_sentinel()) item.abandon();
  items.clear();
}

}  // namespace

// Queues the whole batch or none of it. One lock covers all items, so nothing gets between the
// closing step and the sentinel that stop_worker pushes together.
bool state::push(std::vector<work_item> items) {
  std::deque<work_item> refused;
  bool queued = false;
  {
    std::lock_guard lock(work_mutex_);
    // Read under the same lock that stop() takes: an item is either queued before the stop, which
    // then abandons it, or refused here. None is left in a queue that nobody reads.
    queued = !stopped_;
    for (auto& item : items) (queued ? work_queue_ : refused).push_back(std::move(item));
  }
  if (queued) {
    // After the unlock: the worker wakes into a free mutex. The state outlives
    // the call (the caller holds it by shared_ptr).
    work_cond_.notify_one();
    return true;
  }
  abandon_all(refused);
  return false;
}

bool state::push(work_item item) {
  std::vector<work_item> items;
  items.push_back(std::move(item));
  return push(std::move(items));
}

// Waits without a time limit, so an idle worker ends by receiving the sentinel. The predicate also
// covers spurious wake-ups.
work_item state::pop() {
  std::unique_lock lock(work_mutex_);
  work_cond_.wait(lock, [&] { return !work_queue_.empty(); });
  work_item item = std::move(work_queue_.front());
  work_queue_.pop_front();
  return item;
}

std::stop_token state::begin_item() {
  std::lock_guard lock(work_mutex_);
  // A fresh source for each item: a stop requested for one item does not carry over to the next,
  // such as the closing step of a shutdown.
  running_stop_ = std::stop_source();
  return running_stop_.get_token();
}

void state::cancel_running_and_queued() {
  std::stop_source running;
  std::deque<work_item> dropped;
  {
    std::lock_guard lock(work_mutex_);
    // The copy shares its stop state with the original. If the worker begins another item before
    // request_stop below, the request still goes to the old item and not to the new one.
    running = running_stop_;
    std::deque<work_item> kept;
    // Shutdown steps stay queued in their order; the rest is taken out and cancelled after the
    // unlock.
    for (auto& item : work_queue_) (item.is_shutdown_step() ? kept : dropped).push_back(std::move(item));
    work_queue_.swap(kept);
  }
  // Outside the lock: the stop runs the item's stop callbacks on this thread.
  running.request_stop();
  for (auto& item : dropped) item.cancel();
}

void state::set_shutdown_limits(shutdown_limits limits) {
  std::lock_guard lock(work_mutex_);
  limits_ = limits;
}

shutdown_limits state::limits() const {
  std::lock_guard lock(work_mutex_);
  return limits_;
}

// Can be called twice, as happens when work_loop ends and worker_main follows: the second call
// finds an empty queue. Pushes after the first are refused.
void state::stop() noexcept {
  std::deque<work_item> left;
  {
    std::lock_guard lock(work_mutex_);
    stopped_ = true;
    left.swap(work_queue_);
  }
  abandon_all(left);
}

// ---------------------------------------------------------------------------
// Runtime table

namespace {

struct runtime_entry {
  std::shared_ptr<state> st;
  Thread worker;  // not joinable until start_worker
};

// Never destroyed: worker threads may outlive static destruction at exit. A
// forked child leaves its parent's table alone: a thread of the parent may
// have been changing it, and its workers do not exist there.
Forks::Per_process<std::unordered_map<int, runtime_entry>> g_runtimes;

// The map has no lock of its own, so a call that adds or erases an entry must not overlap with
// another use of the table.
std::unordered_map<int, runtime_entry>& runtimes() { return g_runtimes.get(); }

std::atomic<int> id_counter{0};

// The first id this process takes; the ids below it its parent took.
struct own_ids {
  // The counter's value is copied by fork(). With 5 ids taken before the fork, first is 6 in the
  // child; in a process that starts from 0 it is 1, so no id counts as inherited.
  int first = id_counter.load(std::memory_order_acquire) + 1;
};
Forks::Per_process<own_ids> g_own_ids;

}  // namespace

void init_module() { (void)runtimes(); }

int next_id() {
  (void)g_own_ids.get();  // fixed before this process takes its first id
  // fetch_add answers the old value, so the first id is 1 and 0 stays free for a null handle.
  return id_counter.fetch_add(1, std::memory_order_acq_rel) + 1;
}

// With first at 6, ids 1 to 5 are the parent's and 6 is this process's own; 0 and negative ids are
// never inherited.
bool inherited_runtime(int id) { return id > 0 && id < g_own_ids.get().first; }

int alloc_state() {
  int id = next_id();
  runtimes()[id].st = std::make_shared<state>();
  return id;
}

// The returned shared_ptr keeps the state alive for its holder even after free_state has erased
// the entry.
std::shared_ptr<state> get_state(int id) {
  auto it = runtimes().find(id);
  return it == runtimes().end() ? nullptr : it->second.st;
}

// The join waits for the worker to end, so the worker must already be on its way out, and this
// must not run on the worker's own thread. A worker that was never spawned is not joinable and is
// just erased.
void free_state(int id) {
  auto it = runtimes().find(id);
  if (it == runtimes().end()) return;
  if (it->second.worker.joinable()) it->second.worker.join();
  runtimes().erase(it);
}

bool no_runtimes() { return runtimes().empty(); }

// ---------------------------------------------------------------------------
// Dispatch

namespace {

// The state a dispatch pushes to, with its first trace lines; null when the id
// is unknown.
std::shared_ptr<state> target(int id, std::string_view enter, std::string_view not_found) {
  fd_log(enter);
  auto st = get_state(id);
  if (!st) fd_log(not_found);
  return st;
}

}  // namespace

namespace detail {

// False means an unknown id and nothing else. An ended worker still gives true, because the
// abandoned item has already answered the slot the caller takes next.
bool queue_blocking(int id, work_item item) {
  auto st = target(id, "[dispatch] enter", "[dispatch] state not found");
  if (!st) return false;
  fd_log("[dispatch] acquiring work_mutex");
  fd_log("[dispatch] work_mutex acquired, pushing work");
  // A stopped worker abandons the item at once: the caller's take answers absent.
  if (!st->push(std::move(item))) fd_log("[dispatch] worker has ended, no reply");
  fd_log("[dispatch] work pushed, taking slot");
  return true;
}

// Unlike queue_blocking, a refused item gives false: no caller waits on a slot, so this answer is
// how it learns of the drop.
bool queue_async(int id, work_item item) {
  auto st = target(id, "[dispatch_async] enter", "[dispatch_async] state not found");
  if (!st) return false;
  if (!st->push(std::move(item))) {
    fd_log("[dispatch_async] worker has ended, dropped");
    return false;
  }
  fd_log("[dispatch_async] enqueued, returning");
  return true;
}

void trace_taken() { fd_log("[dispatch] slot taken"); }

}  // namespace detail

// The abandon function is empty, so an item that is refused or raises just goes away with its
// captures. The cancel function runs when a shutdown drops the queued item.
bool dispatch_async(int id, std::move_only_function<void(worker&)> f, std::move_only_function<void()> cancel) {
  return detail::queue_async(id, work_item(std::move(f), {}, std::move(cancel)));
}

// ---------------------------------------------------------------------------
// The worker

namespace {

// Runs on the sentinel's return and on a rethrown exception alike, so callers still queued are
// released and later pushes are refused.
struct stop_on_exit {
  state& st;
  ~stop_on_exit() { st.stop(); }
};

}  // namespace

void work_loop(worker& w, state& st) {
  stop_on_exit stopper{st};
  for (;;) {
    work_item item = st.pop();
    if (item.is_shutdown_sentinel()) {
      fd_log("[work_loop] shutdown sentinel received, exiting");
      return;
    }
    // Set before the run, so that the item sees its own stop token and not the one of the item
    // before it.
    w.set_item_stop(st.begin_item());
    std::expected<void, std::string> ran;
    try {
      ran = capture([&] { item.run(w); });
    } catch (const Control_exception&) {
      // A Control_exception passes through capture and ends the worker. The item's waiter is
      // released first, since stop() no longer finds this item in the queue.
      item.abandon();
      throw;
    }
    if (!ran) {
      fd_log("[work_loop] work item raised: " + ran.error());
      // An ordinary exception costs just this item: its waiter is released and the loop goes on
      // with the next.
      item.abandon();
    }
  }
}

using start_outcome = std::expected<void, std::string>;

struct launch_access {
  static launch make(std::shared_ptr<state> st, std::shared_ptr<slot<start_outcome>> started) {
    return launch(std::move(st), std::move(started));
  }
  static void report(launch& l, start_outcome outcome) { l.report(std::move(outcome)); }
};

launch::launch(std::shared_ptr<state> st, std::shared_ptr<slot<start_outcome>> started)
    : state_(std::move(st)), started_(std::move(started)) {}

bool launch::report(start_outcome outcome) {
  // The first report wins, so worker_main can report a failure at its end without overwriting an
  // earlier success.
  if (reported_) return false;
  reported_ = true;
  started_->put(std::move(outcome));
  return true;
}

// Returns after the whole life of the worker, once the sentinel arrives. An exception raised by
// `first` is traced by work_loop and does not undo the successful start.
void launch::serve(worker& w, std::move_only_function<void()> first) {
  if (reported_) return;
  // Nobody knows the id before the report: `first` is the first item.
  if (first) state_->push(work_item([first = std::move(first)](worker&) mutable { first(); }, {}));
  // The empty braces are the success value of start_outcome; from here on start_worker may return
  // and other threads may queue work.
  if (!report({})) return;
  fd_log("[do_init] entering work_loop");
  work_loop(w, *state_);
}

void launch::fail(std::string message) { report(std::unexpected(std::move(message))); }

namespace {

// The body of a worker thread. Whatever happens, the waiting start_worker is
// released and the state stops taking work.
void worker_main(const std::shared_ptr<state>& st, std::shared_ptr<slot<start_outcome>> started,
                 start_runtime& start) {
  fd_log("[do_init] worker thread started");
  launch l = launch_access::make(st, started);
  // When the start function calls serve, this lasts until shutdown, and the reports below then
  // change nothing.
  auto ran = capture_all([&] { start(l); });
  // After a successful start nobody waits any more: a late failure only ends the thread.
  auto reported = capture_all([&] {
    if (!ran) {
      fd_log("[do_init] EXCEPTION: " + ran.error());
      launch_access::report(l, std::unexpected(ran.error()));
    } else {
      // Reaches the waiting start_worker when the start function returned without calling either
      // serve or fail.
      launch_access::report(l, std::unexpected(std::string("runtime start ended without a runtime")));
    }
  });
  // Building the report itself raised, for instance for lack of memory. The empty message still
  // releases start_worker.
  if (!reported) started->put(std::unexpected(std::string()));
  // Needed for a start that never reached work_loop, whose own exit would have stopped the state.
  st->stop();
}

}  // namespace

std::expected<void, std::string> start_worker(int id, start_runtime start,
                                              std::move_only_function<void() noexcept> meanwhile) {
  auto it = runtimes().find(id);
  // The id must come from alloc_state, which made the entry and its state.
  assert(it != runtimes().end());
  auto st = it->second.st;
  auto started = std::make_shared<slot<start_outcome>>();
  auto spawned = capture([&] {
    it->second.worker = Thread(
        [st, started, start = std::move(start)]() mutable { worker_main(st, started, start); });
  });
  if (!spawned) {
    free_state(id);
    return std::unexpected(spawned.error());
  }
  // Runs on the calling thread while the worker starts. Its type is noexcept, so it cannot skip
  // the wait below and leave a started worker behind.
  if (meanwhile) meanwhile();
  fd_log("[do_init] about to take init_slot");
  start_outcome outcome = started->take().value_or(std::unexpected(std::string("no start reply")));
  if (outcome) {
    fd_log("[do_init] init slot Ok");
    return {};
  }
  fd_log("[do_init] init slot Error: " + outcome.error());
  // Also joins the thread, so the failed start has fully ended before the error is returned.
  free_state(id);
  return outcome;
}

bool stop_worker(int id, std::move_only_function<void(worker&)> close) {
  auto st = get_state(id);
  if (!st) return false;
  auto closed = std::make_shared<slot<std::monostate>>();
  std::vector<work_item> items;
  // `closed` is answered on each path: with a value after close has run, or absent when the step
  // is abandoned because close raised or the worker had ended.
  items.push_back(work_item::shutdown_step(
      [closed, close = std::move(close)](worker& w) mutable {
        if (close) close(w);
        closed->put(std::monostate{});
      },
      [closed] { closed->put(std::nullopt); }));
  items.push_back(work_item::shutdown_sentinel());
  const shutdown_limits limits = st->limits();
  auto after = [](double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration_from_seconds(seconds));
  };
  // Fixed before the push, so the time covers the running item, the queued ones and the closing
  // step together.
  const auto drained = after(limits.drain_timeout);
  // If the worker has already ended, the push abandons the step at once and the waits below return
  // without delay.
  st->push(std::move(items));
  // With a drain_timeout of 10 and a cancel_grace_period of 2, queued work has 10 seconds to
  // finish, then the stopped item has 2 more before the trace line.
  if (!closed->wait_until(drained)) {
    fd_log("[shutdown] drain timeout: stopping the running work, dropping the queued work");
    st->cancel_running_and_queued();
    if (!closed->wait_until(after(limits.cancel_grace_period)))
      fd_log("[shutdown] the running work outlasts the grace period; waiting for it");
  }
  // Waits without limit: the entry must not be freed while the worker still runs an item. The
  // sentinel queued behind the step then ends the loop, which lets free_state join.
  closed->take();
  free_state(id);
  return true;
}

}  // namespace vey::Vey_capi
