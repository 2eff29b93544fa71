// Declaring the types of the data model.
//
// Each record and variant is declared once, as a table macro; VEY_RECORD,
// VEY_VARIANT and VEY_NAMES turn the table into the C++ type here, and the
// VEY_JSON_* macros of json_form.hpp turn the same table into its two JSON
// converters in a .cpp file. Adding a field or a constructor is one line of
// the table. This header stays light: it expands to plain structs.
//
// Record: a table VEY_FIELDS_<type>(F) listing F(cpp type, name[, options])
// per field, in declaration order, then VEY_RECORD(<type>):
//
//   #define VEY_FIELDS_tool_call(F)   (each line continued by a backslash)
//     F(std::string, id)
//     F(std::string, name)
//     F(Json, arguments)
//   VEY_RECORD(tool_call)
//
// Options (used by the converters only, ignored here):
//   json_form::key("template")     JSON key and error name when the C++ name
//                                  must differ (a keyword: `template_`);
//   json_form::omit_when_absent    an optional field left out when absent and
//                                  read as absent when its key is missing.
//
// Variant: a table VEY_CTORS_<type>(C0, C, R, F) listing its constructors in
// order, then VEY_VARIANT(<type>):
//   C0(Name)                        no arguments:        ["Name"]
//   C(Name, F(type, name) ...)      positional arguments: ["Name", a1, a2]
//   R(Name, F(type, name) ...)      an inline record:    ["Name", {...}]
// Each constructor becomes a struct (`error_category::Internal{"boom"}`) that
// converts implicitly to the variant; the variant derives from std::variant,
// so std::visit, std::get_if and std::holds_alternative work on it.
// A variant contains itself through std::vector<T>, Box<T> or
// std::optional<Box<T>> (`Box<expression> left`); a constructor reaches a
// Box through the variant: `expression::Not{expression(expression::Variable{"x"})}`.
// A type that outside input may nest deeply holds itself only through Box
// (lists as std::vector<Box<T>>): copies then share, and comparing and
// destroying descend through `nesting` instead of recursing on the stack.
//
// Closed set of names without arguments: a table VEY_NAMES_<type>(N) listing
// N(Name) per name, then VEY_NAMES(<type>); it becomes an enum class and is
// written ["Name"]. A closed set with arguments is a VEY_VARIANT.
//
// Every type then gets VEY_CONVERTERS(<type>) (the public `<type>_to_json`
// and `<type>_of_json`), or VEY_FORM_LINK(<type>) alone for a closed set
// that only stands as a field type and has no converters of its own. In the
// .cpp, json_form.hpp derives the converters (VEY_JSON_RECORD and kin, see
// there). A hand-written form defines the two VEY_FORM_LINK functions itself
// (see ids.cpp) and nests in derived forms like any other type.
//
// Table entries are macro arguments: a type with a comma needs an alias
// (json_pairs below), and comments inside a table must be /* */ comments.
// A field whose name equals a type name must spell the type qualified
// (`Types::finish_reason finish_reason`). Records hold at most 32 fields.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/types/nesting.hpp"
#include "platform/json.hpp"

namespace vey::Types {

// An immutable value held by pointer, so that a variant can contain itself.
// Copies share the value. Never empty: the default holds T{} (one shared
// instance per type, made on first use). Comparing descends through
// `nesting` and destroying releases through it, so chains as deep as the JSON
// reader admits are safe.
template <class T>
class Box {
 public:
  Box() : p_(default_value()) {}
  Box(T value) : p_(std::make_shared<const T>(std::move(value))) {}  // NOLINT: implicit
  // Precondition: `p` is not null.
  explicit Box(std::shared_ptr<const T> p) : p_(std::move(p)) {}
  Box(const Box&) = default;
  Box(Box&&) noexcept = default;
  Box& operator=(const Box&) = default;
  Box& operator=(Box&&) noexcept = default;
  ~Box() {
    if (p_) nesting::release(p_);
  }

  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }
  const T& get() const { return *p_; }

  friend bool operator==(const Box& a, const Box& b) {
    return a.p_ == b.p_ || nesting::descend([&] { return *a.p_ == *b.p_; });
  }

 private:
  static const std::shared_ptr<const T>& default_value() {
    static const std::shared_ptr<const T> value = std::make_shared<const T>();
    return value;
  }

  std::shared_ptr<const T> p_;
};

// A list of named JSON values, in order, a key possibly repeated.
using json_pair = std::pair<std::string, Json>;
using json_pairs = std::vector<json_pair>;
// A list of (text, text) pairs, in order.
using text_pair = std::pair<std::string, std::string>;
using text_pairs = std::vector<text_pair>;

namespace json_form {
// Where a refused value stood: the text "<prefix>.<key>", or "<prefix>" when
// the key is empty. Made into a string only when a refusal needs it.
struct Context {
  std::string_view prefix;
  std::string_view key;
  std::string text() const {
    std::string t(prefix);
    if (!key.empty()) {
      t += '.';
      t += key;
    }
    return t;
  }
};
}  // namespace json_form

}  // namespace vey::Types

#define VEY_FORM_NOTHING(...)
#define VEY_FORM_DECL_FIELD(type, name, ...) type name{};
#define VEY_FORM_DECL_CTOR0(C) \
  struct C {                   \
    bool operator==(const C&) const = default; \
  };
#define VEY_FORM_DECL_CTOR(C, ...) \
  struct C {                       \
    __VA_ARGS__                    \
    bool operator==(const C&) const = default; \
  };
#define VEY_FORM_ALT0(C) , C
#define VEY_FORM_ALT(C, ...) , C
#define VEY_FORM_TAIL(...) VEY_FORM_TAIL_I(__VA_ARGS__)
#define VEY_FORM_TAIL_I(first, ...) __VA_ARGS__
#define VEY_FORM_ENUMERATOR(C) C,

#define VEY_RECORD(T)                           \
  struct T {                                    \
    VEY_FIELDS_##T(VEY_FORM_DECL_FIELD)         \
    bool operator==(const T&) const = default;  \
  };

// T##_ctors holds the constructor structs; T derives from it so that
// `T::Name` names them.
#define VEY_VARIANT(T)                                                                 \
  VEY_FORM_VARIANT_CTORS(T)                                                            \
  struct T : T##_ctors::alternatives, T##_ctors {                                      \
    using base = T##_ctors::alternatives;                                              \
    using base::base;                                                                  \
  };
#define VEY_FORM_VARIANT_CTORS(T)                                                      \
  struct T;                                                                            \
  struct T##_ctors {                                                                   \
    VEY_CTORS_##T(VEY_FORM_DECL_CTOR0, VEY_FORM_DECL_CTOR, VEY_FORM_DECL_CTOR,          \
                  VEY_FORM_DECL_FIELD)                                                 \
    using alternatives = std::variant<VEY_FORM_TAIL(                                   \
        void VEY_CTORS_##T(VEY_FORM_ALT0, VEY_FORM_ALT, VEY_FORM_ALT, VEY_FORM_NOTHING))>; \
  };

// A variant with dozens of constructors costs seconds of compilation in every
// file that copies, destroys or compares it. Declared with
// VEY_VARIANT_OUTLINED(T) instead, those members are compiled once, in the
// .cpp that says VEY_VARIANT_OUTLINED_MEMBERS(T).
#define VEY_VARIANT_OUTLINED(T)                                                        \
  VEY_FORM_VARIANT_CTORS(T)                                                            \
  struct T : T##_ctors::alternatives, T##_ctors {                                      \
    using base = T##_ctors::alternatives;                                              \
    using base::base;                                                                  \
    T();                                                                               \
    T(const T&);                                                                       \
    T(T&&) noexcept;                                                                   \
    T& operator=(const T&);                                                            \
    T& operator=(T&&) noexcept;                                                        \
    ~T();                                                                              \
    bool operator==(const T& other) const;                                             \
  };
#define VEY_VARIANT_OUTLINED_MEMBERS(T)                                                \
  T::T() = default;                                                                    \
  T::T(const T&) = default;                                                            \
  T::T(T&&) noexcept = default;                                                        \
  T& T::operator=(const T&) = default;                                                 \
  T& T::operator=(T&&) noexcept = default;                                             \
  T::~T() = default;                                                                   \
  bool T::operator==(const T& other) const {                                           \
    return static_cast<const base&>(*this) == static_cast<const base&>(other);         \
  }

#define VEY_NAMES(T) \
  enum class T { VEY_NAMES_##T(VEY_FORM_ENUMERATOR) };

// The overloads through which the converters of one type find those of the
// types it contains (by argument-dependent lookup). The reader reads into
// `out`; on a refusal it sets `error` and returns false.
#define VEY_FORM_LINK(T)                                                                  \
  Json json_form_write(const T& value);                                                   \
  bool json_form_read(const Json& json, const json_form::Context& where, T& out,          \
                      std::string& error);

// `<type>_to_json` never fails. `<type>_of_json` returns the value or the
// error text "Types.<type>" / "Types.<type>.<field>" (or that of a nested
// type); it never throws.
#define VEY_CONVERTERS(T)                                      \
  Json T##_to_json(const T& value);                            \
  std::expected<T, std::string> T##_of_json(const Json& json); \
  VEY_FORM_LINK(T)
