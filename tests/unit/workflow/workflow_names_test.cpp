// Result variables: the dotted names of an output's leaves and their bound.
#include <gtest/gtest.h>

#include <random>

#include "unit/workflow/workflow_fixture.hpp"

namespace vey::test {
namespace {

// The flattening as a recursion that builds every name from its parent's.
void flattened(const std::string& prefix, const Json& value, Types::json_pairs& out) {
  // An empty prefix adds no dot, so an empty key at the top leaves no trace: {"": {"a": 1}} names
  // its leaf "a", not ".a".
  auto name = [&](const std::string& key) { return prefix.empty() ? key : prefix + "." + key; };
  if (value.is_object()) {
    for (const auto& [key, member] : value.as_object()) {
      // Scalars are added here and not through the recursion because the last branch drops a value
      // with an empty name. {"": 1} must still give one pair, whose name is empty. Empty objects
      // and arrays give no pair at all.
      if (member.is_object() || member.is_array())
        flattened(name(key), member, out);
      else
        out.emplace_back(name(key), member);
    }
  } else if (value.is_array()) {
    // Elements are named by index: under "p", ["x", ["y"]] gives "p.0" and "p.1.0".
    for (std::size_t i = 0; i < value.size(); ++i) flattened(name(std::to_string(i)), value.as_array()[i], out);
  } else if (!prefix.empty()) {
    // Only a scalar at the top with no prefix fails this test, and it has no name to be listed
    // under.
    out.emplace_back(prefix, value);
  }
}

Json random_tree(std::mt19937& random, int depth) {
  // The keys are awkward on purpose of coverage: an empty one, one containing the separator, one
  // that looks like an array index and one that looks like a placeholder. "a" stands twice, so it
  // is drawn a third of the time.
  static const char* const keys[] = {"", "a", "b.c", "0", "{{x}}", "a"};
  // 0 and 1 make an array, 2 and 3 an object, 4 a number and 5 a string. At depth 0 only 4 and 5
  // can come up, which ends the recursion.
  const unsigned pick = depth > 0 ? random() % 6 : 4 + random() % 2;
  if (pick < 2) {
    Json out = Json::array();
    for (int n = random() % 4; n > 0; --n) out.push_back(random_tree(random, depth - 1));
    return out;
  }
  if (pick < 4) {
    Json out = Json::object();
    for (int n = random() % 4; n > 0; --n) out.push_back(keys[random() % std::size(keys)], random_tree(random, depth - 1));
    return out;
  }
  // The quote and the newline have to be escaped in JSON, so compact_size is checked on strings
  // whose dump is longer than their content.
  return pick == 4 ? Json(static_cast<int>(random() % 100)) : Json("s\"\n" + std::to_string(random() % 10));
}

// Holds the engine's three views of leaf names to the plain recursion above: the flattened list,
// the lazily named variable list, and the size counted without a list. The seed is fixed, so a
// failing tree comes up again on the next run of the same build.
TEST(Workflow_names, LeafNamesAsTheRecursiveFlatteningNamesThem) {
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    const Json value = random_tree(random, 5);
    for (const std::string prefix : {"", "p"}) {
      Types::json_pairs expected;
      flattened(prefix, value, expected);
      ASSERT_EQ(W::flatten_json(prefix, value), expected) << value.dump();
    }
    // The result variables' names: "result." and each name, made as the
    // list is walked, each value the leaf itself.
    Types::json_pairs leaves;
    flattened("", value, leaves);
    const auto shared = std::make_shared<const Json>(value);
    const auto list = W::variable_list::leaves("result.", shared);
    std::size_t i = 0, names = 0;
    list.for_each([&](const std::string& name, const W::variable_list::value_ref& leaf) {
      EXPECT_EQ(name, "result." + leaves[i].first);
      EXPECT_EQ(leaf.get(), leaves[i].second);
      // Two leaves can share a name: in {"": {"a": 1}, "a": 2} both are "result.a". So find() is
      // only required to find something, not this very leaf.
      EXPECT_EQ(list.find(name).get() != nullptr, true);
      names += name.size();
      ++i;
      return true;
    });
    ASSERT_EQ(i, leaves.size()) << value.dump();
    // 7 is the length of "result.", which for_each put before each of the names summed here.
    EXPECT_EQ(W::leaf_names_size(value, 7, std::size_t{1} << 40), names);
    EXPECT_EQ(W::compact_size(value), value.dump().size());
  }
}

// {"k0xxx": {"k1xxx": ... {"k<levels-1>xxx": leaf}}}, each key `key_bytes` long.
Json deep_object(int levels, std::size_t key_bytes, Json leaf) {
  // Built from the innermost level outwards, so k0 ends up as the outermost key.
  Json out = std::move(leaf);
  for (int i = levels - 1; i >= 0; --i) {
    std::string key = "k" + std::to_string(i);
    // resize pads a short key but would cut a long one, so key_bytes must leave room for the
    // number. At 100 bytes, "k3999" gets 95 x's.
    key.resize(key_bytes, 'x');
    out = Json::object({{std::move(key), std::move(out)}});
  }
  return out;
}

// Must build its keys exactly as deep_object does, or the placeholder made from the name finds no
// leaf. For 4,000 levels of 100 bytes the name has 400,000 bytes of keys and 3,999 dots.
std::string deep_name(int levels, std::size_t key_bytes) {
  std::string name;
  for (int i = 0; i < levels; ++i) {
    std::string key = "k" + std::to_string(i);
    key.resize(key_bytes, 'x');
    name += (i ? "." : "") + key;
  }
  return name;
}

TEST(Workflow_names, DeepOutputsAreNamedInTimeLinearInTheirNames) {
  // An object 4,000 levels deep with 100-byte keys: each leaf name is 404 KB;
  // naming every level from its parent's name took 800 MB of copies.
  Fixture f;
  f.tool("deep", [](const Json&) -> H { return H::Success{deep_object(4000, 100, Json("leaf"))}; });
  f.echo("echo");
  const std::string name = deep_name(4000, 100);
  const S steps = *Types::workflow_step_of_json(Json::array(
      {Json("Sequential"),
       Json::array({parse(R"(["Tool_call", {"tool_name": "deep", "input": null}])"),
                    Json::array({Json("Tool_call"), Json::object({{"tool_name", Json("echo")},
                                                                   {"input", Json("{{result_0." + name + "}}")}})})})}));
  // Only the growth of the counter during this run is judged, so names built earlier in the
  // process do not matter. The bound of four names is about 1.6 MB.
  const std::size_t before = W::leaf_name_bytes_for_tests();
  auto r = f.run([&](const W::execution_context& ctx) { return W::execute_step({}, ctx, steps); });
  ASSERT_TRUE(r.has_value()) << error_text(r.error());
  EXPECT_EQ(r->as_array()[1], Json("leaf"));
  // The template's walk of the variables names the leaf under "result." and
  // "result_0.": each level's key is added once per name.
  EXPECT_LT(W::leaf_name_bytes_for_tests() - before, 4 * name.size());
}

// The limit grows with the output's own JSON, so large outputs pass as long as their names are in
// proportion. What is refused is many leaves that each repeat a long path: 1,000 leaves under
// 4,000 levels need over 400 MB of names, while their JSON of some 420 KB allows about 20 MB.
TEST(Workflow_names, OutputsNamingMoreThanTheirLimitFailTheStep) {
  Json records = Json::array();
  for (int i = 0; i < 200000; ++i)
    records.push_back(Json::object({{"a", Json(i % 10)}, {"b", Json(i % 7)}, {"c", Json(i % 3)}, {"d", Json(i % 5)},
                                    {"e", Json(i % 9)}}));
  Json numbers = Json::array();
  for (int i = 0; i < 1000000; ++i) numbers.push_back(Json(i % 10));
  Json long_keys = Json::object();
  // Each long name is paid for by its own key in the JSON, so the names stay close to the JSON's
  // size, far below 8 times it.
  for (int i = 0; i < 10000; ++i) long_keys.push_back(std::to_string(i) + std::string(1000, 'k'), Json(i));
  Json many_leaves = Json::array();
  for (int i = 0; i < 1000; ++i) many_leaves.push_back(Json(i));
  Json nested_arrays = Json::array();
  for (int i = 0; i < 100000; ++i) nested_arrays.push_back(Json(i));
  // Each round puts "0." before all 100,000 names, 200,000 bytes more, but adds only two brackets
  // to the JSON. After 1,000 rounds the names take about 200 MB.
  for (int i = 0; i < 1000; ++i) nested_arrays = Json::array({std::move(nested_arrays)});
  struct Case {
    const char* what;
    Json output;
    bool refused;
  };
  const Case cases[] = {
      {"200,000 records of five fields", records, false},
      {"1,000,000 numbers", numbers, false},
      {"10,000 members with 1 KB names", long_keys, false},
      {"4,000 levels of 100-byte keys", deep_object(4000, 100, Json(1)), false},
      {"a 10 MB string", Json(std::string(10 << 20, 's')), false},
      {"1,000 leaves under 4,000 levels", deep_object(4000, 100, many_leaves), true},
      {"100,000 leaves under 1,000 arrays", nested_arrays, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.tool("answer", [&](const Json&) -> H { return H::Success{c.output}; });
    f.echo("echo");
    std::vector<std::string> checkpoints;
    const S steps = step(R"(["Sequential", [["Tool_call", {"tool_name": "answer", "input": null}],
                                            ["Tool_call", {"tool_name": "echo", "input": "after {{result_0.a}}"}]]])");
    // Clears the list first, so the checkpoints seen after a call belong to that call alone.
    auto run = [&](Types::failure_policy policy) {
      checkpoints.clear();
      return f.run([&](W::execution_context ctx) {
        ctx.failure_policy = policy;
        ctx.checkpoint_callback = [&](const W::step_path& p, const Json& o) {
          checkpoints.push_back(W::dotted(p) + (o.is_null() ? "=null" : "=output"));
        };
        return W::execute_step({}, ctx, steps);
      });
    };
    auto fast = run(Types::failure_policy::Fail_fast{});
    if (!c.refused) {
      EXPECT_TRUE(fast.has_value()) << error_text(fast.error());
      continue;
    }
    ASSERT_FALSE(fast.has_value());
    const std::string text = error_text(fast.error());
    EXPECT_TRUE(std::holds_alternative<error_category::Invalid_input>(fast.error())) << text;
    EXPECT_NE(text.find("Result variable names of step 0 take more than"), std::string::npos) << text;
    EXPECT_NE(text.find("(8 times the " + std::to_string(c.output.dump().size()) +
                        " bytes of the output's JSON plus 16 MiB)"),
              std::string::npos)
        << text;
    // Under Fail_fast the refused step must not leave a checkpoint, not even a null one.
    EXPECT_TRUE(checkpoints.empty());
    // Under Continue_on_failure the step counts as failed: its result is null.
    auto going_on = run(Types::failure_policy::Continue_on_failure{});
    ASSERT_TRUE(going_on.has_value());
    // The failed step has no element in the output, and the placeholder that refers to it stays in
    // the text as written.
    EXPECT_EQ(going_on->dump(), R"(["after {{result_0.a}}"])");
    EXPECT_EQ(checkpoints, (std::vector<std::string>{"0=null", "1=output"}));
  }
}

}  // namespace
}  // namespace vey::test
