/*
 * Checks how events travel through the bus: publishing wraps an event in an envelope and queues
 * it, and a dispatcher, a flush or a close then hands it to the subscribers. Envelopes that find
 * the buffer full or the bus closed, and deliveries whose subscriber throws, end up in the
 * dead-letter queue instead. Each test builds its own bus and sends events that carry a name, so
 * that order, loss and duplication show up as plain lists of strings. Dispatchers run inside a
 * scope and stop when it ends, while the bus outlives them and can still be flushed, closed or
 * inspected.
 */
#include "runtime/event_bus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"

namespace vey {
namespace {

using Types::event;

Types::event_bus_config bus_config(std::int64_t capacity, std::int64_t dlq_max = 10) {
  Types::event_bus_config c{};
  c.buffer_capacity = capacity;
  c.dlq_max_size = dlq_max;
  return c;
}

// An event that names itself, so that order and identity can be checked.
event named(const std::string& name) { return event::Skill_activated{name}; }

// Works for events made by named(); std::get throws std::bad_variant_access if the event holds
// another alternative.
std::string name_of(const event& e) { return std::get<event::Skill_activated>(e).skill_id; }

std::vector<std::string> names_of(const std::vector<event>& events) {
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(name_of(e));
  return names;
}

// Records what a subscriber receives, from any thread.
struct Inbox {
  std::mutex m;
  std::vector<Types::event_envelope> got;

  // The handler keeps a bare pointer to this Inbox, so the Inbox must outlive the last delivery
  // made to it.
  Event_bus::handler handler() {
    return [this](const Types::event_envelope& e) {
      std::lock_guard l(m);
      got.push_back(e);
    };
  }
  // Returns a copy taken under the lock, so callers can walk the list while a dispatcher goes on
  // appending to the original.
  std::vector<Types::event_envelope> envelopes() {
    std::lock_guard l(m);
    return got;
  }
  std::vector<std::string> names() {
    std::vector<std::string> n;
    for (const auto& e : envelopes()) n.push_back(name_of(e.payload));
    return n;
  }
};

TEST(Event_bus, EnvelopesCarryFreshIdsSourceSessionAndWholeSeconds) {
  auto bus = Event_bus::create(bus_config(100));
  Inbox inbox;
  Event_bus::subscribe(*bus, inbox.handler());
  // Rounded down because envelope times are whole seconds. An event published at 100.7 is stamped
  // 100, which would look earlier than an unrounded start of 100.6.
  const double before = std::floor(Clock::now());
  Event_bus::publish(*bus, named("first"));
  // Both envelopes are still queued when delivery begins, yet the first keeps an empty session id:
  // the id is stamped when an event is published, not when it is delivered.
  Event_bus::set_session_id(*bus, "s-1");
  Event_bus::publish(*bus, named("second"));
  EXPECT_EQ(Event_bus::queued_for_tests(*bus), 2u);  // no dispatcher yet: they wait
  Scope::run([&](Scope& scope) {
    Event_bus::start_dispatcher(*bus, scope);
    Event_bus::flush(*bus);
  });

  auto got = inbox.envelopes();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(inbox.names(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(got[0].metadata.session_id, "");
  EXPECT_EQ(got[1].metadata.session_id, "s-1");
  // Ids and idempotency keys go into one set, so 2 envelopes with 2 values each must give 4
  // entries. A key equal to an id, or one reused between envelopes, would make the set smaller.
  std::set<std::string> ids;
  for (const auto& e : got) {
    ids.insert(e.id);
    ids.insert(e.idempotency_key);
    EXPECT_EQ(e.id.size(), 36u);
    EXPECT_EQ(e.metadata.source, "event_bus");
    EXPECT_FALSE(e.metadata.trace_id);
    EXPECT_FALSE(e.metadata.span_id);
    EXPECT_EQ(e.metadata.timestamp, std::floor(e.metadata.timestamp));
    EXPECT_GE(e.metadata.timestamp, before);
    EXPECT_LE(e.metadata.timestamp, Clock::now());
    // Delivery raises the attempt from 0 to 1; an envelope refused before delivery still shows 0
    // in its dead letter.
    EXPECT_EQ(e.delivery_attempt, 1);
  }
  EXPECT_EQ(ids.size(), 4u);
}

TEST(Event_bus, FullBufferSendsToDeadLetters) {
  struct Case {
    std::int64_t capacity;
    int publishes;
    std::size_t queued;
  };
  // With capacity 2 and 3 publishes, e0 and e1 are queued and e2 is refused. Capacities 0 and -1
  // both accept nothing. With 5 and 5 the buffer fills exactly and nothing is refused, which pins
  // the boundary.
  for (const Case& c : {Case{2, 3, 2}, Case{0, 2, 0}, Case{-1, 1, 0}, Case{5, 5, 5}}) {
    SCOPED_TRACE(c.capacity);
    auto bus = Event_bus::create(bus_config(c.capacity));
    for (int i = 0; i < c.publishes; ++i) Event_bus::publish(*bus, named("e" + std::to_string(i)));
    EXPECT_EQ(Event_bus::queued_for_tests(*bus), c.queued);
    auto dead = Event_bus::get_dead_letters(*bus);
    // The subtraction is done in unsigned arithmetic, so each case must publish at least as many
    // events as it expects to be queued.
    ASSERT_EQ(dead.size(), c.publishes - c.queued);
    for (const auto& d : dead) {
      EXPECT_EQ(d.error, "buffer full: backpressure");
      EXPECT_EQ(d.failure_reason, Types::error_category(Types::error_category::Internal{"buffer full: backpressure"}));
      EXPECT_EQ(d.attempt_count, 0);
      EXPECT_EQ(d.envelope.delivery_attempt, 0);
      EXPECT_EQ(d.failed_at, std::floor(d.failed_at));
    }
    // The refused ones are the last published.
    if (!dead.empty()) {
      // Dead letters are listed newest first, so the front one is the last event published.
      EXPECT_EQ(name_of(dead.front().envelope.payload), "e" + std::to_string(c.publishes - 1));
    }
  }
}

TEST(Event_bus, DeadLetterQueueKeepsTheNewest) {
  struct Case {
    std::int64_t dlq_max;
    std::vector<std::string> kept;
  };
  std::vector<std::string> all;
  // Counts down from e11 to e0 to match the newest-first order in which the queue lists its
  // entries.
  for (int i = 11; i >= 0; --i) all.push_back("e" + std::to_string(i));
  const std::vector<std::string> newest_ten(all.begin(), all.begin() + 10);
  // Of 12 events, a limit of 10 keeps e11 to e2 and drops e0 and e1, and a limit of 1 keeps e11
  // alone. Zero and negative limits mean no limit, so all 12 stay.
  for (const Case& c : {Case{10, newest_ten}, Case{0, all}, Case{-3, all}, Case{1, {"e11"}}}) {
    SCOPED_TRACE(c.dlq_max);
    // Capacity 0 makes the bus refuse each event at once, which fills the dead-letter queue
    // without a dispatcher or a failing subscriber.
    auto bus = Event_bus::create(bus_config(0, c.dlq_max));
    for (int i = 0; i < 12; ++i) Event_bus::publish(*bus, named("e" + std::to_string(i)));
    EXPECT_EQ(names_of(Event_bus::dlq_entries(*bus)), c.kept);
    EXPECT_EQ(Event_bus::get_dead_letters(*bus).size(), c.kept.size());
  }
}

TEST(Event_bus, PushToDlqRecordsTheGivenReason) {
  auto bus = Event_bus::create(bus_config(10));
  // Built by hand, with an id and time the bus would not produce, so the equality check below
  // shows that the envelope is stored as given and not stamped again.
  Types::event_envelope envelope{"id", {std::nullopt, std::nullopt, 1.0, "event_bus", ""}, named("x"), "key", 0};
  Event_bus::push_to_dlq(*bus, envelope, "persistence buffer overflow",
                         Types::error_category::Internal{"persistence buffer overflow"});
  auto dead = Event_bus::get_dead_letters(*bus);
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].envelope, envelope);
  EXPECT_EQ(dead[0].error, "persistence buffer overflow");
  EXPECT_EQ(dead[0].attempt_count, 0);
  EXPECT_GT(dead[0].failed_at, 0.0);
}

TEST(Event_bus, FailingSubscriberDoesNotStopTheOthers) {
  auto bus = Event_bus::create(bus_config(100));
  Inbox healthy;
  // The failing subscribers stand on both sides of the healthy one, and one throws a standard
  // exception while the other throws an int. Catching std::exception alone would let the second
  // one escape into the dispatcher.
  Event_bus::subscribe(*bus, [](const Types::event_envelope&) { throw std::runtime_error("boom"); });
  Event_bus::subscribe(*bus, healthy.handler());
  Event_bus::subscribe(*bus, [](const Types::event_envelope&) { throw 42; });
  Scope::run([&](Scope& scope) {
    Event_bus::start_dispatcher(*bus, scope);
    for (const char* n : {"a", "b", "c"}) Event_bus::publish(*bus, named(n));
    Event_bus::flush(*bus);
  });
  EXPECT_EQ(healthy.names(), (std::vector<std::string>{"a", "b", "c"}));

  auto dead = Event_bus::get_dead_letters(*bus);
  // One dead letter per event and failing subscriber: 3 events times 2 subscribers. The healthy
  // subscriber's deliveries add none.
  ASSERT_EQ(dead.size(), 6u);
  int runtime_errors = 0;
  for (const auto& d : dead) {
    // The letter's count is one above the attempt recorded in its envelope, in contrast to refused
    // events, where both are 0.
    EXPECT_EQ(d.attempt_count, 2);
    EXPECT_EQ(d.envelope.delivery_attempt, 1);
    EXPECT_EQ(d.failure_reason, Types::error_category(Types::error_category::Internal{d.error}));
    // For a standard exception the text holds both the type and the message. A thrown int has no
    // message, so its type name is all there is.
    if (d.error.find("runtime_error") != std::string::npos) {
      EXPECT_NE(d.error.find("boom"), std::string::npos);
      ++runtime_errors;
    } else {
      EXPECT_EQ(d.error, "int");
    }
  }
  EXPECT_EQ(runtime_errors, 3);
}

TEST(Event_bus, DispatcherRunsItsIdleWorkOnceTheQueueIsEmpty) {
  // The idle work sees every envelope delivered before it; its failure is
  // logged and the dispatcher goes on.
  auto bus = Event_bus::create(bus_config(100));
  Inbox inbox;
  Event_bus::subscribe(*bus, inbox.handler());
  std::mutex m;
  std::vector<std::size_t> seen_at_idle;  // guarded by m
  Scope::run([&](Scope& scope) {
    // Runs on the dispatcher while the test thread waits. It takes m first and the inbox's own
    // mutex inside it; the subscriber takes just the inbox's mutex, so the two locks cannot
    // deadlock.
    Event_bus::start_dispatcher(*bus, scope, [&] {
      std::lock_guard l(m);
      seen_at_idle.push_back(inbox.names().size());
      // Throws after recording the count, so the failed call still shows in the list. Unwinding
      // releases m; otherwise the waiting loop would block on it.
      if (seen_at_idle.size() == 1) throw std::runtime_error("idle work failed");
    });
    for (const char* n : {"a", "b"}) Event_bus::publish(*bus, named(n));
    Event_bus::flush(*bus);
    // Waits (bounded) until an idle call has seen `delivered` envelopes.
    auto wait_idle = [&](std::size_t delivered) {
      for (int i = 0; i < 5000; ++i) {
        {
          std::lock_guard l(m);
          if (!seen_at_idle.empty() && seen_at_idle.back() == delivered) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    wait_idle(2);
    Event_bus::publish(*bus, named("c"));
    Event_bus::flush(*bus);
    wait_idle(3);
  });
  std::lock_guard l(m);
  EXPECT_EQ(inbox.names(), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_FALSE(seen_at_idle.empty());
  EXPECT_EQ(seen_at_idle.back(), 3u);
  // The number of idle calls is not fixed: one may come before the first publish, giving for
  // example 0, 2, 3. What must hold is that the counts never go down.
  EXPECT_TRUE(std::is_sorted(seen_at_idle.begin(), seen_at_idle.end()));
}

TEST(Event_bus, IdleWorkRunsAgainWhenItAsks) {
  // The queue stays empty after one envelope: the idle work is called again
  // at the time it names, then not until something arrives.
  auto bus = Event_bus::create(bus_config(100));
  std::atomic<int> calls = 0;
  Scope::run([&](Scope& scope) {
    // Three calls are expected: the first on the empty queue at the start, the second after "a" is
    // delivered, and the third about 20 ms later because the second asked for it. The first and
    // third return an empty optional and so ask for nothing.
    Event_bus::start_dispatcher(*bus, scope, Event_bus::Idle_work([&] {
      std::optional<std::chrono::steady_clock::time_point> again;
      if (++calls == 2) again = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      return again;
    }));
    // Waits for the first idle call before publishing. If "a" were already queued when the
    // dispatcher started, the first two calls could merge into one and the count would differ.
    for (int i = 0; i < 5000 && calls < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Event_bus::publish(*bus, named("a"));
    for (int i = 0; i < 5000 && calls < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Stays longer than the 20 ms delay, so that an unwanted fourth call has time to happen and be
    // counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  EXPECT_EQ(calls, 3);
}

TEST(Event_bus, SubscribeAndUnsubscribe) {
  auto bus = Event_bus::create(bus_config(100));
  Inbox kept, dropped;
  const std::string a = Event_bus::subscribe(*bus, kept.handler());
  const std::string b = Event_bus::subscribe(*bus, dropped.handler());
  EXPECT_NE(a, b);
  Event_bus::publish(*bus, named("both"));
  // Delivers "both" while both subscriptions still exist. Without this flush the event would still
  // be queued when the second one is removed.
  Event_bus::flush(*bus);
  // An id that matches no subscription is ignored and leaves the existing ones in place.
  Event_bus::unsubscribe(*bus, "not-a-subscription");
  Event_bus::unsubscribe(*bus, b);
  Event_bus::publish(*bus, named("one"));
  Event_bus::flush(*bus);
  EXPECT_EQ(kept.names(), (std::vector<std::string>{"both", "one"}));
  EXPECT_EQ(dropped.names(), (std::vector<std::string>{"both"}));
}

TEST(Event_bus, FlushWithoutDispatcherDeliversOnTheCaller) {
  auto bus = Event_bus::create(bus_config(100));
  std::thread::id delivered_on;
  Event_bus::subscribe(*bus, [&](const Types::event_envelope&) { delivered_on = std::this_thread::get_id(); });
  Event_bus::publish(*bus, named("x"));
  Event_bus::flush(*bus);
  EXPECT_EQ(delivered_on, std::this_thread::get_id());
  EXPECT_EQ(Event_bus::queued_for_tests(*bus), 0u);
}

TEST(Event_bus, CloseDeliversEverythingAcceptedThenRefuses) {
  auto bus = Event_bus::create(bus_config(10000));
  Inbox inbox;
  // The delay makes delivery slower than publishing: 300 events at 50 microseconds or more need at
  // least 15 ms, so close is very likely to find a backlog that it must drain.
  Event_bus::subscribe(*bus, [&](const Types::event_envelope& e) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));  // a slow writer
    inbox.handler()(e);
  });
  std::vector<std::string> published;
  Scope::run([&](Scope& scope) {
    Event_bus::start_dispatcher(*bus, scope);
    for (int i = 0; i < 300; ++i) {
      published.push_back("e" + std::to_string(i));
      Event_bus::publish(*bus, named(published.back()));
    }
    Event_bus::close(*bus);
    // Everything accepted reached the subscriber before close returned.
    EXPECT_EQ(inbox.names(), published);
    // The buffer has plenty of room, so the refusal comes from the closed state, and the dead
    // letter names that reason instead of backpressure.
    Event_bus::publish(*bus, named("late"));
  });
  auto dead = Event_bus::get_dead_letters(*bus);
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].error, "event bus closed");
  EXPECT_EQ(name_of(dead[0].envelope.payload), "late");
  Event_bus::close(*bus);  // idempotent
}

TEST(Event_bus, CloseDeliversWhatAStoppedDispatcherLeft) {
  auto bus = Event_bus::create(bus_config(100));
  Inbox inbox;
  std::atomic<bool> holding{false};
  Event_bus::subscribe(*bus, [&](const Types::event_envelope& e) {
    // The first delivery holds the dispatcher until its scope stops it.
    if (!holding.exchange(true)) {
      try {
        // The hour is just an upper bound. When the scope ends, the stop token interrupts the
        // sleep with Cancelled, which is swallowed here so that "a" still reaches the inbox.
        sleep_for(current_stop_token(), std::chrono::hours(1));
      } catch (const Cancelled&) {
      }
    }
    inbox.handler()(e);
  });
  Scope::run([&](Scope& scope) {
    Event_bus::start_dispatcher(*bus, scope);
    for (const char* n : {"a", "b", "c"}) Event_bus::publish(*bus, named(n));
    while (!holding) std::this_thread::yield();
  });
  // The stopped dispatcher finishes the delivery in hand and takes no further one, so "b" and "c"
  // remain queued until close delivers them.
  EXPECT_EQ(inbox.names(), std::vector<std::string>{"a"});
  EXPECT_EQ(Event_bus::queued_for_tests(*bus), 2u);
  Event_bus::close(*bus);
  EXPECT_EQ(inbox.names(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Event_bus, ManyPublishersLoseNothingAndKeepEachPublishersOrder) {
  constexpr int kPublishers = 8;
  constexpr int kEach = 500;
  // Room for all 8 * 500 = 4000 events, so none can be refused even if the dispatcher does not run
  // until the publishers are done. An empty dead-letter queue is then a fair demand.
  auto bus = Event_bus::create(bus_config(kPublishers * kEach));
  Inbox inbox;
  Event_bus::subscribe(*bus, inbox.handler());
  std::atomic<int> extra_deliveries{0};
  Scope::run([&](Scope& scope) {
    Event_bus::start_dispatcher(*bus, scope);
    for (int p = 0; p < kPublishers; ++p)
      scope.fork([&, p] {
        for (int i = 0; i < kEach; ++i) {
          // Each publisher sets the session id at i = 0, 100, 200, 300 and 400, so changes of the
          // id run concurrently with publishing and delivery.
          if (i % 100 == 0) Event_bus::set_session_id(*bus, "p" + std::to_string(p));
          Event_bus::publish(*bus, named(std::to_string(p) + ":" + std::to_string(i)));
        }
      });
    // Subscriptions come and go meanwhile.
    scope.fork([&] {
      for (int i = 0; i < 50; ++i) {
        auto id = Event_bus::subscribe(*bus, [&](const Types::event_envelope&) { ++extra_deliveries; });
        std::this_thread::yield();
        Event_bus::unsubscribe(*bus, id);
      }
    });
  });
  // Delivers whatever the dispatcher left behind when its scope ended. Reading the inbox before
  // this could miss events.
  Event_bus::close(*bus);

  EXPECT_TRUE(Event_bus::get_dead_letters(*bus).empty());
  auto names = inbox.names();
  ASSERT_EQ(names.size(), static_cast<std::size_t>(kPublishers * kEach));
  // Holds the index expected next from each publisher. "3:7" parses to p = 3 and i = 7 and must
  // find next[3] equal to 7. Publishers may interleave freely, but a gap, a repeat or a swap
  // within one of them fails.
  std::vector<int> next(kPublishers, 0);
  for (const auto& n : names) {
    int p = std::stoi(n.substr(0, n.find(':')));
    int i = std::stoi(n.substr(n.find(':') + 1));
    EXPECT_EQ(i, next[p]) << n;
    next[p] = i + 1;
  }
}

TEST(Event_bus, ServiceRecordReachesTheBus) {
  auto bus = Event_bus::create(bus_config(100));
  // The record's functions act on this same bus, so the test can mix calls through the service
  // with direct ones, such as the flush below.
  Event_bus::event_service service = Event_bus::to_service(bus);
  Inbox inbox;
  const std::string id = service.subscribe(inbox.handler());
  service.set_session_id("svc");
  Scope::run([&](Scope& scope) {
    service.start(scope);
    service.publish(named("x"));
    // Needed before unsubscribing, so that "x" is delivered while the subscription still exists;
    // "y" comes after and must not arrive.
    Event_bus::flush(*bus);
    service.unsubscribe(id);
    service.publish(named("y"));
    Event_bus::flush(*bus);
  });
  auto got = inbox.envelopes();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].metadata.session_id, "svc");
  EXPECT_EQ(Event_bus::session_id(*bus), "svc");
}

}  // namespace
}  // namespace vey
