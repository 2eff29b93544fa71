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
//   VEY_JSON_RECORD_FORM(T, unknown)  only the struct T_json_form (write,
//                                     read), for a type whose public
//                                     converters are partly hand-written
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
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/types/form.hpp"

namespace vey::Types::json_form {

// Every reader below reads into `out` and, on a refusal, sets `error` and
// returns false; `out` then holds no meaningful value. Reading in place keeps
// the stack small per level of nesting: trees read from JSON may be as deep
// as the JSON reader admits.

// --- Forms of the value types -------------------------------------------------

template <class T>
struct Form {  // a type of the module: its own converters, found by ADL
  static Json write(const T& v) { return json_form_write(v); }
  static bool read(const Json& j, const Context& where, T& out, std::string& error) {
    return json_form_read(j, where, out, error);
  }
};

inline bool refuse(const Context& where, std::string& error) {
  error = where.text();
  return false;
}

template <>
struct Form<std::string> {
  static Json write(const std::string& v) { return Json(v); }
  static bool read(const Json& j, const Context& where, std::string& out, std::string& error) {
    if (!j.is_string()) return refuse(where, error);
    out = j.as_string();
    return true;
  }
};

template <>
struct Form<std::int64_t> {
  static Json write(std::int64_t v) { return Json(v); }
  static bool read(const Json& j, const Context& where, std::int64_t& out, std::string& error) {
    if (!j.is_int()) return refuse(where, error);
    out = j.as_int();
    return true;
  }
};

template <>
struct Form<double> {
  static Json write(double v) { return Json(v); }
  static bool read(const Json& j, const Context& where, double& out, std::string& error) {
    if (!j.is_number()) return refuse(where, error);
    out = j.number_as_double();
    return true;
  }
};

template <>
struct Form<bool> {
  static Json write(bool v) { return Json(v); }
  static bool read(const Json& j, const Context& where, bool& out, std::string& error) {
    if (!j.is_bool()) return refuse(where, error);
    out = j.as_bool();
    return true;
  }
};

template <>
struct Form<Json> {
  static Json write(const Json& v) { return v; }
  static bool read(const Json& j, const Context&, Json& out, std::string&) {
    out = j;
    return true;
  }
};

template <class X>
struct Form<std::optional<X>> {
  static Json write(const std::optional<X>& v) { return v ? Form<X>::write(*v) : Json(); }
  static bool read(const Json& j, const Context& where, std::optional<X>& out,
                   std::string& error) {
    if (j.is_null()) {
      out.reset();
      return true;
    }
    return Form<X>::read(j, where, out.emplace(), error);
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
  static bool read(const Json& j, const Context& where, std::vector<X>& out, std::string& error) {
    if (!j.is_array()) return refuse(where, error);
    const Json::Array& elements = j.as_array();
    out.clear();
    out.resize(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i)
      if (!Form<X>::read(elements[i], where, out[i], error)) return false;
    return true;
  }
};

template <class X, class Y>
struct Form<std::pair<X, Y>> {
  static Json write(const std::pair<X, Y>& v) {
    Json::Array a;  // not an initializer list, which would copy both
    a.reserve(2);
    a.push_back(Form<X>::write(v.first));
    a.push_back(Form<Y>::write(v.second));
    return Json(std::move(a));
  }
  static bool read(const Json& j, const Context& where, std::pair<X, Y>& out,
                   std::string& error) {
    if (!j.is_array() || j.size() != 2) return refuse(where, error);
    return Form<Y>::read(j.as_array()[1], where, out.second, error) &&
           Form<X>::read(j.as_array()[0], where, out.first, error);
  }
};

template <class X>
struct Form<Box<X>> {
  static Json write(const Box<X>& v) { return Form<X>::write(*v); }
  static bool read(const Json& j, const Context& where, Box<X>& out, std::string& error) {
    auto value = std::make_shared<X>();
    if (!Form<X>::read(j, where, *value, error)) return false;
    out = Box<X>(std::shared_ptr<const X>(std::move(value)));
    return true;
  }
};

// --- Fields --------------------------------------------------------------------

// One field of a record, of an inline record or one positional argument, with
// its converters erased to functions on the address of the owning struct.
struct Field {
  std::string_view key;
  bool omit_when_absent = false;
  Json (*write)(const void* owner) = nullptr;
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
  return Form<typename Member<decltype(M)>::type>::read(json, where, static_cast<O*>(owner)->*M,
                                                        error);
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

// The most fields a record or inline record may have.
inline constexpr std::size_t kMaxFields = 32;

Json write_record(const void* owner, std::span<const Field> fields);
// Reads an object into `owner`. `type_text` is "Types.<type>": the refusal of
// a non-object and of an unknown key, and the prefix of the field texts.
bool read_record(const Json& json, void* owner, std::span<const Field> fields,
                 std::string_view type_text, Unknown_keys unknown, std::string& error);

// --- Variants ------------------------------------------------------------------

enum class Ctor_kind { Bare, Positional, Inline_record };

struct Ctor {
  std::string_view name;
  Ctor_kind kind;
  std::span<const Field> fields;
  // Makes this constructor the variant's value at `out` and reads the
  // arguments of `array` (which has the right length) into it.
  bool (*read)(const Json& array, void* out, const Ctor& ctor, const Context& form,
               std::string_view type_text, std::string& error);
};

Json write_ctor(const void* value, const Ctor& ctor);
// The constructor named by the array when it has the right length; else null.
const Ctor* find_ctor(const Json& json, std::span<const Ctor> ctors);
bool read_ctor_args(const Json& array, void* value, const Ctor& ctor, const Context& form,
                    std::string_view type_text, std::string& error);

template <class V, class C>
bool read_ctor(const Json& array, void* out, const Ctor& ctor, const Context& form,
               std::string_view type_text, std::string& error) {
  C& value = static_cast<typename V::base*>(static_cast<V*>(out))->template emplace<C>();
  return read_ctor_args(array, &value, ctor, form, type_text, error);
}

template <class V>
Json write_variant(const V& v, std::span<const Ctor> ctors) {
  const void* alt = std::visit([](const auto& c) -> const void* { return &c; },
                               static_cast<const typename V::base&>(v));
  return write_ctor(alt, ctors[v.index()]);
}

inline bool read_variant(const Json& json, void* out, std::span<const Ctor> ctors,
                         const Context& form, std::string_view type_text, std::string& error) {
  const Ctor* ctor = find_ctor(json, ctors);
  if (!ctor) return refuse(form, error);
  return ctor->read(json, out, *ctor, form, type_text, error);
}

// --- Closed sets of names ------------------------------------------------------

Json write_name(std::string_view name);
// The index of the name ["Name"] among `names`, or -1.
int read_name(const Json& json, std::span<const std::string_view> names);

}  // namespace vey::Types::json_form

// --- Definition macros (see the top of this file) --------------------------------

#define VEY_JSON_FIELD(type, name, ...)                                              \
  ::vey::Types::json_form::field<&Self::name>(#name __VA_OPT__(, ) __VA_ARGS__),

// A nested value is one level deeper (see nesting.hpp).
#define VEY_JSON_LINKS(T, form_expr)                                                     \
  Json json_form_write(const T& value) {                                                  \
    return ::vey::Types::nesting::descend([&] { return T##_json_form::write(value); });    \
  }                                                                                       \
  bool json_form_read(const Json& json, [[maybe_unused]] const json_form::Context& where,  \
                      T& out,                                                             \
                      std::string& error) {                                                \
    return ::vey::Types::nesting::descend(                                                 \
        [&] { return T##_json_form::read(json, form_expr, out, error); });                 \
  }

#define VEY_JSON_NAMED(T)                                                                \
  Json T##_to_json(const T& value) { return T##_json_form::write(value); }                \
  std::expected<T, std::string> T##_of_json(const Json& json) {                          \
    T value{};                                                                           \
    std::string error;                                                                   \
    if (!T##_json_form::read(json, ::vey::Types::json_form::Context{"Types." #T, {}}, value, \
                             error))                                                     \
      return std::unexpected(std::move(error));                                          \
    return value;                                                                        \
  }

// The form of a named type ignores where it stands; a set takes that text.
#define VEY_JSON_OWN_TEXT(T) ::vey::Types::json_form::Context{"Types." #T, {}}

// Records.
#define VEY_JSON_RECORD_FORM(T, unknown)                                                  \
  namespace {                                                                             \
  struct T##_json_form {                                                                  \
    using Self = T;                                                                       \
    static constexpr ::vey::Types::json_form::Field fields[] = {VEY_FIELDS_##T(VEY_JSON_FIELD)}; \
    static_assert(std::size(fields) <= ::vey::Types::json_form::kMaxFields);              \
    static Json write(const T& value) {                                                   \
      return ::vey::Types::json_form::write_record(&value, fields);                       \
    }                                                                                     \
    static bool read(const Json& json, const ::vey::Types::json_form::Context&, T& out,   \
                     std::string& error) {                                                \
      return ::vey::Types::json_form::read_record(json, &out, fields, "Types." #T, unknown, error); \
    }                                                                                     \
  };                                                                                      \
  }
#define VEY_JSON_RECORD(T)                                                     \
  VEY_JSON_RECORD_FORM(T, ::vey::Types::json_form::Unknown_keys::Refuse)       \
  VEY_JSON_NAMED(T)                                                            \
  VEY_JSON_LINKS(T, where)
#define VEY_JSON_RECORD_LENIENT(T)                                             \
  VEY_JSON_RECORD_FORM(T, ::vey::Types::json_form::Unknown_keys::Skip)         \
  VEY_JSON_NAMED(T)                                                            \
  VEY_JSON_LINKS(T, where)

// Variants.
#define VEY_JSON_CTOR_DESC0(C)
#define VEY_JSON_CTOR_DESC(C, ...)                                        \
  struct C##_desc {                                                       \
    using Self = Variant::C;                                              \
    static constexpr ::vey::Types::json_form::Field fields[] = {__VA_ARGS__}; \
    static_assert(std::size(fields) <= ::vey::Types::json_form::kMaxFields);  \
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
    static bool read(const Json& json, const ::vey::Types::json_form::Context& form,      \
                     T& out, std::string& error) {                                        \
      return ::vey::Types::json_form::read_variant(json, &out, ctors, form, "Types." #T, error); \
    }                                                                                     \
  };                                                                                      \
  }
#define VEY_JSON_VARIANT(T) \
  VEY_JSON_VARIANT_FORM(T)  \
  VEY_JSON_NAMED(T)         \
  VEY_JSON_LINKS(T, VEY_JSON_OWN_TEXT(T))
#define VEY_JSON_VARIANT_SET(T) \
  VEY_JSON_VARIANT_FORM(T)      \
  VEY_JSON_LINKS(T, where)

// Closed sets of names.
#define VEY_JSON_NAME(C) #C,
#define VEY_JSON_NAMES_FORM(T)                                                             \
  namespace {                                                                              \
  struct T##_json_form {                                                                   \
    static constexpr std::string_view names[] = {VEY_NAMES_##T(VEY_JSON_NAME)};            \
    static Json write(T value) {                                                           \
      return ::vey::Types::json_form::write_name(names[static_cast<std::size_t>(value)]);  \
    }                                                                                      \
    static bool read(const Json& json, const ::vey::Types::json_form::Context& form,       \
                     T& out, std::string& error) {                                         \
      int i = ::vey::Types::json_form::read_name(json, names);                             \
      if (i < 0) return ::vey::Types::json_form::refuse(form, error);                      \
      out = static_cast<T>(i);                                                             \
      return true;                                                                         \
    }                                                                                      \
  };                                                                                       \
  }
#define VEY_JSON_NAMES(T) \
  VEY_JSON_NAMES_FORM(T)  \
  VEY_JSON_NAMED(T)       \
  VEY_JSON_LINKS(T, VEY_JSON_OWN_TEXT(T))
#define VEY_JSON_NAMES_SET(T) \
  VEY_JSON_NAMES_FORM(T)      \
  VEY_JSON_LINKS(T, where)
