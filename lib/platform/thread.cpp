/*
 * Runs a callable on a POSIX thread with a chosen stack size, and reports the calling thread's
 * stack range. A successful start sets joinable_, the duty to join, which moves pass on. Failed
 * starts and joins throw std::system_error; destroying or overwriting a joinable object terminates
 * the process.
 */
#include "platform/thread.hpp"

#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace vey {

namespace {

using Body = std::move_only_function<void()>;

void* thread_main(void* arg) noexcept {
  // Owns the callable from here on, so it is destroyed on this thread, before a join can return.
  std::unique_ptr<Body> body(static_cast<Body*>(arg));
  (*body)();
  return nullptr;
}

[[noreturn]] void fail(int code, const char* what) { throw std::system_error(code, std::generic_category(), what); }

}  // namespace

Thread::Thread(std::move_only_function<void()> f) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) fail(rc, "thread attributes");
  struct Destroy {
    pthread_attr_t& attr;
    ~Destroy() { pthread_attr_destroy(&attr); }
  } destroy{attr};
  if (int rc = pthread_attr_setstacksize(&attr, thread_stack_bytes); rc != 0) fail(rc, "thread stack size");
  auto body = std::make_unique<Body>(std::move(f));
  if (int rc = pthread_create(&id_, &attr, thread_main, body.get()); rc != 0) fail(rc, "thread creation");
  // The new thread owns the body now and may already have deleted it; had creation failed, the
  // throw above would have freed it here.
  body.release();
  joinable_ = true;
}

Thread::Thread(Thread&& other) noexcept
    : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (joinable_) std::terminate();
  id_ = other.id_;
  joinable_ = std::exchange(other.joinable_, false);
  return *this;
}

Thread::~Thread() {
  if (joinable_) std::terminate();
}

void Thread::join() {
  if (!joinable_) fail(EINVAL, "join of no thread");
  if (pthread_equal(id_, pthread_self())) fail(EDEADLK, "join of the calling thread");
  if (int rc = pthread_join(id_, nullptr); rc != 0) fail(rc, "thread join");
  joinable_ = false;
}

Stack_bounds current_stack() noexcept {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return {};
  void* low = nullptr;
  std::size_t size = 0;
  const bool known = pthread_attr_getstack(&attr, &low, &size) == 0 && low && size > 0;
  pthread_attr_destroy(&attr);
  if (!known) return {};
  // The range is half-open: low 0x1000 with size 0x2000 gives the end 0x3000, one past the last
  // byte.
  return {static_cast<const char*>(low), static_cast<const char*>(low) + size};
}

}  // namespace vey
