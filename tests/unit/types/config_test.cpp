// The start-up reader of the runtime configuration: the lenient base record,
// the two keys with defaults, and the strict forms beside it.
#include <gtest/gtest.h>

#include <stdexcept>

#include "cases.hpp"
#include "core/types/config.hpp"

namespace vey::Types {
namespace {

using testing::parse;

// The seven base members; tests add to them or replace one.
const std::string kPersistence = R"("persistence":["Sqlite","state.db"])";
const std::string kRest =
    R"("event_bus":{"buffer_capacity":10000,"delivery":{"max_delivery_attempts":5,"initial_retry_delay":1.0,)"
    R"("retry_backoff":["Exponential",{"base":1.0,"max_delay":30.0}],"delivery_timeout":30.0},)"
    R"("dlq_enabled":true,"dlq_max_size":10,"critical_event_types":[]},)"
    R"("default_quota":{"max_concurrent_tasks":10,"max_concurrent_tools_per_agent":5,"max_tokens_per_turn":null,"max_total_tokens":null},)"
    R"("shutdown":{"drain_timeout":30.0,"cancel_grace_period":5.0,"flush_batch_size":100},)"
    R"("eval_limits":{"max_depth":100,"max_node_visits":10000},)"
    R"("parallel_tool_execution":true)";
const std::string kProviders = R"("llm_providers":[["main",["Ollama",{"base_url":"h"}]]])";

// The extra members go last, which matters for repeated keys: a second "shutdown" in extra
// replaces the one in kRest, as the base reader takes the last occurrence. To test a bad
// persistence or provider list, pass it as an argument instead of repeating the key.
std::string config(const std::string& extra = "", const std::string& persistence = kPersistence,
                   const std::string& providers = kProviders) {
  return "{" + persistence + "," + providers + "," + kRest + (extra.empty() ? "" : "," + extra) + "}";
}

std::expected<runtime_config, std::string> read(const std::string& text) {
  return runtime_config_of_json(parse(text));
}

// Members the reader does not know, such as "memory" or "other", must change nothing: each of the
// three inputs gives the same record. The strict reader refuses them, see WholeRecordForms.
TEST(Types_config, BaseKeysAloneTakeTheDefaults) {
  for (const std::string& extra : {std::string(), std::string(R"("memory":{})"),
                                   std::string(R"("vector_store":{"kind":"hnsw"},"other":[1])")}) {
    auto c = read(config(extra));
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->bash_confirm, default_bash_confirm);
    // Seven days: 7 * 86400 seconds.
    EXPECT_EQ(c->event_retention_seconds, 604800.0);
    EXPECT_EQ(c->persistence, persistence_config{persistence_config::Sqlite{"state.db"}});
    ASSERT_EQ(c->llm_providers.size(), 1u);
    EXPECT_EQ(c->llm_providers[0].first, "main");
    EXPECT_EQ(c->llm_providers[0].second,
              llm_provider_config{llm_provider_config::Ollama{"h"}});
    EXPECT_TRUE(c->parallel_tool_execution);
    EXPECT_EQ(c->shutdown.flush_batch_size, 100);
  }
  EXPECT_EQ(bash_confirm_config_to_json(default_bash_confirm).dump(),
            R"({"default_policy":["Always"],"patterns":[]})");
}

// The default replaces bash_confirm as a whole, not member by member. A value with the policy
// Never but no patterns, or with an extra member x, gives default_bash_confirm, whose policy is
// Always, and not a mix of the two.
TEST(Types_config, BashConfirm) {
  const bash_confirm_config never{bash_confirm_policy::Never, {}};
  const bash_confirm_config mixed{bash_confirm_policy::Pattern, {{"rm", bash_confirm_policy::Always}}};
  struct Case {
    std::string member;
    bash_confirm_config expected;
  } cases[] = {
      {R"("bash_confirm":{"default_policy":["Never"]})", default_bash_confirm},
      {R"("bash_confirm":{"default_policy":["Never"],"patterns":[]})", never},
      {R"("bash_confirm":{"default_policy":["Pattern"],"patterns":[["rm",["Always"]]]})", mixed},
      {R"("bash_confirm":{"default_policy":["Never"],"patterns":[],"x":1})", default_bash_confirm},
      {R"("bash_confirm":null)", default_bash_confirm},
      {R"("bash_confirm":5)", default_bash_confirm},
      // The first occurrence counts.
      {R"("bash_confirm":{"default_policy":["Never"],"patterns":[]},"bash_confirm":null)", never},
      {R"("bash_confirm":5,"bash_confirm":{"default_policy":["Never"],"patterns":[]})", default_bash_confirm},
  };
  // Each reading must succeed even where the member is unusable. Since never and mixed both differ
  // from the default, a value that was dropped cannot pass for one that was read.
  for (const Case& c : cases) {
    auto r = read(config(c.member));
    ASSERT_TRUE(r) << c.member << ": " << r.error();
    EXPECT_EQ(r->bash_confirm, c.expected) << c.member;
  }
}

// A number is taken as it is, with no range check: -1 and 0 stay. Another JSON type, or an integer
// of 30 digits, falls back to the default without an error. The last value smuggles in a second
// key, giving 7 and then 8, and the first one counts.
TEST(Types_config, EventRetention) {
  struct Case {
    std::string value;
    double expected;
  } cases[] = {
      {"3600", 3600.0}, {"0.5", 0.5},          {"-1", -1.0},       {"0", 0.0},
      {R"("3600")", 604800.0}, {"true", 604800.0}, {"null", 604800.0}, {"[1]", 604800.0},
      {"{}", 604800.0},        {"123456789012345678901234567890", 604800.0},
      {R"(7,"event_retention_seconds":8)", 7.0},
  };
  for (const Case& c : cases) {
    auto r = read(config(R"("event_retention_seconds":)" + c.value));
    ASSERT_TRUE(r) << c.value << ": " << r.error();
    EXPECT_EQ(r->event_retention_seconds, c.expected) << c.value;
  }
}

// kRest already holds 30.0, 5.0 and 100 for these members, and the appended object wins as a
// whole. The integers 1 and 2 are accepted for the floating-point times.
TEST(Types_config, BaseReaderTakesTheLastOccurrence) {
  auto r = read(config(R"("shutdown":{"drain_timeout":1,"cancel_grace_period":2,"flush_batch_size":3})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->shutdown, (shutdown_config{1.0, 2.0, 3}));
}

// The error names the bad or missing member that comes last in declaration order, hence
// parallel_tool_execution for "{}". When a nested type refuses its value, its own text is passed
// up: in [1,["Ollama",{}]] both name and provider are bad, and base_url is reported. An integer
// member does not accept 3.0.
TEST(Types_config, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{}", "Types._runtime_config_base.parallel_tool_execution"},
      {R"({"persistence":["Sqlite","p"]})", "Types._runtime_config_base.parallel_tool_execution"},
      {config("", R"("persistence":["Sqlite"])"), "Types._runtime_config_base.persistence"},
      {config("", R"("persistence":["sqlite","p"])"), "Types._runtime_config_base.persistence"},
      {config("", R"("persistence":["Sqlite","p","q"])"), "Types._runtime_config_base.persistence"},
      {config("", R"("persistence":"p")"), "Types._runtime_config_base.persistence"},
      {config("", R"("persistence":["Sqlite",1])"), "Types._runtime_config_base.persistence"},
      {config("", kPersistence, R"("llm_providers":[[1,["Ollama",{"base_url":"h"}]]])"),
       "Types._runtime_config_base.llm_providers"},
      {config("", kPersistence, R"("llm_providers":[["main",["Ollama",{}]]])"),
       "Types.llm_provider_config.base_url"},
      {config("", kPersistence, R"("llm_providers":[[1,["Ollama",{}]]])"),
       "Types.llm_provider_config.base_url"},
      {config("", kPersistence, R"("llm_providers":{})"), "Types._runtime_config_base.llm_providers"},
      {config(R"("shutdown":{"drain_timeout":1,"cancel_grace_period":2,"flush_batch_size":3.0})"),
       "Types.shutdown_config.flush_batch_size"},
      {config(R"("parallel_tool_execution":"yes")"), "Types._runtime_config_base.parallel_tool_execution"},
      // A bad bash_confirm never fails the reading, a bad base key does.
      {config(R"("bash_confirm":5,"eval_limits":null)"), "Types.eval_limits"},
  };
  for (const Case& c : cases) {
    auto r = read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// The reader checks form, not usefulness: an empty path and an empty provider list both pass, so
// code that needs either must check for itself.
TEST(Types_config, EmptyPathAndNoProvidersRead) {
  auto r = read(config("", R"("persistence":["Sqlite",""])", R"("llm_providers":[])"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->llm_providers.empty());
}

// A document that is not an object throws, while an object with missing members, even "{}", comes
// back as an error value. Callers have to handle both ways.
TEST(Types_config, NonObjectThrows) {
  for (const char* text : {"[]", "null", R"("x")", "1"})
    EXPECT_THROW((void)read(text), std::invalid_argument) << text;
}

TEST(Types_config, WholeRecordForms) {
  auto r = read(config(R"("bash_confirm":{"default_policy":["Never"],"patterns":[]},"event_retention_seconds":60)"));
  ASSERT_TRUE(r) << r.error();
  // Writing settles the order and the number form: llm_providers stood second in the input and
  // comes after shutdown here, and the retention given as 60 is written as 60.0.
  std::string text = runtime_config_to_json(*r).dump();
  EXPECT_EQ(text,
            R"({"persistence":["Sqlite","state.db"],"event_bus":{"buffer_capacity":10000,"delivery":)"
            R"({"max_delivery_attempts":5,"initial_retry_delay":1.0,"retry_backoff":["Exponential",)"
            R"({"base":1.0,"max_delay":30.0}],"delivery_timeout":30.0},"dlq_enabled":true,"dlq_max_size":10,)"
            R"("critical_event_types":[]},"default_quota":{"max_concurrent_tasks":10,)"
            R"("max_concurrent_tools_per_agent":5,"max_tokens_per_turn":null,"max_total_tokens":null},)"
            R"("shutdown":{"drain_timeout":30.0,"cancel_grace_period":5.0,"flush_batch_size":100},)"
            R"("llm_providers":[["main",["Ollama",{"base_url":"h"}]]],"eval_limits":{"max_depth":100,)"
            R"("max_node_visits":10000},"parallel_tool_execution":true,"bash_confirm":)"
            R"({"default_policy":["Never"],"patterns":[]},"event_retention_seconds":60.0})");
  auto strict = runtime_config_of_json_strict(parse(text));
  ASSERT_TRUE(strict) << strict.error();
  EXPECT_EQ(*strict, *r);
  // The strict reader fills in no defaults, so the two members the start-up reader may miss are
  // required here; the later one is named. In the next check an unknown member is reported ahead
  // of the missing ones, under the bare type name.
  EXPECT_EQ(runtime_config_of_json_strict(parse(config())).error(),
            "Types.runtime_config.event_retention_seconds");
  EXPECT_EQ(runtime_config_of_json_strict(parse(config(R"("memory":{})"))).error(), "Types.runtime_config");
  // The base record alone, written strictly, reads back through the start-up reader.
  auto base = _runtime_config_base_of_json(parse(config()));
  ASSERT_TRUE(base);
  auto again = read(_runtime_config_base_to_json(*base).dump());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->llm_providers, base->llm_providers);
}

}  // namespace
}  // namespace vey::Types
