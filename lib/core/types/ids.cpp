/*
 * Creates, prints and reads the identifier types, all of which hold one text. Fresh identifiers
 * wrap a new UUID, while text from outside enters through `of_string` or `of_json`, and only
 * `Task_id::of_string` checks its shape. The `json_form_read` overloads at the end pass through
 * `read_id`, so that derived converters can nest identifiers as fields.
 */
#include "core/types/ids.hpp"

#include <fmt/format.h>

#include "platform/uuid.hpp"

namespace vey::Types {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The size test keeps the indexing in range. Bytes after the 36th are not examined, so a UUID
// followed by a suffix passes.
bool has_uuid_prefix(const std::string& text) {
  if (text.size() < 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

// Without the cast, a byte such as 0xC3 would be negative where char is signed and count as below
// 0x20, and UTF-8 text would be escaped.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// Whether an atom must be written between double quotes to read back as
// itself: empty, or holding white space, a control byte, a parenthesis, a
// quote, a backslash, a comment start or a block-comment mark.
bool needs_quotes(std::string_view text) {
  if (text.empty() || text.starts_with("#;")) return true;
  for (char c : text) {
    if (c == ' ' || is_control(c) || c == '(' || c == ')' || c == '"' || c == '\\' || c == ';') return true;
  }
  // These marks need two characters together, which the loop above cannot see: `a|b` stays bare,
  // `a|#b` is quoted.
  return text.find("#|") != std::string_view::npos || text.find("|#") != std::string_view::npos;
}

}  // namespace

std::string Task_id::sexp_of_t(const Task_id& id) {
  const std::string& text = id.text_;
  if (!needs_quotes(text)) return text;
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      default:
        if (is_control(c)) {
          // Zero-padded to three decimal digits, so byte 0x1B becomes \027 and a digit following
          // it in the text stays separate.
          out += fmt::format("\\{:03d}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

Task_id Task_id::create() { return Task_id(Uuid::v4()); }

std::expected<Task_id, Task_id::Invalid_id> Task_id::of_string(std::string text) {
  if (!has_uuid_prefix(text)) return std::unexpected(Invalid_id{std::move(text)});
  return Task_id(std::move(text));
}

int Task_id::compare(const Task_id& a, const Task_id& b) {
  int c = a.text_.compare(b.text_);
  // std::string::compare promises only a sign, so the result is normalised to -1, 0 or 1.
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::expected<Task_id, std::string> Task_id::of_json(const Json& json) {
  if (!json.is_string()) return std::unexpected(std::string("Types.Task_id.t"));
  // No shape check here: "abc" is accepted though `of_string` refuses it, so a Task_id need not
  // hold a UUID.
  return Task_id(json.as_string());
}

Workflow_run_id Workflow_run_id::create() { return Workflow_run_id(Uuid::v4()); }

std::expected<Workflow_run_id, std::string> Workflow_run_id::of_json(const Json& json) {
  if (!json.is_string()) return std::unexpected(std::string("Types.Workflow_run_id.t"));
  return Workflow_run_id(json.as_string());
}

Session_id Session_id::create() { return Session_id(Uuid::v4()); }

std::expected<Session_id, std::string> Session_id::of_json(const Json& json) {
  if (!json.is_string()) return std::unexpected(std::string("Types.Session_id.t"));
  return Session_id(json.as_string());
}

namespace {

// On a refusal `out` keeps its former value, since it is assigned only after `of_json` succeeds.
template <class Id>
bool read_id(const Json& json, Id& out, std::string& error) {
  auto id = Id::of_json(json);
  if (!id) {
    error = std::move(id.error());
    return false;
  }
  out = std::move(*id);
  return true;
}

}  // namespace

Json json_form_write(const Task_id& value) { return Task_id::to_json(value); }
// The context is ignored: a refusal names the identifier type, not the field being filled.
bool json_form_read(const Json& json, const json_form::Context&, Task_id& out,
                    std::string& error) {
  return read_id(json, out, error);
}
Json json_form_write(const Workflow_run_id& value) { return Workflow_run_id::to_json(value); }
bool json_form_read(const Json& json, const json_form::Context&, Workflow_run_id& out,
                    std::string& error) {
  return read_id(json, out, error);
}
Json json_form_write(const Session_id& value) { return Session_id::to_json(value); }
bool json_form_read(const Json& json, const json_form::Context&, Session_id& out,
                    std::string& error) {
  return read_id(json, out, error);
}

}  // namespace vey::Types
