// The runtime's event bus: a bounded in-process queue of event envelopes, one
// dispatcher thread that hands each envelope to every subscriber, and a
// dead-letter queue for envelopes that could not be queued or that a
// subscriber failed on.
//
// Thread safety: a bus is shared by its publishers (any thread), its
// dispatcher (a daemon thread of the scope given to start_dispatcher) and
// whoever subscribes or reads the dead letters; every operation may be called
// from any thread at any time. Hold a bus by its shared_ptr: the dispatcher
// and the service record keep it alive.
//
// Delivery: subscribers run on the dispatcher thread, one after another, so a
// slow subscriber delays later envelopes but never a publisher. A
// subscription made or removed while an envelope is being delivered takes
// effect from the next envelope.
//
// Life: created idle (envelopes wait in the queue); delivering once a
// dispatcher runs; closed by close(), which refuses later envelopes and
// returns only after every envelope accepted before has been handed to the
// subscribers. Close the bus before closing what its subscribers write to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/types/config.hpp"
#include "core/types/event.hpp"
#include "core/types/locked_table.hpp"
#include "platform/fiber.hpp"

namespace vey::Event_bus {

// Receives each delivered envelope. May throw: the failure is recorded as a
// dead letter and the other subscribers still receive the envelope.
using handler = std::function<void(const Types::event_envelope&)>;

// The operations through which events are published and consumed.
struct event_service {
  // Hands an event to the bus; never waits and never fails.
  std::function<void(const Types::event&)> publish;
  // Registers a consumer; answers its subscription id.
  std::function<std::string(handler)> subscribe;
  // Removes a consumer; an id that is not registered is ignored.
  std::function<void(const std::string&)> unsubscribe;
  // The session id stamped on envelopes published afterwards.
  std::function<void(std::string)> set_session_id;
  // Starts delivery as a daemon thread of the scope.
  std::function<void(Scope&)> start;
};

struct subscription {
  std::string id;
  Event_bus::handler handler;
};

// The bus: subscribers, the queue of envelopes and the dead-letter queue.
class t;

// A new bus: no subscriber, an empty queue of `config.buffer_capacity`
// envelopes (a capacity of 0 or less holds none: every envelope becomes a
// dead letter), no dead letter, the empty session id, no dispatcher. Of the
// configuration only buffer_capacity and dlq_max_size are read.
std::shared_ptr<t> create(const Types::event_bus_config& config);

// Wraps the event in a fresh envelope (two fresh UUIDs for id and
// idempotency key; source "event_bus", the current session id and the time
// in whole seconds; delivery attempt 0) and queues it. When the queue is full
// the envelope becomes a dead letter "buffer full: backpressure" (attempt
// count 0); after close, a dead letter "event bus closed". Never waits for
// the dispatcher or a subscriber; never fails.
void publish(t& bus, const Types::event& event);

// Registers `h` under a fresh UUID, which it answers.
std::string subscribe(t& bus, handler h);
// Removes the subscription; an unknown id changes nothing.
void unsubscribe(t& bus, const std::string& id);
void set_session_id(t& bus, std::string session_id);
std::string session_id(t& bus);

// Forks a dispatcher as a daemon thread of `scope`. It takes the oldest
// envelope (sleeping while there is none), raises its delivery attempt to 1
// and hands that copy to every subscriber; a subscriber's failure becomes a
// dead letter with the failure's text, `Internal` of the same text and
// attempt count 2. It ends when the scope stops it (envelopes still queued
// then wait for close) or when the bus is closed and drained. Several
// dispatchers share the queue, each envelope going to one of them. Whenever
// the queue is empty, before it sleeps, the dispatcher calls when_idle (if
// given; its failure is logged). Throws std::system_error when no thread can
// be made.
void start_dispatcher(t& bus, Scope& scope, std::function<void()> when_idle = {});
// Idle work that may ask to run again at a time of its choosing, should the
// queue stay empty until then (nothing: only once the queue empties again).
using Idle_work = std::function<std::optional<std::chrono::steady_clock::time_point>()>;
// start_dispatcher whose idle work is called again when it asks.
void start_dispatcher(t& bus, Scope& scope, Idle_work when_idle);

// Returns once as many envelopes have been delivered as had been accepted
// before the call (with one dispatcher, exactly those): by the running
// dispatchers, or on the calling thread when none runs. Throws Cancelled when
// the calling thread's token stops while it waits. Not from a subscriber (it
// would wait for its own delivery).
void flush(t& bus);

// Refuses further envelopes (they become dead letters), lets the dispatchers
// deliver what is queued and end, delivers on the calling thread whatever
// they left (a dispatcher stopped by its scope leaves the rest of the queue),
// and returns when every accepted envelope has been delivered. Waits without
// a stop token: a subscriber that never returns holds it up. Idempotent; not
// from a subscriber.
void close(t& bus);

// The dead-letter queue, newest first.
std::vector<Types::dead_letter_entry> get_dead_letters(t& bus);
// The events of the dead letters, newest first.
std::vector<Types::event> dlq_entries(t& bus);
// Adds a dead letter for `envelope` with failed_at now and attempt count 0.
void push_to_dlq(t& bus, const Types::event_envelope& envelope, std::string error,
                 Types::error_category failure_reason);

// The record whose operations are publish, subscribe, unsubscribe,
// set_session_id and start_dispatcher on `bus` (which it keeps alive).
event_service to_service(std::shared_ptr<t> bus);

// Envelopes waiting in the queue right now.
std::size_t queued_for_tests(t& bus);

class t : public std::enable_shared_from_this<t> {
 public:
  // Use create().
  explicit t(const Types::event_bus_config& config);
  t(const t&) = delete;
  t& operator=(const t&) = delete;

 private:
  friend void publish(t&, const Types::event&);
  friend std::string subscribe(t&, handler);
  friend void unsubscribe(t&, const std::string&);
  friend void set_session_id(t&, std::string);
  friend std::string session_id(t&);
  friend void start_dispatcher(t&, Scope&, Idle_work);
  friend void flush(t&);
  friend void close(t&);
  friend std::vector<Types::dead_letter_entry> get_dead_letters(t&);
  friend std::vector<Types::event> dlq_entries(t&);
  friend void push_to_dlq(t&, const Types::event_envelope&, std::string, Types::error_category);
  friend std::size_t queued_for_tests(t&);
  friend event_service to_service(std::shared_ptr<t>);

  void add_dead_letter(Types::dead_letter_entry entry);
  void dispatch_loop(const Idle_work& when_idle);
  void deliver(Types::event_envelope envelope);
  // Delivers queued envelopes on the calling thread until the queue is empty.
  void deliver_queued();

  const Types::event_bus_config config_;
  Types::locked_table<std::string, subscription> subscribers_{16};
  Bounded_queue<Types::event_envelope> stream_;

  // A plain mutex rather than a fiber mutex: adding a dead letter happens in
  // publish, which must neither wait on a stop token nor fail.
  std::mutex dlq_m_;
  std::deque<Types::dead_letter_entry> dead_letters_;  // guarded by dlq_m_; newest first

  std::mutex session_m_;
  std::string session_id_;  // guarded by session_m_

  // Delivery bookkeeping for flush and close.
  std::mutex m_;
  std::condition_variable_any progress_;  // delivered_ rose or running_ fell
  bool closed_ = false;                   // guarded by m_
  std::uint64_t accepted_ = 0;            // guarded by m_; envelopes queued so far
  std::uint64_t delivered_ = 0;           // guarded by m_; envelopes handed to every subscriber
  int running_ = 0;                       // guarded by m_; dispatchers running
};

}  // namespace vey::Event_bus
