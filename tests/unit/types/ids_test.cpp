// Identifiers and the error category's rendering.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "cases.hpp"
#include "core/types/error.hpp"
#include "core/types/ids.hpp"

namespace vey::Types {
namespace {

using testing::parse;

// All three kinds of id go into one set, so a repeat between kinds fails just as a repeat within
// one does: 64 rounds of 3 must give 192 distinct strings.
TEST(Types_ids, CreatedIdentifiersAreVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    for (const std::string& text : {Task_id::to_string(Task_id::create()),
                                    Workflow_run_id::to_string(Workflow_run_id::create()),
                                    Session_id::to_string(Session_id::create())}) {
      ASSERT_EQ(text.size(), 36u) << text;
      for (std::size_t k = 0; k < 36; ++k) {
        // Groups of 8-4-4-4-12 digits put the hyphens at indexes 8, 13, 18 and 23.
        if (k == 8 || k == 13 || k == 18 || k == 23) {
          EXPECT_EQ(text[k], '-') << text;
        } else {
          // Uppercase hex digits fail here. The cast matters because isdigit is undefined for a
          // negative char.
          EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[k])) || (text[k] >= 'a' && text[k] <= 'f'))
              << text;
        }
      }
      // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth,
      // where the variant bits 10xx leave just 8, 9, a or b.
      EXPECT_EQ(text[14], '4') << text;
      EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
      EXPECT_TRUE(seen.insert(text).second) << text;
      EXPECT_TRUE(Task_id::of_string(text).has_value());
    }
  }
}

TEST(Types_ids, TaskIdCheck) {
  // Mixed case on purpose: the accepted text must come back exactly as given, not lowercased.
  const std::string valid = "123e4567-E89B-42d3-a456-426614174000";
  // The first 36 characters decide. A tail such as "xyz" is accepted and kept, while 35 characters
  // are too few. The all-zero id passes, so the version digit is not checked on input. The other
  // rejects break one position each, such as "_" at index 23, or lack the hyphens.
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {valid, true},
      {valid + "xyz", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"123e4567e89b42d3a456426614174000", false},
      {valid.substr(0, 35), false},
      {"g" + valid.substr(1), false},
      {"123e4567-e89b-42d3-a456_426614174000", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto id = Task_id::of_string(c.text);
    if (c.accepted) {
      ASSERT_TRUE(id) << c.text;
      EXPECT_EQ(Task_id::to_string(*id), c.text);
    } else {
      ASSERT_FALSE(id) << c.text;
      // The error carries the rejected text unchanged, even when it is empty.
      EXPECT_EQ(id.error().text, c.text);
    }
  }
  // A workflow run id has no such check: of_string returns the id itself rather than a result that
  // can fail.
  EXPECT_EQ(Workflow_run_id::to_string(Workflow_run_id::of_string("")), "");
  EXPECT_EQ(Workflow_run_id::to_string(Workflow_run_id::of_string("any text")), "any text");
}

TEST(Types_ids, TaskIdCompareIsByteOrder) {
  // Reading from JSON skips the UUID check, which lets these cases use ids as short as one letter.
  auto id = [](const char* json) { return *Task_id::of_json(parse(json)); };
  EXPECT_LT(Task_id::compare(id(R"("a")"), id(R"("ab")")), 0);
  EXPECT_LT(Task_id::compare(id(R"("B")"), id(R"("a")")), 0);
  // In UTF-8 the accented letter starts with byte 0xC3, above 'z' at 0x7A. Comparing bytes as
  // signed chars would reverse this order.
  EXPECT_GT(Task_id::compare(id(R"("\u00e9")"), id(R"("z")")), 0);
  EXPECT_EQ(Task_id::compare(id(R"("x")"), id(R"("x")")), 0);
  EXPECT_TRUE(Task_id::equal(id(R"("x")"), id(R"("x")")));
  EXPECT_FALSE(Task_id::equal(id(R"("x")"), id(R"("X")")));
}

// One atom: bare when it reads back as itself, quoted and escaped otherwise.
TEST(Types_ids, TaskIdSexpIsOneAtom) {
  // A space, parenthesis, semicolon, quote, "#|" or control character forces quotes, and so does
  // empty text, which would otherwise leave no atom at all. UTF-8 bytes above ASCII stay bare.
  const std::pair<std::string, std::string> cases[] = {
      {"6f1c2a9e-0b7d-4c3e-9a51-2d8e4f6a7b90", "6f1c2a9e-0b7d-4c3e-9a51-2d8e4f6a7b90"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"x y", "\"x y\""},
      {"(a)", "\"(a)\""},
      {"", "\"\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\x01", "\"a\\nb\\001\""},
      {"a;b", "\"a;b\""},
      {"#|x", "\"#|x\""},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(Task_id::sexp_of_t(*Task_id::of_json(Json(text))), want) << text;
  }
}

TEST(Types_ids, JsonForms) {
  auto t = Task_id::of_json(parse(R"("not a uuid")"));
  ASSERT_TRUE(t);
  EXPECT_EQ(Task_id::to_json(*t).dump(), R"("not a uuid")");
  // A JSON value that is not a string fails with the type's path as the whole error.
  EXPECT_EQ(Task_id::of_json(parse("5")).error(), "Types.Task_id.t");
  EXPECT_EQ(Workflow_run_id::of_json(parse("null")).error(), "Types.Workflow_run_id.t");
  EXPECT_EQ(Session_id::of_json(parse(R"(["s"])")).error(), "Types.Session_id.t");
  auto s = Session_id::of_json(parse(R"("")"));
  ASSERT_TRUE(s);
  EXPECT_EQ(Session_id::to_json(*s).dump(), R"("")");
}

TEST(Types_errors, Text) {
  // Categories without a payload render as their name alone. The others add ": " and their text,
  // and the separator stays even when that text is empty.
  struct Case {
    error_category error;
    std::string text;
  } cases[] = {
      {error_category::Timeout{}, "Timeout"},
      {error_category::Rate_limited{}, "Rate_limited"},
      {error_category::Embedding_unsupported{}, "Embedding_unsupported"},
      {error_category::Invalid_input{"bad"}, "Invalid_input: bad"},
      {error_category::External_failure{"down"}, "External_failure: down"},
      {error_category::Permission_denied{""}, "Permission_denied: "},
      {error_category::Internal{"boom"}, "Internal: boom"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.error), c.text);
}

}  // namespace
}  // namespace vey::Types
