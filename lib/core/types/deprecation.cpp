/*
 * Remembers, for the whole process, which function names have been warned about, together with one
 * optional emitter. The name check runs under the lock; logging and emitting follow after it is
 * released.
 */
#include "core/types/deprecation.hpp"

#include <unordered_set>
#include <utility>

#include "platform/fiber.hpp"
#include "platform/log.hpp"

namespace vey::Deprecation {

namespace {

constexpr std::size_t kInitialNames = 16;

struct Registry {
  Registry() { warned.reserve(kInitialNames); }

  Fiber_mutex mutex;
  std::unordered_set<std::string> warned;  // guarded by mutex
  Emitter emitter;                         // guarded by mutex
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may warn during exit
  return *r;
}

}  // namespace

void warn_once(const std::string& since, const std::string& removed_in,
               const std::string& migration, const std::string& fn_name) {
  Registry& r = registry();
  Emitter emitter;
  // The emitter is copied in the same locked step that records the name, so replacing it
  // concurrently cannot disturb the call below.
  bool first = r.mutex.with_write([&] {
    bool inserted = r.warned.insert(fn_name).second;
    if (inserted) emitter = r.emitter;
    return inserted;
  });
  if (!first) return;
  Log::warn(fn_name + " is deprecated since " + since + " and will be removed in " + removed_in +
            ". Migration: " + migration);
  // Calling an empty std::function would throw std::bad_function_call, hence the test.
  if (emitter) emitter(Types::event::Deprecated_api_called{fn_name, since, removed_in, migration});
}

void register_event_emitter(Emitter emitter) {
  Registry& r = registry();
  r.mutex.with_write([&] { r.emitter = std::move(emitter); });
}

void reset_for_tests() {
  Registry& r = registry();
  r.mutex.with_write([&] {
    r.warned = {};
    // Reserves again because the assignment above need not keep the earlier capacity.
    r.warned.reserve(kInitialNames);
    r.emitter = nullptr;
  });
}

}  // namespace vey::Deprecation
