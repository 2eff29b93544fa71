// The built-in tool table, its descriptors and the input records.
#include <gtest/gtest.h>

#include "tools/builtin_tools.hpp"
#include "tools/tool_inputs.hpp"
#include "unit/tools/tool_test_support.hpp"

namespace vey::Builtin_tools {
namespace {

using test::json;

// Positions matter here: rows are compared by index, and the handlers called at the end are picked
// by index too.
TEST(Builtin_tools, TableOrderTimeoutsAndLimits) {
  const std::vector<std::pair<std::string, double>> want = {
      {"calculator", 5.0},  {"get_time", 2.0},          {"echo", 2.0},        {"generate_uuid", 1.0},
      {"hash_text", 2.0},   {"generate_password", 1.0}, {"string_stats", 1.0}, {"json_format", 2.0},
      {"convert_temperature", 1.0}, {"url_encode", 1.0}, {"fetch_url", 15.0}, {"read_webpage", 15.0},
      {"web_search", 15.0}, {"read", 30.0},             {"ls", 10.0},         {"find", 30.0},
      {"grep", 30.0},       {"write", 30.0},            {"edit", 30.0},       {"bash", 60.0}};
  const auto table = builtin_tools("id", false, Workspace::of_cwd());
  // The loop indexes table with the range of want, so a size mismatch has to stop the test first.
  ASSERT_EQ(table.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& d = table[i].first;
    EXPECT_EQ(d.name, want[i].first);
    EXPECT_EQ(d.timeout, want[i].second) << d.name;
    // Only bash has a limit, 4. For the other tools the optional must be empty, which is not the
    // same as a limit of 0.
    EXPECT_EQ(d.concurrency_limit, d.name == "bash" ? std::optional<std::int64_t>(4) : std::nullopt) << d.name;
    EXPECT_FALSE(d.output_schema.has_value()) << d.name;
    EXPECT_FALSE(d.cache_control.has_value()) << d.name;
    EXPECT_TRUE(table[i].second) << d.name;
  }
  // The rows hold their own handlers: a utility, a file tool, the shell placeholder.
  EXPECT_EQ(test::outcome(test::call(table[0].second, json(R"({"expression":"1+1"})"))), "2.0");
  // Row 13 is read, counted from 0 in the list above. A path that is absent is reported like an
  // empty one.
  EXPECT_EQ(test::outcome(test::call(table[13].second, json("{}"))), "ERROR Invalid_input: Empty path | Path is required");
  // Row 19 is bash. Its descriptor is complete, but a call gives this error until the real tool
  // has been installed.
  EXPECT_EQ(test::outcome(test::call(table[19].second, json(R"({"argv":["ls"]})"))),
            "ERROR Internal: bash tool not installed | Runtime.install_bash_tool must be called first");
  // Row 10 is fetch_url. The refusal takes the place of an HTTP exchange, so no server has to
  // listen. It is the one failure of the three that is marked retryable.
  EXPECT_EQ(test::outcome(test::call(table[10].second, json(R"({"url":"http://127.0.0.1/"})"))),
            "ERROR External_failure: HTTP request failed: network access is not enabled | "
            "HTTP request failed: network access is not enabled (retryable)");
}

// Two forms occur. Strict rows start with "required" and list each property there, the optional
// ones too: read asks a model for limit, although read_input_of_json below accepts an input
// without it. The rows for get_time, generate_uuid and edit start with "type" and have no
// "additionalProperties" at the top level.
TEST(Builtin_tools, InputSchemasAsModelsSeeThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"calculator",
       R"({"required":["expression"],"additionalProperties":false,"type":"object","properties":{"expression":{"type":"string"}}})"},
      {"get_time", R"({"type":"object","properties":{}})"},
      {"generate_uuid", R"({"type":"object","properties":{}})"},
      {"hash_text",
       R"({"required":["algorithm","text"],"additionalProperties":false,"type":"object","properties":{"algorithm":{"type":"string"},"text":{"type":"string"}}})"},
      {"generate_password",
       R"({"required":["include_symbols","length"],"additionalProperties":false,"type":"object","properties":{"include_symbols":{"type":"boolean"},"length":{"type":"integer"}}})"},
      {"convert_temperature",
       R"({"required":["to","from","value"],"additionalProperties":false,"type":"object","properties":{"to":{"type":"string"},"from":{"type":"string"},"value":{"type":"number"}}})"},
      {"read",
       R"({"required":["limit","offset","path"],"additionalProperties":false,"type":"object","properties":{"limit":{"type":"integer"},"offset":{"type":"integer"},"path":{"type":"string"}}})"},
      {"find",
       R"({"required":["max_depth","pattern","path"],"additionalProperties":false,"type":"object","properties":{"max_depth":{"type":"integer"},"pattern":{"type":"string"},"path":{"type":"string"}}})"},
      {"write",
       R"({"required":["create_dirs","content","path"],"additionalProperties":false,"type":"object","properties":{"create_dirs":{"type":"boolean"},"content":{"type":"string"},"path":{"type":"string"}}})"},
      {"edit",
       R"({"type":"object","properties":{"path":{"type":"string","description":"File path relative to CWD"},"edits":{"type":"array","items":{"type":"object","properties":{"old":{"type":"string"},"new":{"type":"string"}},"required":["old","new"]}}},"required":["path","edits"]})"},
  };
  for (const auto& [name, schema] : cases) {
    // The optional is checked before use, so a name that is not in the table fails with that name
    // shown.
    auto d = descriptor(name);
    ASSERT_TRUE(d.has_value()) << name;
    // Comparing the dumped text also fixes the order of members, which an equality of values might
    // not show.
    EXPECT_EQ(d->input_schema.dump(), schema) << name;
  }
}

// The example inputs in these texts tell a model the argument names, so the wording is checked
// character by character. The literals are raw strings: the backslashes in the json_format row
// belong to the description itself.
TEST(Builtin_tools, DescriptionsAsModelsSeeThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"json_format", R"(Format and validate a JSON string. Input: {"json": "{\"key\": \"value\"}"})"},
      {"fetch_url",
       R"(Fetch the content of a URL and return the raw text. Input: {"url": "https://example.com", "max_length": 10000})"},
      {"find",
       R"(Find files matching a glob pattern. Input: {"pattern": "**/*.ml", "path": "."}. Skips .git, node_modules, _build, _opam directories.)"},
      {"edit",
       R"(Apply batch edits to a file. Input: {"path": "file.txt", "edits": [{"old": "foo", "new": "bar"}]}. Each edit is an exact string match. Overlapping edits are rejected.)"},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(descriptor(name)->description, text) << name;
}

TEST(Builtin_tools, InputRecordReaders) {
  // Reads the text into a record and writes it back, so one row covers both directions. An unknown
  // member such as "extra" is lost on the way, and an absent algorithm stays absent in the output.
  const auto hash = [](const char* text) {
    auto r = hash_text_input_of_json(json(text));
    return r ? hash_text_input_to_json(*r).dump() : "FAIL " + r.error();
  };
  // A null is not treated as an absent member but fails like any other wrong type. For doubled
  // keys the last member counts here, while Jsonschema::assoc_find takes the first.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"text":"a","extra":1})", R"({"text":"a"})"},
      {R"({"text":"a","algorithm":"md5"})", R"({"text":"a","algorithm":"md5"})"},
      {R"({"text":1})", "FAIL Builtin_tools.hash_text_input.text"},
      {R"({"text":null})", "FAIL Builtin_tools.hash_text_input.text"},
      {R"({})", "FAIL Builtin_tools.hash_text_input.text"},
      // The last declared failing field is reported.
      {R"({"text":1,"algorithm":2})", "FAIL Builtin_tools.hash_text_input.algorithm"},
      // A later member of a key overrides an earlier one, in both directions.
      {R"({"text":1,"text":"b"})", R"({"text":"b"})"},
      {R"({"text":"b","text":1})", "FAIL Builtin_tools.hash_text_input.text"},
      {"[]", "FAIL Builtin_tools.hash_text_input"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hash(in), want) << in;

  auto t = convert_temperature_input_of_json(json(R"({"value":100})"));
  ASSERT_TRUE(t.has_value());
  // Only value was given; "C" and "F" are the defaults of from_ and to_.
  EXPECT_EQ(*t, (convert_temperature_input{100.0, "C", "F"}));
  // A failure names the field, not its JSON key.
  const std::pair<const char*, const char*> temperature_failures[] = {
      {R"({"from":"K"})", "Builtin_tools.convert_temperature_input.value"},
      {R"({"value":1,"from":1})", "Builtin_tools.convert_temperature_input.from_"},
      {R"({"value":1,"to":null})", "Builtin_tools.convert_temperature_input.to_"},
      {R"({"value":"1","from":1,"to":1})", "Builtin_tools.convert_temperature_input.to_"},
  };
  // In the last row all three fields fail, and to_ is reported because it is declared last. In the
  // first row value is simply missing, which gives the same kind of error as a wrong type.
  for (const auto& [in, want] : temperature_failures) EXPECT_EQ(convert_temperature_input_of_json(json(in)).error(), want) << in;
  // A float field takes any number, an integer beyond the native range too.
  EXPECT_EQ(convert_temperature_input_of_json(json(R"({"value":1e400,"to":"K"})"))->to_, "K");
  // Twenty nines do not fit in 64 bits; the nearest double is 1e20.
  EXPECT_EQ(convert_temperature_input_of_json(json(R"({"value":99999999999999999999})"))->value, 1e20);
  // An integer field takes only a JSON integer.
  EXPECT_EQ(read_input_of_json(json(R"({"path":"p","limit":1.0})")).error(), "Builtin_tools.read_input.limit");
  // An absent limit is no failure: it reads as 100.
  EXPECT_EQ(read_input_of_json(json(R"({"path":"p"})"))->limit, 100);
  // A field equal to its default is left out: to_ is "F" and disappears, while from_ is "K"
  // instead of "C" and is written.
  EXPECT_EQ(convert_temperature_input_to_json({5.5, "K", "F"}).dump(), R"({"value":5.5,"from":"K"})");
  // The empty content is written all the same, so the output can be read back.
  EXPECT_EQ(write_input_to_json({"p", "", true}).dump(), R"({"path":"p","content":"","create_dirs":true})");
  // This function gives the plain form, with "required" last and no "additionalProperties", unlike
  // the strict schemas in the descriptors above.
  EXPECT_EQ(grep_input_schema().dump(),
            R"({"type":"object","properties":{"glob":{"type":"string"},"path":{"type":"string"},"pattern":{"type":"string"}},"required":["glob","path","pattern"]})");
}

}  // namespace
}  // namespace vey::Builtin_tools
