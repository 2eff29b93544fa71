// Schema checks, configuration checks and the temperature check, with the
// exact failure texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/engine/validation.hpp"
#include "unit/types/cases.hpp"

namespace vey::Validation {
namespace {

using Types::testing::parse;

// Feeds tables of inputs to the validation functions and compares the failure texts word for word,
// so a changed wording or order of checks shows up here. Tool inputs are checked against JSON
// schemas, runtime configurations against limits and required strings, and temperatures against a
// range. In the tables an empty error means the input must pass. The table tests also call the
// variant ending in _result, which must agree and carry the same text inside Invalid_input.
// Smaller tests cover the converters and number checks directly.
struct Schema_case {
  std::string schema;
  std::string value;
  std::string error;  // empty: passes
};

// A failure reads "at", the path, a colon and the message. The path is empty at the top level,
// hence "at : ", and is /n for property n or /required for missing fields. Only the first failing
// check is reported, though a required failure lists all the missing names.
TEST(Validation, ToolInputTable) {
  // Some rows pass because a malformed keyword is ignored: a minimum of "5", a minLength of 2.0,
  // an enum or required that is no array, or a schema that is no object. The accented letter
  // passes minLength 2 because it takes two bytes in UTF-8. An integer counts as both integer and
  // number, while 3.0 is only a number. Object members must have the same order to match an enum
  // entry. Properties are visited in the value's order, so /b fails before /a, and nested
  // properties and required lists are not checked.
  const Schema_case cases[] = {
      // type: the value's kinds, most specific first
      {R"({"type":"object"})", R"("x")", "at : expected object, got string"},
      {R"({"type":"integer"})", "3.0", "at : expected integer, got number"},
      {R"({"type":"string"})", "3", "at : expected string, got integer/number"},
      {R"({"type":"number"})", "3", ""},
      {R"({"type":"integer"})", "123456789012345678901234567890", ""},
      {R"({"type":"null"})", "false", "at : expected null, got boolean"},
      {R"({"type":"boolean"})", "null", "at : expected boolean, got null"},
      {R"({"type":"array"})", "{}", "at : expected array, got object"},
      {R"({"type":["string","null"]})", "1", ""},
      {R"({"type":"widget"})", "1", "at : expected widget, got integer/number"},
      {R"("not a schema")", "1", ""},
      // enum: structural equality; an empty list accepts anything
      {R"({"enum":[]})", "1", ""},
      {R"({"enum":[1]})", "1.0", "at : value not in enum"},
      {R"({"enum":[1,"a"]})", R"("a")", ""},
      {R"({"enum":[{"a":1,"b":2}]})", R"({"b":2,"a":1})", "at : value not in enum"},
      {R"({"enum":"a"})", R"("b")", ""},
      // minimum / maximum: non-numbers count as 0
      {R"({"minimum":5})", R"("abc")", "at : value below minimum 5"},
      {R"({"minimum":0.5})", "0", "at : value below minimum 0.5"},
      {R"({"minimum":1234567})", "0", "at : value below minimum 1.23457e+06"},
      {R"({"minimum":"5"})", "0", ""},
      {R"({"maximum":2})", "2.5", "at : value above maximum 2"},
      {R"({"maximum":-1})", "null", "at : value above maximum -1"},
      {R"({"maximum":2})", "2", ""},
      // lengths: bytes of a string, elements of an array, 0 otherwise
      {R"({"minLength":2})", "\"\u00e9\"", ""},
      {R"({"minLength":2})", R"({"k":1})", "at : length 0 below minLength 2"},
      {R"({"minLength":2.0})", R"("")", ""},
      {R"({"maxLength":1})", "[1,2]", "at : length 2 above maxLength 1"},
      {R"({"maxLength":3})", R"("abc")", ""},
      // checks in order: type before enum before minimum
      {R"({"type":"string","enum":["a"],"minimum":1})", "0", "at : expected string, got integer/number"},
      {R"({"enum":["a"],"minimum":1})", "0", "at : value not in enum"},
      // required: string entries, missing ones in array order
      {R"({"required":["a","b",7]})", R"({"b":1})", "at /required: missing required fields: a"},
      {R"({"required":["c","a"]})", R"({"b":1})", "at /required: missing required fields: c, a"},
      {R"({"required":["a"]})", R"("not an object")", ""},
      {R"({"required":"a"})", R"({})", ""},
      // properties: one level, document order, unknown fields unchecked
      {R"({"properties":{"n":{"type":"integer","minimum":1}}})", R"({"n":0,"m":"anything"})",
       "at /n: value below minimum 1"},
      {R"({"properties":{"a":{"type":"string"},"b":{"type":"string"}}})", R"({"b":1,"a":2})",
       "at /b: expected string, got integer/number"},
      {R"({"properties":{"o":{"properties":{"x":{"type":"string"}}}}})", R"({"o":{"x":5}})", ""},
      {R"({"properties":{"o":{"required":["x"]}}})", R"({"o":{}})", ""},
      {R"({"properties":[1]})", R"({"a":1})", ""},
      // required before properties
      {R"({"required":["z"],"properties":{"a":{"type":"string"}}})", R"({"a":1})",
       "at /required: missing required fields: z"},
  };
  for (const Schema_case& c : cases) {
    auto r = validate_tool_input(parse(c.schema), parse(c.value));
    // Both variants get freshly parsed arguments, so neither call can affect the other.
    auto as_result = validate_tool_input_result(parse(c.schema), parse(c.value));
    if (c.error.empty()) {
      // The text after the macro is evaluated only if the check fails, so error() is not called on
      // a result that holds a value.
      EXPECT_TRUE(r.has_value()) << c.schema << " " << c.value << ": "
                                 << string_of_validation_error(r.error());
      EXPECT_TRUE(as_result.has_value());
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below read error(), which is valid only on a
    // failed result.
    ASSERT_FALSE(r.has_value()) << c.schema << " " << c.value;
    EXPECT_EQ(string_of_validation_error(r.error()), c.error) << c.schema << " " << c.value;
    ASSERT_FALSE(as_result.has_value());
    // The wrapped text includes the path prefix, so it equals the formatted error and not just its
    // message part.
    EXPECT_EQ(as_result.error(), Types::error_category(Types::error_category::Invalid_input{c.error}));
  }
}

// The caller's path is kept as the start of the error's location, so a value nested elsewhere can
// be reported where it belongs. A type failure of the value itself adds nothing to it.
TEST(Validation, ValueKeepsGivenPath) {
  auto r = validate_value(parse(R"({"type":"string"})"), Json(1), {"a", "b"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (validation_error{{"a", "b"}, "expected string, got integer/number"}));
  EXPECT_EQ(string_of_validation_error(r.error()), "at /a/b: expected string, got integer/number");
}

// The json_to converters are strict about kind and return nullopt otherwise: 3.0 is no int and "3"
// is no float, though the integer 3 widens to 3.0. The last two functions fall back to 0 instead,
// which matches the table above, where "abc" fails a minimum of 5.
TEST(Validation, SmallConverters) {
  EXPECT_EQ(json_to_int(Json(3)), 3);
  EXPECT_EQ(json_to_int(Json(3.0)), std::nullopt);
  EXPECT_EQ(json_to_float(Json(3)), 3.0);
  EXPECT_EQ(json_to_float(Json("3")), std::nullopt);
  EXPECT_EQ(json_to_string(Json("s")), "s");
  // An empty object is not taken for an empty list, nor an empty array for an empty object.
  EXPECT_EQ(json_to_list(Json::object()), std::nullopt);
  EXPECT_EQ(json_to_assoc(Json::array()), std::nullopt);
  EXPECT_EQ(numeric_value(Json(true)), 0.0);
  EXPECT_EQ(container_length(Json(12)), 0);
  EXPECT_EQ(container_length(Json::array({1, 2, 3})), 3);
}

// Passes the whole check as it stands, so a failing row below owes its failure to its own change.
// Keep it valid when a new check is added, or the rows that expect success will break.
Types::runtime_config good_config() {
  Types::runtime_config c;
  c.persistence = Types::persistence_config::Sqlite{"state.db"};
  c.event_bus.buffer_capacity = 16;
  c.default_quota = {4, 2, std::nullopt, std::nullopt};
  c.shutdown = {1.0, 0.5, 10};
  c.eval_limits = {10, 100};
  c.llm_providers = {{"a", Types::llm_provider_config::Ollama{"http://x"}}};
  return c;
}

// Checking stops at the first failure. The numeric limits come before the sqlite path, and
// providers are taken in list order and named in the message with their kind.
TEST(Validation, RuntimeConfigTable) {
  using P = Types::llm_provider_config;
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(Types::runtime_config&);
    std::string error;
  };
  const Case cases[] = {
      {"good", [](Types::runtime_config&) {}, ""},
      {"first failure only",
       [](Types::runtime_config& c) {
         // Two settings are broken here, and only the capacity, which is checked first, may be
         // reported. Negative zero in a later row passes because it compares equal to 0, while NaN
         // fails because no comparison with it is true.
         c.event_bus.buffer_capacity = 0;
         c.persistence = Types::persistence_config::Sqlite{""};
       },
       "event_bus.buffer_capacity: must be > 0 (got 0)"},
      {"negative zero drain passes", [](Types::runtime_config& c) { c.shutdown.drain_timeout = -0.0; }, ""},
      {"drain", [](Types::runtime_config& c) { c.shutdown.drain_timeout = -1.5; },
       "shutdown.drain_timeout: must be >= 0 (got -1.5)"},
      {"drain NaN",
       [](Types::runtime_config& c) { c.shutdown.drain_timeout = std::numeric_limits<double>::quiet_NaN(); },
       "shutdown.drain_timeout: must be >= 0 (got nan)"},
      {"grace", [](Types::runtime_config& c) { c.shutdown.cancel_grace_period = -2; },
       "shutdown.cancel_grace_period: must be >= 0 (got -2)"},
      {"batch", [](Types::runtime_config& c) { c.shutdown.flush_batch_size = -3; },
       "shutdown.flush_batch_size: must be > 0 (got -3)"},
      {"tasks", [](Types::runtime_config& c) { c.default_quota.max_concurrent_tasks = 0; },
       "default_quota.max_concurrent_tasks: must be > 0 (got 0)"},
      {"tools", [](Types::runtime_config& c) { c.default_quota.max_concurrent_tools_per_agent = 0; },
       "default_quota.max_concurrent_tools_per_agent: must be > 0 (got 0)"},
      {"token limits unchecked", [](Types::runtime_config& c) { c.default_quota.max_total_tokens = -1; }, ""},
      {"depth", [](Types::runtime_config& c) { c.eval_limits.max_depth = 0; },
       "eval_limits.max_depth: must be > 0 (got 0)"},
      {"visits", [](Types::runtime_config& c) { c.eval_limits.max_node_visits = 0; },
       "eval_limits.max_node_visits: must be > 0 (got 0)"},
      {"numbers before path",
       [](Types::runtime_config& c) {
         // The node visits are a numeric limit too, so they are reported ahead of the empty path.
         c.eval_limits.max_node_visits = 0;
         c.persistence = Types::persistence_config::Sqlite{""};
       },
       "eval_limits.max_node_visits: must be > 0 (got 0)"},
      {"path", [](Types::runtime_config& c) { c.persistence = Types::persistence_config::Sqlite{""}; },
       "persistence: sqlite path must not be empty"},
      {"second provider",
       [](Types::runtime_config& c) {
         // The provider already in the list passes, which shows that checking goes on past the
         // first entry.
         c.llm_providers.push_back({"b", P::Anthropic{"", std::nullopt}});
       },
       "llm_providers[b] (anthropic): api_key must not be empty"},
      {"openai",
       [](Types::runtime_config& c) {
         // Both keys are empty; the provider listed first is the one reported.
         c.llm_providers = {{"o", P::Openai{"", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
                            {"b", P::Anthropic{"", std::nullopt}}};
       },
       "llm_providers[o] (openai): api_key must not be empty"},
      {"custom unchecked",
       [](Types::runtime_config& c) {
         // A custom provider passes even with its first string empty.
         c.llm_providers = {{"c", P::Custom{"", {}, Types::custom_request_format::Openai_compatible}}};
       },
       ""},
      {"no providers", [](Types::runtime_config& c) { c.llm_providers.clear(); }, ""},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps one change from leaking into the next.
    Types::runtime_config config = good_config();
    c.change(config);
    auto r = validate_runtime_config(config);
    auto as_result = validate_runtime_config_result(config);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error();
      EXPECT_TRUE(as_result.has_value()) << c.what;
    } else {
      // Comparing with std::unexpected checks failure and text in one step, since a result that
      // holds a value compares unequal.
      EXPECT_EQ(r, std::unexpected(c.error)) << c.what;
      EXPECT_EQ(as_result.error(), Types::error_category(Types::error_category::Invalid_input{c.error}))
          << c.what;
    }
  }
}

// Both ends of the range from 0 to 2 are allowed. Finiteness is checked first: infinity would also
// exceed 2, but gets the message about finite numbers.
TEST(Validation, TemperatureTable) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double t;
    std::string error;
  };
  const Case cases[] = {
      {0.0, ""},
      {2.0, ""},
      {0.7, ""},
      {2.5, "model.temperature: must be <= 2 (got 2.5)"},
      {-0.5, "model.temperature: must be >= 0 (got -0.5)"},
      {inf, "model.temperature: must be a finite number"},
      {-inf, "model.temperature: must be a finite number"},
      {std::nan(""), "model.temperature: must be a finite number"},
  };
  for (const Case& c : cases) {
    auto r = validate_temperature(c.t);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.t;
      EXPECT_TRUE(validate_temperature_result(c.t).has_value());
    } else {
      // The bound and the value are printed in short form, 2 rather than 2.0.
      EXPECT_EQ(r, std::unexpected(c.error)) << c.t;
      EXPECT_EQ(validate_temperature_result(c.t).error(),
                Types::error_category(Types::error_category::Invalid_input{c.error}));
    }
  }
}

TEST(Validation, NumberChecks) {
  // The smallest value that passes; 0 is already refused, as the configuration rows show.
  EXPECT_EQ(check_positive_int("n", 1), text_result{});
  EXPECT_EQ(check_positive_int("n", -7), std::unexpected(std::string("n: must be > 0 (got -7)")));
  EXPECT_EQ(check_non_negative_float("x", 0.0), text_result{});
  // Floats are printed with six significant digits, so -1234567 appears as -1.23457e+06.
  EXPECT_EQ(check_non_negative_float("x", -1234567.0),
            std::unexpected(std::string("x: must be >= 0 (got -1.23457e+06)")));
  // There is no tolerance around zero: a tiny negative value fails too and is printed with an
  // exponent.
  EXPECT_EQ(check_non_negative_float("x", -0.00001),
            std::unexpected(std::string("x: must be >= 0 (got -1e-05)")));
  // NaN prints as "nan" whatever its sign bit (0.0 / 0.0 sets it on x86).
  EXPECT_EQ(check_non_negative_float("x", -std::numeric_limits<double>::quiet_NaN()),
            std::unexpected(std::string("x: must be >= 0 (got nan)")));
}

}  // namespace
}  // namespace vey::Validation
