/*
 * Builds three middlewares that check or rewrite what passes between the model and the tools: one
 * replaces listed phrases in tool results, one masks regular expression matches in messages,
 * arguments and results, and one handles empty responses and arguments that are not objects. Their
 * hooks return an empty optional to leave a value alone and a changed copy otherwise, though the
 * mask's before_llm returns a copy in every case. The first two send each string of a JSON value
 * through map_strings. Only the third keeps state between hooks: a locked set of call ids, filled
 * before a tool runs and emptied after it.
 */
#include "tools/guards.hpp"

#include <mutex>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"

namespace vey {

namespace {

// Every string of a JSON value through f, keys and order kept.
template <class F>
Json map_strings(const Json& value, const F& f) {
  // Recurses into arrays and objects and rebuilds them, so the input is never modified. Only
  // string values reach f; object keys, numbers, booleans and null are copied as they are.
  switch (value.kind()) {
    case Json::Kind::String: return f(value.as_string());
    case Json::Kind::Array: {
      Json::Array out;
      out.reserve(value.size());
      for (const auto& v : value.as_array()) out.push_back(map_strings(v, f));
      return Json(std::move(out));
    }
    case Json::Kind::Object: {
      Json::Object out;
      out.reserve(value.size());
      for (const auto& [k, v] : value.as_object()) out.emplace_back(k, map_strings(v, f));
      return Json(std::move(out));
    }
    default: return value;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Sanitize_tool_output

namespace Sanitize_tool_output {

const config& default_config() {
  // Matching is by plain substring, so "ignore previous" does not cover "ignore all previous" and
  // both are listed.
  static const config c{{"ignore previous", "ignore all previous", "you are now", "system:", "new instructions",
                         "disregard"},
                        action::Replace{"[SANITIZED]"}};
  return c;
}

bool has_injection_pattern(std::string_view text, std::string_view pattern) {
  // Both sides are lowered, so patterns may be written in any ASCII case. An empty pattern is
  // found in every text.
  return Text::lower_ascii(text).find(Text::lower_ascii(pattern)) != std::string::npos;
}

bool contains_injection(const std::vector<std::string>& patterns, std::string_view text) {
  for (const auto& p : patterns)
    if (has_injection_pattern(text, p)) return true;
  return false;
}

namespace {

std::string replace_all_nocase(std::string text, std::string_view pattern, std::string_view replacement) {
  // An empty needle would match at the same place forever, as at would never advance.
  if (pattern.empty()) return text;
  const std::string needle = Text::lower_ascii(pattern);
  std::string out;
  // Matches are found in the lowered copy but cut from the original, so the text around them keeps
  // its case. This needs lowering to preserve length, so that offsets agree in both. For "Please
  // IGNORE Previous x" and "ignore previous", the hit is at 7 and the search resumes at 7 + 15 =
  // 22, giving "Please [SANITIZED] x" with the default replacement.
  std::string low = Text::lower_ascii(text);
  std::size_t at = 0;
  for (;;) {
    auto hit = low.find(needle, at);
    if (hit == std::string::npos) break;
    out.append(text, at, hit - at);
    out.append(replacement);
    at = hit + needle.size();
  }
  out.append(text, at);
  return out;
}

}  // namespace

// Replace cuts out just the matches, while Tag swaps the whole text for a notice as soon as one
// pattern is found. An empty result means the text must not be passed on, and the callers put
// their own blocked notice in its place.
std::optional<std::string> apply_action(const std::vector<std::string>& patterns, const action& a,
                                        std::string_view text) {
  if (auto* r = std::get_if<action::Replace>(&a)) {
    std::string out(text);
    // Each pattern runs on the output of the one before, so a replacement text that contains a
    // later pattern would itself be rewritten.
    for (const auto& p : patterns) out = replace_all_nocase(std::move(out), p, r->text);
    return out;
  }
  if (std::holds_alternative<action::Tag>(a))
    return contains_injection(patterns, text) ? "[SANITIZED-OUTPUT: prompt injection detected and removed]"
                                              : std::string(text);
  return std::nullopt;
}

Json sanitize_json(const std::vector<std::string>& patterns, const action& a, const Json& value) {
  return map_strings(value, [&](const std::string& s) {
    return Json(apply_action(patterns, a, s).value_or("[SANITIZED: blocked by injection filter]"));
  });
}

Engine::middleware sanitize_tool_output(const config& c) {
  Engine::middleware m;
  m.name = "sanitize_tool_output";
  m.after_tool = [c](const Types::tool_call&,
                     const Types::handler_result& result) -> std::optional<Types::handler_result> {
    using H = Types::handler_result;
    if (auto* s = std::get_if<H::Success>(&result)) {
      Json w = sanitize_json(c.patterns, c.action, s->value);
      // Comparing the rebuilt value with the original is how the hook learns that no string was
      // changed.
      if (w == s->value) return std::nullopt;
      return H::Success{std::move(w)};
    }
    if (auto* e = std::get_if<H::Error>(&result)) {
      auto text = apply_action(c.patterns, c.action, e->message);
      // An empty optional never equals the message, so a blocked message falls through to the
      // notice below.
      if (text == e->message) return std::nullopt;
      H::Error changed = *e;
      changed.message = text ? std::move(*text) : "[SANITIZED: error message blocked by injection filter]";
      return changed;
    }
    return std::nullopt;
  };
  return m;
}

}  // namespace Sanitize_tool_output

// ---------------------------------------------------------------------------
// Pii_mask

namespace Pii_mask {

const std::vector<std::string>& default_patterns() {
  // The 3-3-4 digit pattern has optional separators and takes both 5550101234 and 555-010-1234;
  // the 3-2-4 one requires its dashes.
  static const std::vector<std::string> p{
      "[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z][a-zA-Z]+",
      "[0-9][0-9][0-9][-.]?[0-9][0-9][0-9][-.]?[0-9][0-9][0-9][0-9]",
      "[0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9][0-9][0-9]",
      "[0-9][0-9][0-9][0-9][- ]?[0-9][0-9][0-9][0-9][- ]?[0-9][0-9][0-9][0-9][- ]?[0-9][0-9][0-9][0-9]",
  };
  return p;
}

// Patterns are compiled on each call and applied in order, each to the result of the previous one.
// A bad pattern or replacement throws std::invalid_argument here, which means when a hook first
// masks a string and not when pii_mask builds the middleware.
std::string mask_string(const std::vector<std::string>& patterns, std::string_view replacement,
                        std::string_view text) {
  std::string out(text);
  for (const auto& p : patterns) {
    auto re = Regex::compile(p);
    if (!re) throw std::invalid_argument("pii_mask: invalid pattern " + p + ": " + re.error());
    auto masked = re->replace_all(out, replacement);
    if (!masked) throw std::invalid_argument("pii_mask: invalid replacement: " + masked.error());
    out = std::move(*masked);
  }
  return out;
}

Json mask_json(const std::vector<std::string>& patterns, std::string_view replacement, const Json& value) {
  return map_strings(value, [&](const std::string& s) { return Json(mask_string(patterns, replacement, s)); });
}

Engine::middleware pii_mask(std::vector<std::string> patterns, std::string replacement) {
  using H = Types::handler_result;
  // The closure owns the patterns and the replacement, and every hook holds a copy of it, so the
  // hooks share nothing and do not depend on the arguments of pii_mask.
  auto mask = [patterns = std::move(patterns), replacement = std::move(replacement)](std::string_view s) {
    return mask_string(patterns, replacement, s);
  };
  auto mask_value = [mask](const Json& v) { return map_strings(v, [&](const std::string& s) { return Json(mask(s)); }); };
  Engine::middleware m;
  m.name = "pii_mask";
  // Only text blocks are rewritten, in a copy of the conversation; blocks of other kinds are
  // carried over unchanged.
  m.before_llm = [mask](const Types::conversation& c) -> std::optional<Types::conversation> {
    Types::conversation out = c;
    for (auto& msg : out.messages)
      for (auto& block : msg.content_blocks)
        if (auto* t = std::get_if<Types::content_block::Text_block>(&block)) t->text = mask(t->text);
    return out;
  };
  m.after_llm = [mask](const Types::llm_response& r) -> std::optional<Types::llm_response> {
    if (!r.text) return std::nullopt;
    auto masked = mask(*r.text);
    if (masked == *r.text) return std::nullopt;
    // The copy keeps the other fields of the response, its tool calls included; those are masked
    // by before_tool.
    auto out = r;
    out.text = std::move(masked);
    return out;
  };
  m.before_tool = [mask_value](const Types::tool_call& call) -> std::optional<Types::tool_call> {
    Json masked = mask_value(call.arguments);
    if (masked == call.arguments) return std::nullopt;
    auto out = call;
    out.arguments = std::move(masked);
    return out;
  };
  m.after_tool = [mask, mask_value](const Types::tool_call&, const H& result) -> std::optional<H> {
    // Masks a copy and compares it as a whole with the original, so a result that is neither
    // Success nor Error also ends as "no change".
    H out = result;
    if (auto* s = std::get_if<H::Success>(&out))
      s->value = mask_value(s->value);
    else if (auto* e = std::get_if<H::Error>(&out))
      e->message = mask(e->message);
    if (out == result) return std::nullopt;
    return out;
  };
  return m;
}

}  // namespace Pii_mask

// ---------------------------------------------------------------------------
// Arg_validation

namespace Arg_validation {

namespace {

// Ids of tool calls whose non-object arguments were replaced in strict mode.
struct Replaced_ids {
  std::mutex m;
  std::unordered_set<std::string> ids;  // guarded by m
};

}  // namespace

Engine::middleware validation(bool strict) {
  using H = Types::handler_result;
  // One table per middleware, owned jointly by the before_tool and after_tool closures, so it
  // lives as long as either of them.
  auto table = std::make_shared<Replaced_ids>();
  table->ids.reserve(16);
  Engine::middleware m;
  m.name = "validation";
  m.after_llm = [strict](const Types::llm_response& r) -> std::optional<Types::llm_response> {
    // Text that is present but empty counts as text, whereas an empty list of tool calls counts as
    // none.
    if (r.text || (r.tool_calls && !r.tool_calls->empty())) return std::nullopt;
    constexpr std::string_view text = "Validation: LLM response missing both text and tool_calls";
    strict ? Log::error(text) : Log::warn(text);
    auto out = r;
    // Gives the response a text, so the same check would let it through the next time. Strict mode
    // changes only the log level here.
    out.text = "";
    return out;
  };
  // In both modes the call goes on with an empty object as its arguments. Lenient mode leaves the
  // tool's result alone; strict mode notes the id, and after_tool then discards that result for an
  // error. A strict call "c1" with arguments [1, 2] continues with {} and ends as Invalid_input.
  m.before_tool = [strict, table](const Types::tool_call& call) -> std::optional<Types::tool_call> {
    if (call.arguments.is_object()) return std::nullopt;
    if (strict) {
      std::lock_guard l(table->m);
      table->ids.insert(call.id);
    } else {
      Log::warn(fmt::format("Validation: tool '{}' args not a JSON object, fixing", call.name));
    }
    auto out = call;
    out.arguments = Json::object();
    return out;
  };
  m.after_tool = [table](const Types::tool_call& call, const H&) -> std::optional<H> {
    {
      std::lock_guard l(table->m);
      // The erase both tests for the id and removes it, so the set does not grow with finished
      // calls and a later call reusing the id is judged afresh. In lenient mode the set stays
      // empty and this always returns. The inner block frees the mutex before the error is built.
      if (table->ids.erase(call.id) == 0) return std::nullopt;
    }
    return H::Error{Types::error_category::Invalid_input{"Tool arguments must be a JSON object"},
                    fmt::format("Tool '{}' received non-object arguments", call.name), false, {}};
  };
  return m;
}

}  // namespace Arg_validation

}  // namespace vey
