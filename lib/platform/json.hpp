// The system's one JSON value, with its reader and its two writers.
//
// Kinds: null, boolean, integer (the 63-bit range kIntMin..kIntMax), big
// integer (an integer literal outside that range, kept as its decimal text),
// float, string (bytes, not necessarily valid UTF-8), array, object (members in
// text order, duplicate keys kept).
//
// A value is 16 bytes: null, booleans and numbers in place, strings, big
// integers, arrays and objects in a separately allocated part that copies
// share. Copying is therefore constant time, and a value behaves as a plain
// value all the same: a non-const accessor (and push_back) first gives the
// value a part of its own, one level deep, when the part is shared. So a
// reference obtained from a non-const accessor is for changes made before the
// value is next copied: a copy taken afterwards shares what the reference
// changes.
//
// Threads: distinct values may be used on distinct threads freely, also when
// they share parts; one value may be read by several threads at once through
// its const operations, while a non-const operation needs the value to itself.
// Comparison, destruction and writing are safe for any value the reader
// accepts (nesting up to kMaxDepth) and do not recurse on the machine stack in
// proportion to the depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vey {

class Json {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, Bigint, Float, String, Array, Object };
  using Array = std::vector<Json>;
  using Member = std::pair<std::string, Json>;
  using Object = std::vector<Member>;

  static constexpr std::int64_t kIntMin = -4611686018427387904LL;
  static constexpr std::int64_t kIntMax = 4611686018427387903LL;
  // Deepest nesting of arrays and objects the reader accepts.
  static constexpr int kMaxDepth = 10000;

  Json() noexcept;
  Json(std::nullptr_t) noexcept;
  // Any integral type except bool and char types. A value outside
  // kIntMin..kIntMax becomes a big integer holding its decimal text.
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char> && !std::is_same_v<I, wchar_t> &&
                                          !std::is_same_v<I, char8_t> && !std::is_same_v<I, char16_t> &&
                                          !std::is_same_v<I, char32_t>,
                                      int> = 0>
  Json(I i) : Json(from_integer(static_cast<long long>(i), std::is_signed_v<I>, static_cast<unsigned long long>(i))) {}
  template <class B, std::enable_if_t<std::is_same_v<B, bool>, int> = 0>
  Json(B b) noexcept : Json(from_bool(b)) {}
  Json(double d) noexcept;
  Json(std::string s);
  Json(std::string_view s);
  Json(const char* s);
  Json(Array a);
  Json(Object o);

  // A big integer from its decimal text (an optional '-' then digits; not checked).
  static Json bigint(std::string digits);
  static Json array(std::initializer_list<Json> elements = {});
  static Json object(std::initializer_list<Member> members = {});

  Json(const Json& other);
  Json(Json&& other) noexcept;
  Json& operator=(const Json& other);
  Json& operator=(Json&& other) noexcept;
  ~Json();

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  bool is_bool() const noexcept { return kind_ == Kind::Bool; }
  bool is_int() const noexcept { return kind_ == Kind::Int; }
  bool is_float() const noexcept { return kind_ == Kind::Float; }
  // Int, Bigint or Float.
  bool is_number() const noexcept {
    return kind_ == Kind::Int || kind_ == Kind::Bigint || kind_ == Kind::Float;
  }
  bool is_string() const noexcept { return kind_ == Kind::String; }
  bool is_array() const noexcept { return kind_ == Kind::Array; }
  bool is_object() const noexcept { return kind_ == Kind::Object; }

  // Accessors. Precondition (asserted): the value has the named kind. The
  // non-const ones unshare first (see the top of this file).
  bool as_bool() const;
  std::int64_t as_int() const;
  double as_float() const;
  // The decimal text of a big integer.
  const std::string& bigint_digits() const;
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Any number as the nearest double (Int, Bigint or Float); precondition is_number().
  double number_as_double() const;

  // Object lookup. Null when this is not an object or has no such key.
  // `find` returns the first member with the key, `find_last` the last; the
  // non-const `find` unshares the object first.
  const Json* find(std::string_view key) const noexcept;
  Json* find(std::string_view key);
  const Json* find_last(std::string_view key) const noexcept;

  // Appends a member to an object (a null value becomes an empty object first).
  Json& push_back(std::string key, Json value);
  // Appends an element to an array (a null value becomes an empty array first).
  Json& push_back(Json value);
  // Elements of an array or members of an object; 0 otherwise.
  std::size_t size() const noexcept;

  // Structural equality: same kind and same contents; objects compare their
  // member sequences in order. Float comparison is ==, so NaN != NaN.
  friend bool operator==(const Json& a, const Json& b);

  // Reads one JSON text: strict syntax, surrounding whitespace allowed, nothing
  // after the value. Integer literals within kIntMin..kIntMax are Int, beyond it
  // Bigint; a literal with a fraction or exponent is Float. String bytes >= 0x80
  // are kept as they are; \u escapes become UTF-8, a lone surrogate U+FFFD.
  // A float literal beyond the double range reads as the nearest double the
  // rounding gives: +-infinity for an overflow, +-0 for an underflow.
  // Error text: "JSON parse error at line L, column C: <reason>" (L counts line
  // feeds, C counts bytes, both from 1). Nesting beyond kMaxDepth is an error.
  static std::expected<Json, std::string> parse(std::string_view text);
  // The same with nesting up to `max_depth` levels: for the system's own
  // stored forms, which wrap values that the reader accepted in a few levels
  // of their own. Operations on such a value stay as safe as on any other.
  static std::expected<Json, std::string> parse(std::string_view text, int max_depth);

  // Compact text. Refuses a non-finite float with an error text. Strings escape
  // '"', '\\' and bytes below 0x20 (\b \f \n \r \t, others \u00xx) and keep
  // every other byte as it is.
  std::expected<std::string, std::string> write() const;
  // Compact text; throws std::invalid_argument where write() answers an error.
  std::string dump() const;
  // Indented text (two spaces per level, "key": value, empty containers as []
  // and {}; "NaN", "Infinity", "-Infinity" for non-finite floats). Never fails.
  std::string write_indented() const;

  // Where the first float that is not finite lies (the compact form refuses
  // one), or the first string or member name that is not well-formed UTF-8,
  // as a JSON Pointer: "" for the value itself, "/a/0" for element 0 of its
  // member "a" ("~" and "/" of a name written "~0" and "~1"); a bad member
  // name points at its member. None when there is none. Walks with an explicit
  // stack, at any depth; time in proportion to the value.
  std::optional<std::string> non_finite_at() const;
  std::optional<std::string> non_utf8_at() const;

  // How deep the value nests arrays and objects (0 for a scalar, 1 for [],
  // as the reader counts them) and where its first non-finite float lies
  // (as non_finite_at answers), found in the same walk.
  struct Shape {
    int depth = 0;
    std::optional<std::string> non_finite_at;
  };
  Shape shape() const;

  // The float text of the writers: 16 significant digits when they read back
  // to the same double, else 17; ".0" appended when the text has neither a
  // point nor an exponent. Precondition: finite.
  static std::string float_text(double d);

 private:
  class Reader;
  class Writer;

  // The end of the run of bytes starting at p that a string holds as they are
  // in JSON text: the first '"', '\\' or byte below 0x20, or end.
  static const char* plain_run_end(const char* p, const char* end) noexcept;

  static Json from_integer(long long s, bool is_signed, unsigned long long u);
  static Json from_bool(bool b) noexcept;

  // The shared part of a string, big integer, array or object: the contents
  // and the number of values holding them (json_rep.hpp).
  template <class T>
  struct Rep;
  using String_rep = Rep<std::string>;
  using Array_rep = Rep<Array>;
  using Object_rep = Rep<Object>;

  // Moves other's contents into this value, whose storage holds nothing
  // (fresh or destroyed); other is left null.
  void steal(Json& other) noexcept;
  void destroy() noexcept;
  bool is_nonempty_container() const noexcept;
  // Gives this string, big integer or container a part of its own.
  void unshare();

  Kind kind_ = Kind::Null;
  union {
    bool b_;
    std::int64_t i_;
    double f_;
    String_rep* s_;  // String and Bigint
    Array_rep* a_;
    Object_rep* o_;
  };
};

}  // namespace vey
