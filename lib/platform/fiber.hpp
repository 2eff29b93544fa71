// Threads standing in for fibers: structured concurrency, cancellation and the
// waiting primitives the rest of the system builds on.
//
// Conventions of this header:
// 1. Cancellation is a std::stop_token. Every thread started by a Scope (and
//    the body of Scope::run) sees its scope's token as current_stop_token();
//    a thread that no Scope started sees a token that never stops.
// 2. A cancellable wait throws Cancelled when its token asks to stop while it
//    waits. A call that can complete without waiting (a free permit, a queued
//    item, a resolved promise, a free mutex) completes even with a stopped
//    token; sleep_for always waits and so always checks.
// 3. Nothing outlives its scope: Scope::run returns (or throws) only after
//    every thread started in the scope has been joined.
// 4. Cancelled and Stream_cancelled are control, not failures. Every catch-all
//    outside this layer rethrows them first:
//        catch (const Control_exception&) { throw; }
//        catch (...) { ... }
//    or, inside a catch-all, `rethrow_if_control();` as its first statement.
//
// Blocking I/O is not interrupted by a stop token: code that blocks checks the
// token itself (poll slices, progress callbacks).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vey {

// ---------------------------------------------------------------------------
// Control exceptions

// Base of exactly Cancelled and Stream_cancelled, so that one catch clause
// lets both pass. Nothing else derives from it; do not throw it directly.
class Control_exception : public std::exception {
 protected:
  Control_exception() = default;
};

// Cancellation of the running work: raised by cancellable waits and
// check_cancelled() when the current stop token asks to stop.
class Cancelled final : public Control_exception {
 public:
  const char* what() const noexcept override;  // "cancelled"
};

// The host asked a stream to stop (raised by the chunk callback, caught by the
// interface's stream handler). Not a Cancelled: stopping a stream cancels no
// scope.
class Stream_cancelled final : public Control_exception {
 public:
  const char* what() const noexcept override;  // "stream cancelled"
};

// True when e holds a Cancelled or a Stream_cancelled.
bool is_control_exception(const std::exception_ptr& e) noexcept;
// True when e holds a Cancelled.
bool is_cancelled(const std::exception_ptr& e) noexcept;
// Only inside a catch handler: rethrows the exception being handled when it is
// a control exception, returns otherwise.
void rethrow_if_control();

// ---------------------------------------------------------------------------
// Current token

// The stop token of the calling thread's innermost scope (or of the race
// branch or timed action it runs); a never-stopping token on a thread that no
// Scope started, outside any Scope::run.
std::stop_token current_stop_token() noexcept;

// Throws Cancelled when current_stop_token() asks to stop.
void check_cancelled();

// A duration of `seconds` seconds for the waits below: NaN and negative values
// give zero, values beyond about a century are capped there.
std::chrono::nanoseconds duration_from_seconds(double seconds) noexcept;

// Waits for d, or throws Cancelled as soon as token asks to stop (also when it
// already has, and for d <= 0). Sleeps on a condition variable; never spins.
void sleep_for(std::stop_token token, std::chrono::nanoseconds d);

// ---------------------------------------------------------------------------
// Scope: structured concurrency

class Scope;
namespace detail {
class Promise_core;
struct Line_access;
bool run_nowait(Scope& scope, std::chrono::nanoseconds d, Promise_core& p, std::move_only_function<void()> body);
}  // namespace detail

// A scope owns the threads it starts. Created only by Scope::run, which hands
// the body a Scope& valid until run returns; fork, fork_daemon, fail and
// token may be called from any thread while the body or a thread of the scope
// still runs, never after run has returned.
//
// Cancellation: the scope has one stop source. It asks to stop when the scope
// fails (a thread or the body raised, or fail() was called), and when the
// parent token asks to stop. A scope's own stop never reaches its parent.
//
// What run does on each path:
// - The body returns normally: run waits for every non-daemon thread, then asks
//   the daemons to stop and waits for them, then throws the scope's recorded
//   failure if there is one, else returns the body's value.
// - The body raises: a Cancelled raised while the scope's stop was already
//   requested is no failure; anything else is recorded as a failure (if none is
//   recorded yet). Every thread is asked to stop and joined, then run throws
//   the recorded failure, or, without one, the body's Cancelled.
// - A forked thread raises: the same rule (Cancelled while its token is stopped
//   is no failure; anything else is recorded and cancels the scope).
// Only the first recorded failure is kept; later ones are dropped.
//
// The body's locals are destroyed when the body returns, before run joins the
// threads: a thread that may outlive the body must not refer to them (copy what
// it needs, or declare it outside the body).
class Scope {
 public:
  // Runs body(scope) on the calling thread in a new scope whose parent token is
  // current_stop_token(): a scope opened in a scope's body or thread is its
  // child. Returns the body's value; see the class comment for failures.
  template <class F>
  static auto run(F&& body) -> std::invoke_result_t<F&, Scope&>;
  // The same with an explicit parent token (for example another scope's
  // token()), the calling thread's current token being ignored.
  template <class F>
  static auto run(std::stop_token parent, F&& body) -> std::invoke_result_t<F&, Scope&>;

  // Starts f() on a new thread owned by this scope; run waits for it. f sees
  // the scope's token and the Fiber_local bindings of the forking thread. A
  // failure of f fails the scope. Throws std::system_error when no thread can be
  // created (the scope is then unchanged).
  void fork(std::move_only_function<void()> f);
  // Like fork, but run does not wait for the thread to end on its own: once the
  // body and every non-daemon thread have finished, the daemons are asked to
  // stop (their token, current_stop_token() inside, stops) and joined. A daemon
  // also stops when the scope is cancelled. A daemon's failure fails the scope.
  void fork_daemon(std::move_only_function<void()> f);

  // Fails the scope with e (kept only when no failure is recorded yet) and
  // cancels it: run will end by throwing the recorded failure.
  void fail(std::exception_ptr e);

  // The scope's token: stops when the scope is cancelled.
  std::stop_token token() const noexcept;

  // The innermost scope of the calling thread (the scope whose body it runs or
  // that started it), or nullptr.
  static Scope* current() noexcept;

  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  struct Impl;  // defined in fiber.cpp

 private:
  friend struct Impl;
  friend bool detail::run_nowait(Scope&, std::chrono::nanoseconds, detail::Promise_core&,
                                 std::move_only_function<void()>);
  friend struct detail::Line_access;
  explicit Scope(Impl& impl) : impl_(impl) {}
  using Body_call = void (*)(void* body, Scope& scope);
  static void run_impl(std::stop_token parent, Body_call call, void* body);
  template <class F>
  static auto run_with(std::stop_token parent, F& body) -> std::invoke_result_t<F&, Scope&>;
  // Starts f on a thread of this scope whose token is `token` instead of the
  // scope's; f must not raise.
  void fork_with_token(std::stop_token token, std::move_only_function<void()> f);
  // Starts f like fork on a thread held against the line allowance of the
  // outermost scope; false (f dropped) when the allowance is used up or no
  // thread can be created.
  bool fork_in_allowance(std::move_only_function<void()> f);

  Impl& impl_;
};

// ---------------------------------------------------------------------------
// Promise

namespace detail {
// The part of a promise that does not depend on its value type.
class Promise_core {
 public:
  // Waits until the promise is settled; throws Cancelled when token asks to
  // stop first. Then rethrows the stored failure, if any.
  void wait(std::stop_token token);
  // Waits until settled or until the deadline; false at the deadline. Throws
  // Cancelled when token asks to stop first. Does not rethrow.
  bool wait_until(std::stop_token token, std::chrono::steady_clock::time_point deadline);
  bool settled() const;
  // Rethrows the stored failure when the promise was rejected.
  void rethrow_if_rejected() const;
  // Settles with a failure; false (and nothing changed) if already settled.
  bool reject(std::exception_ptr e);

 protected:
  // Settles by running store() under the lock; false if already settled.
  bool settle(const std::function<void()>& store);

  mutable std::mutex m_;
  std::condition_variable_any cv_;
  bool settled_ = false;      // guarded by m_
  std::exception_ptr error_;  // guarded by m_
};

template <class T>
struct Promise_state : Promise_core {
  std::optional<T> value;  // guarded by m_; set once, read after settled
  bool resolve(T v) {
    return settle([&] { value.emplace(std::move(v)); });
  }
};

template <>
struct Promise_state<void> : Promise_core {
  bool resolve() {
    return settle([] {});
  }
};
}  // namespace detail

// A value or failure delivered once, from any thread, to any number of
// awaiting threads. Copies share one state. All members are thread-safe.
template <class T>
class Promise {
 public:
  Promise() : s_(std::make_shared<detail::Promise_state<T>>()) {}

  // Waits until settled and returns a copy of the value or rethrows the
  // failure. Throws Cancelled when token asks to stop before settlement.
  T await(std::stop_token token = current_stop_token()) const {
    s_->wait(token);
    return *s_->value;
  }
  // The value when resolved, nullopt when not yet settled; rethrows the
  // failure when rejected.
  std::optional<T> try_get() const {
    if (!s_->settled()) return std::nullopt;
    s_->rethrow_if_rejected();
    return s_->value;
  }
  bool settled() const { return s_->settled(); }
  // Settle once: the first of resolve/reject wins; later calls return false.
  bool resolve(T v) const { return s_->resolve(std::move(v)); }
  bool reject(std::exception_ptr e) const { return s_->reject(std::move(e)); }

  detail::Promise_core& core() const { return *s_; }

 private:
  std::shared_ptr<detail::Promise_state<T>> s_;
};

template <>
class Promise<void> {
 public:
  Promise() : s_(std::make_shared<detail::Promise_state<void>>()) {}
  void await(std::stop_token token = current_stop_token()) const { s_->wait(token); }
  // True when resolved, false when not yet settled; rethrows when rejected.
  bool try_get() const {
    if (!s_->settled()) return false;
    s_->rethrow_if_rejected();
    return true;
  }
  bool settled() const { return s_->settled(); }
  bool resolve() const { return s_->resolve(); }
  bool reject(std::exception_ptr e) const { return s_->reject(std::move(e)); }

  detail::Promise_core& core() const { return *s_; }

 private:
  std::shared_ptr<detail::Promise_state<void>> s_;
};

namespace detail {
// Runs f and settles p with its value or its failure (control exceptions
// included: they reach whoever awaits p).
template <class T, class F>
void settle_with(const Promise<T>& p, F& f) {
  try {
    if constexpr (std::is_void_v<T>) {
      f();
      p.resolve();
    } else {
      p.resolve(f());
    }
  } catch (...) {
    p.reject(std::current_exception());
  }
}
}  // namespace detail

// Forks f() into scope as a non-daemon thread whose value or failure settles
// the returned promise instead of failing the scope. When the scope is
// cancelled, f sees its token stop and the promise usually ends rejected with
// Cancelled.
template <class F, class T = std::invoke_result_t<std::decay_t<F>&>>
Promise<T> fork_promise(Scope& scope, F&& f) {
  Promise<T> p;
  scope.fork([p, f = std::forward<F>(f)]() mutable { detail::settle_with(p, f); });
  return p;
}

// ---------------------------------------------------------------------------
// Jobs in line

// The threads that the lines of one outermost scope (a runtime's root scope
// with every scope nested in it) may hold at once, however lines nest.
inline constexpr std::size_t max_line_threads = 64;

namespace detail {
// The jobs of one fork_in_line, handed out in index order to the threads
// that work the line: its helper threads and whoever awaits a job.
struct Job_line {
  std::size_t count = 0;
  std::size_t limit = 1;
  Scope* scope = nullptr;
  std::stop_token stop;                      // the scope's
  std::function<void(std::size_t)> run;      // runs job i and settles its promise
  std::function<void(std::size_t)> cancel;   // rejects job i's promise with Cancelled
  std::function<bool(std::size_t)> settled;  // whether job i's promise is settled
  std::mutex m;
  std::condition_variable_any cv;  // signalled when a job ends
  std::size_t next = 0;            // guarded by m; the first job not yet handed out
  std::size_t running = 0;         // guarded by m; jobs begun and not ended
  std::size_t helpers = 0;         // guarded by m; helper threads working the line
};
// Starts the helper threads the line can use and the scope's allowance
// grants (none at all is fine: awaiting works the line).
void start_line(const std::shared_ptr<Job_line>& line);
// Works the line on the calling thread until job i is settled. Throws
// Cancelled when token asks to stop while nothing is left to take.
void await_in_line(const std::shared_ptr<Job_line>& line, std::size_t i, std::stop_token token);
// Works the line on the calling thread until every job has been handed out.
void leave_line(const std::shared_ptr<Job_line>& line) noexcept;
}  // namespace detail

// The jobs started by fork_in_line. Awaiting one works the line: while the
// awaited job is not done and the limit leaves room, the awaiting thread
// takes the next job itself. Destroying it (after the awaits, or on an
// exception that leaves them) hands out what was not yet begun the same way,
// so that every job still begins. Move-only; one thread awaits.
template <class T>
class Jobs_in_line {
 public:
  Jobs_in_line(std::shared_ptr<detail::Job_line> line, std::shared_ptr<const std::vector<Promise<T>>> promises)
      : line_(std::move(line)), promises_(std::move(promises)) {}
  Jobs_in_line(Jobs_in_line&& other) noexcept = default;
  Jobs_in_line& operator=(Jobs_in_line&&) = delete;
  ~Jobs_in_line() {
    if (line_) detail::leave_line(line_);
  }

  std::size_t size() const { return promises_->size(); }
  // Job i's value, or its failure rethrown; throws Cancelled when token asks
  // to stop while the job is still running elsewhere.
  T await(std::size_t i, std::stop_token token = current_stop_token()) const {
    detail::await_in_line(line_, i, std::move(token));
    return (*promises_)[i].await(std::stop_token{});
  }

 private:
  std::shared_ptr<detail::Job_line> line_;
  std::shared_ptr<const std::vector<Promise<T>>> promises_;
};

// Runs job(0), ..., job(n - 1) behind a limit: at most `limit` at once, each
// beginning in index order. They run on helper threads forked into `scope`
// (fewer than `limit`: the thread that awaits them is one more worker) and on
// the awaiting thread, which takes the next job whenever the limit leaves
// room. Helpers are taken from the allowance of max_line_threads of the
// scope's outermost scope without waiting for one: a line that finds none
// runs on the thread that awaits it, so lines nested to any depth neither
// wait for each other nor hold more threads than the allowance. A helper
// ends when nothing is left to take, so waiting costs no thread. A job on
// the awaiting thread runs with the scope's token as current_stop_token().
// Each job's value or failure settles its promise, as with fork_promise; no
// job fails the scope. When the scope's token stops, the jobs not yet begun
// never begin and their promises are rejected with Cancelled.
//
// job is called from several threads at once, each time with another index,
// and must own or outlive what it uses. Precondition: limit >= 1.
template <class F, class T = std::invoke_result_t<const F&, std::size_t>>
Jobs_in_line<T> fork_in_line(Scope& scope, std::size_t n, std::size_t limit, F job) {
  auto promises = std::make_shared<const std::vector<Promise<T>>>(n);
  auto line = std::make_shared<detail::Job_line>();
  line->count = n;
  line->limit = limit;
  line->scope = &scope;
  line->stop = scope.token();
  line->run = [promises, job = std::move(job)](std::size_t i) {
    auto call = [&] { return job(i); };
    detail::settle_with((*promises)[i], call);
  };
  line->cancel = [promises](std::size_t i) { (*promises)[i].reject(std::make_exception_ptr(Cancelled())); };
  line->settled = [promises](std::size_t i) { return (*promises)[i].settled(); };
  if (n > 0) detail::start_line(line);
  return Jobs_in_line<T>(std::move(line), std::move(promises));
}

// ---------------------------------------------------------------------------
// Racing and deadlines

namespace detail {
// Runs a on the calling thread and b on a new thread, each with its own token
// linked to current_stop_token(). The first to finish (value or exception)
// wins and the other's token asks to stop; both are joined. Returns 0 or 1 for
// the winner and rethrows the winner's exception.
int race_impl(const std::function<void()>& a, const std::function<void()>& b);
}  // namespace detail

// Runs a() and b() at once (a on the calling thread, b on a new thread that
// inherits the Fiber_local bindings). The first to finish wins: its value is
// returned, or its exception rethrown; the other is asked to stop (its
// current_stop_token() stops) and joined before race returns; what the loser
// returns or raises is dropped. Both are asked to stop when the caller's token
// does.
template <class A, class B, class T = std::invoke_result_t<A&>>
T race(A&& a, B&& b) {
  static_assert(std::is_same_v<T, std::invoke_result_t<B&>>, "race: both actions must return the same type");
  if constexpr (std::is_void_v<T>) {
    detail::race_impl([&] { a(); }, [&] { b(); });
  } else {
    std::optional<T> ra, rb;
    int w = detail::race_impl([&] { ra.emplace(a()); }, [&] { rb.emplace(b()); });
    return w == 0 ? std::move(*ra) : std::move(*rb);
  }
}

// The deadline of a with_timeout passed before its action finished.
struct Timed_out {};

// Runs f() with a token that also stops at the deadline. When f finishes
// first, returns its value (or rethrows its exception). When the deadline
// passes first, f is asked to stop, with_timeout waits for it to end, drops
// what it returns or raises, and returns Timed_out. Cancellation of the
// caller's token asks f to stop too; the outcome is then whichever ends first.
template <class F, class T = std::invoke_result_t<F&>>
std::expected<T, Timed_out> with_timeout(std::chrono::nanoseconds d, F&& f) {
  auto sleeper = [d] { sleep_for(current_stop_token(), d); };
  // The sleeper wins only by returning: its Cancelled would have been rethrown.
  if constexpr (std::is_void_v<T>) {
    if (detail::race_impl([&] { f(); }, sleeper) == 1) return std::unexpected(Timed_out{});
    return {};
  } else {
    std::optional<T> r;
    if (detail::race_impl([&] { r.emplace(f()); }, sleeper) == 1) return std::unexpected(Timed_out{});
    return std::move(*r);
  }
}

// Like with_timeout, but answers at the deadline without waiting for f: f runs
// on a thread forked into `scope` (which joins it at its close), with a token
// that stops when the scope's does, at the deadline, or when the caller's
// token stops. When f finishes first its value is returned (or its exception
// rethrown). At the deadline f is asked to stop and Timed_out returned at
// once; whatever f does afterwards is dropped and never fails the scope. When
// the caller's token stops first, f is asked to stop and Cancelled thrown at
// once. Use it for actions that may ignore cancellation (host callbacks).
template <class F, class T = std::invoke_result_t<std::decay_t<F>&>>
std::expected<T, Timed_out> with_timeout_nowait(Scope& scope, std::chrono::nanoseconds d, F&& f);

// ---------------------------------------------------------------------------
// Semaphore

// A counting semaphore with first-come, first-served admission: a permit
// released while threads wait goes to the longest waiter, and a newcomer never
// overtakes a waiter. A release wakes that one waiter only. Thread-safe.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : permits_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes one permit, waiting in line while none is free. Throws Cancelled
  // when token asks to stop while waiting; no permit is then taken.
  void acquire(std::stop_token token);
  // Returns one permit (to the first waiter, if any).
  void release();
  // Permits free right now.
  std::size_t available() const;
  // Threads waiting in line right now.
  std::size_t waiting_for_tests() const;

  // Holds one permit from construction to destruction.
  class Guard {
   public:
    Guard(Semaphore& s, std::stop_token token) : s_(s) { s_.acquire(std::move(token)); }
    ~Guard() { s_.release(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    Semaphore& s_;
  };

 private:
  struct Waiter {
    std::condition_variable_any cv;  // signalled when granted
    bool granted = false;            // guarded by m_
  };
  mutable std::mutex m_;
  std::size_t permits_;         // guarded by m_
  std::list<Waiter*> waiters_;  // guarded by m_; oldest first
};

// ---------------------------------------------------------------------------
// Bounded queue

// A FIFO of at most `capacity` items, shared by producer and consumer threads.
// After close() nothing more is accepted, and consumers drain what is left.
// Thread-safe.
template <class T>
class Bounded_queue {
 public:
  // A capacity of 0 accepts nothing: try_push always fails and push waits
  // until cancelled or closed.
  explicit Bounded_queue(std::size_t capacity) : capacity_(capacity) {}
  Bounded_queue(const Bounded_queue&) = delete;
  Bounded_queue& operator=(const Bounded_queue&) = delete;

  // Adds v when there is room and the queue is open; never waits. False (v
  // dropped) when full or closed.
  bool try_push(T v) {
    std::lock_guard l(m_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }
  // Adds v, waiting while the queue is full. False (v dropped) when the queue
  // is or becomes closed; throws Cancelled when token asks to stop while
  // waiting.
  bool push(std::stop_token token, T v) {
    std::unique_lock l(m_);
    if (!closed_ && items_.size() >= capacity_ &&
        !not_full_.wait(l, token, [&] { return closed_ || items_.size() < capacity_; }))
      throw Cancelled();
    if (closed_) return false;
    items_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }
  // The oldest item, waiting while the queue is empty and open; nullopt when
  // it is closed and empty. Throws Cancelled when token asks to stop while
  // waiting.
  std::optional<T> pop(std::stop_token token) {
    std::unique_lock l(m_);
    if (items_.empty() && !closed_ && !not_empty_.wait(l, token, [&] { return closed_ || !items_.empty(); }))
      throw Cancelled();
    return take(l);
  }
  // pop, waiting no later than `deadline`: nullopt also when it passes first.
  template <class Clock, class Duration>
  std::optional<T> pop_until(std::stop_token token, std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock l(m_);
    if (items_.empty() && !closed_) {
      not_empty_.wait_until(l, token, deadline, [&] { return closed_ || !items_.empty(); });
      if (items_.empty() && token.stop_requested()) throw Cancelled();
    }
    return take(l);
  }
  // The oldest item, or nullopt when empty; never waits.
  std::optional<T> try_pop() {
    std::unique_lock l(m_);
    return take(l);
  }
  // Refuses further pushes and wakes every waiter. Idempotent.
  void close() {
    std::lock_guard l(m_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool closed() const {
    std::lock_guard l(m_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard l(m_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex m_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_;  // guarded by m_
  bool closed_ = false;  // guarded by m_
};

// ---------------------------------------------------------------------------
// Fiber mutex

// The failure raised by taking a poisoned Fiber_mutex. cause() is the failure
// that poisoned it (whatever the write step raised, Cancelled included).
class Poisoned_mutex final : public std::exception {
 public:
  explicit Poisoned_mutex(std::exception_ptr cause);
  // "mutex poisoned: " followed by the cause's text.
  const char* what() const noexcept override;
  std::exception_ptr cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
  std::string text_;
};

// One holder at a time, in either mode; not re-entrant (a holder that takes it
// again waits for itself until its token stops). An unlock wakes one waiter. Taking it waits on the
// calling thread's current_stop_token(): a waiter whose token stops gets
// Cancelled and has run nothing. The modes differ only in what a step that
// raises does:
// - with_read: the mutex is released and the exception passes on.
// - with_write: the mutex is poisoned for good and the exception passes on.
//   Any exception poisons, control exceptions included. From then on every
//   waiter and every later take throws Poisoned_mutex carrying it.
// Thread-safe; the mutex may be shared by threads of different scopes.
class Fiber_mutex {
 public:
  Fiber_mutex() = default;
  Fiber_mutex(const Fiber_mutex&) = delete;
  Fiber_mutex& operator=(const Fiber_mutex&) = delete;

  template <class F>
  auto with_read(F&& f) -> std::invoke_result_t<F&> {
    lock();
    struct Release {
      Fiber_mutex& m;
      ~Release() { m.unlock(); }
    } release{*this};
    return f();
  }

  template <class F>
  auto with_write(F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    lock();
    if constexpr (std::is_void_v<R>) {
      try {
        f();
      } catch (...) {
        poison(std::current_exception());
        throw;
      }
      unlock();
    } else {
      std::optional<R> r;
      try {
        r.emplace(f());
      } catch (...) {
        poison(std::current_exception());
        throw;
      }
      unlock();
      return std::move(*r);
    }
  }

  bool poisoned() const;

 private:
  // Waits for the mutex; throws Poisoned_mutex or Cancelled.
  void lock();
  void unlock();
  void poison(std::exception_ptr cause);

  mutable std::mutex m_;
  std::condition_variable_any cv_;
  bool held_ = false;               // guarded by m_
  std::exception_ptr poisoned_by_;  // guarded by m_; set once
};

// ---------------------------------------------------------------------------
// Fiber-local bindings

namespace detail {
std::size_t new_binding_key() noexcept;
// The innermost value bound to key on the calling thread, or nullptr. Valid
// while that binding lasts.
const void* find_binding(std::size_t key) noexcept;
// Binds key to value on the calling thread until destroyed (LIFO, same thread).
class Binding_guard {
 public:
  Binding_guard(std::size_t key, std::shared_ptr<const void> value);
  ~Binding_guard();
  Binding_guard(const Binding_guard&) = delete;
  Binding_guard& operator=(const Binding_guard&) = delete;

 private:
  std::shared_ptr<const void> saved_;
};
}  // namespace detail

// A value bound for the length of a call and seen by every thread that a Scope
// (fork, fork_daemon, fork_promise), race or with_timeout starts from inside
// that call: forked threads take a snapshot of the forking thread's bindings.
// A thread that nothing of this layer started sees no binding until it binds
// one. Bindings are immutable; rebinding inside a call shadows the outer value
// until the inner call returns. Declare instances as long-lived objects (the
// key of a module); any thread may use them.
template <class T>
class Fiber_local {
 public:
  Fiber_local() : key_(detail::new_binding_key()) {}
  Fiber_local(const Fiber_local&) = delete;
  Fiber_local& operator=(const Fiber_local&) = delete;

  // Runs f() with value bound; the binding ends when f returns or raises.
  template <class F>
  auto with_binding(T value, F&& f) -> std::invoke_result_t<F&> {
    detail::Binding_guard g(key_, std::make_shared<const T>(std::move(value)));
    return f();
  }
  // A copy of the innermost binding of the calling thread, or nullopt.
  std::optional<T> get() const {
    auto p = static_cast<const T*>(detail::find_binding(key_));
    if (!p) return std::nullopt;
    return *p;
  }

 private:
  const std::size_t key_;
};

// ---------------------------------------------------------------------------
// Template definitions

template <class F>
auto Scope::run_with(std::stop_token parent, F& body) -> std::invoke_result_t<F&, Scope&> {
  using R = std::invoke_result_t<F&, Scope&>;
  if constexpr (std::is_void_v<R>) {
    run_impl(
        std::move(parent), [](void* b, Scope& s) { (*static_cast<F*>(b))(s); }, &body);
  } else {
    struct Call {
      F& body;
      std::optional<R> out;
    } call{body, std::nullopt};
    run_impl(
        std::move(parent),
        [](void* c, Scope& s) {
          auto& k = *static_cast<Call*>(c);
          k.out.emplace(k.body(s));
        },
        &call);
    return std::move(*call.out);
  }
}

template <class F>
auto Scope::run(F&& body) -> std::invoke_result_t<F&, Scope&> {
  return run_with(current_stop_token(), body);
}

template <class F>
auto Scope::run(std::stop_token parent, F&& body) -> std::invoke_result_t<F&, Scope&> {
  return run_with(std::move(parent), body);
}

namespace detail {
// Starts body on a thread of scope with a token of its own (linked to the
// scope's and the caller's tokens), then waits until p settles, the deadline
// passes (asks body to stop, returns false) or the caller's token stops (asks
// body to stop, throws Cancelled). True when p settled first.
bool run_nowait(Scope& scope, std::chrono::nanoseconds d, Promise_core& p, std::move_only_function<void()> body);
}  // namespace detail

template <class F, class T>
std::expected<T, Timed_out> with_timeout_nowait(Scope& scope, std::chrono::nanoseconds d, F&& f) {
  Promise<T> p;
  bool done =
      detail::run_nowait(scope, d, p.core(), [p, f = std::forward<F>(f)]() mutable { detail::settle_with(p, f); });
  if (!done) return std::unexpected(Timed_out{});
  if constexpr (std::is_void_v<T>) {
    p.await(std::stop_token{});
    return {};
  } else {
    return p.await(std::stop_token{});
  }
}

}  // namespace vey
