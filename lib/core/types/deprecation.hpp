// One-time notices that a deprecated function of the library was called.
//
// The registry is one per process, shared by every runtime and thread, and
// guarded by one fiber mutex; all three operations may be called from any
// thread at any time. Waiting for that mutex throws Cancelled when the
// calling thread's stop token asks to stop.
#pragma once

#include <functional>
#include <string>

#include "core/types/event.hpp"

namespace vey::Deprecation {

// Receives one Deprecated_api_called event per name warned about.
using Emitter = std::function<void(const Types::event&)>;

// On the first call for `fn_name` (compared exactly) in the life of the
// process: writes the warning "<fn_name> is deprecated since <since> and will
// be removed in <removed_in>. Migration: <migration>" through Log::warn, then
// hands the registered emitter, if any, a Deprecated_api_called event with
// the four texts. Later calls for that name do nothing. The name is recorded
// before the warning is written and the emitter is called without the lock,
// so of concurrent first calls exactly one warns, and an emitter may call
// warn_once itself. What the emitter throws reaches the caller; the name
// stays recorded.
void warn_once(const std::string& since, const std::string& removed_in,
               const std::string& migration, const std::string& fn_name);

// Makes `emitter` the emitter, replacing any earlier one (an empty function
// removes it).
void register_event_emitter(Emitter emitter);

// Forgets every name warned about and removes the emitter.
void reset_for_tests();

}  // namespace vey::Deprecation
