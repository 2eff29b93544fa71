// Identifiers of tasks, workflow runs and sessions: immutable texts. The ones
// the system creates are random version-4 UUIDs (lower-case 8-4-4-4-12); any
// other text may reach an identifier through its reader or `of_string`.
// All functions are pure or draw fresh OS entropy, and may be called from any
// thread.
#pragma once

#include <expected>
#include <string>

#include "core/types/form.hpp"

namespace vey::Types {

// What the three identifier types share: the text and its plain operations.
template <class Self>
class Text_id {
 public:
  static const std::string& to_string(const Self& id) { return id.text_; }
  static bool equal(const Self& a, const Self& b) { return a.text_ == b.text_; }
  // A JSON string.
  static Json to_json(const Self& id) { return Json(id.text_); }

  auto operator<=>(const Text_id&) const = default;

 protected:
  Text_id() = default;  // the empty text
  explicit Text_id(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

class Task_id : public Text_id<Task_id> {
 public:
  // What `of_string` refuses: the given text.
  struct Invalid_id {
    std::string text;
    bool operator==(const Invalid_id&) const = default;
  };

  Task_id() = default;

  static Task_id create();
  // Accepts a text whose first 36 bytes are hexadecimal digits (either case)
  // with hyphens at 8, 13, 18 and 23; the text is kept whole and unchanged.
  static std::expected<Task_id, Invalid_id> of_string(std::string text);
  // Byte order, a prefix first: negative, zero or positive.
  static int compare(const Task_id& a, const Task_id& b);
  // The identifier as one S-expression atom: the bare text, or, when the text
  // is empty or holds white space, control bytes, parentheses, quotes,
  // backslashes or comment marks, the text in double quotes with \" \\ \n
  // \t \r \b and \DDD (decimal) escapes.
  static std::string sexp_of_t(const Task_id& id);
  // Takes any JSON string unchecked; refuses anything else with "Types.Task_id.t".
  static std::expected<Task_id, std::string> of_json(const Json& json);

 private:
  using Text_id::Text_id;
};

class Workflow_run_id : public Text_id<Workflow_run_id> {
 public:
  Workflow_run_id() = default;

  static Workflow_run_id create();
  // Every text is accepted unchanged.
  static Workflow_run_id of_string(std::string text) { return Workflow_run_id(std::move(text)); }
  // Refusal: "Types.Workflow_run_id.t".
  static std::expected<Workflow_run_id, std::string> of_json(const Json& json);

 private:
  using Text_id::Text_id;
};

// A session identifier given by the host is kept as plain text elsewhere;
// this type only creates and converts.
class Session_id : public Text_id<Session_id> {
 public:
  Session_id() = default;

  static Session_id create();
  // Refusal: "Types.Session_id.t".
  static std::expected<Session_id, std::string> of_json(const Json& json);

 private:
  using Text_id::Text_id;
};

VEY_FORM_LINK(Task_id)
VEY_FORM_LINK(Workflow_run_id)
VEY_FORM_LINK(Session_id)

}  // namespace vey::Types
