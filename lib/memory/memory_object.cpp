// The memory record's JSON form and the error texts.
#include <cmath>

#include "memory/memory.hpp"

namespace vey::Vey_memory {

namespace Memory_error {

// A new alternative in the error variant needs its own overload here, or std::visit will not
// compile. Two of the texts put a prefix before the stored text, so a Database_error holding
// "BUSY" reads "database error: BUSY"; code that makes such an error should store the bare text.
std::string to_string(const t& error) {
  struct Text {
    std::string operator()(const Entry_not_found&) const { return "memory entry not found"; }
    std::string operator()(const Invalid_scope&) const { return "invalid or missing scope"; }
    std::string operator()(const Embedding_not_configured&) const { return "embedding service not configured"; }
    std::string operator()(const Fts5_unavailable& e) const { return "FTS5 unavailable: " + e.text; }
    std::string operator()(const Database_error& e) const { return "database error: " + e.text; }
  };
  return std::visit(Text{}, error);
}

}  // namespace Memory_error

namespace {

// An unset text is written as null, not left out; string_member reads that null back as unset, so
// the round trip through to_json and of_json keeps it.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A missing key and a value of another type, null included, give the same nullopt. of_json
// therefore cannot tell "absent" from "wrong type", for required and optional fields alike.
std::optional<std::string> string_member(const Json& json, std::string_view key) {
  const Json* v = json.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<double> number_member(const Json& json, std::string_view key) {
  const Json* v = json.find(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->number_as_double();
}

// An integer as it is; a float truncated toward zero (0 when it has no
// integer value in range); anything else 0.
std::int64_t count_member(const Json& json, std::string_view key) {
  const Json* v = json.find(key);
  if (!v) return 0;
  if (v->is_int()) return v->as_int();
  if (v->is_float()) {
    double d = std::trunc(v->as_float());
    // The bounds lie a little inside the range of int64 (about 9.22e18), so the cast is always
    // defined: 3.9 gives 3, -1.9 gives -1, 1e19 gives 0. NaN and infinity pass through trunc and
    // are stopped by isfinite.
    if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<std::int64_t>(d);
  }
  return 0;
}

}  // namespace

Json Memory_object::to_json() const {
  Json meta = Json::object();
  for (const auto& [name, value] : metadata) meta.push_back(name, value);
  Json cats = Json::array();
  for (const auto& c : categories) cats.push_back(Json(c));
  return Json::object({{"id", id},
                       {"content", content},
                       {"summary", optional_text(summary)},
                       {"scope", optional_text(scope)},
                       {"metadata", std::move(meta)},
                       {"categories", std::move(cats)},
                       {"created_at", created_at},
                       {"updated_at", updated_at},
                       {"last_used_at", last_used_at ? Json(*last_used_at) : Json(nullptr)},
                       {"usage_count", usage_count},
                       {"source", source}});
}

// Strict for five fields and lenient for the rest: a bad optional field falls back to unset, empty
// or 0 instead of failing the whole record. Unknown keys are ignored.
std::expected<Memory_object, std::string> Memory_object::of_json(const Json& json) {
  if (!json.is_object()) return std::unexpected(std::string("memory_object: expected JSON object"));
  auto id = string_member(json, "id");
  auto content = string_member(json, "content");
  auto source = string_member(json, "source");
  auto created_at = number_member(json, "created_at");
  auto updated_at = number_member(json, "updated_at");
  // Only presence and type are tested, so an empty string passes. The dereferences of these five
  // optionals below rely on this check.
  if (!id || !content || !source || !created_at || !updated_at)
    return std::unexpected(std::string("memory_object: missing required fields"));
  Memory_object m;
  m.id = std::move(*id);
  m.content = std::move(*content);
  m.summary = string_member(json, "summary");
  m.scope = string_member(json, "scope");
  if (const Json* meta = json.find("metadata"); meta && meta->is_object())
    for (const auto& member : meta->as_object()) m.metadata.emplace_back(member.first, member.second);
  // Elements that are not strings are skipped and the others keep their order: ["a", 3, "b"] gives
  // a and b.
  if (const Json* cats = json.find("categories"); cats && cats->is_array())
    for (const auto& c : cats->as_array())
      if (c.is_string()) m.categories.push_back(c.as_string());
  m.created_at = *created_at;
  m.updated_at = *updated_at;
  m.last_used_at = number_member(json, "last_used_at");
  m.usage_count = count_member(json, "usage_count");
  m.source = std::move(*source);
  return m;
}

}  // namespace vey::Vey_memory
