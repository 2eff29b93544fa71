/*
 * Moves events from publishers through a bounded queue to subscribers, and keeps what was refused
 * or failed as dead letters. publish counts an envelope in accepted_, deliver counts it in
 * delivered_, and running_ tells whether a dispatcher is there to do the work. flush and close
 * compare these counters under m_ and sleep on progress_, so code that raises delivered_ or lowers
 * running_ must notify it. Subscribers are called with no bus mutex held.
 */
#include "runtime/event_bus.hpp"

#include <cassert>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <utility>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"

namespace vey::Event_bus {

namespace {

constexpr const char* kBackpressure = "buffer full: backpressure";
constexpr const char* kClosed = "event bus closed";

double whole_seconds_now() { return std::floor(Clock::now()); }

// A failure answers nullopt, as if the work had asked for no further run, so broken idle work is
// not retried in a tight loop. Control exceptions pass through because dispatch_loop relies on
// them to end.
std::optional<std::chrono::steady_clock::time_point> run_when_idle(const Idle_work& when_idle) {
  try {
    return when_idle();
  } catch (const Control_exception&) {
    throw;
  } catch (...) {
    Log::error("event_bus: idle work failed: " + Text::current_exception_with_type());
    return std::nullopt;
  }
}

// Guards the cast: a negative number would turn into a huge size. With the resulting 0, the size
// test in publish refuses every envelope.
std::size_t capacity_of(const Types::event_bus_config& config) {
  return config.buffer_capacity > 0 ? static_cast<std::size_t>(config.buffer_capacity) : 0;
}

}  // namespace

t::t(const Types::event_bus_config& config) : config_(config), stream_(capacity_of(config)) {}

std::shared_ptr<t> create(const Types::event_bus_config& config) { return std::make_shared<t>(config); }

// New entries go to the front and trimming takes from the back, so the oldest are lost first: with
// a maximum of 2, adding a, b, c leaves c, b. A maximum of 0 or less means no trimming.
void t::add_dead_letter(Types::dead_letter_entry entry) {
  std::lock_guard lock(dlq_m_);
  dead_letters_.push_front(std::move(entry));
  if (config_.dlq_max_size > 0) {
    while (dead_letters_.size() > static_cast<std::size_t>(config_.dlq_max_size)) dead_letters_.pop_back();
  }
}

void push_to_dlq(t& bus, const Types::event_envelope& envelope, std::string error,
                 Types::error_category failure_reason) {
  bus.add_dead_letter({envelope, std::move(error), std::move(failure_reason), whole_seconds_now(), 0});
}

void publish(t& bus, const Types::event& event) {
  Types::event_envelope envelope{
      Uuid::v4(),
      {std::nullopt, std::nullopt, whole_seconds_now(), "event_bus", session_id(bus)},
      event,
      Uuid::v4(),
      0};
  // The refusal is just noted under the lock and recorded after its release, so m_ and dlq_m_ are
  // not held together. A refused envelope has not been moved from and can still be copied into the
  // dead letter.
  const char* refusal = nullptr;
  {
    // Publishers test and add under one lock, so none can fill the queue in
    // between; dispatchers only take from it.
    std::lock_guard lock(bus.m_);
    if (bus.closed_) {
      refusal = kClosed;
    } else if (bus.stream_.size() >= bus.stream_.capacity()) {
      refusal = kBackpressure;
    } else {
      // Cannot fail for lack of room, which was tested above under the same lock, nor for a closed
      // queue, since close sets closed_ before it closes the stream.
      bool queued = bus.stream_.try_push(std::move(envelope));
      assert(queued);
      (void)queued;
      // A dispatcher may already have popped the envelope, but it needs m_ to count it, so
      // delivered_ cannot overtake accepted_.
      ++bus.accepted_;
    }
  }
  if (refusal != nullptr) push_to_dlq(bus, envelope, refusal, Types::error_category::Internal{refusal});
}

std::string subscribe(t& bus, handler h) {
  std::string id = Uuid::v4();
  Types::htbl_set(bus.subscribers_, id, subscription{id, std::move(h)});
  return id;
}

void unsubscribe(t& bus, const std::string& id) { Types::htbl_remove(bus.subscribers_, id); }

void set_session_id(t& bus, std::string session_id) {
  std::lock_guard lock(bus.session_m_);
  bus.session_id_ = std::move(session_id);
}

std::string session_id(t& bus) {
  std::lock_guard lock(bus.session_m_);
  return bus.session_id_;
}

void t::deliver(Types::event_envelope envelope) {
  // Counted however delivery ends, so that flush and close never wait for an
  // envelope that is gone.
  struct Count {
    t& bus;
    // Being a destructor, it also runs when a control exception leaves deliver halfway through.
    ~Count() {
      std::lock_guard lock(bus.m_);
      ++bus.delivered_;
      bus.progress_.notify_all();
    }
  } count{*this};

  envelope.delivery_attempt += 1;
  auto dead_letter = [&](std::string text) {
    // The attempt was raised from 0 to 1 above, so a first failure is recorded with a count of 2.
    add_dead_letter({envelope, text, Types::error_category::Internal{text}, whole_seconds_now(),
                     envelope.delivery_attempt + 1});
  };
  // The handlers are copied out first and called after the iteration, so a handler may subscribe
  // or unsubscribe without disturbing this loop. One removed meanwhile still receives this
  // envelope.
  std::vector<handler> handlers;
  try {
    Types::htbl_iter(subscribers_, [&](const std::string&, const subscription& s) { handlers.push_back(s.handler); });
  } catch (const Control_exception&) {
    throw;
  } catch (...) {
    dead_letter(Text::current_exception_with_type());
    return;
  }
  for (const handler& h : handlers) {
    try {
      h(envelope);
    } catch (const Control_exception&) {
      // Ends this delivery at once: the remaining handlers are skipped and no dead letter is
      // added.
      throw;
    } catch (...) {
      dead_letter(Text::current_exception_with_type());
    }
  }
}

void t::deliver_queued() {
  while (auto envelope = stream_.try_pop()) deliver(std::move(*envelope));
}

void t::dispatch_loop(const Idle_work& when_idle) {
  struct Running {
    t& bus;
    // Balances the increment in start_dispatcher on every way out; without it close would wait
    // forever for running_ to reach 0.
    ~Running() {
      std::lock_guard lock(bus.m_);
      --bus.running_;
      bus.progress_.notify_all();
    }
  } running{*this};
  std::stop_token token = current_stop_token();
  try {
    // A queued envelope is taken even with a stopped token; stop first, so
    // that a scope's end does not wait for a full queue to be delivered.
    while (!token.stop_requested()) {
      auto envelope = stream_.try_pop();
      if (!envelope) {
        auto again = when_idle ? run_when_idle(when_idle) : std::nullopt;
        envelope = again ? stream_.pop_until(token, *again) : stream_.pop(token);
        // No envelope, a deadline and an open queue mean that the time came or a stop was
        // requested; the loop condition tells the two apart. A closed, empty queue falls through
        // to the return.
        if (!envelope && again && !stream_.closed()) continue;  // the idle work is due again
      }
      if (!envelope) return;
      deliver(std::move(*envelope));
    }
  } catch (const Control_exception&) {
    // Stopped by its scope: what is still queued waits for close.
  }
}

// Wraps the plain callback so that it answers no time, meaning it does not ask to be called again.
// An empty callback leaves `work` empty, which dispatch_loop tests before calling.
void start_dispatcher(t& bus, Scope& scope, std::function<void()> when_idle) {
  Idle_work work;
  if (when_idle) {
    work = [when_idle = std::move(when_idle)]() -> std::optional<std::chrono::steady_clock::time_point> {
      when_idle();
      return std::nullopt;
    };
  }
  start_dispatcher(bus, scope, std::move(work));
}

void start_dispatcher(t& bus, Scope& scope, Idle_work when_idle) {
  {
    std::lock_guard lock(bus.m_);
    // Raised before the thread exists, so a close or flush right after this call already sees a
    // dispatcher. If the fork throws, the handler below takes it back.
    ++bus.running_;
  }
  try {
    // The captured shared_ptr keeps the bus alive while the thread runs; shared_from_this requires
    // that a shared_ptr already owns the bus.
    scope.fork_daemon([self = bus.shared_from_this(), when_idle = std::move(when_idle)] {
      self->dispatch_loop(when_idle);
    });
  } catch (...) {
    std::lock_guard lock(bus.m_);
    --bus.running_;
    bus.progress_.notify_all();
    throw;
  }
}

void flush(t& bus) {
  std::stop_token token = current_stop_token();
  std::unique_lock lock(bus.m_);
  // Fixed at entry so that busy publishers cannot prolong the wait: with 7 accepted and 5
  // delivered, it returns at 7 even if more have been queued since.
  const std::uint64_t target = bus.accepted_;
  while (bus.delivered_ < target) {
    if (bus.running_ == 0 && bus.stream_.size() > 0) {
      // deliver locks m_ to count its envelope, so holding the lock here would deadlock.
      lock.unlock();
      bus.deliver_queued();
      lock.lock();
      continue;
    }
    // Someone else is delivering: a dispatcher, or another flush or close.
    const std::uint64_t seen_delivered = bus.delivered_;
    // Watching running_ as well lets this thread notice that the last dispatcher has gone and take
    // over the queue on the next round.
    const int seen_running = bus.running_;
    if (!bus.progress_.wait(lock, token,
                            [&] { return bus.delivered_ != seen_delivered || bus.running_ != seen_running; }))
      throw Cancelled();
  }
}

void close(t& bus) {
  {
    std::lock_guard lock(bus.m_);
    // Set before the stream is closed, so once this lock is released accepted_ no longer grows and
    // the final wait has a fixed goal.
    bus.closed_ = true;
  }
  // Wakes the dispatchers, which deliver what is queued and end.
  bus.stream_.close();
  {
    std::unique_lock lock(bus.m_);
    bus.progress_.wait(lock, [&] { return bus.running_ == 0; });
  }
  // Runs after the last dispatcher has ended, since one stopped by its scope leaves envelopes
  // behind.
  bus.deliver_queued();
  std::unique_lock lock(bus.m_);
  // An empty queue is not enough: a concurrent flush may have popped an envelope and still be
  // handing it out on its own thread.
  bus.progress_.wait(lock, [&] { return bus.delivered_ >= bus.accepted_; });
}

std::vector<Types::dead_letter_entry> get_dead_letters(t& bus) {
  std::lock_guard lock(bus.dlq_m_);
  return {bus.dead_letters_.begin(), bus.dead_letters_.end()};
}

std::vector<Types::event> dlq_entries(t& bus) {
  std::lock_guard lock(bus.dlq_m_);
  std::vector<Types::event> events;
  events.reserve(bus.dead_letters_.size());
  for (const auto& entry : bus.dead_letters_) events.push_back(entry.envelope.payload);
  return events;
}

std::size_t queued_for_tests(t& bus) { return bus.stream_.size(); }

// The closures share ownership of the bus, so it lives as long as any copy of the record does. A
// dispatcher started through the record has no idle work.
event_service to_service(std::shared_ptr<t> bus) {
  return {
      [bus](const Types::event& event) { publish(*bus, event); },
      [bus](handler h) { return subscribe(*bus, std::move(h)); },
      [bus](const std::string& id) { unsubscribe(*bus, id); },
      [bus](std::string session_id) { set_session_id(*bus, std::move(session_id)); },
      [bus](Scope& scope) { start_dispatcher(*bus, scope); },
  };
}

}  // namespace vey::Event_bus
