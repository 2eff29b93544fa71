/*
 * Pins how a tool's input schema is turned into its strict form: "required" first, rebuilt to name
 * the properties, then "additionalProperties" false, then the remaining members in their old
 * order. Schemas that do not qualify must come back as they were. Results are compared as dumped
 * text, so member order counts as much as content. The second test calls the helpers directly, to
 * show what they do with duplicates, absent keys and values of the wrong kind.
 */
#include "tools/jsonschema.hpp"
#include "unit/tools/tool_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vey {
namespace {

using test::parse;

TEST(Jsonschema, StrictObjectSchemas) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {
           Case{R"({"type":"object","properties":{"expression":{"type":"string"}},"required":["expression"]})",
                R"({"required":["expression"],"additionalProperties":false,"type":"object","properties":{"expression":{"type":"string"}}})"},
           // The order of the properties wins; "additionalProperties" moves to second place.
           Case{R"({"type":"object","properties":{"algorithm":{"type":"string"},"text":{"type":"string"}},"required":["text","algorithm"]})",
                R"({"required":["algorithm","text"],"additionalProperties":false,"type":"object","properties":{"algorithm":{"type":"string"},"text":{"type":"string"}}})"},
           // Earlier required names not among the properties follow, each once.
           Case{R"({"type":"object","properties":{"a":{},"b":{}},"required":["c","a","c"]})",
                R"({"required":["a","b","c"],"additionalProperties":false,"type":"object","properties":{"a":{},"b":{}}})"},
           Case{R"({"additionalProperties":true,"type":"object","title":"t","additionalProperties":{}})",
                R"({"required":[],"additionalProperties":false,"type":"object","title":"t"})"},
           // Non-string required entries and non-object properties are skipped.
           Case{R"({"type":"object","properties":[1],"required":["x",2]})",
                R"({"required":["x"],"additionalProperties":false,"type":"object","properties":[1]})"},
           // Only the top level changes.
           Case{R"({"type":"object","properties":{"n":{"type":"object","properties":{"x":{}},"required":[]}}})",
                R"({"required":["n"],"additionalProperties":false,"type":"object","properties":{"n":{"type":"object","properties":{"x":{}},"required":[]}}})"},
           // Anything but an object whose first "type" is "object" comes back unchanged.
           Case{R"({"type":["object","null"],"properties":{"a":{}}})", R"({"type":["object","null"],"properties":{"a":{}}})"},
           Case{R"({"properties":{"a":{}}})", R"({"properties":{"a":{}}})"},
           Case{R"({"type":"string"})", R"({"type":"string"})"},
           Case{R"({"type":"array","type":"object"})", R"({"type":"array","type":"object"})"},
           Case{R"([{"type":"object"}])", R"([{"type":"object"}])"},
           Case{R"("object")", R"("object")"},
       }) {
    EXPECT_EQ(Jsonschema::to_strict_object_schema(parse(c.in)).dump(), c.out) << c.in;
  }
}

TEST(Jsonschema, Helpers) {
  using names = std::vector<std::string>;
  // The parsed object keeps both "k" members in document order, and the next checks depend on
  // that.
  const Json::Object members = parse(R"({"k":1,"x":2,"k":3})").as_object();
  EXPECT_EQ(Json(Jsonschema::assoc_remove("k", members)).dump(), R"({"x":2})");
  // The first match counts, so "k" gives 1 and not 3; the first argument is the fallback, handed
  // back for the absent "y".
  EXPECT_EQ(Jsonschema::assoc_find(Json("none"), "k", members), Json(1));
  EXPECT_EQ(Jsonschema::assoc_find(Json("none"), "y", members), Json("none"));
  // Keys come in document order, b before a, and are not sorted.
  EXPECT_EQ(Jsonschema::property_keys_of(parse(R"({"b":1,"a":2})")), (names{"b", "a"}));
  EXPECT_EQ(Jsonschema::property_keys_of(parse(R"(["b"])")), names{});
  EXPECT_EQ(Jsonschema::existing_required_keys(parse(R"(["a",1,null,"b"])")), (names{"a", "b"}));
  EXPECT_EQ(Jsonschema::existing_required_keys(parse(R"({"a":"b"})")), names{});
  // The second list leads, without its repeated a, giving a, b. The first list then adds what is
  // not there yet: c and d go in, while its a and its second c are skipped.
  EXPECT_EQ(Jsonschema::union_required({"c", "a", "d", "c"}, {"a", "b", "a"}), (names{"a", "b", "c", "d"}));
}

}  // namespace
}  // namespace vey
