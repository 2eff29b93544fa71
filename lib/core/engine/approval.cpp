/*
 * Converts approval outcomes to and from JSON and checks that a decision's contents can be used.
 * The writer and the reader agree on one form: bare strings for outcomes that carry nothing,
 * tagged objects for the rest, so a change to one side needs the same change in the other. Reading
 * checks shape only; text encoding and non-finite numbers are left to check_outcome, which a
 * caller runs as a separate step.
 */
#include "core/engine/approval.hpp"

#include <optional>
#include <string_view>
#include <variant>

#include "platform/utf8.hpp"

namespace vey::Approval {

namespace {

constexpr std::string_view kPrefix = "approval_outcome_of_json: ";

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// A null pointer stands for an absent member and gets the same name as a JSON null, so {"tag":
// "Rejected"} reports "Expected string, got null". Bigint is reported as "int", hiding how large
// integers are stored.
std::string_view kind_name(const Json* j) {
  if (!j) return "null";
  switch (j->kind()) {
    case Json::Kind::Null: return "null";
    case Json::Kind::Bool: return "bool";
    case Json::Kind::Int:
    case Json::Kind::Bigint: return "int";
    case Json::Kind::Float: return "float";
    case Json::Kind::String: return "string";
    case Json::Kind::Array: return "array";
    case Json::Kind::Object: return "object";
  }
  return "null";
}

std::string error(std::string_view what) { return std::string(kPrefix) + std::string(what); }

// The string member `key`, or the reader's type error.
std::expected<std::string, std::string> string_member(const Json& object, std::string_view key) {
  const Json* v = object.find(key);
  if (v && v->is_string()) return v->as_string();
  return std::unexpected(error("Expected string, got " + std::string(kind_name(v))));
}

}  // namespace

Json outcome_to_json(const approval_outcome& outcome) {
  // The cast exposes the underlying variant to std::visit. The set has no catch-all, so a new
  // outcome without a lambda here fails to compile.
  return std::visit(Overload{
                        [](const approval_outcome::Approved&) { return Json("Approved"); },
                        [](const approval_outcome::Timeout&) { return Json("Timeout"); },
                        [](const approval_outcome::Rejected& r) {
                          return Json::object({{"tag", "Rejected"}, {"reason", r.reason}});
                        },
                        [](const approval_outcome::Modified& m) {
                          return Json::object({{"tag", "Modified"}, {"new_input", m.new_input}});
                        },
                        [](const approval_outcome::Escalated& e) {
                          return Json::object({{"tag", "Escalated"}, {"target", e.target}});
                        },
                    },
                    static_cast<const approval_outcome::base&>(outcome));
}

std::expected<approval_outcome, std::string> outcome_of_json(const Json& json) {
  // The two forms do not mix: the bare string "Rejected" is an invalid shape, and {"tag":
  // "Approved"} falls through to the unknown tag error at the end.
  if (json.is_string()) {
    if (json.as_string() == "Approved") return approval_outcome::Approved{};
    if (json.as_string() == "Timeout") return approval_outcome::Timeout{};
    return std::unexpected(error("invalid shape"));
  }
  if (!json.is_object()) return std::unexpected(error("invalid shape"));
  const Json* tag = json.find("tag");
  if (!tag || !tag->is_string()) return std::unexpected(error("unknown tag"));
  const std::string& t = tag->as_string();
  if (t == "Rejected") {
    auto reason = string_member(json, "reason");
    if (!reason) return std::unexpected(std::move(reason.error()));
    return approval_outcome::Rejected{std::move(*reason)};
  }
  if (t == "Modified") {
    const Json* v = json.find("new_input");
    return approval_outcome::Modified{v ? *v : Json()};
  }
  if (t == "Escalated") {
    auto target = string_member(json, "target");
    if (!target) return std::unexpected(std::move(target.error()));
    return approval_outcome::Escalated{std::move(*target)};
  }
  return std::unexpected(error("unknown tag"));
}

std::expected<void, std::string> check_outcome(const approval_outcome& outcome) {
  // An empty path means the top of the value, or a plain text field when the default is used, and
  // adds no suffix; a bad string under member "a" adds " (at /a)".
  const auto refused = [](std::string_view what, const std::optional<std::string>& at = std::string()) {
    std::string text = "approval outcome: " + std::string(what);
    if (at && !at->empty()) text += " (at " + *at + ")";
    return std::unexpected(std::move(text));
  };
  if (const auto* r = std::get_if<approval_outcome::Rejected>(&outcome); r && !Utf8::is_valid(r->reason))
    return refused("reason is not valid UTF-8");
  if (const auto* e = std::get_if<approval_outcome::Escalated>(&outcome); e && !Utf8::is_valid(e->target))
    return refused("target is not valid UTF-8");
  if (const auto* m = std::get_if<approval_outcome::Modified>(&outcome)) {
    // The condition tests whether a path was returned, not whether it is empty, so a new_input
    // that is itself a bad string is still refused. With both faults present, the text one is
    // reported.
    if (auto at = m->new_input.non_utf8_at()) return refused("new_input holds text that is not valid UTF-8", at);
    if (auto at = m->new_input.non_finite_at()) return refused("new_input holds a non-finite number", at);
  }
  return {};
}

}  // namespace vey::Approval
