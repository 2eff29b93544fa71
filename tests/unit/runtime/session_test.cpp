// Session id, steering and follow-up queues, tool-call hooks, providers,
// fallback policy and skills of a runtime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/runtime/runtime_fixture.hpp"

namespace vey::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An id is reported to the event service when it is made or set, not when it is read: two reads
// leave one entry in the log, and the later set adds the second.
TEST_F(Runtime_test, SessionIdIsMadeOnceAndHandedOnOnce) {
  Event_log log;
  with_runtime({.events = log.service()}, [&](Runtime::t& rt) {
    auto first = Runtime::get_session_id(rt);
    EXPECT_EQ(Runtime::get_session_id(rt), first);
    EXPECT_EQ(first.size(), 36u);
    EXPECT_THAT(log.session_ids(), ElementsAre(first));
    Runtime::set_session_id(rt, "host-chosen");
    EXPECT_EQ(Runtime::get_session_id(rt), "host-chosen");
    EXPECT_THAT(log.session_ids(), ElementsAre(first, "host-chosen"));
  });
}

// The id is swapped between two publishes to pin when an event gets its stamp. Were it stamped
// with whatever id is current at a later write, both events would land under "s2" and the size
// check for "s1" would fail.
TEST_F(Runtime_test, SessionIdStampsTheEventsOfTheBus) {
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    Runtime::set_session_id(rt, "s1");
    Runtime::publish_event(rt, Types::event::Skill_activated{"one"});
    Runtime::set_session_id(rt, "s2");
    Runtime::publish_event(rt, Types::event::Skill_activated{"two"});
  });
  auto one = events_of<Types::event::Skill_activated>(stored_events("s1"));
  auto two = events_of<Types::event::Skill_activated>(stored_events("s2"));
  // The sizes are asserted, not just expected, because indexing an empty vector below would be
  // undefined.
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(one[0].skill_id, "one");
  EXPECT_EQ(two[0].skill_id, "two");
}

TEST_F(Runtime_test, SteeringAndFollowUpQueuesKeepTheirTextsUntilDrained) {
  // The provider's script is empty, yet the invocation below must succeed: this test is about the
  // queues, not the reply.
  auto [llm, history] = Mock_provider::create({});
  with_runtime({.llm = llm}, [&](Runtime::t& rt) {
    Runtime::steer(rt, "s1");
    Runtime::steer(rt, "s2");
    Runtime::follow_up(rt, "f1");
    // An invocation reads the queues of its own context, not these.
    ASSERT_TRUE(Runtime::register_agent(rt, agent("a")));
    ASSERT_TRUE(Runtime::invoke(rt, "a", "hi"));
    EXPECT_TRUE(Runtime::has_pending_steering(rt));
    // A drain hands over the texts in the order they came and empties that queue only; the
    // follow-up text is still pending afterwards.
    EXPECT_THAT(Runtime::drain_steering(rt), ElementsAre("s1", "s2"));
    EXPECT_FALSE(Runtime::has_pending_steering(rt));
    EXPECT_TRUE(Runtime::has_pending_followup(rt));
    EXPECT_THAT(Runtime::drain_followup(rt), ElementsAre("f1"));
    EXPECT_FALSE(Runtime::has_pending_followup(rt));

    // Once the runtime is closed, a steering text is dropped without an error, so a caller learns
    // of it only by asking whether any is pending.
    Runtime::close(rt);
    Runtime::steer(rt, "after close");
    EXPECT_FALSE(Runtime::has_pending_steering(rt));
  });
}

// The hooks form a chain: a Modify passes its arguments on to the next hook, and the last decision
// here is the answer. The call starts with 0, A makes it 1, and B blocks with "saw 1"; had B been
// given the original arguments, the text would be "saw 0".
TEST_F(Runtime_test, ToolCallHooksRunInRegistrationOrder) {
  with_runtime({}, [&](Runtime::t& rt) {
    // Both hooks hold this vector by reference, and the runtime outlives it, so no hook may run
    // after the body returns.
    std::vector<std::string> order;
    Runtime::register_tool_call_hook(rt, [&](const Hook::hook_context&) -> Hook::hook_decision {
      order.push_back("A");
      return Hook::hook_decision::Modify{Json(1)};
    });
    Runtime::register_tool_call_hook(rt, [&](const Hook::hook_context& c) -> Hook::hook_decision {
      order.push_back("B");
      return Hook::hook_decision::Block{"saw " + c.arguments.dump()};
    });
    auto d = Runtime::run_tool_call_hooks(rt, {"t", "id", Json(0), false});
    EXPECT_EQ(d, Hook::hook_decision{Hook::hook_decision::Block{"saw 1"}});
    EXPECT_THAT(order, ElementsAre("A", "B"));
    Runtime::clear_tool_call_hooks(rt);
    // With no hook left the answer is a plain Allow, not a Modify carrying the unchanged
    // arguments.
    EXPECT_EQ(Runtime::run_tool_call_hooks(rt, {"t", "id", Json(0), false}),
              Hook::hook_decision{Hook::hook_decision::Allow{}});
  });
}

TEST_F(Runtime_test, ProvidersByIdWithTheRuntimesTexts) {
  auto [other, history] = Mock_provider::create({});
  with_runtime({}, [&](Runtime::t& rt) {
    // The fixture's runtime already has a provider under "default", so the very first registration
    // here is a duplicate.
    EXPECT_EQ(Runtime::register_llm_provider(rt, "default", other).error(),
              error_category{error_category::Internal{"Duplicate provider id: default"}});
    ASSERT_TRUE(Runtime::register_llm_provider(rt, "b", other));
    ASSERT_TRUE(Runtime::register_llm_provider(rt, "C", other));
    // Ids are listed in byte order, capitals first: "C" (67), "b" (98), "default" (100).
    // Registration order would put "default" first.
    EXPECT_THAT(Runtime::list_llm_providers(rt), ElementsAre("C", "b", "default"));

    // A refused change leaves the former default in place, as the next check shows.
    EXPECT_EQ(Runtime::set_default_provider(rt, "nope").error(),
              error_category{error_category::Invalid_input{"Unknown LLM provider id: nope"}});
    EXPECT_EQ(Runtime::get_default_provider_id(rt), "default");
    ASSERT_TRUE(Runtime::set_default_provider(rt, "b"));
    EXPECT_EQ(Runtime::get_default_provider_id(rt), "b");

    // An unknown id is an Internal error on lookup, but Invalid_input when choosing the default.
    EXPECT_EQ(Runtime::get_llm_service(rt, std::string("zz")).error(),
              error_category{error_category::Internal{"Unknown LLM provider id: zz"}});
    // The stand-by service has no model list; the scripted one has.
    EXPECT_EQ(Runtime::list_models(rt, std::string("default")).error(),
              error_category{error_category::Internal{"list_models not supported for this provider"}});
    // Without an id the default provider is asked, which is "b" by now; before the switch this
    // call would have met the error above.
    EXPECT_THAT(*Runtime::list_models(rt), ElementsAre("mock-model"));
  });
}

TEST_F(Runtime_test, FallbackPolicyAndUserSkillsAreReplacedWhole) {
  with_runtime({}, [&](Runtime::t& rt) {
    EXPECT_EQ(Runtime::get_fallback_policy(rt), Types::fallback_policy{Types::fallback_policy::No_fallback{}});
    Runtime::set_fallback_policy(rt, Types::fallback_policy::Ordered{{"a", "b"}});
    // Built outside the macro: the preprocessor would take the comma between the braces as
    // separating macro arguments.
    const Types::fallback_policy ordered = Types::fallback_policy::Ordered{{"a", "b"}};
    EXPECT_EQ(Runtime::get_fallback_policy(rt), ordered);

    EXPECT_THAT(Runtime::get_user_activated_skills(rt), IsEmpty());
    Runtime::set_user_activated_skills(rt, {"x", "y"});
    EXPECT_THAT(Runtime::get_user_activated_skills(rt), ElementsAre("x", "y"));
    Runtime::clear_user_activated_skills(rt);
    EXPECT_THAT(Runtime::get_user_activated_skills(rt), IsEmpty());
  });
}

TEST_F(Runtime_test, SkillsAreRegisteredOnceAndListedById) {
  with_runtime({}, [&](Runtime::t& rt) {
    auto b = Runtime::make_skill("B", "upper");
    auto a = Runtime::make_skill("a", "lower");
    ASSERT_TRUE(b && a);
    ASSERT_TRUE(Runtime::register_skill(rt, *a));
    ASSERT_TRUE(Runtime::register_skill(rt, *b));
    // A second registration of an id is an error, not a replacement, and the list below still
    // holds two entries.
    auto again = Runtime::register_skill(rt, *a);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), error_category{error_category::Invalid_input{"Skill already registered: a"}});
    std::vector<std::string> ids;
    for (const auto& d : Runtime::list_skills(rt)) ids.push_back(d.id);
    // "a" was registered first, but "B" (66) sorts before "a" (97) in byte order.
    EXPECT_THAT(ids, ElementsAre("B", "a"));
  });
}

TEST_F(Runtime_test, ActiveSkillsUseTheRuntimesUserListUnlessGivenOne) {
  with_runtime({}, [&](Runtime::t& rt) {
    // With a Manual trigger the prompt "hi" does not activate the skill; only a list naming "m"
    // does.
    auto manual = Runtime::make_skill("m", "manual", Types::skill_prompt_zone::Stable_prompt{"P"},
                                      Skills::tool_filter::All_tools{}, Skills::skill_trigger::Manual{});
    ASSERT_TRUE(Runtime::register_skill(rt, *manual));
    EXPECT_THAT(Runtime::get_active_skill_ids(rt, std::nullopt, "hi"), IsEmpty());
    Runtime::set_user_activated_skills(rt, {"m"});
    EXPECT_THAT(Runtime::get_active_skill_ids(rt, std::nullopt, "hi"), ElementsAre("m"));
    // An empty list is not the same as none: it stands in for the runtime's own list, which still
    // names "m", so nothing is active.
    EXPECT_THAT(Runtime::get_active_skill_ids(rt, std::vector<std::string>{}, "hi"), IsEmpty());
    EXPECT_EQ(Runtime::compute_active_skill_effects(rt, std::nullopt, "hi").size(), 1u);
  });
}

}  // namespace
}  // namespace vey::test
