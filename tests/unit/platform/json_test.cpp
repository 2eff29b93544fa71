/*
 * Checks the Json type from both ends: how text becomes values, how values become text again, and
 * how values behave when copied, moved, changed and shared between threads. Many tests walk a
 * table of cases, with a trace naming the case where a failure would otherwise be hard to place.
 * Reading and writing check each other, since written text is often read back through one helper
 * that turns a refusal into a test failure and a null value. The printing hook stands in the
 * namespace of Json itself, where GoogleTest finds it by argument-dependent lookup. The tests
 * share no changing state, so they can run in any order.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vey {

// Readable failure messages for values.
static void PrintTo(const Json& j, std::ostream* os) { *os << j.write_indented(); }

namespace {

using namespace std::string_literals;

// A refused text is recorded with EXPECT, which does not leave the function, and null is returned
// so the calling test can go on. The ASSERT forms cannot be used here because they need a function
// returning void.
Json parsed(std::string_view text) {
  auto r = Json::parse(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r ? *r : Json();
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// The spelling decides between integer and float: any fraction or exponent makes a float, so 1e0
// is a float although its value is whole. The size then decides between int and bigint, and a
// bigint keeps every digit.
TEST(Json, NumbersKeepTheirKinds) {
  struct Case {
    std::string text;
    Json expected;
  };
  // The int range is -2^62 to 2^62 - 1, narrower than 64 bits, so 4611686018427387904 is already a
  // bigint. Digits and exponent have to be combined before a float is judged too large or too
  // small: 400 zeros after the point and then 1e300 mean 1e-401 times 1e300, which is 1e-101 and
  // not zero. Likewise 1 with 400 zeros and e-10 is 1e390, which becomes infinity.
  const Case cases[] = {
      {"0", Json(0)},
      {"-0", Json(0)},
      {"17", Json(17)},
      {"-17", Json(-17)},
      {"999999999999999999", Json(999999999999999999LL)},
      {"4611686018427387903", Json(Json::kIntMax)},
      {"-4611686018427387904", Json(Json::kIntMin)},
      {"4611686018427387904", Json::bigint("4611686018427387904")},
      {"-4611686018427387905", Json::bigint("-4611686018427387905")},
      {"9223372036854775807", Json::bigint("9223372036854775807")},
      {"9999999999999999999", Json::bigint("9999999999999999999")},
      {"18446744073709551616", Json::bigint("18446744073709551616")},
      {"-123123123123123123123123123123", Json::bigint("-123123123123123123123123123123")},
      {"1.0", Json(1.0)},
      {"1e0", Json(1.0)},
      {"1E+2", Json(100.0)},
      {"-1.5e-3", Json(-0.0015)},
      {"0.1", Json(0.1)},
      {"123456789012345678901234567890.5", Json(123456789012345678901234567890.5)},
      {"1e400", Json(kInf)},
      {"-1e400", Json(-kInf)},
      {"0.4e00669999999999999999999999999999999999999", Json(kInf)},
      {"1" + std::string(400, '0') + "e-10", Json(kInf)},
      {"1e-400", Json(0.0)},
      {"123.456e-789", Json(0.0)},
      {"0." + std::string(400, '0') + "1e300", Json(1e-101)},
      {"0." + std::string(400, '0') + "1", Json(0.0)},
      {"100000000000000000000000e-30", Json(1e-7)},
      {"4.9e-324", Json(5e-324)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    Json j = parsed(c.text);
    // The kind is compared on its own first, so a value read as the wrong kind is reported as that
    // and not just as unequal.
    EXPECT_EQ(j.kind(), c.expected.kind());
    EXPECT_EQ(j, c.expected);
  }
  // Zero and negative zero compare equal as doubles, so only the sign bit shows that the minus
  // survived, also when a tiny number underflows. The integer text -0 has no such sign and reads
  // as plain 0.
  EXPECT_TRUE(std::signbit(parsed("-0.0").as_float()));
  EXPECT_TRUE(std::signbit(parsed("-1e-400").as_float()));
  EXPECT_FALSE(std::signbit(parsed("1e-400").as_float()));
  EXPECT_NE(parsed("1"), parsed("1.0"));
  EXPECT_NE(parsed("1"), parsed("1e0"));
  EXPECT_EQ(parsed("1.0"), parsed("1e0"));
  // Both texts stand for 2^62, one as a bigint and one as a float. Equality does not cross kinds,
  // even where the numbers agree.
  EXPECT_NE(parsed("4611686018427387904"), parsed("4611686018427387904.0"));
}

TEST(Json, IntegerConstructorsAndNumberAsDouble) {
  EXPECT_TRUE(Json(Json::kIntMax).is_int());
  EXPECT_TRUE(Json(Json::kIntMin).is_int());
  // The constructors choose the kind by value and not by the C++ type passed in. One step past
  // either limit gives a bigint, while a uint64_t that holds kIntMax still gives an int.
  EXPECT_EQ(Json(Json::kIntMax + 1), Json::bigint("4611686018427387904"));
  EXPECT_EQ(Json(Json::kIntMin - 1), Json::bigint("-4611686018427387905"));
  EXPECT_EQ(Json(std::numeric_limits<std::int64_t>::min()), Json::bigint("-9223372036854775808"));
  EXPECT_EQ(Json(std::numeric_limits<std::uint64_t>::max()), Json::bigint("18446744073709551615"));
  EXPECT_EQ(Json(static_cast<std::uint64_t>(Json::kIntMax)).as_int(), Json::kIntMax);
  EXPECT_EQ(Json(static_cast<unsigned char>(200)).as_int(), 200);
  EXPECT_EQ(Json(static_cast<short>(-5)).as_int(), -5);
  EXPECT_TRUE(Json(true).as_bool());

  EXPECT_EQ(Json(-3).number_as_double(), -3.0);
  EXPECT_EQ(Json(2.5).number_as_double(), 2.5);
  EXPECT_EQ(Json::bigint("18446744073709551616").number_as_double(), 18446744073709551616.0);
  // A bigint of 401 digits lies beyond the largest double, about 1.8e308, so the conversion
  // answers infinity with the right sign instead of failing.
  EXPECT_EQ(Json::bigint("1" + std::string(400, '0')).number_as_double(), kInf);
  EXPECT_EQ(Json::bigint("-1" + std::string(400, '0')).number_as_double(), -kInf);
}

TEST(Json, ReadsStringBytes) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  // An escaped surrogate pair joins into one character: D83D and DE00 give 0x10000 + 0xF400 +
  // 0x200 = U+1F600, four bytes in UTF-8. A half without its partner becomes U+FFFD, the bytes EF
  // BF BD, and whatever follows it is read afresh, so in D800 D800 DC00 only the first half is
  // replaced and the other two pair up. The same surrogate given as raw bytes, ED A0 80, is left
  // alone. The s suffix on the NUL case keeps the zero byte, which a plain literal would end at.
  const Case cases[] = {
      {R"("abc")", "abc"},
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", "\0"s},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {R"("\uDd1e\uD834")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud800\n")", "\xEF\xBF\xBD\n"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      // Bytes that are not valid UTF-8 are kept as they are.
      {"\"\xFF\xFE\"", "\xFF\xFE"},
      {"\"\xC3\"", "\xC3"},
      {"\"\xE6\x97\xA5\xD1\x88\xFA\"", "\xE6\x97\xA5\xD1\x88\xFA"},
      {"\"\xC0\xAF\xE0\x80\xAF\"", "\xC0\xAF\xE0\x80\xAF"},
      {"\"\xED\xA0\x80\"", "\xED\xA0\x80"},
      {"\"\xF4\xBF\xBF\xBF\"", "\xF4\xBF\xBF\xBF"},
      {"\"\x7F\"", "\x7F"},
      {"\"" + std::string(40, 'a') + "\\n" + std::string(40, '\xE9') + "\\\"\"",
       std::string(40, 'a') + "\n" + std::string(40, '\xE9') + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Json j = parsed(c.text);
    ASSERT_TRUE(j.is_string());
    EXPECT_EQ(j.as_string(), c.bytes);
    // Keys take the same path.
    Json o = parsed("{" + c.text + ":1}");
    // This must stop the test on failure, as the next line takes the first member without looking.
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o.as_object()[0].first, c.bytes);
  }
}

TEST(Json, RefusesWithPositionAndReason) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Lines and columns start at 1 and columns count bytes, so the lone byte E9 takes one column.
  // Input that ends too soon is reported one past its last byte. A bad number or literal is
  // reported where it starts, a bad escape at its backslash: in the case with D800 followed by
  // ZZZZ the second backslash is byte 9. The text 01 fails only at its 1, because 0 is already a
  // whole number.
  const Case cases[] = {
      {"", "line 1, column 1: unexpected end of input"},
      {"  \n ", "line 2, column 2: unexpected end of input"},
      {"[1,]", "line 1, column 4: unexpected character ']'"},
      {"[1 2]", "line 1, column 4: expected ',' or ']'"},
      {"[1", "line 1, column 3: unexpected end of input"},
      {R"({"a" 1})", "line 1, column 6: expected ':'"},
      {R"({"a":1,})", "line 1, column 8: expected a string key"},
      {R"({"a":1 "b":2})", "line 1, column 8: expected ',' or '}'"},
      {"{1:2}", "line 1, column 2: expected a string key"},
      {"[\n  01]", "line 2, column 4: expected ',' or ']'"},
      {"[\r\n1,\n\n  x]", "line 4, column 3: unexpected character 'x'"},
      {"-", "line 1, column 1: invalid number"},
      {"[-x]", "line 1, column 2: invalid number"},
      {"1.", "line 1, column 1: invalid number"},
      {"1.e5", "line 1, column 1: invalid number"},
      {"1e", "line 1, column 1: invalid number"},
      {"1e+", "line 1, column 1: invalid number"},
      {".5", "line 1, column 1: unexpected character '.'"},
      {"+1", "line 1, column 1: unexpected character '+'"},
      {"0x1", "line 1, column 2: unexpected text after the value"},
      {"NaN", "line 1, column 1: unexpected character 'N'"},
      {"tru", "line 1, column 1: invalid literal"},
      {"nul", "line 1, column 1: invalid literal"},
      {"[truex]", "line 1, column 6: expected ',' or ']'"},
      {"\"abc", "line 1, column 5: unterminated string"},
      {"\"abc\\", "line 1, column 6: unterminated string"},
      {"\"a\tb\"", "line 1, column 3: control character in string"},
      {"\"a\nb\"", "line 1, column 3: control character in string"},
      {R"(["\x"])", "line 1, column 3: invalid escape sequence"},
      {R"(["\u12"])", "line 1, column 3: invalid \\u escape"},
      {R"(["\uD800\uZZZZ"])", "line 1, column 9: invalid \\u escape"},
      {"[1] x", "line 1, column 5: unexpected text after the value"},
      {"\xEF\xBB\xBF{}", "line 1, column 1: unexpected byte 0xEF"},
      {"[\x0C]", "line 1, column 2: unexpected byte 0x0C"},
      {"\"\xE9\x00\""s, "line 1, column 3: control character in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Json::parse(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "JSON parse error at " + c.error);
  }
}

TEST(Json, FloatText) {
  struct Case {
    double value;
    const char* text;
  };
  // The texts have up to 16 significant digits, and 17 where 16 would not read back as the same
  // double, as for 0.30000000000000004. This is not the shortest form: 1e23 is written
  // 9.999999999999999e+22. Whole numbers get .0 so that they read back as floats, and the exponent
  // form starts at 1e16 and has at least two exponent digits.
  const Case cases[] = {
      {1e15, "1000000000000000.0"},
      {1e23, "9.999999999999999e+22"},
      {5e-324, "4.940656458412465e-324"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {1e-7, "1e-07"},
      {0.30000000000000004, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Json::float_text(c.value), c.text);
    EXPECT_EQ(Json(c.value).dump(), c.text);
  }
}

TEST(Json, FloatTextReadsBackForRandomDoubles) {
  // The fixed seed gives the same doubles on every run, so a failure can be repeated. Random bit
  // patterns, unlike random numbers from a range, reach all exponents, including subnormals;
  // infinities and NaNs also turn up and are skipped, having no JSON text.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string text = Json::float_text(d);
    Json back = parsed(text);
    // Comparing the numbers alone would miss a text such as 5 for 5.0, which reads back as an int.
    ASSERT_TRUE(back.is_float()) << text;
    ASSERT_EQ(back.as_float(), d) << text;
  }
}

TEST(Json, WritesStringBytes) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Only the quote, the backslash and bytes below 0x20 are escaped; the slash, 0x7F and everything
  // above pass through unchanged, valid UTF-8 or not. In the last case each 0x1F grows from one
  // byte to six, so 600,001 bytes become 2,100,004 with the quotes. An output buffer sized by the
  // input alone would be far too small.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\0\x01\x1f"s, R"("\u0000\u0001\u001f")"},
      {"\x7F\x80\xFF\xC3\xA9", "\"\x7F\x80\xFF\xC3\xA9\""},
      {std::string(20, 'x') + "\"" + std::string(20, 'y') + "\x1b",
       "\"" + std::string(20, 'x') + "\\\"" + std::string(20, 'y') + "\\u001b\""},
      {std::string(300'000, 'a') + "\n" + std::string(300'000, '\x1f'),
       "\"" + std::string(300'000, 'a') + "\\n" + [] {
         std::string escaped;
         for (int i = 0; i < 300'000; ++i) escaped += "\\u001f";
         return escaped;
       }() + "\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Json(c.bytes).dump(), c.text);
    EXPECT_EQ(Json(c.bytes).write_indented(), c.text);
    EXPECT_EQ(parsed(c.text).as_string(), c.bytes);
  }
}

TEST(Json, CompactAndIndentedForms) {
  Json v = Json::object({
      {"n", nullptr},
      {"b", false},
      {"i", -7},
      {"big", Json::bigint("123456789012345678901")},
      {"f", 2.0},
      {"s", "x"},
      {"a", Json::array({1, Json::array(), Json::object()})},
      {"o", Json::object({{"k", Json::array({true})}})},
  });
  EXPECT_EQ(v.dump(),
            R"({"n":null,"b":false,"i":-7,"big":123456789012345678901,"f":2.0,"s":"x",)"
            R"("a":[1,[],{}],"o":{"k":[true]}})");
  // Each level indents by two spaces, empty containers stay closed on one line, and no newline
  // follows the last bracket.
  EXPECT_EQ(v.write_indented(), R"({
  "n": null,
  "b": false,
  "i": -7,
  "big": 123456789012345678901,
  "f": 2.0,
  "s": "x",
  "a": [
    1,
    [],
    {}
  ],
  "o": {
    "k": [
      true
    ]
  }
})");
  EXPECT_EQ(Json::array().write_indented(), "[]");
  EXPECT_EQ(Json::object().dump(), "{}");
  EXPECT_EQ(Json().write_indented(), "null");
  EXPECT_EQ(parsed(v.write_indented()), v);
}

TEST(Json, NonFiniteFloats) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double value;
    const char* indented;
  };
  // The three ways of writing differ here: write() returns an error, dump() throws, and
  // write_indented() puts in a word that JSON does not have. Indented text is therefore for
  // reading by people, and can be refused by the parser when it holds such a value.
  const Case cases[] = {{nan, "NaN"}, {kInf, "Infinity"}, {-kInf, "-Infinity"}};
  for (const auto& c : cases) {
    Json v = Json::array({1, c.value});
    EXPECT_EQ(v.write().error(), "cannot write a non-finite float as JSON");
    EXPECT_THROW(v.dump(), std::invalid_argument);
    EXPECT_EQ(v.write_indented(), "[\n  1,\n  "s + c.indented + "\n]");
  }
  EXPECT_NE(Json(nan), Json(nan));
}

// What the compact writer refuses, and text that is no UTF-8, are found and
// named by their JSON Pointer; the walk that finds a non-finite float also
// measures the value's depth.
TEST(Json, PlacesOfNonFiniteFloatsAndNonUtf8Texts) {
  struct Case {
    Json value;
    std::optional<std::string> non_finite, non_utf8;
    int depth;
  };
  const Json bad_text("\xFF\xFE");
  // An empty pointer names the value itself, while nullopt means nothing was found. Where several
  // places qualify, the first in document order is named. Inside a key, ~ is written ~0 and / is
  // written ~1, so the key a/b appears as a~1b. Depth counts nested containers, empty ones too,
  // and a scalar has depth 0: the last case reaches 5 through the outer array, three arrays and an
  // object.
  const Case cases[] = {
      {parsed(R"({"a":[1,2.5,"\u00e9",{"b":null}],"c":1e300,"d":123456789012345678901234567890})"), std::nullopt,
       std::nullopt, 3},
      {Json(kInf), "", std::nullopt, 0},
      {bad_text, std::nullopt, "", 0},
      {parsed(R"({"a":[1,{"b":[0,-1e400]}],"c":1e400})"), "/a/1/b/1", std::nullopt, 4},
      {parsed(R"({"a/b":{"m~n":[1e999]}})"), "/a~1b/m~0n/0", std::nullopt, 3},
      {Json::object({{"x", Json::array({1, "ok", bad_text})}, {"y", Json(-kInf)}}), "/y", "/x/2", 2},
      {Json::object({{"fine", 1}, {"\xC3", Json::object()}}), std::nullopt, "/\xC3", 2},
      {Json::array({Json::array(), Json::object(), Json(std::numeric_limits<double>::quiet_NaN())}), "/2",
       std::nullopt, 2},
      {parsed("[[[]],[[[{}]]],1e999]"), "/2", std::nullopt, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.write_indented());
    EXPECT_EQ(c.value.non_finite_at(), c.non_finite);
    EXPECT_EQ(c.value.non_utf8_at(), c.non_utf8);
    // Only a non-finite float stops the compact writer; text that is not UTF-8 does not.
    EXPECT_EQ(c.value.write().has_value(), !c.non_finite.has_value());
    const auto shape = c.value.shape();
    EXPECT_EQ(shape.non_finite_at, c.non_finite);
    EXPECT_EQ(shape.depth, c.depth);
  }
}

// Large texts take another path to their buffer than small ones.
TEST(Json, LargeTextsMatchTheirPieces) {
  Json compact_parts = Json::array();
  Json scalars = Json::array();
  std::string compact = "[", indented = "[";
  for (int i = 0; i < 20000; ++i) {
    // The four kinds take turns, so large output mixes floats, strings with escapes and raw bytes,
    // ints and bigints. The LL factor is needed because the products reach about -20 billion, past
    // 32 bits.
    Json scalar = i % 4 == 0   ? Json(i * 1.000001)
                  : i % 4 == 1 ? Json(std::string(i % 50, 'x') + "\"\n\x01\xE9")
                  : i % 4 == 2 ? Json(-i * 1000003LL)
                               : Json::bigint("123456789012345678901234567890");
    Json nested = Json::object({{"k\t" + std::to_string(i), Json::array({scalar, nullptr})}});
    // The expected texts are put together from small pieces written one at a time. Both must be
    // taken before the values are moved into the large arrays below.
    compact += (i ? "," : "") + nested.dump();
    indented += (i ? ",\n  " : "\n  ") + scalar.write_indented();
    compact_parts.push_back(std::move(nested));
    scalars.push_back(std::move(scalar));
  }
  compact += "]";
  indented += "\n]";
  // Guards the purpose of the test: with a small text the comparisons below would pass without
  // reaching the large path.
  ASSERT_GT(compact.size(), 500'000u);
  EXPECT_EQ(compact_parts.dump(), compact);
  EXPECT_EQ(scalars.write_indented(), indented);
  EXPECT_EQ(parsed(compact), compact_parts);
}

TEST(Json, CompactTextRoundTrips) {
  // Each text is already in the writer's own form, such as 1e-07 and not 1e-7, so writing it again
  // must give the same bytes. A new entry in another spelling would fail even if it were read
  // correctly.
  const char* texts[] = {
      "null",
      "true",
      "\"\"",
      "[]",
      "{}",
      "-0.0",
      "1e+16",
      "4.940656458412465e-324",
      "4611686018427387904",
      "-4611686018427387905",
      "[1,-2,3.5,\"x\",null,false,[[]],{\"\":{}}]",
      R"({"role":"user","content":[{"type":"text","text":"h)" "\xC3\xA9" R"(\n\"q\""}],"n":[0,1.0,1e-07]})",
      R"({"a":1,"a":2,"b":{"a":3}})",
  };
  for (const char* text : texts) {
    Json v = parsed(text);
    EXPECT_EQ(v.dump(), text);
    EXPECT_EQ(parsed(v.write_indented()), v) << text;
  }
}

TEST(Json, ObjectKeepsOrderAndDuplicateKeys) {
  Json v = parsed(R"({"b":1,"a":2,"b":3})");
  ASSERT_EQ(v.size(), 3u);
  const auto& m = v.as_object();
  EXPECT_EQ(m[0].first, "b");
  EXPECT_EQ(m[1].first, "a");
  EXPECT_EQ(m[2].first, "b");
  // find() answers the first member with the key and find_last() the last. On a missing key, or on
  // a value that is no object, find() answers a null pointer.
  EXPECT_EQ(*v.find("b"), Json(1));
  EXPECT_EQ(*v.find_last("b"), Json(3));
  EXPECT_EQ(v.find("c"), nullptr);
  EXPECT_EQ(Json(1).find("b"), nullptr);
  EXPECT_EQ(v.dump(), R"({"b":1,"a":2,"b":3})");
  // Member order is part of equality, so the same members in another order make a different
  // object.
  EXPECT_NE(parsed(R"({"a":1,"b":2})"), parsed(R"({"b":2,"a":1})"));

  *v.find("a") = Json("changed");
  EXPECT_EQ(v.dump(), R"({"b":1,"a":"changed","b":3})");
}

TEST(Json, ValuesCopyDeeplyAndMoveOut) {
  Json original = parsed(R"({"list":[1,{"s":"text"}],"x":null})");
  Json copy = original;
  EXPECT_EQ(copy, original);
  copy.as_object()[0].second.as_array()[1].push_back("t", 2);
  EXPECT_NE(copy, original);
  EXPECT_EQ(original.dump(), R"({"list":[1,{"s":"text"}],"x":null})");

  Json moved = std::move(copy);
  // Json promises more than the usual unspecified state after a move: the source is null, and the
  // test reads it on purpose.
  EXPECT_TRUE(copy.is_null());
  EXPECT_EQ(moved.dump(), R"({"list":[1,{"s":"text","t":2}],"x":null})");

  // Assigning a value from inside itself, by copy and by move.
  Json a = original;
  // The source lives inside the target, so the old contents may not be released before the source
  // has been taken. The move and the plain self-assignment below carry the same risk.
  a = a.as_object()[0].second;
  EXPECT_EQ(a.dump(), R"([1,{"s":"text"}])");
  a = std::move(a.as_array()[1]);
  EXPECT_EQ(a.dump(), R"({"s":"text"})");
  a = a;
  EXPECT_EQ(a.dump(), R"({"s":"text"})");
}

// Copies share their parts: copying a large value costs no more than a small one.
TEST(Json, CopiesShareTheirContents) {
  Json::Array numbers(100'000, Json(7));
  Json original = Json::object({{"numbers", Json(std::move(numbers))}, {"text", std::string(1000, 't')}});
  const Json copy = original;
  // The addresses are compared through const access. Non-const access hands out a reference that
  // may be written through, so it has to give this value parts of its own first, and the addresses
  // would then differ.
  const Json& before = std::as_const(original);
  EXPECT_EQ(&copy.as_object(), &before.as_object());
  EXPECT_EQ(&copy.find("numbers")->as_array(), &before.find("numbers")->as_array());
  EXPECT_EQ(&copy.find("text")->as_string(), &before.find("text")->as_string());
  Json parsed_once = parsed(R"({"a":[1,2,3],"s":"long enough not to be short"})");
  Json assigned;
  assigned = parsed_once;
  EXPECT_EQ(&std::as_const(assigned).as_object(), &std::as_const(parsed_once).as_object());
  // Shared or not, a NaN inside differs from itself.
  const Json with_nan = Json::array({1, std::nan("")});
  const Json nan_copy = with_nan;
  // The two values share one array, so an equality that took the same address to mean equal would
  // wrongly pass them as the same.
  EXPECT_NE(nan_copy, with_nan);
}

// Each way to change a value changes only that value, never a copy made
// before, in either direction, at any depth.
TEST(Json, ChangingACopyLeavesTheOthers) {
  const std::string text = R"({"list":[1,{"s":"text"}],"name":"n","x":null})";
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* changed;
  };
  // Each change is paired with the whole text expected after it. The last one moves a member out
  // of a value whose parts are shared: the member becomes null there, but the contents may not be
  // taken from the other holders.
  const Case cases[] = {
      {"push_back member", [](Json& j) { j.push_back("y", 1); },
       R"({"list":[1,{"s":"text"}],"name":"n","x":null,"y":1})"},
      {"nested push_back", [](Json& j) { j.as_object()[0].second.push_back(2); },
       R"({"list":[1,{"s":"text"},2],"name":"n","x":null})"},
      {"deep member", [](Json& j) { j.find("list")->as_array()[1].as_object()[0].second = "new"; },
       R"({"list":[1,{"s":"new"}],"name":"n","x":null})"},
      {"string in place", [](Json& j) { j.find("name")->as_string() += "m"; },
       R"({"list":[1,{"s":"text"}],"name":"nm","x":null})"},
      {"erase", [](Json& j) { j.as_object().erase(j.as_object().begin()); }, R"({"name":"n","x":null})"},
      {"replace", [](Json& j) { j = Json::array({1}); }, "[1]"},
      {"move out", [](Json& j) { Json taken = std::move(*j.find("list")); }, R"({"list":null,"name":"n","x":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json original = parsed(text);
    Json copy = original;
    // A third holder, of a nested part only, shows that a change deep inside one value does not
    // reach someone who kept just that part. It is taken through const access so that the original
    // is not separated from its copy beforehand.
    Json inner = *std::as_const(original).find("list");
    c.change(copy);
    EXPECT_EQ(copy.dump(), c.changed);
    EXPECT_EQ(original.dump(), text);
    EXPECT_EQ(inner.dump(), R"([1,{"s":"text"}])");

    // The other direction: here the value that was copied from is changed, and the copy has to
    // stay as it was.
    Json other = parsed(text);
    Json kept = other;
    c.change(other);
    EXPECT_EQ(other.dump(), c.changed);
    EXPECT_EQ(kept.dump(), text);
  }
}

// Copies of one value used, changed and dropped on many threads at once.
TEST(Json, SharedPartsOnManyThreads) {
  Json::Array rows;
  for (int i = 0; i < 200; ++i) rows.push_back(Json::object({{"i", i}, {"s", std::string(40, 'a' + i % 26)}}));
  const Json shared = Json::object({{"rows", Json(std::move(rows))}});
  const std::string text = shared.dump();
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run. The
      // rest is captured by reference and outlives them, since they are joined within the same
      // round.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) {
          Json copy = shared;
          Json row = copy.find("rows")->as_array()[static_cast<std::size_t>(i % 200)];
          // Every third pass changes a row inside the copy and every fifth a string in the row
          // taken from it, so passes such as 0 and 15 do both. Other threads are meanwhile reading
          // and copying the same parts.
          if (i % 3 == 0) copy.find("rows")->as_array()[0].push_back("t", t);
          if (i % 5 == 0) row.find("s")->as_string() += "x";
          // The shared value is only read through const access, and must give its first text at
          // every moment, not just at the end. Mismatches go into an atomic counter as eight
          // threads may add at once, and are judged after the join.
          if (!(std::as_const(shared).find("rows")->size() == 200 && shared.dump() == text)) ++mismatches;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
  }
  EXPECT_EQ(shared.dump(), text);
}

TEST(Json, PushBackTurnsNullIntoContainer) {
  Json arr;
  // The first push_back decides what a null becomes: one argument makes an array, a key and a
  // value make an object. It returns the value itself, so calls can be chained.
  arr.push_back(1).push_back("two");
  EXPECT_EQ(arr.dump(), R"([1,"two"])");
  Json obj;
  // A key that is already there is added again and not replaced, so the object ends up with two
  // members.
  obj.push_back("k", Json::array()).push_back("k", 1.5);
  EXPECT_EQ(obj.dump(), R"({"k":[],"k":1.5})");
  EXPECT_EQ(obj.size(), 2u);
  // size() counts the elements of a container; for a string it is 0 and not the length.
  EXPECT_EQ(Json("s").size(), 0u);
}

}  // namespace
}  // namespace vey
