// Template substitution against a plain pair-by-pair search, and its cost.
#include <gtest/gtest.h>

#include <random>

#include "unit/workflow/workflow_fixture.hpp"

namespace vey::test {
namespace {

// Each pair in order replaces every "{{name}}" that a search of the current
// text finds, left to right, resuming after what it inserted.
std::string pair_by_pair(std::string text, const Types::json_pairs& pairs) {
  for (const auto& [name, value] : pairs) {
    const std::string placeholder = "{{" + name + "}}";
    const std::string inserted = W::json_value_to_string(value);
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(placeholder, from)) != std::string::npos; from = at + placeholder.size())
      out.append(text, from, at - from).append(inserted);
    out.append(text, from);
    text = std::move(out);
  }
  return text;
}

TEST(Workflow_templates, TrickyTemplatesAsThePairByPairSearchGivesThem) {
  Types::json_pairs chain;
  for (int i = 0; i < 300; ++i) chain.emplace_back("v" + std::to_string(i), Json("<{{v" + std::to_string(i + 1) + "}}>"));
  chain.emplace_back("v300", Json("end"));
  struct Case {
    std::string text;
    Types::json_pairs vars;
  };
  const Case cases[] = {
      // A placeholder an insertion forms with the text after it, found by a
      // later pair, not by the pair that inserted it.
      {"{{a}}me}}", {{"a", Json("{{na")}, {"name", Json("N")}}},
      {"{{a}}a}}", {{"a", Json("{{")}, {"a", Json("X")}}},
      {"{{na{{a}}", {{"a", Json("me}}")}, {"name", Json("N")}}},
      {"{{a}}{{b}}", {{"a", Json("{{")}, {"b", Json("x}}")}, {"x", Json("done")}}},
      {"{{a}}", {{"a", Json("{{a}}{{a}}")}, {"a", Json("1")}}},
      {"{{a}}", {{"a", Json("{{{{b}}}}")}, {"b", Json("c")}, {"c", Json("d")}}},
      // Neighbours, braces around placeholders, empty values.
      {"x{{a}}{{a}}y", {{"a", Json("")}}},
      {"{{{a}}}", {{"a", Json("X")}}},
      {"{{{{a}}}}", {{"a", Json("b")}, {"b", Json("c")}}},
      {"}{{a}}{", {{"a", Json("}")}}},
      {"{{a}}{{a}}", {{"a", Json("}}{{")}, {"}}{{", Json("in")}}},
      {"{{a}}}}", {{"a", Json("{{b")}, {"b}}", Json("Q")}}},
      // Names holding braces, the empty name, overlapping placeholders.
      {"{{a}}b}}", {{"a}}b", Json("Y")}, {"a", Json("X")}}},
      {"{{a}}b}}", {{"a", Json("X")}, {"a}}b", Json("Y")}}},
      {"{{}}", {{"", Json("E")}}},
      {"{{}}{{}}{{}}", {{"}}{{", Json("V")}}},
      {"{{a{b}} {{a{b}}", {{"a{b", Json("W")}}},
      {"{{{a}}", {{"{a", Json("L")}, {"a", Json("R")}}},
      // Values of other kinds: their text is searched as well.
      {"{{o}}", {{"o", parse(R"({"k": "{{b}}", "n": [1, 2.0]})")}, {"b", Json(1)}}},
      {"[{{n}}|{{f}}|{{z}}]", {{"n", Json()}, {"f", Json(2.0)}, {"z", Json(false)}}},
      {"{{v0}}", chain},
  };
  for (const auto& c : cases) {
    auto got = W::substitute(c.text, c.vars);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, pair_by_pair(c.text, c.vars)) << c.text;
  }
  EXPECT_EQ(W::substitute("{{a}}me}}", Types::json_pairs{{"a", Json("{{na")}, {"name", Json("N")}}).value(), "N");
}

// A text of `size` bytes drawn mostly from braces and two letters.
std::string random_text(std::mt19937& random, std::size_t size) {
  static const char alphabet[] = "{{{}}}ab";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += alphabet[random() % (sizeof alphabet - 1)];
  return out;
}

Json random_value(std::mt19937& random) {
  switch (random() % 8) {
    case 0:
      return Json(static_cast<int>(random() % 3));
    case 1:
      return Json::object({{"k", Json(random_text(random, random() % 6))}});
    default:
      return Json(random_text(random, random() % 9));
  }
}

TEST(Workflow_templates, RandomTemplatesAsThePairByPairSearchGivesThem) {
  std::mt19937 random(20240917);
  const std::string names[] = {"a", "b", "ab", "ba", "", "a}", "{a", "a}}b", "}}", "{", "b{{a", "}{", "a{b"};
  for (int round = 0; round < 5000; ++round) {
    // Mostly short texts and few pairs; some long ones, whose runs grow from
    // many insertions and lose bytes at both ends many times.
    const bool long_one = round % 10 == 0;
    Types::json_pairs vars;
    for (int n = 1 + random() % (long_one ? 40 : 7); n > 0; --n) {
      std::string name = random() % 4 ? names[random() % std::size(names)] : random_text(random, random() % 4);
      vars.emplace_back(std::move(name), random_value(random));
    }
    const std::string text = random_text(random, random() % (long_one ? 400 : 48));
    auto got = W::substitute(text, vars);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, pair_by_pair(text, vars)) << "round " << round << ": " << text << " with " << Json(vars).dump();

    // The strings of one value go through the pairs together.
    const std::string other = random_text(random, random() % 24);
    auto both = W::json_substitute(vars, Json::array({Json(text), Json(1), Json::object({{"{{a}}", Json(other)}})}));
    ASSERT_TRUE(both.has_value());
    ASSERT_EQ(both->as_array()[0], Json(pair_by_pair(text, vars))) << text;
    ASSERT_EQ(both->as_array()[2].as_object()[0].second, Json(pair_by_pair(other, vars))) << other;
  }
}

// The work of substituting `lines` lines, each with a placeholder of one of
// `variables` variables and one of a name that has none.
std::size_t lines_work(int lines, int variables) {
  Types::json_pairs vars;
  for (int i = 0; i < variables; ++i) vars.emplace_back("v" + std::to_string(i), Json("value " + std::to_string(i)));
  std::string text;
  for (int i = 0; i < lines; ++i)
    text += "Line " + std::to_string(i) + " says {{v" + std::to_string(i % variables) + "}}, not {{unknown}}.\n";
  auto out = W::substitute(text, vars);
  EXPECT_TRUE(out.has_value());
  EXPECT_EQ(out->find("{{v"), std::string::npos);
  return W::last_substitution_work_for_tests();
}

TEST(Workflow_templates, UnknownPlaceholdersCostNothingPerPair) {
  // A search of the text per pair would make twice the text with twice the
  // pairs cost four times as much.
  const std::size_t small = lines_work(4000, 4000), large = lines_work(8000, 8000);
  EXPECT_LT(large, small * 5 / 2) << small << " then " << large;
  // About a few times the text: 8,000 lines of some 40 bytes.
  EXPECT_LT(large, 8000u * 40 * 4);

  // Names with braces whose other bytes the text lacks cost their own size:
  // one name of the text is searched for, the others are passed over.
  auto braced_work = [](int names) {
    Types::json_pairs braced;
    for (int i = 0; i < names; ++i) braced.emplace_back("item {" + std::to_string(i) + "}", Json("x"));
    const std::string text = std::string(200000, '.') + "{{item {7}}}";
    auto out = W::substitute(text, braced);
    EXPECT_TRUE(out.has_value() && *out == std::string(200000, '.') + "x");
    return W::last_substitution_work_for_tests();
  };
  const std::size_t few = braced_work(1000), many = braced_work(11000);
  EXPECT_LT(many - few, 10000u * 30) << few << " then " << many;
}

TEST(Workflow_templates, InsertedPlaceholdersCostWhatIsInserted) {
  // Each value forms the next placeholder with the text after it.
  Types::json_pairs vars;
  std::string text = "{{p0}}";
  for (int i = 0; i < 20000; ++i) {
    vars.emplace_back("p" + std::to_string(i), Json("{{p" + std::to_string(i + 1)));
    text += "}}";
  }
  vars.emplace_back("p20000", Json("last"));
  auto out = W::substitute(text, vars);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "last");
  EXPECT_LT(W::last_substitution_work_for_tests(), 40u * 20000);
}

TEST(Workflow_templates, JsonStringsShareTheLimitAndTheFirstToGrowIsNamed) {
  const W::variable_list nine_mib(Types::json_pairs{{"x", Json(std::string(9 << 20, 'y'))}});
  auto refused = W::json_substitute(nine_mib, parse(R"({"b": ["first {{x}}"], "a": "second {{x}}"})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(error_text(refused.error()).find(R"(Template \"first {{x}}\" expands past the limit)"), std::string::npos)
      << error_text(refused.error());
  // Member names stay as they are; strings without a placeholder too.
  auto kept = W::json_substitute(Types::json_pairs{{"x", Json("1")}}, parse(R"({"{{x}}": ["{{x}}", "x", 2]})"));
  EXPECT_EQ(kept.value(), parse(R"({"{{x}}": ["1", "x", 2]})"));
}

}  // namespace
}  // namespace vey::test
