// One-time deprecation notices: the warning, the emitter, and use from
// several threads.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/types/deprecation.hpp"
#include "platform/fiber.hpp"
#include "platform/log.hpp"

namespace vey {
namespace {

// Collects warnings and emitted events; resets the registry around a test.
class Deprecation_test : public ::testing::Test {
 protected:
  // The registry outlives a single test, so names used by an earlier one must be forgotten first.
  // The sink locks m_ because warnings may come from several threads.
  void SetUp() override {
    Deprecation::reset_for_tests();
    Log::set_sink_for_tests([this](Log::Level level, std::string_view text) {
      std::lock_guard l(m_);
      if (level == Log::Level::Warning) warnings_.emplace_back(text);
    });
  }
  // The sink holds this and an emitter holds references to locals of the test, so both must be
  // gone before the fixture is destroyed.
  void TearDown() override {
    Log::set_sink_for_tests(nullptr);
    Deprecation::reset_for_tests();
  }

  // The vector is held by reference and must live as long as the emitter is registered. It shares
  // m_ with warnings_.
  Deprecation::Emitter recorder(std::vector<std::string>& into) {
    return [this, &into](const Types::event& e) {
      const auto* d = std::get_if<Types::event::Deprecated_api_called>(&e);
      ASSERT_NE(d, nullptr);
      std::lock_guard l(m_);
      into.push_back(d->fn_name + "|" + d->since + "|" + d->removed_in + "|" + d->migration);
    };
  }
  std::vector<std::string> warnings() {
    std::lock_guard l(m_);
    return warnings_;
  }

  std::mutex m_;
  std::vector<std::string> warnings_;  // guarded by m_
};

using Texts = std::vector<std::string>;

// The name alone decides, and case counts: the second call for "f" is dropped although its other
// texts differ.
TEST_F(Deprecation_test, WarnsOncePerName) {
  Texts events;
  Deprecation::register_event_emitter(recorder(events));
  Deprecation::warn_once("0.8", "1.0", "use g", "f");
  Deprecation::warn_once("0.9", "2.0", "use h", "f");
  Deprecation::warn_once("0.8", "1.0", "use G", "F");
  EXPECT_EQ(warnings(), (Texts{"f is deprecated since 0.8 and will be removed in 1.0. Migration: use g",
                               "F is deprecated since 0.8 and will be removed in 1.0. Migration: use G"}));
  EXPECT_EQ(events, (Texts{"f|0.8|1.0|use g", "F|0.8|1.0|use G"}));
}

TEST_F(Deprecation_test, ResetForgetsNamesAndEmitter) {
  Texts events;
  Deprecation::register_event_emitter(recorder(events));
  Deprecation::warn_once("1", "2", "m", "f");
  Deprecation::reset_for_tests();
  Deprecation::warn_once("1", "2", "m", "f");
  EXPECT_EQ(warnings().size(), 2u);
  EXPECT_EQ(events.size(), 1u);
}

// The name "early" is used up before an emitter exists, so a later emitter never hears of it.
TEST_F(Deprecation_test, LatestEmitterOnly) {
  Texts first, second;
  Deprecation::warn_once("1", "2", "m", "early");
  Deprecation::register_event_emitter(recorder(first));
  Deprecation::register_event_emitter(recorder(second));
  Deprecation::warn_once("1", "2", "m", "early");
  Deprecation::warn_once("1", "2", "m", "late");
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second, (Texts{"late|1|2|m"}));
}

// The name is marked and the warning logged before the emitter runs. The exception reaches the
// caller, but the second call finds the name used and returns.
TEST_F(Deprecation_test, FailingEmitterFailsThatCallOnly) {
  int calls = 0;
  Deprecation::register_event_emitter([&](const Types::event&) {
    ++calls;
    throw std::runtime_error("emitter failed");
  });
  EXPECT_THROW(Deprecation::warn_once("1", "2", "m", "f"), std::runtime_error);
  EXPECT_NO_THROW(Deprecation::warn_once("1", "2", "m", "f"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(warnings().size(), 1u);
}

// The name must be marked before the emitter is called, or the inner call would recurse without
// end. A plain lock held during the call would deadlock.
TEST_F(Deprecation_test, EmitterMayWarnItself) {
  Texts events;
  auto record = recorder(events);
  Deprecation::register_event_emitter([&](const Types::event& e) {
    record(e);
    Deprecation::warn_once("1", "2", "m", "from_emitter");
  });
  Deprecation::warn_once("1", "2", "m", "f");
  EXPECT_EQ(events, (Texts{"f|1|2|m", "from_emitter|1|2|m"}));
}

TEST_F(Deprecation_test, OneWarningAcrossThreads) {
  Texts events;
  Deprecation::register_event_emitter(recorder(events));
  Scope::run([&](Scope& s) {
    for (int n = 0; n < 8; ++n) {
      s.fork([] {
        for (int i = 0; i < 50; ++i) Deprecation::warn_once("1", "2", "m", "name" + std::to_string(i % 5));
      });
    }
  });
  // 8 forks make 400 calls on 5 names, 80 each. Reading events without the lock relies on the
  // forks having ended when Scope::run returns.
  EXPECT_EQ(warnings().size(), 5u);
  EXPECT_EQ(events.size(), 5u);
}

}  // namespace
}  // namespace vey
