// The utility tools through their handlers.
#include <gtest/gtest.h>

#include <set>

#include "platform/digest.hpp"
#include "tools/utility_tools.hpp"
#include "unit/tools/tool_test_support.hpp"

namespace vey::Builtin_tools {
namespace {

using test::json;
using test::outcome;

// Gives the outcome of one call as text. An exception from the handler is not caught here, and the
// throw checks below rely on that.
std::string run(Types::handler_result (*handler)(const Json&, const Cancellation::token&), const char* input) {
  return outcome(test::call(handler, json(input)));
}

TEST(Utility_tools, Calculator) {
  // Whole results print with ".0", and a negative zero prints as "0.0". "2 - 3 - 4" and "64 / 4 /
  // 2" pin grouping from the left; from the right they would give 3 and 32. The product 1e300 *
  // 1e300 overflows to infinity, and infinity minus infinity is NaN, which is refused with the
  // same error as the infinity from 1 / 0.
  const std::pair<const char*, const char*> cases[] = {
      {"2 + 3 * 4", "14.0"},
      {"2*3", "6.0"},
      {"-5 + 3", "-2.0"},
      {"10 / 4", "2.5"},
      {"(2 + 3) * 4", "20.0"},
      {"2 - 3 - 4", "-5.0"},
      {"64 / 4 / 2", "8.0"},
      {"-(2 + 3) * -2", "10.0"},
      {"\t 1e3 \n", "1000.0"},
      {"1e-3", "0.001"},
      {"2.5E+2 - .5", "249.5"},
      {"((((1))))", "1.0"},
      {"-0", "0.0"},
      {"1e300 * 1e300 - 1e300 * 1e300", "ERROR Invalid_input: Result is not a finite number | Non-finite result"},
      {"1 / 0", "ERROR Invalid_input: Result is not a finite number | Non-finite result"},
      {"   ", "ERROR Invalid_input: Empty expression | Empty"},
  };
  for (const auto& [expression, want] : cases)
    EXPECT_EQ(outcome(test::call(calculator, Json::object({{"expression", Json(expression)}}))), want) << expression;

  // A valid beginning is not enough: "2 3" and "3 4)" fail because of what follows it. "0x10",
  // "inf" and "nan" are here because strtod would accept them, but the calculator does not.
  for (const char* malformed : {"2 3", "5 +", "2 * *", "(2 + 3", "2 + 3)", "()", "1e", "1.2.3", "0x10", "inf",
                                "nan", "2 ^ 3", "abc", "1 +\t", "3 4)"}) {
    EXPECT_EQ(outcome(test::call(calculator, Json::object({{"expression", Json(malformed)}}))),
              "ERROR Invalid_input: Failed to parse expression | Parse error")
        << malformed;
  }
  // Deep parentheses are refused, not recursed into.
  const std::string deep = std::string(100000, '(') + "1" + std::string(100000, ')');
  // The parentheses balance, so depth alone is the reason for the refusal; four levels pass in the
  // table above.
  EXPECT_EQ(outcome(test::call(calculator, Json::object({{"expression", Json(deep)}}))),
            "ERROR Invalid_input: Failed to parse expression | Parse error");
  EXPECT_EQ(run(calculator, "{}"), "ERROR Invalid_input: Empty expression | Empty");
  // A value of the wrong type, or an input that is no object, ends in an exception and not in an
  // error result, while an absent expression counts as empty.
  EXPECT_THROW(test::call(calculator, json(R"({"expression":5})")), std::invalid_argument);
  EXPECT_THROW(test::call(calculator, json("[]")), std::invalid_argument);
}

TEST(Utility_tools, TextTools) {
  // Holds its JSON quotes, so it can be spliced into an expected text as a complete string value.
  const char* sha256_abc = "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"";
  struct Case {
    Types::handler_result (*handler)(const Json&, const Cancellation::token&);
    const char* input;
    // Owns its text, because some rows are concatenated at run time and a pointer into such a
    // temporary would dangle.
    std::string want;
  };
  // echo returns its whole input as text when there is no string to echo. In string_stats a tab
  // does not separate words, so "a\tb\n" is one word, and lines are the line feeds plus one, so it
  // has two. url_encode works on UTF-8 bytes, which turns ü into %C3%BC. When decoding, a %
  // followed by two characters that are not both hex digits stays, and those two are dropped:
  // "%zz1" becomes "%1". A % at the very end stays as it is.
  const Case cases[] = {
      {echo, R"({"text":"hi"})", R"("hi")"},
      {echo, R"({"text":null})", R"("{\"text\":null}")"},
      {echo, "{}", R"("{}")"},
      {hash_text, R"({"text":"abc","algorithm":"MD5"})",
       R"({"hash":"900150983cd24fb0d6963f7d28e17f72","algorithm":"md5"})"},
      {hash_text, R"({"text":"abc"})", std::string(R"({"hash":)") + sha256_abc + R"(,"algorithm":"sha256"})"},
      {hash_text, R"({"text":"abc","algorithm":"whirlpool"})",
       std::string(R"({"hash":)") + sha256_abc + R"(,"algorithm":"whirlpool"})"},
      {hash_text, R"({"text":"abc","algorithm":"sha512"})",
       R"({"hash":")" + Digest::sha512_hex("abc") + R"(","algorithm":"sha512"})"},
      {string_stats, R"({"text":""})", R"({"characters":0,"words":0,"lines":1})"},
      {string_stats, R"({"text":"a\tb\n"})", R"({"characters":4,"words":1,"lines":2})"},
      {string_stats, R"({"text":"  one two\n\nthree  "})", R"({"characters":18,"words":3,"lines":3})"},
      {json_format, R"({"json":"{\"a\":[1,2.0]}"})", R"("{\n  \"a\": [\n    1,\n    2.0\n  ]\n}")"},
      {json_format, "{}", R"("{}")"},
      {json_format, R"({"json":"[1,2"})",
       "ERROR Invalid_input: Invalid JSON: JSON parse error at line 1, column 5: unexpected end of input | "
       "JSON parse error at line 1, column 5: unexpected end of input"},
      {convert_temperature, R"({"value":100})", R"({"value":212.0,"unit":"F","original_value":100.0,"original_unit":"C"})"},
      {convert_temperature, R"({"value":0,"from":"k","to":"c"})",
       R"({"value":-273.15,"unit":"C","original_value":0.0,"original_unit":"K"})"},
      {convert_temperature, R"({"value":"hot","to":"X"})",
       R"({"value":0.0,"unit":"X","original_value":0.0,"original_unit":"C"})"},
      {url_encode, R"({"text":"hello world/ü~"})", R"("hello%20world%2F%C3%BC~")"},
      {url_encode, R"({"text":"a%2Bb+c","decode":true})", R"("a+b c")"},
      {url_encode, R"({"text":"100%","decode":true})", R"("100%")"},
      {url_encode, R"({"text":"%zz1","decode":true})", R"("%1")"},
      {url_encode, R"({"text":"%4_x","decode":true})", R"("%x")"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.handler, c.input), c.want) << c.input;
  // A wrong type throws for from and decode, whereas the text "hot" for value in the table above
  // reads as 0.0.
  EXPECT_THROW(run(convert_temperature, R"({"from":1})"), std::invalid_argument);
  EXPECT_THROW(run(url_encode, R"({"decode":"yes"})"), std::invalid_argument);
}

TEST(Utility_tools, TimeAndIdentifiers) {
  const std::string time = test::success(test::call(get_time, json("{}"))).as_string();
  // Twenty characters fit YYYY-MM-DDTHH:MM:SSZ, which leaves no room for a fraction of a second.
  EXPECT_EQ(time.size(), 20u);
  EXPECT_EQ(time[4], '-');
  EXPECT_EQ(time[10], 'T');
  EXPECT_TRUE(time.ends_with("Z"));
  const std::string uuid = test::success(test::call(generate_uuid, json("{}"))).as_string();
  EXPECT_EQ(uuid.size(), 36u);
  // In the 8-4-4-4-12 layout index 14 starts the third group, and that digit is the UUID version.
  EXPECT_EQ(uuid[14], '4');
}

TEST(Utility_tools, Passwords) {
  const auto password = [](const char* input) { return test::success(test::call(generate_password, json(input))).as_string(); };
  // Lengths are clamped: 2 is raised to 4 and 1000 is cut to 128. Without a length the password
  // has 16 characters.
  EXPECT_EQ(password(R"({"length":2})").size(), 4u);
  EXPECT_EQ(password(R"({"length":1000})").size(), 128u);
  EXPECT_EQ(password("{}").size(), 16u);
  // Every character of the alphabet turns up, and only those.
  std::set<char> seen;
  // 60 passwords of 128 characters make 7680 draws, about 124 for each of 62 characters, so with
  // even drawing a missing one is practically impossible.
  for (int i = 0; i < 60; ++i)
    for (char c : password(R"({"length":128,"include_symbols":false})")) seen.insert(c);
  // 26 upper-case letters, 26 lower-case letters and 10 digits.
  EXPECT_EQ(seen.size(), 62u);
  // The cast is needed because isalnum is undefined for negative char values.
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
  // Characters left over from the first run would hide letters or digits missing in the second.
  seen.clear();
  for (int i = 0; i < 60; ++i)
    for (char c : password(R"({"length":128})")) seen.insert(c);
  // The 62 from before plus eight symbols, which are included when include_symbols is absent.
  EXPECT_EQ(seen.size(), 70u);
}

}  // namespace
}  // namespace vey::Builtin_tools
