// Template substitution against a plain pair-by-pair search, and its cost.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "unit/workflow/workflow_fixture.hpp"

namespace vey::test {
namespace {

// Each pair in order replaces every "{{name}}" that a search of the current
// text finds, left to right, resuming after what it inserted; none when a
// pair would take the text past `limit` bytes (or past its own size, when
// larger).
std::optional<std::string> pair_by_pair_within(std::string text, const Types::json_pairs& pairs,
                                               std::size_t limit) {
  limit = std::max(limit, text.size());
  for (const auto& [name, value] : pairs) {
    const std::string placeholder = "{{" + name + "}}";
    const std::string inserted = W::json_value_to_string(value);
    std::string out;
    std::size_t from = 0, count = 0;
    for (std::size_t at; (at = text.find(placeholder, from)) != std::string::npos; from = at + placeholder.size()) {
      out.append(text, from, at - from).append(inserted);
      ++count;
    }
    if (text.size() + count * inserted.size() - count * placeholder.size() > limit) return std::nullopt;
    out.append(text, from);
    text = std::move(out);
  }
  return text;
}

std::string pair_by_pair(const std::string& text, const Types::json_pairs& pairs) {
  return *pair_by_pair_within(text, pairs, std::numeric_limits<std::size_t>::max());
}

// The largest size the text takes on the way.
std::size_t peak_size(std::string text, const Types::json_pairs& pairs) {
  std::size_t peak = text.size();
  for (const auto& pair : pairs) {
    text = pair_by_pair(text, {pair});
    peak = std::max(peak, text.size());
  }
  return peak;
}

TEST(Workflow_templates, TrickyTemplatesAsThePairByPairSearchGivesThem) {
  const std::string a30(30, 'a'), a40(40, 'a'), a70(70, 'a');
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
      // A brace joined to a single brace of the text borders the stretch
      // beyond it.
      {"{{name}{{a}}x", {{"a", Json("}")}, {"name", Json("N")}}},
      {"x{{a}}{name}}", {{"a", Json("{")}, {"name", Json("N")}}},
      {"{{name}{{a}}{{b}}", {{"a", Json("}")}, {"b", Json("x")}, {"name", Json("N")}}},
      // Names holding a brace, once one came, find stretches longer than 64
      // bytes that insertions brought or joined, at either side.
      {"{{a}}", {{"q{", Json("")}, {"a", Json("{{" + a70 + "{}}")}, {a70 + "{", Json("F")}}},
      {"{{" + a40 + "{{x}}{}}", {{"q{", Json("")}, {"x", Json(a30)}, {a70 + "{", Json("F")}}},
      {"{{" + a70 + "{{x}}{}}", {{"q{", Json("")}, {"x", Json("a")}, {a70 + "a{", Json("F")}}},
      {"{{{{x}}" + a70 + "{}}", {{"q{", Json("")}, {"x", Json("a")}, {"a" + a70 + "{", Json("F")}}},
      {"{{" + a70 + "{{x}}" + a70 + "{}}", {{"q{", Json("")}, {"x", Json("")}, {a70 + a70 + "{", Json("F")}}},
      {"{{" + a40 + "{{x}}" + a40 + "{}}", {{"q{", Json("")}, {"x", Json("")}, {a40 + a40 + "{", Json("F")}}},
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
  const std::string names[] = {"a", "b", "ab", "ba", "", "a}", "{a", "a}}b", "}}", "{", "b{{a", "}{", "a{b",
                               "{{", "}", "a{{", "}}a", "{{a}}", "a}}{{b", "{b}"};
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

// Texts of pieces among which runs of other bytes longer than 64 bytes, and
// placeholders of names that long: what several insertions join is kept in
// buffers of the texts' own, and names holding a brace are found through
// the ends of long runs.
TEST(Workflow_templates, LongRunsAsThePairByPairSearchGivesThem) {
  const std::string a70(70, 'a'), b40(40, 'b');
  const std::string pieces[] = {"{{", "}}", "{", "}", "a", "b", a70, b40, "{{" + a70 + "}}", "{{a}}", "x"};
  const std::string names[] = {"a", "b", "ab", "x", "", "a{", "}}", "{a", a70, a70 + "{", "{" + a70,
                               "a}}{{b", "b{{" + a70, b40 + "a", "a" + b40};
  std::mt19937 random(20260105);
  auto joined = [&](std::size_t most) {
    std::string out;
    for (std::size_t n = random() % (most + 1); n > 0; --n) out += pieces[random() % std::size(pieces)];
    return out;
  };
  for (int round = 0; round < 3000; ++round) {
    Types::json_pairs vars;
    for (int n = 1 + random() % 10; n > 0; --n) {
      const std::string& name = names[random() % std::size(names)];
      vars.emplace_back(name, random() % 8 ? Json(joined(5)) : Json::object({{"k", Json(joined(3))}}));
    }
    const std::string text = joined(random() % 4 ? 12 : 60);
    auto got = W::substitute(text, vars);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, pair_by_pair(text, vars)) << "round " << round << ": " << text << " with " << Json(vars).dump();
    const std::string other = joined(8);
    auto both = W::json_substitute(vars, Json::array({Json(other), Json(text)}));
    ASSERT_TRUE(both.has_value());
    ASSERT_EQ(both->as_array()[0], Json(pair_by_pair(other, vars))) << other;
    ASSERT_EQ(both->as_array()[1], Json(pair_by_pair(text, vars))) << text;
  }
}

// A value that may hold placeholders of the names "a", "b" and "c", or parts
// of them, among other text, or bordered by placeholders.
Json chain_value(std::mt19937& random) {
  static const char* const parts[] = {"{{a}}", "{{b}}", "{{c}}", "{{a}}{{b}}", "x", "{{", "}}", "b}}", "{{c", "{"};
  std::string out;
  for (int n = random() % 5; n > 0; --n) out += parts[random() % std::size(parts)];
  if (random() % 3 == 0) out = "{{a}}" + out + "{{c}}";
  return Json(out);
}

TEST(Workflow_templates, ChainsAreRefusedWhereThePairByPairSearchPassesTheLimit) {
  struct Case {
    std::string text;
    Types::json_pairs vars;
  };
  const std::string twelve(12, 'z');
  std::vector<Case> cases = {
      // An insertion forms "{{b}}" with the text after it; taking it makes
      // the text smaller than the placeholders inserted alone would.
      {"{{a}}b}}", {{"a", Json("{{c}}{{")}, {"b", Json("")}, {"c", Json(twelve)}}},
      {"{{a}}b}}", {{"a", Json("{{c}}{{")}, {"b", Json("")}, {"x", Json("")}, {"c", Json(twelve)}}},
      // A name holding braces takes two inserted placeholders as one.
      {"{{a}}", {{"a", Json("{{c}}{{c}}")}, {"c}}{{c", Json("")}, {"c", Json(twelve)}}},
      // The same name again takes what the pairs between inserted.
      {"{{a}}", {{"a", Json("{{b}}{{a}}")}, {"b", Json("{{a}}{{a}}")}, {"a", Json(twelve)}, {"a", Json("x")}}},
  };
  std::mt19937 random(20250301);
  const std::string names[] = {"a", "b", "c", "a", "b", "c", "x", "a{", "}}", "c}}{{c", ""};
  for (int round = 0; round < 5000; ++round) {
    Types::json_pairs vars;
    for (int n = 1 + random() % 12; n > 0; --n)
      vars.emplace_back(names[random() % std::size(names)],
                        random() % 6 ? chain_value(random) : Json(random_text(random, random() % 4)));
    cases.push_back({(random() % 2 ? "{{a}}" : "") + random_text(random, random() % 16), std::move(vars)});
  }
  bool passed = false, refused = false;
  for (std::size_t round = 0; round < cases.size(); ++round) {
    const auto& [text, vars] = cases[round];
    // Limits about the largest size on the way, where a count that is off
    // by one placeholder changes the answer.
    const std::size_t peak = peak_size(text, vars);
    for (const std::size_t limit : {peak - 1, peak, peak - round % 8}) {
      auto got = W::substitute_within_for_tests(text, vars, limit);
      const auto expected = pair_by_pair_within(text, vars, limit);
      const std::string shown = "round " + std::to_string(round) + " limit " + std::to_string(limit) + ": " + text +
                                " with " + Json(vars).dump();
      ASSERT_EQ(got.has_value(), expected.has_value()) << shown;
      if (expected) {
        ASSERT_EQ(*got, *expected) << shown;
        passed = true;
      } else {
        ASSERT_NE(error_text(got.error()).find("expands past the limit"), std::string::npos) << shown;
        refused = true;
      }
    }
  }
  EXPECT_TRUE(passed && refused);
}

TEST(Workflow_templates, AChainPastTheLimitIsRefusedBeforeItIsBuilt) {
  // Eight variables each holding ten placeholders of the next: 10^8 bytes if
  // expanded, 6 MB before the last pair that a walk of the pairs would reach.
  // Other pairs after the first of them: a name holding a brace that the
  // text lacks, a value shorter than its placeholder.
  auto tenfold = [](const std::string& around, const Types::json_pairs& between) {
    Types::json_pairs chain = tenfold_chain(around);
    chain.insert(chain.begin() + 1, between.begin(), between.end());
    return chain;
  };
  struct Case {
    const char* what;
    Types::json_pairs vars;
  };
  const Case cases[] = {
      {"placeholders alone", tenfold_chain()},
      {"placeholders among other text", tenfold_chain("<>")},
      {"then a name holding a brace", tenfold("", {{"b{", Json("x")}})},
      {"among other text, then a name holding a brace", tenfold("<>", {{"b{", Json("x")}})},
      {"among other text, then a shorter value", tenfold("<>", {{"z", Json("")}})},
  };
  for (const auto& c : cases) {
    auto r = W::substitute("{{a0}}", c.vars);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_NE(error_text(r.error()).find("Template \\\"{{a0}}\\\" expands past the limit"), std::string::npos)
        << c.what << ": " << error_text(r.error());
    // The template and the first insertions at most, where building the
    // chain to the last pair within the limit made 6.7 MB.
    EXPECT_LT(W::last_substitution_bytes_built_for_tests(), 1000u) << c.what;
  }

  // A chain within the limit is built in full.
  Types::json_pairs five = tenfold_chain();
  five.resize(5);  // a0 ... a4
  five.emplace_back("a5", Json("y"));
  auto built = W::substitute("{{a0}}", five);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(*built, std::string(100'000, 'y'));
}

// Names "a" mark i, each mark in turn, for i below `count`.
Types::json_pairs marked_names(const std::vector<std::string>& marks, int count) {
  Types::json_pairs out;
  for (int i = 0; i < count; ++i) out.emplace_back("a" + marks[i % marks.size()] + std::to_string(i), Json("x"));
  return out;
}

// "{{" name `after` for the names in turn, to `size` bytes.
std::string pieces(const Types::json_pairs& names, const std::string& after, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; out.size() < size; i = (i + 1) % names.size()) out += "{{" + names[i].first + after;
  return out;
}

TEST(Workflow_templates, NamesHoldingABraceSearchWithinTheirLimit) {
  struct Case {
    std::string what;
    std::string text;
    Types::json_pairs vars;
    bool loads;
  };
  // Names holding "{", "}", "{{" or "}}". A piece ending "}" holds every
  // stretch of its name, and no placeholder: "{{" follows it, never "}}".
  const std::vector<std::string> all = {"{", "}", "{{", "}}"};
  const Types::json_pairs mixed = marked_names(all, 2000);
  std::vector<Case> cases = {
      {"20 KB, 2,000 names, none found", pieces(mixed, "}", 20'000), mixed, true},
      {"2 MB, 2,000 names, none found", pieces(mixed, "}", 2'000'000), mixed, false},
      {"200 KB, 2,000 names, each found", pieces(mixed, "}}", 200'000), mixed, false},
      {"names of braces alone", "{{}}}{{{}}{{}}" + std::string(100'000, '.'),
       {{"}", Json("R")}, {"{", Json("L")}, {"", Json("E")}}, true},
  };
  // Each such name after a pair that changes the text, which then has to be
  // made one string again for the search.
  auto alternating = [&](int count, std::size_t size) {
    const Types::json_pairs names = marked_names(all, count);
    Case c{std::to_string(size / 1000) + " KB, " + std::to_string(count) + " names, each after a change", "", {},
           count < 100};
    for (int i = 0; i < count; ++i) {
      c.vars.push_back(names[i]);
      c.vars.emplace_back("v" + std::to_string(i), Json("y"));
      c.text += "{{v" + std::to_string(i) + "}}";
    }
    c.text += pieces(names, "}", size);
    return c;
  };
  cases.push_back(alternating(20, 300'000));
  cases.push_back(alternating(2000, 1'000'000));
  const Types::json_pairs few = marked_names(all, 4);
  cases.push_back({"1 MB, 4 names, each found", pieces(few, "}} and more text.\n", 1'000'000), few, true});
  for (const std::string& mark : all) {
    const Types::json_pairs some = marked_names({mark}, 200);
    cases.push_back({"10 KB, 200 names '" + mark + "', each found", pieces(some, "}}", 10'000), some, true});
  }
  for (const auto& c : cases) {
    auto got = W::substitute(c.text, c.vars);
    const std::size_t work = W::last_substitution_work_for_tests();
    if (c.loads) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << error_text(got.error());
      EXPECT_EQ(*got, pair_by_pair(c.text, c.vars)) << c.what;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.what;
    const std::string text = error_text(got.error());
    EXPECT_TRUE(std::holds_alternative<error_category::Invalid_input>(got.error())) << text;
    EXPECT_NE(text.find("\\\"" + c.text.substr(0, 20)), std::string::npos) << text;
    EXPECT_NE(text.find("would be searched past the limit of 1073741824 bytes for variable names holding a "
                        "brace"),
              std::string::npos)
        << text;
    // A search of the text per name would be 4 GB.
    EXPECT_LT(work, W::max_braced_search + 16 * c.text.size()) << c.what;
  }
}

TEST(Workflow_templates, PlaceholdersPutBackAreReplacedWithinTheirLimit) {
  // Values that put back a placeholder of a name that comes again: every
  // pair replaces the whole text once more, which keeps its size.
  auto renames = [](int times, const Types::json_pairs& between) {
    Types::json_pairs vars;
    for (int i = 0; i < times; ++i) {
      vars.emplace_back("x", Json("{{y}}"));
      vars.insert(vars.end(), between.begin(), between.end());
      vars.emplace_back("y", Json("{{x}}"));
    }
    return vars;
  };
  auto placeholders = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "{{x}} ";
    return text;
  };
  // 10,000 placeholders under a limit of 65,536 replacements.
  const std::string text = placeholders(10'000);
  constexpr std::size_t kLimit = 1 << 16;
  struct Case {
    const char* what;
    Types::json_pairs vars;
    bool loads;
  };
  const Case cases[] = {
      {"6 renames", renames(3, {}), true},
      {"8 renames", renames(4, {}), false},
      // Names holding a brace between cut the pairs looked ahead short: the
      // replacements are counted as they are made.
      {"8 renames among names holding a brace", renames(4, {{"q{", Json("")}}), false},
  };
  for (const auto& c : cases) {
    auto got = W::substitute_within_for_tests(text, c.vars, W::max_substituted_size, kLimit);
    if (c.loads) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << error_text(got.error());
      EXPECT_EQ(*got, text) << c.what;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_NE(error_text(got.error()).find("would take more than 65536 replacements of placeholders, past the limit"),
              std::string::npos)
        << error_text(got.error());
  }
  // A text larger than twice the limit may take half its size.
  const std::string longer = placeholders(40'000);
  EXPECT_EQ(W::substitute_within_for_tests(longer, renames(1, {}), W::max_substituted_size, kLimit).value(), longer);

  // Under the limit itself: 200 renames of 100,000 placeholders are refused
  // ahead, before the first is made.
  const std::string large = placeholders(100'000);
  auto refused = W::substitute(large, renames(100, {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(error_text(refused.error()).find("would take more than 8388608 replacements of placeholders"),
            std::string::npos)
      << error_text(refused.error());
  EXPECT_LT(W::last_substitution_work_for_tests(), 16 * large.size());
  EXPECT_EQ(W::last_substitution_bytes_built_for_tests(), large.size());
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

  // A stretch an insertion joined to another is gone for them too, long or
  // short, joined at either side of the insertion: names whose only stretch
  // it is (among braces in 2,000 ways) are passed over.
  for (const std::string& run : {std::string("zz"), std::string(70, 'z')}) {
    const std::string dots(200000, '.');
    for (const auto& [text, joined] : {std::pair{"{{" + run + "{{x}}{}}", "{{" + run + "q{}}"},
                                       std::pair{"{{{{x}}" + run + "}", "{{q" + run + "}"}}) {
      Types::json_pairs vars{{"q{", Json("")}, {"x", Json("q")}};
      for (int i = 1; i <= 2000; ++i) {
        std::string braces = "{";
        for (int bit = i; bit > 0; bit /= 2) braces += bit % 2 ? '{' : '}';
        vars.emplace_back(i % 2 ? run + braces : braces + run, Json("y"));
      }
      auto out = W::substitute(dots + text, vars);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(*out, dots + joined);
      // A search of the text per name would be 400 MB.
      EXPECT_LT(W::last_substitution_work_for_tests(), 10 * dots.size()) << run.size() << " " << text;
    }
  }
}

// What one substitution holds besides the text it answers, as counted by the
// substitution itself: the records of its texts, their buffers, its tables
// and the strings it makes on the way. Runs of one byte cost their bytes;
// placeholders back to back cost the most, and no shape passes ten times the
// limit (or the template, when larger).
TEST(Workflow_templates, WhatASubstitutionHoldsIsAFewTimesItsLimit) {
  constexpr std::size_t kLimit = std::size_t{2} << 20;
  // Pieces to `size` bytes.
  auto repeat = [](const std::string& piece, std::size_t size) {
    std::string out;
    while (out.size() + piece.size() <= size) out += piece;
    return out;
  };
  std::string distinct;
  for (int i = 0; distinct.size() + 8 <= kLimit; ++i) distinct += "{{" + std::to_string(i) + "}}";
  const std::string dense = repeat("{{a}}", kLimit);
  struct Case {
    const char* what;
    std::string text;
    Types::json_pairs vars;
    double most;  // times the limit
  };
  // Ten (or seven) placeholders of w, each 100 of v, of 2,000 (or 1,800)
  // bytes: 2 MB (or 1.3 MB) of "a{" (or "a}}").
  const Case cases[] = {
      {"values of one-byte runs", repeat("{{w}}", 50), {{"w", Json(repeat("{{v}}", 500))}, {"v", Json(repeat("a{", 2000))}},
       2.5},
      {"values of runs ending a placeholder", repeat("{{w}}", 35),
       {{"w", Json(repeat("{{v}}", 500))}, {"v", Json(repeat("a}}", 1800))}}, 2.5},
      {"placeholders back to back", dense, {{"a", Json("b")}}, 10},
      {"placeholders of distinct names", distinct, {{"x", Json("b")}}, 10},
      {"a value of placeholders back to back", "{{v}}", {{"v", Json(repeat("{{a}}", kLimit - 5))}, {"a", Json("bb")}},
       10},
      {"stretches counted for names holding a brace", dense, {{"b{", Json("x")}, {"a", Json("b")}}, 10},
      {"a text rebuilt by a name holding a brace", dense + "{{a{}}", {{"a{", Json("x")}}, 10},
  };
  for (const auto& c : cases) {
    auto got = W::substitute_within_for_tests(c.text, c.vars, kLimit);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << error_text(got.error());
    EXPECT_EQ(*got, pair_by_pair(c.text, c.vars)) << c.what;
    const double held = static_cast<double>(W::last_substitution_held_for_tests());
    EXPECT_LE(held, c.most * std::max(kLimit, c.text.size())) << c.what;
  }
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
  // A chain refused ahead names the first string holding a placeholder of
  // the pair that would pass the limit, as the pair itself would.
  const Types::json_pairs tenfold = tenfold_chain();
  for (const auto& [strings, named] : {std::pair{R"(["{{a6}}", "{{a0}}"])", "{{a6}}"},
                                       std::pair{R"(["{{a0}}", "{{a6}}"])", "{{a0}}"}}) {
    auto chained = W::json_substitute(tenfold, parse(strings));
    ASSERT_FALSE(chained.has_value()) << strings;
    EXPECT_NE(error_text(chained.error()).find("Template \\\"" + std::string(named) + "\\\" expands"), std::string::npos)
        << error_text(chained.error());
    EXPECT_LT(W::last_substitution_bytes_built_for_tests(), 1000u) << strings;
  }
  // Member names stay as they are; strings without a placeholder too.
  auto kept = W::json_substitute(Types::json_pairs{{"x", Json("1")}}, parse(R"({"{{x}}": ["{{x}}", "x", 2]})"));
  EXPECT_EQ(kept.value(), parse(R"({"{{x}}": ["1", "x", 2]})"));
}

}  // namespace
}  // namespace vey::test
