// The current conversation and conversations kept in the state database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/types/message.hpp"
#include "unit/runtime/runtime_fixture.hpp"

namespace vey::test {
namespace {

using ::testing::ElementsAre;

// Builds a conversation of one user message. Conversations compare by value, so two calls with the
// same text are equal and a test can name the one it expects.
Types::conversation said(std::string text) {
  return Types::conversation{{Types::message{Types::message_role::User, Message::content_of_string(std::move(text)),
                                             std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
                             {}};
}

TEST_F(Runtime_test, CurrentConversationAccessors) {
  with_runtime({}, [&](Runtime::t& rt) {
    EXPECT_FALSE(Runtime::get(rt).has_value());
    Runtime::set(rt, said("one"));
    EXPECT_EQ(Runtime::get(rt), said("one"));
    // The function is given the current value, and what it returns replaces that value.
    Runtime::update(rt, [](const std::optional<Types::conversation>& c) {
      EXPECT_TRUE(c.has_value());
      return std::optional(said("two"));
    });
    EXPECT_EQ(Runtime::get(rt), said("two"));
    // The mutex is released when the function throws.
    EXPECT_THROW(Runtime::with_cc_mutex(rt, []() -> int { throw std::runtime_error("x"); }), std::runtime_error);
    Runtime::set(rt, std::nullopt);
    EXPECT_FALSE(Runtime::get(rt).has_value());
  });
}

TEST_F(Runtime_test, SaveWithoutASessionStoresNothing) {
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    Runtime::set(rt, said("kept in memory only"));
    // Without a session id there is no key to store under, yet the save still reports success. A
    // caller cannot tell from the result alone that nothing was written.
    EXPECT_TRUE(Runtime::save_conversation(rt));
    auto recent = rt.services.persistence.load_most_recent_conversation(std::nullopt);
    // Two layers are checked: the outer one says the query worked, the inner one whether it found
    // a conversation.
    ASSERT_TRUE(recent.has_value());
    EXPECT_FALSE(recent->has_value());
  });
}

TEST_F(Runtime_test, SavedConversationsLoadIntoALaterRuntime) {
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    // A save files the conversation under the session id set at that moment, so the id is changed
    // between the two saves. "s-new" is saved last, which makes it the most recent one for the
    // second runtime.
    Runtime::set_session_id(rt, "s-old");
    ASSERT_TRUE(Runtime::save_conversation(rt, said("older")));
    Runtime::set_session_id(rt, "s-new");
    Runtime::set(rt, said("newer"));
    ASSERT_TRUE(Runtime::save_conversation(rt));
  });

  Event_log log;
  auto persistence = database();
  with_runtime({.persistence = persistence}, [&](Runtime::t& rt) {
    // An unknown session is a successful load of nothing. It must leave the session id and the
    // current conversation as they were, or a mistyped id would move the runtime to an empty
    // session.
    auto none = Runtime::load_conversation(rt, "unknown");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    EXPECT_FALSE(rt.session_id.get().has_value());
    EXPECT_FALSE(Runtime::get(rt).has_value());

    auto old = Runtime::load_conversation(rt, "s-old");
    ASSERT_TRUE(old && *old);
    EXPECT_EQ(**old, said("older"));
    // A successful load switches three things together: the runtime's session id, its current
    // conversation and the id the event bus stamps on events. If one lagged behind, later saves or
    // events would go to the wrong session.
    EXPECT_EQ(rt.session_id.get(), "s-old");
    EXPECT_EQ(Runtime::get(rt), said("older"));
    EXPECT_EQ(Event_bus::session_id(*rt.event_bus), "s-old");

    // Loading "s-old" just before does not make it the most recent; the order of saving decides.
    auto recent = Runtime::load_most_recent_conversation(rt);
    ASSERT_TRUE(recent && *recent);
    EXPECT_EQ((*recent)->first, "s-new");
    EXPECT_EQ(rt.session_id.get(), "s-new");
    EXPECT_EQ(Runtime::get(rt), said("newer"));
    EXPECT_EQ(Event_bus::session_id(*rt.event_bus), "s-new");
  });
}

TEST_F(Runtime_test, ConversationErrorsOfPersistenceAreAnsweredUnchanged) {
  // Starts from a copy of the no-op service, so the functions not replaced still work. The two
  // replacements hold "broken" by reference, so it has to outlive the runtime that calls them.
  auto p = std::make_shared<persistence_service>(*Runtime::noop_persistence());
  const error_category broken = error_category::Internal{"Conversation load: IOERR"};
  p->load_conversation = [&](const auto&) -> Result<std::optional<Types::conversation>> {
    return std::unexpected(broken);
  };
  p->save_conversation = [&](const auto&, const auto&, const auto&) -> Result<void> {
    return std::unexpected(broken);
  };
  with_runtime({.persistence = p}, [&](Runtime::t& rt) {
    EXPECT_EQ(Runtime::load_conversation(rt, "s").error(), broken);
    EXPECT_FALSE(rt.session_id.get().has_value());
    // A session id is needed before this save: without one, saving succeeds without storing
    // anything, and the error under test would not appear.
    Runtime::set_session_id(rt, "s");
    EXPECT_EQ(Runtime::save_conversation(rt, said("x")).error(), broken);
  });
}

}  // namespace
}  // namespace vey::test
