// Table helpers: a converter pair erased to functions on JSON text, so that
// one table can hold cases of many types.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "platform/json.hpp"

namespace vey::Types::testing {

// Reads `text` with the reader; the value's canonical text on success, the
// refusal text otherwise. Also checks that reading the written value back
// gives an equal value.
using Reread = std::expected<std::string, std::string> (*)(const Json&);

template <auto Of, auto To>
std::expected<std::string, std::string> reread(const Json& json) {
  auto value = Of(json);
  if (!value) return std::unexpected(value.error());
  std::string text = To(*value).dump();
  auto parsed = Json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  if (parsed) {
    auto again = Of(*parsed);
    EXPECT_TRUE(again.has_value()) << text;
    if (again) {
      EXPECT_TRUE(*again == *value) << text;
    }
  }
  return text;
}

inline Json parse(const std::string& text) {
  auto json = Json::parse(text);
  EXPECT_TRUE(json.has_value()) << text;
  return json ? *json : Json();
}

// A form that must read and be written back byte for byte, or, when
// `written` is given, be written back as that canonical text.
struct Good {
  Reread reader;
  std::string text;
  std::string written = {};
};

// An input that must be refused with exactly this text.
struct Bad {
  Reread reader;
  std::string text;
  std::string error;
};

inline void check(const Good& c) {
  auto out = c.reader(parse(c.text));
  ASSERT_TRUE(out.has_value()) << c.text << " refused: " << out.error();
  EXPECT_EQ(*out, c.written.empty() ? c.text : c.written);
}

inline void check(const Bad& c) {
  auto out = c.reader(parse(c.text));
  ASSERT_FALSE(out.has_value()) << c.text << " read as " << *out;
  EXPECT_EQ(out.error(), c.error) << c.text;
}

}  // namespace vey::Types::testing

// The reader/writer pair of a type with `<type>_of_json` and `<type>_to_json`.
#define VEY_RW(T) (&::vey::Types::testing::reread<&::vey::Types::T##_of_json, &::vey::Types::T##_to_json>)
