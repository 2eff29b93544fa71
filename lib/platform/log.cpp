/*
 * Four level functions funnel into one emit, which runs the process-wide sink on the calling
 * thread and skips the mutex while none is attached.
 */
#include "platform/log.hpp"

#include <atomic>
#include <mutex>
#include <utility>

namespace vey::Log {
namespace {

std::mutex sink_mutex;
std::function<void(Level, std::string_view)> sink;  // guarded by sink_mutex
std::atomic<bool> sink_attached{false};             // mirrors `sink` for the fast path

void emit(Level level, std::string_view message) {
  if (!sink_attached.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(sink_mutex);
  // The flag was read before locking, so the sink may be empty by now, and calling it would throw.
  if (sink) sink(level, message);
}

}  // namespace

void error(std::string_view message) { emit(Level::Error, message); }
void warn(std::string_view message) { emit(Level::Warning, message); }
void info(std::string_view message) { emit(Level::Info, message); }
void debug(std::string_view message) { emit(Level::Debug, message); }

void set_sink_for_tests(std::function<void(Level, std::string_view)> new_sink) {
  std::lock_guard lock(sink_mutex);
  sink = std::move(new_sink);
  // Set under the lock, so concurrent setters cannot leave flag and sink disagreeing.
  sink_attached.store(static_cast<bool>(sink), std::memory_order_relaxed);
}

}  // namespace vey::Log
