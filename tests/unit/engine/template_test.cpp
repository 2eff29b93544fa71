// Rendering prompt templates, their placeholders and cache zones.
#include <gtest/gtest.h>

#include "core/engine/agent_config.hpp"
#include "core/engine/template.hpp"
#include "platform/regex.hpp"

namespace vey::Template {
namespace {

using Types::zone_tag;

// Gives the bare error, so that `std::unexpected(invalid(...))` fits a Result of any value type,
// here both strings and system prompts.
Types::error_category invalid(std::string message) {
  return Types::error_category::Invalid_input{std::move(message)};
}

// Supplies the agent id, the runtime id, the user variables and the tool names, in that order. `n`
// is a number, to show that values other than strings render too.
const template_context kContext{"a1", "run-7", {{"u", Json("from user")}, {"n", Json(3)}}, {"x", "y"}};

TEST(Template, RenderTable) {
  struct Case {
    std::string text;
    // An ordered list that may repeat a name; the first entry wins, so `v` given as "1" and then
    // "2" renders "11" for two placeholders.
    Types::json_pairs variables;
    std::vector<std::string> required;
    // Text or error in one value, so a single comparison serves both kinds of case.
    Result<std::string> out;
  };
  // Names are trimmed of spaces, tabs, line breaks and form feeds before lookup. An unknown name
  // stops at the first one found, so "{{a}} {{b}}" reports only `a`, whereas missing required
  // names are reported together.
  const Case cases[] = {
      {"Agent {{ agent_id }} has {{available_tools}}", {}, {}, "Agent a1 has [\"x\",\"y\"]"},
      {"{{runtime_id}}|{{user_variables}}", {}, {}, "run-7|{\"u\":\"from user\",\"n\":3}"},
      {"{{\t\nu \r\f}}", {}, {}, "from user"},
      {"{{n}}", {}, {}, "3"},
      // given variables win over user variables, built-ins over both
      {"{{u}}", {{"u", Json("given")}}, {}, "given"},
      {"{{agent_id}}", {{"agent_id", Json("shadowed")}}, {}, "a1"},
      {"{{v}}{{v}}", {{"v", Json("1")}, {"v", Json("2")}}, {}, "11"},
      {"{{obj}}", {{"obj", Json::object({{"k", Json::array({1, true})}})}}, {}, "{\"k\":[1,true]}"},
      // replaced text is never scanned again
      {"{{v}}", {{"v", Json("{{agent_id}}")}}, {}, "{{agent_id}}"},
      // single braces, unclosed and trailing pairs are ordinary text
      {"{a} {b}}", {}, {}, "{a} {b}}"},
      {"end {{", {}, {}, "end {{"},
      {"x{{}", {}, {}, "x{{}"},
      {"{{ agent_id } }", {}, {}, "{{ agent_id } }"},
      {"{{{{{{", {}, {}, "{{{{{{"},
      {"{{name}}", {}, {}, std::unexpected(invalid("Unknown template variable: name"))},
      {"{{}}", {}, {}, std::unexpected(invalid("Unknown template variable: "))},
      {"{{ }}", {{"", Json("empty")}}, {}, "empty"},
      {"{{a}} {{b}}", {}, {}, std::unexpected(invalid("Unknown template variable: a"))},
      // required names: built-ins and given variables count, user variables do not
      {"text", {}, {"agent_id"}, "text"},
      {"text", {}, {"a", "b"}, std::unexpected(invalid("Missing required variables: a, b"))},
      {"{{u}}", {}, {"u"}, std::unexpected(invalid("Missing required variables: u"))},
      {"{{g}}", {{"g", Json("ok")}}, {"g", "current_time"}, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(c.text, c.variables, c.required, kContext), c.out) << c.text;
  }
}

// Without a template text the agent has only its plain prompt. The tools `x` and `y` are what
// `available_tools` renders.
Engine::agent_config agent(std::optional<std::string> template_text, std::vector<std::string> required = {}) {
  Engine::agent_config a;
  a.id = "a1";
  // The placeholders are there to show that a plain prompt is passed on unrendered, and stays
  // stable even though it mentions `current_time`.
  a.system_prompt = Types::stable_prompt("plain {{agent_id}} {{current_time}}");
  // Listing "ignored" here does not define it: a template that uses the name still fails as
  // unknown.
  if (template_text) a.system_prompt_template = Types::system_prompt_template{*template_text, {"ignored"}, required};
  for (const char* name : {"x", "y"}) {
    Types::tool_descriptor t;
    t.name = name;
    a.tools.push_back(std::move(t));
  }
  return a;
}

// The second argument fills `runtime_id`, and with no user variables at hand `user_variables`
// renders as {}. Errors from rendering come back to the caller; no fallback to the plain prompt
// happens at this level.
TEST(Template, EffectiveSystemPrompt) {
  struct Case {
    Engine::agent_config agent;
    Result<Types::system_prompt> out;
  };
  const Case cases[] = {
      {agent(std::nullopt), Types::stable_prompt("plain {{agent_id}} {{current_time}}")},
      {agent("Agent {{ agent_id }} has {{available_tools}} in {{runtime_id}}"),
       Types::stable_prompt("Agent a1 has [\"x\",\"y\"] in run-9")},
      {agent("{{user_variables}}"), Types::stable_prompt("{}")},
      {agent("{{name}}"), std::unexpected(invalid("Unknown template variable: name"))},
      {agent("no placeholder", {"a", "b"}), std::unexpected(invalid("Missing required variables: a, b"))},
      {agent("{{ignored}}"), std::unexpected(invalid("Unknown template variable: ignored"))},
  };
  for (const Case& c : cases) {
    const auto& t = c.agent.system_prompt_template;
    EXPECT_EQ(effective_system_prompt(c.agent, "run-9"), c.out) << (t ? t->template_ : "(none)");
  }
  // A plain prompt keeps the zone it was made with, so a volatile one is not turned into a stable
  // one.
  auto plain = agent(std::nullopt);
  plain.system_prompt = Types::volatile_prompt("v");
  EXPECT_EQ(effective_system_prompt(plain, "r"), Types::volatile_prompt("v"));
  auto timed = effective_system_prompt(agent("at {{current_time}}"), "r");
  ASSERT_TRUE(timed.has_value());
  EXPECT_EQ(timed->sp_zone, zone_tag::Zone_volatile);
  // 3 characters for "at " and 20 for the timestamp.
  EXPECT_EQ(timed->sp_raw.size(), 23u);
}

// Both placeholders must show the same time, even if the clock moves on while the text is
// rendered.
TEST(Template, CurrentTimeIsVolatileAndTakenOnce) {
  auto out = render("{{current_time}} and {{ current_time }}", {}, {}, kContext);
  ASSERT_TRUE(out.has_value());
  // Group 1 checks the shape of the timestamp. Group 2 takes any text without spaces, because the
  // comparison below already ties it to group 1.
  auto stamp = Regex::compile(
      "^\\([0-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z\\) and "
      "\\([^ ]*\\)$");
  ASSERT_TRUE(stamp.has_value()) << stamp.error();
  auto m = stamp->find(*out);
  ASSERT_TRUE(m.has_value()) << *out;
  EXPECT_EQ(m->group(*out, 1), m->group(*out, 2));
  EXPECT_EQ(classify_template_zone("x {{current_time}}"), zone_tag::Zone_volatile);
  // 10 characters of date, the T, 8 of time and the Z.
  EXPECT_EQ(iso8601_now().size(), 20u);
}

TEST(Template, VariablesAndZones) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
    zone_tag zone;
  };
  // Names come out trimmed, without blanks or repeats, in order of first use. An opening pair runs
  // to the next closing pair, so "{{ a {{b}}" yields the one name "a {{b".
  const Case cases[] = {
      {"{{b}} {{ a }} {{b}} {{}} {{ }}", {"b", "a"}, zone_tag::Zone_stable},
      {"{{agent_id}} {{user_variables}} {{custom}}", {"agent_id", "user_variables", "custom"},
       zone_tag::Zone_stable},
      {"{{current_time }}", {"current_time"}, zone_tag::Zone_volatile},
      {"plain {x} {{", {}, zone_tag::Zone_stable},
      {"{{ a {{b}}", {"a {{b"}, zone_tag::Zone_stable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_variables(c.text), c.names) << c.text;
    EXPECT_EQ(classify_template_zone(c.text), c.zone) << c.text;
  }
  EXPECT_EQ(zone_of_builtin("runtime_id"), zone_tag::Zone_stable);
  // A name that is no built-in counts as stable, which is why `custom` above leaves its template
  // stable.
  EXPECT_EQ(zone_of_builtin("unknown"), zone_tag::Zone_stable);
  // Volatile outranks stable, so one volatile part is enough to make the whole volatile.
  EXPECT_EQ(max_zone(zone_tag::Zone_stable, zone_tag::Zone_volatile), zone_tag::Zone_volatile);
  EXPECT_EQ(max_zone(zone_tag::Zone_stable, zone_tag::Zone_stable), zone_tag::Zone_stable);
}

// Strings render without quotes or escapes, and other values as JSON text.
TEST(Template, Pieces) {
  EXPECT_EQ(json_to_str(Json("plain \"text\"")), "plain \"text\"");
  EXPECT_EQ(json_to_str(Json::array()), "[]");
  EXPECT_EQ(json_to_str(Json::object()), "{}");
  EXPECT_EQ(json_to_str(Json(1.5)), "1.5");
  EXPECT_EQ(json_to_str(Json()), "null");
  // Required names come first and the available ones second; the order of the second list does not
  // matter.
  EXPECT_EQ(check_missing({"a", "b", "c"}, {"c", "a"}), (std::vector<std::string>{"b"}));
  // Nothing is passed in the third argument, so `u` is found among the user variables of
  // `kContext`.
  EXPECT_EQ(resolve_variable("u", kContext, {}), "from user");
  EXPECT_EQ(resolve_variable("zz", kContext, {}), std::unexpected(invalid("Unknown template variable: zz")));
}

}  // namespace
}  // namespace vey::Template
