/*
 * Checks how skills are registered, selected for a request, merged and applied to an agent
 * configuration. The tests follow that path: descriptors go into a registry keyed by id, the
 * request text and the user's list pick the active ones, their effects are folded into one prompt
 * override and one tool filter, and that single effect is applied to a copy of the agent. Order
 * matters throughout, because the fold lets a later effect decide the prompt, so many expectations
 * pin the exact sequence of ids. Each test builds its own registry and shares no state with the
 * others.
 */
#include "core/skills/skills.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/skills/builtin_skills.hpp"

namespace vey {
namespace {

using Skills::skill_descriptor;
using Skills::skill_effect;
using Skills::skill_trigger;
using Skills::tool_filter;
using Types::skill_prompt_zone;
using names = std::vector<std::string>;

// Works only on a failed result. It hands back a reference instead of a copy, so when the argument
// is a temporary, the reference must be used within the same expression, as the EXPECT_EQ calls
// here do.
const Types::error_category& error_of(const auto& result) { return result.error(); }

// Derives name and description from the id, so skill("dup", ...) is described as "about dup", the
// text the duplicate test looks for. Without a prompt argument the override stays empty; fields
// not set here keep their defaults.
skill_descriptor skill(std::string id, skill_trigger trigger, tool_filter filter = tool_filter::All_tools{},
                       std::optional<skill_prompt_zone> prompt = std::nullopt) {
  skill_descriptor d;
  d.id = id;
  d.name = id;
  d.description = "about " + id;
  d.system_prompt_override = std::move(prompt);
  d.tool_filter = std::move(filter);
  d.trigger = std::move(trigger);
  return d;
}

skill_prompt_zone stable(std::string text) { return skill_prompt_zone::Stable_prompt{std::move(text)}; }

// A registry holding the four built-in skills.
struct Builtins {
  Skill_registry::t registry;
  Builtins() {
    // EXPECT_TRUE is used because the ASSERT macros return from the enclosing function, which a
    // constructor does not allow. A refused registration therefore fails the test but the loop
    // goes on.
    for (const auto& d : Builtin_skills::all()) EXPECT_TRUE(Skills::register_skill(registry, d));
  }
};

TEST(Skills, RegisterRefusesATakenIdAndKeepsTheFirst) {
  Skill_registry::t reg;
  auto first = skill("dup", skill_trigger::Manual{});
  auto registered = Skills::register_skill(reg, first);
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->descriptor, first);
  // Calling activate yields the effect made from the descriptor: no prompt was given, so the
  // override is empty, and the filter is the default one.
  EXPECT_EQ(registered->activate(), (skill_effect{std::nullopt, tool_filter::All_tools{}}));

  // The same id with another description lets the last check tell which of the two descriptors the
  // registry kept.
  auto second = first;
  second.description = "other";
  EXPECT_EQ(error_of(Skills::register_skill(reg, second)),
            Types::error_category(Types::error_category::Invalid_input{"Skill already registered: dup"}));
  ASSERT_EQ(Skills::list_skills(reg).size(), 1u);
  EXPECT_EQ(Skills::list_skills(reg)[0].description, "about dup");
}

TEST(Skills, ListsByIdInByteOrder) {
  Skill_registry::t reg;
  // The ids go in neither sorted nor reverse sorted, so a listing in insertion order would fail.
  // Uppercase "B" (0x42) sorts before "a" (0x61) in byte order, where a case-insensitive sort
  // would put it between "a" and "c".
  for (const char* id : {"a", "c", "B"}) ASSERT_TRUE(Skills::register_skill(reg, skill(id, skill_trigger::Auto{})));
  names ids;
  for (const auto& d : Skills::list_skills(reg)) ids.push_back(d.id);
  EXPECT_EQ(ids, (names{"B", "a", "c"}));
  EXPECT_EQ(Skill_registry::list(reg), (names{"B", "a", "c"}));
}

TEST(Skill_registry, ReplaceResolveRemoveAndFind) {
  Skill_registry::t reg;
  auto d = skill("s", skill_trigger::Manual{}, tool_filter::Only{{"x"}});
  ASSERT_TRUE(Skills::register_skill(reg, d));
  const skill_effect replaced{stable("new"), tool_filter::Except{{"y"}}};
  // Replacing swaps only what the skill returns when activated. The listed descriptor still equals
  // d, with its filter on "x", although the resolved function now returns the new prompt and
  // filter.
  Skill_registry::replace(reg, "s", [replaced] { return replaced; });
  // Replacing an unknown id is silently ignored and adds no entry, as the resolve of "ghost" below
  // shows. Removing an unknown id, by contrast, returns an error naming it.
  Skill_registry::replace(reg, "ghost", [replaced] { return replaced; });
  EXPECT_EQ((*Skill_registry::resolve(reg, "s"))(), replaced);
  EXPECT_EQ(Skill_registry::list_descriptors(reg), std::vector<skill_descriptor>{d});
  EXPECT_FALSE(Skill_registry::resolve(reg, "ghost"));

  EXPECT_EQ(Skill_registry::remove(reg, "ghost").error(),
            Skill_registry::registry_error(Skill_registry::registry_error::Not_registered{"ghost"}));
  EXPECT_TRUE(Skill_registry::remove(reg, "s"));
  EXPECT_TRUE(Skill_registry::list(reg).empty());

  // A plain list, unlike the registry, can hold two descriptors with the same id. The lookup
  // returns the first match, a1, even though it is not the first element.
  auto a1 = skill("a", skill_trigger::Auto{});
  auto a2 = a1;
  a2.description = "second";
  EXPECT_EQ(Skill_registry::find_descriptor({skill("b", skill_trigger::Auto{}), a1, a2}, "a"), a1);
  EXPECT_FALSE(Skill_registry::find_descriptor({a1}, "z"));
}

TEST(Skills, ContainsSubstring) {
  struct Case {
    const char* text;
    const char* needle;
    bool found;
  };
  // Matching is case-sensitive and ignores word boundaries, so "reviewer" contains "review". An
  // empty needle is found in any text, even an empty one, and "xxab" covers a match that ends
  // exactly at the end of the text.
  for (const Case& c : {Case{"please review this", "review", true}, Case{"reviewer", "review", true},
                        Case{"Review", "review", false}, Case{"", "", true}, Case{"abc", "", true},
                        Case{"ab", "abc", false}, Case{"xxab", "ab", true}})
    EXPECT_EQ(Skills::contains_substring(c.text, c.needle), c.found) << c.text << " / " << c.needle;
}

TEST(Skills, ActiveSkillsOfARequest) {
  struct Case {
    const char* text;
    names user;
    names active;
  };
  // Registered: "auto" (Auto), "kw" (keyword "review"), "any" (the empty
  // keyword), "none" (no keywords), "manual" (Manual).
  Skill_registry::t reg;
  // An empty keyword is a substring of every text, so "any" is always triggered, while an empty
  // keyword list has nothing to match and "none" is never triggered by text. "manual" becomes
  // active only through the user's list.
  for (const auto& d :
       {skill("auto", skill_trigger::Auto{}), skill("kw", skill_trigger::Keyword{{"review"}, true}),
        skill("any", skill_trigger::Keyword{{""}, false}), skill("none", skill_trigger::Keyword{{}, true}),
        skill("manual", skill_trigger::Manual{})})
    ASSERT_TRUE(Skills::register_skill(reg, d));
  // The expected list is two runs, each sorted by id: first the triggered skills, then the
  // user-activated ones.
  for (const Case& c : {
           Case{"hello", {}, {"any", "auto"}},
           Case{"please review this", {}, {"any", "auto", "kw"}},
           Case{"Review", {}, {"any", "auto"}},
           Case{"hello", {"manual"}, {"any", "auto", "manual"}},
           // Order and repetitions of the user's list do not matter; unknown ids are ignored.
           Case{"hello", {"none", "manual", "ghost", "none"}, {"any", "auto", "manual", "none"}},
           // Triggered and user-activated: twice, the user's one after every triggered one.
           Case{"reviewer", {"auto", "kw"}, {"any", "auto", "kw", "auto", "kw"}},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Skills::get_active_skill_ids(c.user, reg, c.text), c.active);
    // Effects correspond to active ids one for one, repeats included: the "reviewer" case gives
    // five of each.
    EXPECT_EQ(Skills::compute_active_skill_effects(c.user, reg, c.text).size(), c.active.size());
  }
}

TEST(Skills, AutoSkillBringsItsPromptOnlyWhenUserActivated) {
  Skill_registry::t reg;
  ASSERT_TRUE(Skills::register_skill(reg, skill("auto", skill_trigger::Auto{}, tool_filter::Only{{"t"}}, stable("P"))));
  // Triggered by itself, the skill contributes its tool filter but not its prompt "P".
  EXPECT_EQ(Skills::compute_active_skill_effects({}, reg, "x"),
            (std::vector<skill_effect>{{std::nullopt, tool_filter::Only{{"t"}}}}));
  // Here it is active twice, and only the second, user-activated effect carries the prompt. Being
  // last, that one would decide the prompt when the effects are composed.
  EXPECT_EQ(Skills::compute_active_skill_effects({"auto"}, reg, "x"),
            (std::vector<skill_effect>{{std::nullopt, tool_filter::Only{{"t"}}}, {stable("P"), tool_filter::Only{{"t"}}}}));
}

TEST(Skills, BuiltinSkillsTogether) {
  Builtins b;
  // These indexes rely on the declaration order of the built-in skills, which the FourDescriptors
  // test pins.
  const auto& reviewer = Builtin_skills::all()[0];
  const auto& translator = Builtin_skills::all()[2];

  EXPECT_EQ(Skills::get_active_skill_ids({}, b.registry, "translate this"),
            (names{"rag-assistant", "summarizer", "translator"}));
  // The translator's prompt survives because its id sorts last among the three active skills, so
  // no effect without a prompt follows it.
  EXPECT_EQ(Skills::compose_skill_effects(Skills::compute_active_skill_effects({}, b.registry, "translate this")),
            (skill_effect{translator.system_prompt_override, tool_filter::All_tools{}}));
  // The keyword is found inside the Chinese text without any spaces around it, since matching is
  // by substring.
  EXPECT_EQ(Skills::get_active_skill_ids({}, b.registry, "请翻译"), (names{"rag-assistant", "summarizer", "translator"}));

  // The reviewer is triggered, but the summarizer comes after it by id and
  // carries no prompt as an Auto skill: the merged prompt override is lost.
  EXPECT_EQ(Skills::get_active_skill_ids({}, b.registry, "code review please"),
            (names{"code-reviewer", "rag-assistant", "summarizer"}));
  EXPECT_EQ(Skills::compose_skill_effects(Skills::compute_active_skill_effects({}, b.registry, "code review please")),
            (skill_effect{std::nullopt, tool_filter::Only{{"read", "grep", "find"}}}));
  // "hi" does not trigger the reviewer, so it is active only through the user's list. That places
  // it after the triggered skills, and its prompt is kept, unlike in the case above.
  EXPECT_EQ(Skills::compose_skill_effects(Skills::compute_active_skill_effects({"code-reviewer"}, b.registry, "hi")),
            (skill_effect{reviewer.system_prompt_override, tool_filter::Only{{"read", "grep", "find"}}}));
}

TEST(Skills, ComposeFoldsToolFilters) {
  using F = tool_filter;
  struct Case {
    F so_far;
    F next;
    F merged;
  };
  // All_tools leaves the other filter unchanged. Two Only lists intersect in the order of the
  // first: {c, a, b} with {b, c} gives {c, b}. Except removes its names from an Only list
  // whichever comes first, and two Except lists are joined without dropping repeats.
  for (const Case& c : {
           Case{F::All_tools{}, F::All_tools{}, F::All_tools{}},
           Case{F::All_tools{}, F::Only{{"b"}}, F::Only{{"b"}}},
           Case{F::All_tools{}, F::Except{{"b"}}, F::Except{{"b"}}},
           Case{F::Only{{"a"}}, F::All_tools{}, F::Only{{"a"}}},
           Case{F::Only{{"c", "a", "b"}}, F::Only{{"b", "c"}}, F::Only{{"c", "b"}}},
           Case{F::Only{{"read", "grep"}}, F::Except{{"grep"}}, F::Only{{"read"}}},
           Case{F::Except{{"a"}}, F::All_tools{}, F::Except{{"a"}}},
           Case{F::Except{{"a"}}, F::Only{{"a", "b"}}, F::Only{{"b"}}},
           Case{F::Except{{"a"}}, F::Except{{"a"}}, F::Except{{"a", "a"}}},
       }) {
    auto merged = Skills::compose_skill_effects({{std::nullopt, c.so_far}, {std::nullopt, c.next}});
    EXPECT_EQ(merged.tool_filter, c.merged);
  }
}

// The last effect decides the prompt even when it has none: composing a with none clears the
// prompt "A". An empty list composes to the default effect, which changes nothing.
TEST(Skills, ComposeTakesTheLastOverride) {
  const skill_effect a{stable("A"), tool_filter::All_tools{}};
  const skill_effect b{stable("B"), tool_filter::All_tools{}};
  const skill_effect none{std::nullopt, tool_filter::All_tools{}};
  EXPECT_EQ(Skills::compose_skill_effects({}), skill_effect{});
  EXPECT_EQ(Skills::compose_skill_effects({a}), a);
  EXPECT_EQ(Skills::compose_skill_effects({a, b}).system_prompt_override, b.system_prompt_override);
  EXPECT_EQ(Skills::compose_skill_effects({a, none}).system_prompt_override, std::nullopt);
}

TEST(Skills, ApplyEffectToAgent) {
  Engine::agent_config agent;
  agent.id = "agent";
  agent.system_prompt = Types::stable_prompt("original");
  // Set so that the loop can check that the template survives when the prompt itself is
  // overridden.
  agent.system_prompt_template = Types::system_prompt_template{"{{x}}", {"x"}, {}};
  for (const char* name : {"read", "write", "grep"}) {
    Types::tool_descriptor tool;
    tool.name = name;
    agent.tools.push_back(tool);
  }

  struct Case {
    skill_effect effect;
    Types::system_prompt prompt;
    names tools;
  };
  // The agent's own tool order is kept, so Only{grep, read, ls} yields read, grep. A name the
  // agent lacks, such as "ls", adds no tool, and a filter naming only "ls" leaves none.
  // Both_prompts becomes one volatile prompt with its parts joined by a newline.
  for (const Case& c : {
           Case{{}, Types::stable_prompt("original"), {"read", "write", "grep"}},
           Case{{stable("S"), tool_filter::Only{{"grep", "read", "ls"}}}, Types::stable_prompt("S"), {"read", "grep"}},
           Case{{skill_prompt_zone::Volatile_prompt{"V"}, tool_filter::Except{{"write"}}}, Types::volatile_prompt("V"),
                {"read", "grep"}},
           Case{{skill_prompt_zone::Both_prompts{"A", "B"}, tool_filter::Only{{"ls"}}}, Types::volatile_prompt("A\nB"),
                {}},
       }) {
    auto changed = Skills::apply_skill_effect_to_config(c.effect, agent);
    EXPECT_EQ(changed.system_prompt, c.prompt);
    names tools;
    for (const auto& t : changed.tools) tools.push_back(t.name);
    EXPECT_EQ(tools, c.tools);
    EXPECT_EQ(changed.id, "agent");
    EXPECT_EQ(changed.system_prompt_template, agent.system_prompt_template);
  }
  // Applying an effect returns a changed copy; the agent passed in keeps its three tools, which is
  // why the cases can share it.
  EXPECT_EQ(agent.tools.size(), 3u);
}

TEST(Skills, MakeSkill) {
  // A description of exactly 1024 characters is still accepted; one more is refused below, with
  // the actual length in the message. The name is taken from the id, and the skill defaults to the
  // Auto trigger with every tool allowed.
  auto made = Skills::make_skill("my-skill", std::string(1024, 'd'));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->schema_version, 1);
  EXPECT_EQ(made->name, "my-skill");
  EXPECT_EQ(made->source_path, "");
  EXPECT_EQ(made->tool_filter, tool_filter(tool_filter::All_tools{}));
  EXPECT_EQ(made->trigger, skill_trigger(skill_trigger::Auto{}));

  EXPECT_EQ(error_of(Skills::make_skill("x", std::string(1025, 'd'))),
            Types::error_category(Types::error_category::Invalid_input{"description exceeds 1024 chars (1025)"}));
  EXPECT_EQ(error_of(Skills::make_skill("", "d")),
            Types::error_category(Types::error_category::Invalid_input{"skill id cannot be empty"}));
}

TEST(Builtin_skills, FourDescriptors) {
  const auto& all = Builtin_skills::all();
  names ids;
  for (const auto& d : all) {
    ids.push_back(d.id);
    EXPECT_EQ(d.schema_version, 1);
    EXPECT_FALSE(d.expected_output);
    EXPECT_EQ(d.source_path, "");
    // Must stop the test on failure, because the next line dereferences the override.
    ASSERT_TRUE(d.system_prompt_override);
    EXPECT_TRUE(std::holds_alternative<skill_prompt_zone::Stable_prompt>(*d.system_prompt_override));
  }
  // The built-in list keeps its declaration order, unlike a registry listing, which would start
  // with "code-reviewer" and "rag-assistant".
  EXPECT_EQ(ids, (names{"code-reviewer", "summarizer", "translator", "rag-assistant"}));
  EXPECT_EQ(all[0].name, "Code Reviewer");
  EXPECT_EQ(all[0].tool_filter, tool_filter(tool_filter::Only{{"read", "grep", "find"}}));
  EXPECT_EQ(all[0].trigger, skill_trigger(skill_trigger::Keyword{{"review", "audit", "code review"}, true}));
  EXPECT_EQ(all[2].trigger, skill_trigger(skill_trigger::Keyword{{"translate", "翻译", "translation"}, true}));
  EXPECT_EQ(all[3].name, "RAG Assistant");
}

}  // namespace
}  // namespace vey
