// The readers of the host's agent and skill descriptors.
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

#include "ffi/vey_capi_parse.hpp"

namespace vey::Vey_capi {
namespace {

// A text that does not parse records a failure but does not end the test: the caller gets a
// default Json instead. This matters most in the refusal tests, where a mistyped row would still
// be refused by the reader, and only the expectation here shows that the row itself was not JSON.
Json parse(const std::string& text) {
  auto json = Json::parse(text);
  EXPECT_TRUE(json) << text;
  return json ? *json : Json();
}

// A bare member without outer braces, so that it can be spliced into larger object texts. It gives
// only model_name, which leaves the other model settings to the reader's defaults.
const std::string kModel = R"("model":{"model_name":"m"})";

// An agent object with `members` after the required ones.
Json agent(const std::string& members = "") {
  // The comma goes in only when there are members, because a trailing comma would not be JSON.
  // With "max_iterations":7 the text ends in "tools":[],"max_iterations":7}.
  return parse(R"({"id":"a","system_prompt":"p",)" + kModel + R"(,"tools":[])" +
               (members.empty() ? "" : "," + members) + "}");
}

// Pins what the reader fills in when only the required members are given. AgentKeys relies on the
// same values when a member is null or unusable, so a changed default has to be changed in both
// tests.
TEST(Vey_capi_parse, AgentDefaults) {
  auto config = parse_agent_config(agent());
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->id, "a");
  // A plain string prompt is read into the stable form, not kept as a bare string.
  EXPECT_EQ(config->system_prompt, Types::stable_prompt("p"));
  EXPECT_EQ(config->system_prompt_template, std::nullopt);
  EXPECT_EQ(config->max_iterations, 1000000);
  EXPECT_EQ(config->context_strategy,
            Types::context_strategy(
                Types::context_strategy::Sliding_window{.max_messages = 100, .max_tokens = 200000}));
  EXPECT_EQ(config->resource_quota, std::nullopt);
  EXPECT_EQ(config->early_stopping_method, Engine::early_stopping_method::Fail);
  EXPECT_EQ(config->on_max_tokens, std::nullopt);
  EXPECT_EQ(config->cache_strategy, Types::cache_strategy(Types::cache_strategy::No_caching{}));
  EXPECT_FALSE(config->approval_handler);
  EXPECT_EQ(config->tool_timeout, std::nullopt);
  EXPECT_TRUE(config->middleware.empty());
  const Types::model_config& m = config->model;
  EXPECT_EQ(m.provider, Types::model_provider(Types::model_provider::Openai{}));
  EXPECT_EQ(m.model_name, "m");
  EXPECT_EQ(m.temperature, 0.7);
  // Absent stop sequences read as an empty list, whereas an absent api_base reads as no value.
  EXPECT_EQ(m.stop_sequences, std::vector<std::string>{});
  EXPECT_EQ(m.api_base, std::nullopt);
}

// Each row adds its members to the minimal agent and looks only at the fields it is about. The
// rows cover accepted spellings as well as values that are quietly replaced by a default; values
// that make the whole agent fail are in AgentRefusals.
TEST(Vey_capi_parse, AgentKeys) {
  struct Case {
    std::string members;
    std::function<bool(const Engine::agent_config&)> check;
  };
  using namespace Types;
  // Null counts as absent, so max_iterations falls back to 1000000. A bare string is not read as a
  // strategy tag: "Summarize" alone still gives a sliding window. Inside a tagged object, a limit
  // of the wrong kind is replaced by its default, so max_messages 5 is kept while max_tokens 9.0,
  // a real and not an integer, becomes 200000.
  const Case cases[] = {
      {R"("max_iterations":7)", [](auto& c) { return c.max_iterations == 7; }},
      {R"("max_iterations":null)", [](auto& c) { return c.max_iterations == 1000000; }},
      {R"("context_strategy":"Summarize")",
       [](auto& c) { return std::holds_alternative<context_strategy::Sliding_window>(*c.context_strategy); }},
      {R"("context_strategy":{"tag":"Truncate_oldest"})",
       [](auto& c) {
         // The tag alone is enough; both settings of the strategy come from defaults.
         return c.context_strategy == context_strategy(context_strategy::Truncate_oldest{true, 4});
       }},
      {R"("context_strategy":{"tag":"Summarize","max_tokens":"x"})",
       [](auto& c) {
         // A string for max_tokens does not fail the agent here, unlike a string for
         // max_iterations at the top level.
         return c.context_strategy == context_strategy(context_strategy::Summarize{4000, std::nullopt});
       }},
      {R"("context_strategy":{"tag":"Sliding_window","max_messages":5,"max_tokens":9.0})",
       [](auto& c) { return c.context_strategy == context_strategy(context_strategy::Sliding_window{5, 200000}); }},
      {R"("resource_quota":{"max_tokens_per_turn":10})",
       [](auto& c) {
         // A quota object may be partial: the two concurrency limits left out become the largest
         // integer, and the total stays empty. A quota that is not an object, such as [1] in the
         // next row, gives no quota at all.
         return c.resource_quota == resource_quota{Json::kIntMax, Json::kIntMax, 10, std::nullopt};
       }},
      {R"("resource_quota":[1])", [](auto& c) { return !c.resource_quota; }},
      {R"("max_execution_time":2.5)", [](auto& c) { return c.max_execution_time == 2.5; }},
      {R"("early_stopping_method":"generate")",
       [](auto& c) { return c.early_stopping_method == Engine::early_stopping_method::Generate; }},
      {R"("early_stopping_method":"GENERATE")",
       [](auto& c) { return c.early_stopping_method == Engine::early_stopping_method::Fail; }},
      {R"("on_max_tokens":"Continue")",
       [](auto& c) { return c.on_max_tokens == Engine::on_max_tokens_policy::Continue; }},
      {R"("max_continuation_chunks":3,"compression_cooldown_messages":2,"context_window_override":900)",
       [](auto& c) {
         return c.max_continuation_chunks == 3 && c.compression_cooldown_messages == 2 &&
                c.context_window_override == 900;
       }},
      {R"("context_compression_threshold":0.5)", [](auto& c) { return c.context_compression_threshold == 0.5; }},
      {R"("cache_strategy":"No_Caching")",
       [](auto& c) { return c.cache_strategy == cache_strategy(cache_strategy::No_caching{}); }},
      {R"("cache_strategy":["With_Cache_Of","FIVE_MIN"])",
       [](auto& c) { return c.cache_strategy == cache_strategy(cache_strategy::With_cache_of{cache_ttl::Five_min}); }},
      {R"("system_prompt_template":{"template":"t {{x}}","variables":["x",null],"required":[]})",
       [](auto& c) {
         // The null entry is dropped from variables, leaving one name. A template that is not an
         // object is ignored in the next row, but an object with a missing or mistyped list is
         // refused.
         return c.system_prompt_template == system_prompt_template{"t {{x}}", {"x"}, {}};
       }},
      {R"("system_prompt_template":"t")", [](auto& c) { return !c.system_prompt_template; }},
  };
  // The assertion ends the test on a refused agent, since the check would otherwise read a config
  // that does not exist. A failed check only marks its row and lets the later rows run.
  for (const auto& c : cases) {
    auto config = parse_agent_config(agent(c.members));
    ASSERT_TRUE(config) << c.members << ": " << config.error();
    EXPECT_TRUE(c.check(*config)) << c.members;
  }
}

// The first rows leave out or mistype one required member at a time, and the later ones add a bad
// optional member to a complete agent. A message is compared only where its wording is part of
// what is pinned.
TEST(Vey_capi_parse, AgentRefusals) {
  struct Case {
    std::string text;
    std::string message;  // empty: any
  };
  // Numbers are not converted between kinds: max_execution_time needs a real, so 3 fails where 2.5
  // is read, and max_concurrent_tasks needs an integer, so 1.0 fails. Strategy tags must match in
  // case, while cache names may vary and are quoted in messages as the host wrote them. In the
  // last row 1e999 is beyond the range of a double, so it arrives as an infinity and is reported
  // as such.
  const Case cases[] = {
      {R"({"system_prompt":"p",)" + kModel + R"(,"tools":[]})", ""},
      {R"({"id":"a",)" + kModel + R"(,"tools":[]})", ""},
      {R"({"id":"a","system_prompt":"p","tools":[]})", ""},
      {R"({"id":"a","system_prompt":"p",)" + kModel + "}", ""},
      {R"({"id":"a","system_prompt":"p",)" + kModel + R"(,"tools":{}})", ""},
      {R"({"id":"a","system_prompt":"p","model":"m","tools":[]})", ""},
      {R"({"id":1,"system_prompt":"p",)" + kModel + R"(,"tools":[]})", ""},
      {R"([1])", ""},
      {agent(R"("max_iterations":"7")").dump(), ""},
      {agent(R"("max_execution_time":3)").dump(), ""},
      {agent(R"("on_max_tokens":"RETRY")").dump(),
       "Unknown on_max_tokens value: RETRY (expected retry|continue|return_partial)"},
      {agent(R"("context_strategy":{"tag":"summarize"})").dump(),
       "Unknown context_strategy tag: summarize (expected Truncate_oldest|Summarize|Sliding_window)"},
      {agent(R"("context_strategy":{"tag":3})").dump(), "context_strategy object missing or invalid 'tag' field"},
      {agent(R"("resource_quota":{"max_concurrent_tasks":1.0})").dump(), ""},
      {agent(R"("system_prompt_template":{"template":"t","variables":[1],"required":[]})").dump(), ""},
      {agent(R"("system_prompt_template":{"template":"t","variables":[]})").dump(), ""},
      {agent(R"("cache_strategy":"with_cache_of")").dump(),
       "cache_strategy 'with_cache_of' requires a TTL argument. Use [\"with_cache_of\", \"five_min\"] or "
       "[\"with_cache_of\", \"one_hour\"]"},
      {agent(R"("cache_strategy":["with_cache_of","Ten_Min"])").dump(), "Unknown cache ttl: Ten_Min"},
      {agent(R"("cache_strategy":["Cache","five_min"])").dump(), "Unknown cache_strategy tag: Cache"},
      {agent(R"("cache_strategy":["with_cache_of"])").dump(), R"(Unknown cache_strategy: ["with_cache_of"])"},
      {agent(R"("cache_strategy":"sometimes")").dump(), R"(Unknown cache_strategy: "sometimes")"},
      {R"({"id":"a","system_prompt":"p",)" + kModel + R"(,"tools":[],"cache_strategy":1e999})",
       "Unknown cache_strategy: Infinity"},
  };
  for (const auto& c : cases) {
    auto config = parse_agent_config(parse(c.text));
    // The error may be read only when there is no value, so an accepted row must stop the test
    // here.
    ASSERT_FALSE(config) << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(config.error(), c.message) << c.text;
    }
  }
}

TEST(Vey_capi_parse, Model) {
  struct Case {
    std::string text;
    bool ok;
    // Rows that are not about the provider leave this at the reader's own default. For refused
    // rows it is not compared.
    Types::model_provider provider = Types::model_provider::Openai{};
  };
  using P = Types::model_provider;
  // Provider names match in any case, and an unknown name becomes a custom provider in lower case:
  // "MyHost" gives "myhost". A null provider means the default, but a number is refused. Whole
  // numbers are not taken for temperature or top_p, nor a real for max_tokens. A stop_sequences
  // string is tolerated, while a list holding a number fails.
  const Case cases[] = {
      {R"({"model_name":"m","provider":"OLLAMA"})", true, P::Ollama{}},
      {R"({"model_name":"m","provider":"Anthropic"})", true, P::Anthropic{}},
      {R"({"model_name":"m","provider":"MyHost"})", true, P::Custom{"myhost"}},
      {R"({"model_name":"m","provider":null})", true, P::Openai{}},
      {R"({"model_name":"m","provider":1})", false},
      {R"({"model_name":"m","temperature":1})", false},
      {R"({"model_name":"m","temperature":1.0,"top_p":0.5,"max_tokens":9,"api_base":"b"})", true},
      {R"({"model_name":"m","top_p":1})", false},
      {R"({"model_name":"m","max_tokens":9.0})", false},
      {R"({"model_name":"m","stop_sequences":["a",null,"b"]})", true},
      {R"({"model_name":"m","stop_sequences":"a"})", true},
      {R"({"model_name":"m","stop_sequences":["a",1]})", false},
      {R"({"provider":"openai"})", false},
  };
  for (const auto& c : cases) {
    auto model = parse_model_config(parse(c.text));
    ASSERT_EQ(model.has_value(), c.ok) << c.text;
    if (model) {
      EXPECT_EQ(model->provider, c.provider) << c.text;
    }
  }
  // The table compares only the provider, so this reads every setting at once and compares the
  // whole struct, with distinct values that would expose swapped fields. The null stop sequence is
  // dropped and the order of the others is kept.
  auto full = parse_model_config(parse(R"({"model_name":"m","temperature":1.0,"top_p":0.5,"max_tokens":9,)"
                                       R"("api_base":"b","stop_sequences":["a",null,"b"]})"));
  ASSERT_TRUE(full);
  // The extra parentheses keep the commas inside the braces from being taken as separate macro
  // arguments.
  EXPECT_EQ(*full, (Types::model_config{P::Openai{}, "m", "b", 1.0, 9, 0.5, std::vector<std::string>{"a", "b"}}));
}

// Unknown members such as "extra" are ignored, and a missing input_schema is read as null instead
// of failing the tool.
TEST(Vey_capi_parse, Tool) {
  auto tool = parse_tool_descriptor(
      parse(R"({"name":"t","description":"d","timeout":1.5,"concurrency_limit":2,"extra":true})"));
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->name, "t");
  EXPECT_TRUE(tool->input_schema.is_null());
  EXPECT_EQ(tool->timeout, 1.5);
  EXPECT_EQ(tool->concurrency_limit, 2);
  // In turn: no description, no name, an integer timeout, a string limit, and a value that is no
  // object.
  for (const char* text : {R"({"name":"t"})", R"({"description":"d"})", R"({"name":"t","description":"d","timeout":2})",
                           R"({"name":"t","description":"d","concurrency_limit":"2"})", "7"})
    EXPECT_FALSE(parse_tool_descriptor(parse(text))) << text;
}

TEST(Vey_capi_parse, Skill) {
  using Skills::skill_trigger;
  using Skills::tool_filter;
  using Zone = Types::skill_prompt_zone;
  // These three members are the required ones; the last loop of this test takes them away or
  // mistypes them one by one.
  const std::string base = R"("schema_version":1,"id":"s","description":"d")";
  auto read = [&](const std::string& members) {
    return parse_skill_descriptor(parse("{" + base + (members.empty() ? "" : "," + members) + "}"));
  };

  auto plain = read("");
  ASSERT_TRUE(plain);
  // Without a name the skill is called by its id.
  EXPECT_EQ(plain->name, "s");
  EXPECT_EQ(plain->system_prompt_override, std::nullopt);
  EXPECT_EQ(plain->tool_filter, tool_filter(tool_filter::All_tools{}));
  EXPECT_EQ(plain->trigger, skill_trigger(skill_trigger::Auto{}));
  EXPECT_EQ(plain->expected_output, std::nullopt);
  EXPECT_EQ(plain->source_path, "");

  struct Filter_case {
    std::string value;
    tool_filter expected;
  };
  // The keyword counts only with its capital and the space after it; the rest is split at commas
  // and trimmed, so "Only a ,  b" gives "a" and "b". "Only " therefore holds one empty name, not
  // an empty list. Anything unrecognised, including a lower-case keyword or an array, allows all
  // tools instead of refusing the skill.
  const Filter_case filters[] = {
      {R"("All")", tool_filter::All_tools{}},
      {R"("Only a ,  b")", tool_filter::Only{{"a", "b"}}},
      {R"("Only ")", tool_filter::Only{{""}}},
      {R"("Except x")", tool_filter::Except{{"x"}}},
      {R"("only a")", tool_filter::All_tools{}},
      {R"("Only")", tool_filter::All_tools{}},
      {"[1]", tool_filter::All_tools{}},
  };
  for (const auto& c : filters) EXPECT_EQ(read(R"("tool_filter":)" + c.value)->tool_filter, c.expected) << c.value;

  struct Trigger_case {
    std::string value;
    skill_trigger expected;
  };
  // "Manual" must match in case; "manual" and a number both fall back to Auto without an error.
  const Trigger_case triggers[] = {
      {R"("Manual")", skill_trigger::Manual{}},
      {R"("manual")", skill_trigger::Auto{}},
      {R"("Keyword: deploy, ship")", skill_trigger::Keyword{{}, true}},
      {"3", skill_trigger::Auto{}},
  };
  for (const auto& c : triggers) EXPECT_EQ(read(R"("trigger":)" + c.value)->trigger, c.expected) << c.value;

  struct Override_case {
    std::string value;
    // The inner level is the field itself, so null gives a present outer value with nothing
    // inside: the skill is read and has no override.
    std::optional<std::optional<Zone>> expected;  // outer empty: rejected
  };
  // Unlike filters and triggers, a bad override refuses the skill. A string, or an object without
  // a zone, is a stable prompt. Zone names match in any case, "both" needs its two texts, and the
  // other zones need "text".
  const Override_case overrides[] = {
      {R"("plain")", std::optional<Zone>(Zone::Stable_prompt{"plain"})},
      {"null", std::optional<Zone>()},
      {R"({"text":"t"})", std::optional<Zone>(Zone::Stable_prompt{"t"})},
      {R"({"zone":"Volatile","text":"t"})", std::optional<Zone>(Zone::Volatile_prompt{"t"})},
      {R"({"zone":"BOTH","stable":"s","volatile":"v"})", std::optional<Zone>(Zone::Both_prompts{"s", "v"})},
      {R"({"zone":"both","stable":"s"})", std::nullopt},
      {R"({"zone":"global","text":"t"})", std::nullopt},
      {R"({"zone":"stable"})", std::nullopt},
      {"4", std::nullopt},
  };
  for (const auto& c : overrides) {
    auto skill = read(R"("system_prompt_override":)" + c.value);
    ASSERT_EQ(skill.has_value(), c.expected.has_value()) << c.value;
    if (skill) {
      EXPECT_EQ(skill->system_prompt_override, *c.expected) << c.value;
    }
  }

  // A name of the wrong type is treated like a missing one, so the id is used again.
  EXPECT_EQ(read(R"("name":7)")->name, "s");
  EXPECT_EQ(read(R"("expected_output":{"a":1})")->expected_output, parse(R"({"a":1})"));
  for (const char* text : {R"({"id":"s","description":"d"})", R"({"schema_version":"1","id":"s","description":"d"})",
                           R"({"schema_version":1,"description":"d"})", R"({"schema_version":1,"id":"s"})",
                           R"({"schema_version":1.0,"id":"s","description":"d"})"})
    EXPECT_FALSE(parse_skill_descriptor(parse(text))) << text;
}

// A "steps" value that is there but is no step is refused, naming what did
// not read: read as an empty Sequential, it used to drop an approval gate.
TEST(Vey_capi_parse, WorkflowSteps) {
  // Serves as input and as expected output, so its member order and the form 5.0 must match what
  // the writer produces.
  const std::string approval = R"(["Human_approval",{"prompt_template":"ok?","timeout":5.0,"allowed_roles":["ops"]}])";
  // Takes the timeout as JSON text, so a row can pass a number, a quoted string or null.
  const auto with_timeout = [](const std::string& timeout) {
    return R"(["Human_approval",{"prompt_template":"ok?","timeout":)" + timeout + R"(,"allowed_roles":[]}])";
  };
  struct Case {
    std::string steps;  // the member's value; "" leaves the member out
    std::expected<std::string, std::string> expected;  // the steps' JSON form, or the failure
  };
  // The part after the prefix is the path of the field that did not read, or just the step type
  // when the tag or the shape is wrong.
  const auto refused = [](const std::string& why) {
    return std::unexpected("key \"steps\" is not a workflow step: " + why);
  };
  // Absent and null steps both mean an empty sequence. An integer timeout is accepted and written
  // back as a real, 5 becoming 5.0, but a quoted one is refused. In the nested row the valid tool
  // call does not save the list: one bad step refuses the whole workflow, and the message names
  // the inner field without its position.
  const Case cases[] = {
      {"", R"(["Sequential",[]])"},
      {"null", R"(["Sequential",[]])"},
      {approval, approval},
      {with_timeout("5"), with_timeout("5.0")},
      {R"(["Sequential",[)" + approval + "]]", R"(["Sequential",[)" + approval + "]]"},
      {with_timeout(R"("5.0")"), refused("Types.workflow_step.timeout")},
      {with_timeout("null"), refused("Types.workflow_step.timeout")},
      {R"(["Sequential",[["Tool_call",{"tool_name":"t","input":1}],)" + with_timeout(R"("5.0")") + "]]",
       refused("Types.workflow_step.timeout")},
      {R"(["Human_approval",{"prompt_template":"ok?","timeout":5.0}])", refused("Types.workflow_step.allowed_roles")},
      {R"(["Teleport",{}])", refused("Types.workflow_step")},
      {R"(["sequential",[]])", refused("Types.workflow_step")},
      {"5", refused("Types.workflow_step")},
      {"{}", refused("Types.workflow_step")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    const std::string text =
        R"({"id":"w","name":"n","variables":{"who":"Ann"})" + (c.steps.empty() ? "" : R"(,"steps":)" + c.steps) + "}";
    auto def = parse_workflow(parse(text));
    ASSERT_EQ(def.has_value(), c.expected.has_value()) << (def ? "" : def.error());
    if (!def) {
      EXPECT_EQ(def.error(), c.expected.error());
      // A refused workflow has no definition to compare, so the checks below must be skipped.
      continue;
    }
    // Comparing the written form checks nested steps in full and shows that reading and writing
    // agree.
    EXPECT_EQ(Types::workflow_step_to_json(def->steps).dump(), *c.expected);
    EXPECT_EQ(def->version, 1);
    EXPECT_EQ(def->parallel_limit, 4);
    EXPECT_EQ(def->timeout, 3600.0);
    EXPECT_EQ(def->variables, (Types::json_pairs{{"who", Json("Ann")}}));
  }
}

}  // namespace
}  // namespace vey::Vey_capi
