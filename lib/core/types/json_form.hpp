// The converter machinery: derives `<type>_to_json` and `<type>_of_json` from
// the tables of form.hpp. Include it only in the .cpp files that define
// converters; everyone else includes the type headers.
//
// In a .cpp, inside namespace vey::Types, after the table is visible:
//   VEY_JSON_RECORD(tool_call)        record, strict reading
//   VEY_JSON_RECORD_LENIENT(T)        record whose reader skips unknown keys
//   VEY_JSON_VARIANT(error_category)  variant, refusals "Types.<type>"
//   VEY_JSON_NAMES(finish_reason)     closed set of names (enum class)
//   VEY_JSON_VARIANT_SET(T), VEY_JSON_NAMES_SET(T)
//                                     the same for a closed set that only
//                                     stands as a field type: its refusals
//                                     carry the text of the field it fills
//                                     (declared with VEY_FORM_LINK only)
// Hand-written converters of a type only need to define the two
// VEY_FORM_LINK functions for other converters to nest it.
//
// The rules applied:
// - a record is an object with one member per field in declaration order,
//   absent optionals written as null; every key is required when read (null
//   for absent), an unknown key ends the reading with "Types.<type>", the last
//   occurrence of a repeated key counts, and of several bad or missing fields
//   the last in declaration order is reported as "Types.<type>.<field>";
// - a variant is ["Name", args...], an inline record ["Name", {...}]; its
//   arguments are read from the last to the first;
// - text, integer (the 63-bit range only), float (integers and big integers
//   accepted), boolean, any JSON value, optional (null), list, pair (second
//   element read first); a plain value carries the text of the place it
//   stands in, a value of another type of the module its own text.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/types/form.hpp"

namespace vey::Types::json_form {

using Refusal = std::unexpected<std::string>;

// --- Forms of the value types -------------------------------------------------

template <class T>
struct Form {  // a type of the module: its own converters, found by ADL
  static Json write(const T& v) { return json_form_write(v); }
  static std::expected<T, std::string> read(const Json& j, const Context& where) {
    return json_form_read(j, where, std::type_identity<T>{});
  }
};

template <>
struct Form<std::string> {
  static Json write(const std::string& v) { return Json(v); }
  static std::expected<std::string, std::string> read(const Json& j, const Context& where) {
    if (!j.is_string()) return Refusal(where.text());
    return j.as_string();
  }
};

template <>
struct Form<std::int64_t> {
  static Json write(std::int64_t v) { return Json(v); }
  static std::expected<std::int64_t, std::string> read(const Json& j, const Context& where) {
    if (!j.is_int()) return Refusal(where.text());
    return j.as_int();
  }
};

template <>
struct Form<double> {
  static Json write(double v) { return Json(v); }
  static std::expected<double, std::string> read(const Json& j, const Context& where) {
    if (!j.is_number()) return Refusal(where.text());
    return j.number_as_double();
  }
};

template <>
struct Form<bool> {
  static Json write(bool v) { return Json(v); }
  static std::expected<bool, std::string> read(const Json& j, const Context& where) {
    if (!j.is_bool()) return Refusal(where.text());
    return j.as_bool();
  }
};

template <>
struct Form<Json> {
  static Json write(const Json& v) { return v; }
  static std::expected<Json, std::string> read(const Json& j, const Context&) { return j; }
};

template <class X>
struct Form<std::optional<X>> {
  static Json write(const std::optional<X>& v) { return v ? Form<X>::write(*v) : Json(); }
  static std::expected<std::optional<X>, std::string> read(const Json& j, const Context& where) {
    if (j.is_null()) return std::optional<X>();
    auto x = Form<X>::read(j, where);
    if (!x) return Refusal(std::move(x.error()));
    return std::optional<X>(std::move(*x));
  }
};

template <class X>
struct Form<std::vector<X>> {
  static Json write(const std::vector<X>& v) {
    Json::Array a;
    a.reserve(v.size());
    for (const X& x : v) a.push_back(Form<X>::write(x));
    return Json(std::move(a));
  }
  static std::expected<std::vector<X>, std::string> read(const Json& j, const Context& where) {
    if (!j.is_array()) return Refusal(where.text());
    std::vector<X> out;
    out.reserve(j.size());
    for (const Json& e : j.as_array()) {
      auto x = Form<X>::read(e, where);
      if (!x) return Refusal(std::move(x.error()));
      out.push_back(std::move(*x));
    }
    return out;
  }
};

template <class X, class Y>
struct Form<std::pair<X, Y>> {
  static Json write(const std::pair<X, Y>& v) {
    return Json(Json::Array{Form<X>::write(v.first), Form<Y>::write(v.second)});
  }
  static std::expected<std::pair<X, Y>, std::string> read(const Json& j, const Context& where) {
    if (!j.is_array() || j.size() != 2) return Refusal(where.text());
    auto y = Form<Y>::read(j.as_array()[1], where);
    if (!y) return Refusal(std::move(y.error()));
    auto x = Form<X>::read(j.as_array()[0], where);
    if (!x) return Refusal(std::move(x.error()));
    return std::pair<X, Y>(std::move(*x), std::move(*y));
  }
};

template <class X>
struct Form<Box<X>> {
  static Json write(const Box<X>& v) { return Form<X>::write(*v); }
  static std::expected<Box<X>, std::string> read(const Json& j, const Context& where) {
    auto x = Form<X>::read(j, where);
    if (!x) return Refusal(std::move(x.error()));
    return Box<X>(std::move(*x));
  }
};

// --- Fields --------------------------------------------------------------------

// One field of a record, of an inline record or one positional argument, with
// its converters erased to functions on the address of the owning struct.
struct Field {
  std::string_view key;
  bool omit_when_absent = false;
  // Appends the member's JSON form.
  Json (*write)(const void* owner) = nullptr;
  // Reads `json` into the member; false with `error` set on a refusal.
  bool (*read)(const Json& json, void* owner, const Context& where, std::string& error) = nullptr;
  // For optional members: whether the member is absent.
  bool (*absent)(const void* owner) = nullptr;
};

struct key {
  std::string_view text;
};
struct omit_when_absent_t {};
inline constexpr omit_when_absent_t omit_when_absent{};

template <class M>
struct Member;
template <class O, class X>
struct Member<X O::*> {
  using owner = O;
  using type = X;
};

template <class X>
inline constexpr bool is_optional = false;
template <class X>
inline constexpr bool is_optional<std::optional<X>> = true;

template <auto M>
Json write_member(const void* owner) {
  using O = typename Member<decltype(M)>::owner;
  return Form<typename Member<decltype(M)>::type>::write(static_cast<const O*>(owner)->*M);
}

template <auto M>
bool read_member(const Json& json, void* owner, const Context& where, std::string& error) {
  using O = typename Member<decltype(M)>::owner;
  auto v = Form<typename Member<decltype(M)>::type>::read(json, where);
  if (!v) {
    error = std::move(v.error());
    return false;
  }
  static_cast<O*>(owner)->*M = std::move(*v);
  return true;
}

template <auto M>
bool member_absent(const void* owner) {
  using O = typename Member<decltype(M)>::owner;
  return !(static_cast<const O*>(owner)->*M).has_value();
}

constexpr void apply_option(Field& f, key k) { f.key = k.text; }
constexpr void apply_option(Field& f, omit_when_absent_t) { f.omit_when_absent = true; }

template <auto M, class... Options>
constexpr Field field(std::string_view name, Options... options) {
  Field f;
  f.key = name;
  f.write = &write_member<M>;
  f.read = &read_member<M>;
  if constexpr (is_optional<typename Member<decltype(M)>::type>) f.absent = &member_absent<M>;
  (apply_option(f, options), ...);
  return f;
}

// --- Records -------------------------------------------------------------------

enum class Unknown_keys { Refuse, Skip };

Json write_record(const void* owner, std::span<const Field> fields);
// Reads an object into `owner` (whose fields start at their defaults).
// `type_text` is "Types.<type>": the refusal of a non-object and of an
// unknown key, and the prefix of the field texts.
std::optional<std::string> read_record(const Json& json, void* owner,
                                       std::span<const Field> fields,
                                       std::string_view type_text, Unknown_keys unknown);

// --- Variants ------------------------------------------------------------------

enum class Ctor_kind { Bare, Positional, Inline_record };

struct Ctor {
  std::string_view name;
  Ctor_kind kind;
  std::span<const Field> fields;
  // Reads the arguments (the array holds the name and the right number of
  // elements) into a new constructor value stored in the variant at `out`.
  std::optional<std::string> (*read)(const Json& array, void* out, const Ctor& ctor,
                                     const Context& form, std::string_view type_text);
};

// The pieces shared by all variants.
Json write_ctor(const void* value, const Ctor& ctor);
// Finds the constructor named by the array; null when the form is wrong.
const Ctor* find_ctor(const Json& json, std::span<const Ctor> ctors);
std::optional<std::string> read_ctor_args(const Json& array, void* value, const Ctor& ctor,
                                          const Context& form, std::string_view type_text);

template <class V, class C>
std::optional<std::string> read_ctor(const Json& array, void* out, const Ctor& ctor,
                                     const Context& form, std::string_view type_text) {
  C value{};
  if (auto error = read_ctor_args(array, &value, ctor, form, type_text)) return error;
  *static_cast<V*>(out) = V(std::move(value));
  return std::nullopt;
}

template <class V>
Json write_variant(const V& v, std::span<const Ctor> ctors) {
  const void* alt = std::visit([](const auto& c) -> const void* { return &c; },
                               static_cast<const typename V::base&>(v));
  return write_ctor(alt, ctors[v.index()]);
}

template <class V>
std::expected<V, std::string> read_variant(const Json& json, std::span<const Ctor> ctors,
                                           const Context& form, std::string_view type_text) {
  const Ctor* ctor = find_ctor(json, ctors);
  if (!ctor) return Refusal(form.text());
  V out;
  if (auto error = ctor->read(json, &out, *ctor, form, type_text)) return Refusal(std::move(*error));
  return out;
}

// --- Closed sets of names ------------------------------------------------------

Json write_name(std::string_view name);
// The index of the name ["Name"] among `names`, or -1.
int read_name(const Json& json, std::span<const std::string_view> names);

}  // namespace vey::Types::json_form

// --- Definition macros (see the top of this file) --------------------------------

#define VEY_JSON_FIELD(type, name, ...)                                              \
  ::vey::Types::json_form::field<&Self::name>(#name __VA_OPT__(, ) __VA_ARGS__),

#define VEY_JSON_LINKS(T, read_expr)                                                     \
  Json json_form_write(const T& value) { return T##_json_form::write(value); }           \
  std::expected<T, std::string> json_form_read(const Json& json,                         \
                                               const json_form::Context& where,          \
                                               std::type_identity<T>) {                  \
    (void)where;                                                                         \
    return read_expr;                                                                    \
  }

#define VEY_JSON_NAMED(T)                                                             \
  Json T##_to_json(const T& value) { return T##_json_form::write(value); }             \
  std::expected<T, std::string> T##_of_json(const Json& json) {                       \
    return T##_json_form::read(json, ::vey::Types::json_form::Context{"Types." #T, {}}); \
  }

// Records.
#define VEY_JSON_RECORD_FORM(T, unknown)                                                \
  namespace {                                                                           \
  struct T##_json_form {                                                                \
    using Self = T;                                                                     \
    static constexpr ::vey::Types::json_form::Field fields[] = {VEY_FIELDS_##T(VEY_JSON_FIELD)}; \
    static Json write(const T& value) {                                                 \
      return ::vey::Types::json_form::write_record(&value, fields);                     \
    }                                                                                   \
    static std::expected<T, std::string> read(const Json& json,                         \
                                              const ::vey::Types::json_form::Context&) { \
      T value{};                                                                        \
      if (auto error = ::vey::Types::json_form::read_record(json, &value, fields,       \
                                                             "Types." #T, unknown))     \
        return ::vey::Types::json_form::Refusal(std::move(*error));                     \
      return value;                                                                     \
    }                                                                                   \
  };                                                                                    \
  }
#define VEY_JSON_RECORD(T)                                                     \
  VEY_JSON_RECORD_FORM(T, ::vey::Types::json_form::Unknown_keys::Refuse)       \
  VEY_JSON_NAMED(T)                                                            \
  VEY_JSON_LINKS(T, T##_of_json(json))
#define VEY_JSON_RECORD_LENIENT(T)                                             \
  VEY_JSON_RECORD_FORM(T, ::vey::Types::json_form::Unknown_keys::Skip)         \
  VEY_JSON_NAMED(T)                                                            \
  VEY_JSON_LINKS(T, T##_of_json(json))

// Variants.
#define VEY_JSON_CTOR_DESC0(C)
#define VEY_JSON_CTOR_DESC(C, ...)                                        \
  struct C##_desc {                                                       \
    using Self = Variant::C;                                              \
    static constexpr ::vey::Types::json_form::Field fields[] = {__VA_ARGS__}; \
  };
#define VEY_JSON_CTOR_ENTRY0(C)                                                   \
  ::vey::Types::json_form::Ctor{#C, ::vey::Types::json_form::Ctor_kind::Bare, {},  \
                                &::vey::Types::json_form::read_ctor<Variant, Variant::C>},
#define VEY_JSON_CTOR_ENTRY(C, ...)                                                      \
  ::vey::Types::json_form::Ctor{#C, ::vey::Types::json_form::Ctor_kind::Positional,       \
                                C##_desc::fields,                                        \
                                &::vey::Types::json_form::read_ctor<Variant, Variant::C>},
#define VEY_JSON_CTOR_ENTRY_R(C, ...)                                                    \
  ::vey::Types::json_form::Ctor{#C, ::vey::Types::json_form::Ctor_kind::Inline_record,    \
                                C##_desc::fields,                                        \
                                &::vey::Types::json_form::read_ctor<Variant, Variant::C>},
#define VEY_JSON_VARIANT_FORM(T)                                                          \
  namespace {                                                                             \
  struct T##_json_form {                                                                  \
    using Variant = T;                                                                    \
    VEY_CTORS_##T(VEY_JSON_CTOR_DESC0, VEY_JSON_CTOR_DESC, VEY_JSON_CTOR_DESC, VEY_JSON_FIELD) \
    static constexpr ::vey::Types::json_form::Ctor ctors[] = {VEY_CTORS_##T(                \
        VEY_JSON_CTOR_ENTRY0, VEY_JSON_CTOR_ENTRY, VEY_JSON_CTOR_ENTRY_R, VEY_FORM_NOTHING)}; \
    static Json write(const T& value) {                                                   \
      return ::vey::Types::json_form::write_variant(value, ctors);                        \
    }                                                                                     \
    static std::expected<T, std::string> read(const Json& json,                           \
                                              const ::vey::Types::json_form::Context& form) { \
      return ::vey::Types::json_form::read_variant<T>(json, ctors, form, "Types." #T);     \
    }                                                                                     \
  };                                                                                      \
  }
#define VEY_JSON_VARIANT(T) \
  VEY_JSON_VARIANT_FORM(T)  \
  VEY_JSON_NAMED(T)         \
  VEY_JSON_LINKS(T, T##_of_json(json))
#define VEY_JSON_VARIANT_SET(T) \
  VEY_JSON_VARIANT_FORM(T)      \
  VEY_JSON_LINKS(T, T##_json_form::read(json, where))

// Closed sets of names.
#define VEY_JSON_NAME(C) #C,
#define VEY_JSON_NAMES_FORM(T)                                                             \
  namespace {                                                                              \
  struct T##_json_form {                                                                   \
    static constexpr std::string_view names[] = {VEY_NAMES_##T(VEY_JSON_NAME)};            \
    static Json write(T value) {                                                           \
      return ::vey::Types::json_form::write_name(names[static_cast<std::size_t>(value)]);  \
    }                                                                                      \
    static std::expected<T, std::string> read(const Json& json,                            \
                                              const ::vey::Types::json_form::Context& form) { \
      int i = ::vey::Types::json_form::read_name(json, names);                             \
      if (i < 0) return ::vey::Types::json_form::Refusal(form.text());                     \
      return static_cast<T>(i);                                                            \
    }                                                                                      \
  };                                                                                       \
  }
#define VEY_JSON_NAMES(T) \
  VEY_JSON_NAMES_FORM(T)  \
  VEY_JSON_NAMED(T)       \
  VEY_JSON_LINKS(T, T##_of_json(json))
#define VEY_JSON_NAMES_SET(T) \
  VEY_JSON_NAMES_FORM(T)      \
  VEY_JSON_LINKS(T, T##_json_form::read(json, where))
