#include "platform/fiber.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <list>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/text.hpp"
#include "platform/thread.hpp"

namespace vey {

namespace {

struct Binding_node {
  std::size_t key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const Binding_node> next;
};

class Thread_pool;

// What a thread started by this layer inherits. A thread nothing here started
// keeps the default: a token that never stops, no scope, no bindings, no pool.
struct Context {
  std::stop_token token;
  Scope* scope = nullptr;
  std::shared_ptr<const Binding_node> bindings;
  Thread_pool* pool = nullptr;
};

thread_local Context tls;

// Installs a context on the calling thread for its lifetime, then puts the
// previous one back (which also drops the installed bindings before a forked
// thread reports that it has finished).
class Context_swap {
 public:
  explicit Context_swap(Context c) : saved_(std::exchange(tls, std::move(c))) {}
  ~Context_swap() { tls = std::move(saved_); }
  Context_swap(const Context_swap&) = delete;
  Context_swap& operator=(const Context_swap&) = delete;

 private:
  Context saved_;
};

Context inherited(std::stop_token token) { return Context{std::move(token), tls.scope, tls.bindings, tls.pool}; }

// Threads kept for reuse by the outermost scope of a thread and every scope
// nested in it, so that forking costs a wake-up instead of a thread creation.
// A task runs with the thread's context installed by the caller of `run` and
// put back to the default before the thread waits again: a reused thread
// carries no context or binding from its previous task. A thread left idle
// for kIdleLimit ends; `close` ends the rest and joins every one. At most
// max_line_threads threads at once run tasks held against the line
// allowance (fork_in_line's helpers); each is counted until it is idle
// again, and a new thread is added for such a task only while those and the
// threads still ending number fewer.
//
// Thread safety: run and close may be called from any thread; close only
// once no task is running or will be started.
class Thread_pool {
 public:
  Thread_pool() = default;
  Thread_pool(const Thread_pool&) = delete;
  Thread_pool& operator=(const Thread_pool&) = delete;
  ~Thread_pool() { close(); }

  // Runs task() on an idle thread, or on a new one. Throws std::system_error
  // when no thread can be created.
  void run(std::move_only_function<void()> task) {
    std::unique_lock l(m_);
    start(std::move(task), false);
  }

  // Runs task() like run on a thread held against the line allowance until
  // the thread is idle again. False, task dropped, when max_line_threads are
  // held or no thread can be created.
  bool run_in_allowance(std::move_only_function<void()> task) {
    std::unique_lock l(m_);
    // A thread still ending counts as one held, so that the allowance bounds
    // the threads that exist, not only those at work.
    if (in_allowance_ + (idle_.empty() ? ending_ : 0) >= max_line_threads) return false;
    ++in_allowance_;
    try {
      start(std::move(task), true);
    } catch (const std::system_error&) {
      --in_allowance_;
      return false;
    }
    return true;
  }

  void close() {
    std::unique_lock l(m_);
    closing_ = true;
    for (Worker* w : idle_) w->cv.notify_one();
    gone_.wait(l, [&] { return workers_.empty(); });
    Thread last = std::move(exited_);
    l.unlock();
    // Each ending thread joined the one that ended before it.
    if (last.joinable()) last.join();
  }

 private:
  static constexpr auto kIdleLimit = std::chrono::seconds(2);

  struct Worker {
    Thread thread;
    std::condition_variable cv;          // signalled when a task arrives or the pool closes
    std::move_only_function<void()> task;  // guarded by m_
    bool in_allowance = false;             // guarded by m_; the task is held against the allowance
  };

  // With m_ held.
  void start(std::move_only_function<void()> task, bool in_allowance) {
    assert(!closing_);
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->task = std::move(task);
      w->in_allowance = in_allowance;
      w->cv.notify_one();
      return;
    }
    auto w = workers_.emplace(workers_.end());
    try {
      w->thread = Thread([this, w] { worker_main(w); });
    } catch (...) {
      workers_.erase(w);
      throw;
    }
    w->task = std::move(task);
    w->in_allowance = in_allowance;
  }

  void worker_main(std::list<Worker>::iterator w) {
    std::unique_lock l(m_);
    while (true) {
      if (w->task) {
        auto task = std::move(w->task);
        w->task = nullptr;
        l.unlock();
        task();
        task = nullptr;
        l.lock();
        idle_.push_back(&*w);
        // Given back only once the thread is idle, so that the next line
        // thread reuses it rather than adding one.
        if (std::exchange(w->in_allowance, false)) --in_allowance_;
        continue;
      }
      if (closing_) break;
      if (!w->cv.wait_for(l, kIdleLimit, [&] { return w->task || closing_; })) break;
    }
    if (auto at = std::find(idle_.begin(), idle_.end(), &*w); at != idle_.end()) idle_.erase(at);
    Thread previous = std::exchange(exited_, std::move(w->thread));
    workers_.erase(w);
    ++ending_;
    gone_.notify_all();
    l.unlock();
    if (!previous.joinable()) return;
    // Whoever joins this thread (the next to end, or close) waits for it:
    // the pool outlives the lock taken here.
    previous.join();
    l.lock();
    --ending_;
  }

  std::mutex m_;
  std::condition_variable gone_;  // signalled when a thread ends
  std::list<Worker> workers_;     // guarded by m_; every live thread
  std::vector<Worker*> idle_;     // guarded by m_; threads waiting for a task, last idle at the back
  Thread exited_;                 // guarded by m_; the last thread that ended, not yet joined
  bool closing_ = false;          // guarded by m_
  std::size_t in_allowance_ = 0;  // guarded by m_; threads held against the line allowance
  // Guarded by m_: threads that have left workers_ and were not yet joined
  // (under load a line of them may wait to join each other).
  std::size_t ending_ = 0;
};

struct Stopper {
  mutable std::stop_source source;
  void operator()() const noexcept { source.request_stop(); }
};

// A stop source that also asks to stop when either of two other tokens does.
class Linked_stop {
 public:
  explicit Linked_stop(const std::stop_token& a, const std::stop_token& b = {})
      : link_a_(a, Stopper{source_}), link_b_(b, Stopper{source_}) {}
  std::stop_token token() const noexcept { return source_.get_token(); }
  void request_stop() noexcept { source_.request_stop(); }

 private:
  std::stop_source source_;
  std::stop_callback<Stopper> link_a_;
  std::stop_callback<Stopper> link_b_;
};

// Far enough to mean "never", near enough that now + cap cannot overflow.
constexpr auto kMaxWait = std::chrono::hours(24 * 365 * 100);

std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds d) {
  return std::chrono::steady_clock::now() + std::clamp<std::chrono::nanoseconds>(d, {}, kMaxWait);
}

template <class E>
bool holds(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Control exceptions

const char* Cancelled::what() const noexcept { return "cancelled"; }
const char* Stream_cancelled::what() const noexcept { return "stream cancelled"; }

bool is_control_exception(const std::exception_ptr& e) noexcept { return holds<Control_exception>(e); }

bool is_cancelled(const std::exception_ptr& e) noexcept { return holds<Cancelled>(e); }

void rethrow_if_control() {
  if (is_control_exception(std::current_exception())) throw;
}

// ---------------------------------------------------------------------------
// Current token and sleeping

std::stop_token current_stop_token() noexcept { return tls.token; }

void check_cancelled() {
  if (tls.token.stop_requested()) throw Cancelled();
}

std::chrono::nanoseconds duration_from_seconds(double seconds) noexcept {
  if (!(seconds > 0)) return {};
  if (seconds >= std::chrono::duration<double>(kMaxWait).count()) return kMaxWait;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

void sleep_for(std::stop_token token, std::chrono::nanoseconds d) {
  if (token.stop_requested()) throw Cancelled();
  if (d <= std::chrono::nanoseconds::zero()) return;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  cv.wait_until(l, token, deadline_after(d), [] { return false; });
  if (token.stop_requested()) throw Cancelled();
}

// ---------------------------------------------------------------------------
// Scope

struct Scope::Impl {
  enum class Kind { Normal, Daemon };

  explicit Impl(const std::stop_token& parent)
      : parent_link(parent, Stopper{stop}), daemon_link(stop.get_token(), Stopper{daemon_stop}) {
    if (!tls.pool) own_pool.emplace();
    pool = tls.pool ? tls.pool : &*own_pool;
  }

  // Records e unless a Cancelled met an already stopped token (the scope's own
  // cancellation, which is no failure).
  void on_exception(const std::exception_ptr& e, const std::stop_token& token) {
    if (is_cancelled(e) && token.stop_requested()) return;
    fail(e);
  }

  void fail(std::exception_ptr e) {
    assert(e);
    {
      std::lock_guard l(m);
      if (!failure) failure = std::move(e);
    }
    stop.request_stop();
  }

  // Starts f on a pool thread; in_allowance: only on a thread held against
  // the line allowance, answering false without one.
  bool spawn(Kind kind, std::stop_token token, std::move_only_function<void()> f, bool in_allowance = false) {
    Context ctx = inherited(std::move(token));
    ctx.scope = &scope;
    ctx.pool = pool;
    std::lock_guard l(m);
    assert(!closed && "fork into a scope that has closed");
    auto task = [this, kind, ctx = std::move(ctx), f = std::move(f)]() mutable { thread_main(kind, std::move(ctx), f); };
    if (!in_allowance)
      pool->run(std::move(task));
    else if (!pool->run_in_allowance(std::move(task)))
      return false;
    ++live_total;
    if (kind == Kind::Normal) ++live_normal;
    return true;
  }

  void thread_main(Kind kind, Context ctx, std::move_only_function<void()>& f) {
    {
      std::stop_token token = ctx.token;
      Context_swap install(std::move(ctx));
      try {
        f();
      } catch (...) {
        on_exception(std::current_exception(), token);
      }
      // Whatever f captured goes before the scope can see this thread end.
      f = nullptr;
    }
    finish(kind);
  }

  // After the unlock nothing of this scope is touched: it may be gone.
  void finish(Kind kind) {
    std::lock_guard l(m);
    --live_total;
    if (kind == Kind::Normal) --live_normal;
    cv.notify_all();
  }

  void close() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return live_normal == 0; });
    l.unlock();
    daemon_stop.request_stop();
    l.lock();
    cv.wait(l, [&] { return live_total == 0; });
    closed = true;
    l.unlock();
    if (own_pool) own_pool->close();
  }

  Scope scope{*this};
  std::stop_source stop;         // the scope's cancellation
  std::stop_source daemon_stop;  // stops daemons: at close, or with `stop`
  std::stop_callback<Stopper> parent_link;
  std::stop_callback<Stopper> daemon_link;

  std::mutex m;
  std::condition_variable cv;      // signalled when a thread finishes
  int live_normal = 0;             // guarded by m
  int live_total = 0;              // guarded by m
  std::exception_ptr failure;      // guarded by m; the first failure
  bool closed = false;             // guarded by m

  // The threads: this scope's own pool when it is the outermost scope of its
  // thread, else the pool of the scope it is nested in.
  std::optional<Thread_pool> own_pool;
  Thread_pool* pool = nullptr;
};

void Scope::run_impl(std::stop_token parent, Body_call call, void* body) {
  Impl impl(parent);
  std::exception_ptr body_error;
  {
    Context ctx = inherited(impl.stop.get_token());
    ctx.scope = &impl.scope;
    ctx.pool = impl.pool;
    Context_swap install(std::move(ctx));
    try {
      call(body, impl.scope);
    } catch (...) {
      body_error = std::current_exception();
      impl.on_exception(body_error, impl.stop.get_token());
    }
  }
  impl.close();
  if (impl.failure) std::rethrow_exception(impl.failure);
  if (body_error) std::rethrow_exception(body_error);
}

void Scope::fork(std::move_only_function<void()> f) {
  impl_.spawn(Impl::Kind::Normal, impl_.stop.get_token(), std::move(f));
}

void Scope::fork_daemon(std::move_only_function<void()> f) {
  impl_.spawn(Impl::Kind::Daemon, impl_.daemon_stop.get_token(), std::move(f));
}

void Scope::fork_with_token(std::stop_token token, std::move_only_function<void()> f) {
  impl_.spawn(Impl::Kind::Normal, std::move(token), std::move(f));
}

bool Scope::fork_in_allowance(std::move_only_function<void()> f) {
  return impl_.spawn(Impl::Kind::Normal, impl_.stop.get_token(), std::move(f), true);
}

void Scope::fail(std::exception_ptr e) { impl_.fail(std::move(e)); }

std::stop_token Scope::token() const noexcept { return impl_.stop.get_token(); }

Scope* Scope::current() noexcept { return tls.scope; }

// ---------------------------------------------------------------------------
// Promise

namespace detail {

void Promise_core::wait(std::stop_token token) {
  std::unique_lock l(m_);
  if (!settled_ && !cv_.wait(l, token, [&] { return settled_; })) throw Cancelled();
  if (error_) std::rethrow_exception(error_);
}

bool Promise_core::wait_until(std::stop_token token, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock l(m_);
  if (settled_ || cv_.wait_until(l, token, deadline, [&] { return settled_; })) return true;
  if (token.stop_requested()) throw Cancelled();
  return false;
}

bool Promise_core::settled() const {
  std::lock_guard l(m_);
  return settled_;
}

void Promise_core::rethrow_if_rejected() const {
  std::lock_guard l(m_);
  if (error_) std::rethrow_exception(error_);
}

bool Promise_core::reject(std::exception_ptr e) {
  return settle([&] { error_ = std::move(e); });
}

bool Promise_core::settle(const std::function<void()>& store) {
  std::lock_guard l(m_);
  if (settled_) return false;
  store();
  settled_ = true;
  cv_.notify_all();
  return true;
}

// ---------------------------------------------------------------------------
// Jobs in line

struct Line_access {
  static bool fork_helper(Scope& scope, std::move_only_function<void()> f) {
    return scope.fork_in_allowance(std::move(f));
  }
  // Runs job i on the calling thread as a thread of the line's scope would,
  // keeping the caller's bindings.
  static void run_here(Job_line& line, std::size_t i) {
    Context_swap install(Context{line.stop, line.scope, tls.bindings, line.scope->impl_.pool});
    line.run(i);
  }
};

namespace {

bool can_take(const Job_line& line) {
  return line.next < line.count && (line.running < line.limit || line.stop.stop_requested());
}

// Hands the next job to the calling worker (line.m held by l): its index, or
// none when nothing is left or the limit is reached. Once the scope has
// stopped, answers every job left as cancelled instead.
std::optional<std::size_t> take_job(Job_line& line, std::unique_lock<std::mutex>& l) {
  if (line.next == line.count) return std::nullopt;
  if (line.stop.stop_requested()) {
    const std::size_t first = line.next;
    line.next = line.count;
    l.unlock();
    for (std::size_t i = first; i < line.count; ++i) line.cancel(i);
    l.lock();
    line.cv.notify_all();
    return std::nullopt;
  }
  if (line.running >= line.limit) return std::nullopt;
  ++line.running;
  return line.next++;
}

template <class Run>
void run_job(Job_line& line, std::unique_lock<std::mutex>& l, Run run) {
  l.unlock();
  run();
  l.lock();
  --line.running;
  line.cv.notify_all();
}

void work_line(Job_line& line) {
  std::unique_lock l(line.m);
  while (auto i = take_job(line, l)) run_job(line, l, [&] { line.run(*i); });
  --line.helpers;
}

// Starts helpers while the line has more work than its workers (the helpers
// and one awaiting thread) and the allowance grants threads.
void recruit(const std::shared_ptr<Job_line>& line, std::unique_lock<std::mutex>& l) {
  for (;;) {
    const std::size_t work = std::min(line->limit, line->count - line->next + line->running);
    if (line->helpers + 1 >= work) return;
    ++line->helpers;
    l.unlock();
    const bool started = Line_access::fork_helper(*line->scope, [line] { work_line(*line); });
    l.lock();
    if (!started) {
      --line->helpers;
      return;
    }
  }
}

}  // namespace

void start_line(const std::shared_ptr<Job_line>& line) {
  std::unique_lock l(line->m);
  recruit(line, l);
}

void await_in_line(const std::shared_ptr<Job_line>& line, std::size_t i, std::stop_token token) {
  std::unique_lock l(line->m);
  while (!line->settled(i)) {
    recruit(line, l);
    if (auto job = take_job(*line, l)) {
      run_job(*line, l, [&] { Line_access::run_here(*line, *job); });
      continue;
    }
    if (!line->cv.wait(l, token, [&] { return line->settled(i) || can_take(*line); })) throw Cancelled();
  }
}

void leave_line(const std::shared_ptr<Job_line>& line) noexcept {
  std::unique_lock l(line->m);
  while (line->next < line->count) {
    if (auto job = take_job(*line, l)) {
      run_job(*line, l, [&] { Line_access::run_here(*line, *job); });
      continue;
    }
    // A stop wakes it too: take_job then answers what is left.
    line->cv.wait(l, line->stop, [&] { return can_take(*line); });
  }
}

// ---------------------------------------------------------------------------
// Racing and deadlines

int race_impl(const std::function<void()>& a, const std::function<void()>& b) {
  const std::stop_token caller = tls.token;
  Linked_stop stop_a(caller), stop_b(caller);
  std::mutex m;
  int winner = -1;              // guarded by m
  std::exception_ptr error[2];  // guarded by m
  auto finish = [&](int i, std::exception_ptr e) {
    {
      std::lock_guard l(m);
      if (winner < 0) winner = i;
      error[i] = std::move(e);
    }
    (i == 0 ? stop_b : stop_a).request_stop();
  };
  auto run = [&](int i, const std::function<void()>& action, Context ctx) {
    std::exception_ptr e;
    {
      Context_swap install(std::move(ctx));
      try {
        action();
      } catch (...) {
        e = std::current_exception();
      }
    }
    finish(i, std::move(e));
  };
  Thread other([&, ctx = inherited(stop_b.token())]() mutable { run(1, b, std::move(ctx)); });
  run(0, a, inherited(stop_a.token()));
  other.join();
  if (error[winner]) std::rethrow_exception(error[winner]);
  return winner;
}

bool run_nowait(Scope& scope, std::chrono::nanoseconds d, Promise_core& p, std::move_only_function<void()> body) {
  const auto deadline = deadline_after(d);
  const std::stop_token caller = tls.token;
  auto stop = std::make_shared<Linked_stop>(scope.token(), caller);
  scope.fork_with_token(stop->token(), [stop, body = std::move(body)]() mutable { body(); });
  bool settled = false;
  try {
    settled = p.wait_until(caller, deadline);
  } catch (...) {
    stop->request_stop();
    throw;
  }
  if (!settled) stop->request_stop();
  return settled;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Semaphore

void Semaphore::acquire(std::stop_token token) {
  std::unique_lock l(m_);
  if (waiters_.empty() && permits_ > 0) {
    --permits_;
    return;
  }
  Waiter w;
  auto place = waiters_.insert(waiters_.end(), &w);
  if (w.cv.wait(l, token, [&] { return w.granted; })) return;
  waiters_.erase(place);
  throw Cancelled();
}

void Semaphore::release() {
  std::lock_guard l(m_);
  if (waiters_.empty()) {
    ++permits_;
    return;
  }
  // Hand the permit over directly so that no newcomer can take it first. The
  // waiter cannot leave (and take its condition variable with it) before m_
  // is released.
  Waiter* first = waiters_.front();
  waiters_.pop_front();
  first->granted = true;
  first->cv.notify_one();
}

std::size_t Semaphore::available() const {
  std::lock_guard l(m_);
  return permits_;
}

std::size_t Semaphore::waiting_for_tests() const {
  std::lock_guard l(m_);
  return waiters_.size();
}

// ---------------------------------------------------------------------------
// Fiber mutex

Poisoned_mutex::Poisoned_mutex(std::exception_ptr cause)
    : cause_(std::move(cause)), text_("mutex poisoned: " + Text::exception_text(cause_)) {}

const char* Poisoned_mutex::what() const noexcept { return text_.c_str(); }

bool Fiber_mutex::poisoned() const {
  std::lock_guard l(m_);
  return poisoned_by_ != nullptr;
}

void Fiber_mutex::lock() {
  const std::stop_token token = current_stop_token();
  std::unique_lock l(m_);
  auto ready = [&] { return poisoned_by_ || !held_; };
  if (!ready() && !cv_.wait(l, token, ready)) throw Cancelled();
  if (poisoned_by_) throw Poisoned_mutex(poisoned_by_);
  held_ = true;
}

void Fiber_mutex::unlock() {
  std::lock_guard l(m_);
  held_ = false;
  // One waiter is enough: a woken waiter whose token has stopped still takes
  // the free mutex rather than leave, so the wake-up is never lost.
  cv_.notify_one();
}

void Fiber_mutex::poison(std::exception_ptr cause) {
  std::lock_guard l(m_);
  poisoned_by_ = std::move(cause);
  cv_.notify_all();
}

// ---------------------------------------------------------------------------
// Fiber-local bindings

namespace detail {

std::size_t new_binding_key() noexcept {
  static std::atomic<std::size_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

const void* find_binding(std::size_t key) noexcept {
  for (const Binding_node* n = tls.bindings.get(); n; n = n->next.get())
    if (n->key == key) return n->value.get();
  return nullptr;
}

Binding_guard::Binding_guard(std::size_t key, std::shared_ptr<const void> value) : saved_(tls.bindings) {
  tls.bindings = std::make_shared<const Binding_node>(Binding_node{key, std::move(value), tls.bindings});
}

Binding_guard::~Binding_guard() { tls.bindings = std::static_pointer_cast<const Binding_node>(saved_); }

}  // namespace detail

}  // namespace vey
