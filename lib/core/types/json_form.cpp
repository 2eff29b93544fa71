/*
 * Writes and reads records, variants and name sets by walking tables of `Field` and `Ctor`
 * entries. Values travel as untyped addresses, and the function pointers in the tables cast them
 * back, so an address must belong to the struct its table was built from. A variant is read by
 * `find_ctor`, then through the constructor's own `read` into `read_ctor_args`, which hands inline
 * records to `read_record`.
 */
#include "core/types/json_form.hpp"

#include <algorithm>
#include <cstdint>

namespace vey::Types::json_form {

namespace {

// The bookkeeping of a record's fields lives on the stack.
constexpr std::uint32_t kNone = UINT32_MAX;

}  // namespace

Json write_record(const void* owner, std::span<const Field> fields) {
  Json::Object members;
  members.reserve(fields.size());
  for (const Field& f : fields) {
    // `field` sets `absent` for optional members only, so omit_when_absent belongs on those alone.
    if (f.omit_when_absent && f.absent(owner)) continue;
    members.emplace_back(std::string(f.key), f.write(owner));
  }
  return Json(std::move(members));
}

bool read_record(const Json& json, void* owner, std::span<const Field> fields,
                 std::string_view type_text, Unknown_keys unknown, std::string& error) {
  if (!json.is_object()) return refuse(Context{type_text, {}}, error);
  // Reading is pure, so only the last occurrence of each key needs reading:
  // it alone decides the field.
  std::uint32_t last[kMaxFields];
  // Only the entries in use are initialised. The record macros assert that the field count fits
  // kMaxFields.
  std::fill_n(last, fields.size(), kNone);
  const Json::Object& members = json.as_object();
  for (std::uint32_t m = 0; m < members.size(); ++m) {
    std::size_t i = 0;
    while (i < fields.size() && fields[i].key != members[m].first) ++i;
    if (i < fields.size()) {
      // A later duplicate overwrites the index: with {"id": 1, "id": "a"} a text field reads "a"
      // and the 1 is never checked.
      last[i] = m;
    } else if (unknown == Unknown_keys::Refuse) {
      // This happens before any field is read, so an unknown key takes precedence over a bad or
      // missing field.
      return refuse(Context{type_text, {}}, error);
    }
  }
  // The last bad field in declaration order is the one reported.
  for (std::size_t i = fields.size(); i-- > 0;) {
    const Field& f = fields[i];
    Context where{type_text, f.key};
    if (last[i] == kNone) {
      // The member keeps the value it came with, which is empty when the caller starts from a
      // fresh T{}.
      if (f.omit_when_absent) continue;
      return refuse(where, error);
    }
    if (!f.read(members[last[i]].second, owner, where, error)) return false;
  }
  return true;
}

Json write_ctor(const void* value, const Ctor& ctor) {
  Json::Array out;
  out.reserve(ctor.kind == Ctor_kind::Positional ? ctor.fields.size() + 1 : 2);
  out.emplace_back(std::string(ctor.name));
  switch (ctor.kind) {
    case Ctor_kind::Bare:
      break;
    case Ctor_kind::Positional:
      for (const Field& f : ctor.fields) out.push_back(f.write(value));
      break;
    case Ctor_kind::Inline_record:
      out.push_back(write_record(value, ctor.fields));
      break;
  }
  return Json(std::move(out));
}

const Ctor* find_ctor(const Json& json, std::span<const Ctor> ctors) {
  // The size test must precede the access to element 0 below.
  if (!json.is_array() || json.size() == 0) return nullptr;
  const Json& name = json.as_array()[0];
  if (!name.is_string()) return nullptr;
  for (const Ctor& c : ctors) {
    if (c.name != name.as_string()) continue;
    std::size_t arity = c.kind == Ctor_kind::Bare         ? 0
                        : c.kind == Ctor_kind::Positional ? c.fields.size()
                                                          : 1;
    // The name counts as one element: two positional arguments need length 3, a bare constructor
    // 1, and an inline record 2 however many fields it has.
    return json.size() == arity + 1 ? &c : nullptr;
  }
  return nullptr;
}

bool read_ctor_args(const Json& array, void* value, const Ctor& ctor, const Context& form,
                    std::string_view type_text, std::string& error) {
  // The indexing below relies on the length already checked by `find_ctor`.
  const Json::Array& elements = array.as_array();
  switch (ctor.kind) {
    case Ctor_kind::Bare:
      return true;
    // Argument i sits at element i + 1, after the name. Each gets the variant's own context, so a
    // refused plain value does not tell its position.
    case Ctor_kind::Positional:
      for (std::size_t i = ctor.fields.size(); i-- > 0;)
        if (!ctor.fields[i].read(elements[i + 1], value, form, error)) return false;
      return true;
    case Ctor_kind::Inline_record:
      // Checked here because `read_record` would report `type_text`, whereas a set used as a field
      // type must report the field's text in `form`.
      if (!elements[1].is_object()) return refuse(form, error);
      return read_record(elements[1], value, ctor.fields, type_text, Unknown_keys::Refuse, error);
  }
  return true;
}

Json write_name(std::string_view name) { return Json(Json::Array{Json(name)}); }

// The index doubles as the enumerator's value, because the enum and `names` expand from one table
// in the same order.
int read_name(const Json& json, std::span<const std::string_view> names) {
  if (!json.is_array() || json.size() != 1) return -1;
  const Json& name = json.as_array()[0];
  if (!name.is_string()) return -1;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name.as_string()) return static_cast<int>(i);
  return -1;
}

}  // namespace vey::Types::json_form
