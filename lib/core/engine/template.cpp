/*
 * Rendering walks the template once from left to right, copying ordinary bytes and replacing each
 * placeholder with the text of its variable. Built-in and given variables are first joined into
 * one list, which serves both the check for required names and the lookup. Extracting names uses
 * the same Scanner, so the zone is worked out from exactly the placeholders that rendering would
 * fill. effective_system_prompt ties these together for an agent, and the first failure ends the
 * rendering without partial text.
 */
#include "core/engine/template.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>

#include "core/engine/agent_config.hpp"
#include "core/engine/json_extract.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

namespace vey::Template {
namespace {

using Types::zone_tag;

struct Builtin {
  std::string_view name;
  zone_tag zone;
};

// Gives the zones, while lookup_list gives the values, so a new built-in must be added in both.
// Left out there, its name would not resolve; left out here, it would count as stable even if its
// value changes.
constexpr Builtin kBuiltins[] = {
    {"current_time", zone_tag::Zone_volatile},
    {"agent_id", zone_tag::Zone_stable},
    {"runtime_id", zone_tag::Zone_stable},
    {"available_tools", zone_tag::Zone_stable},
    {"user_variables", zone_tag::Zone_stable},
};

struct Placeholder {
  std::string name;
  std::size_t end;  // just after the closing braces
};

// Walks a text placeholder by placeholder. The position of the next "}" is
// remembered so that a run of unclosed "{{" stays linear.
class Scanner {
 public:
  // Positions passed to at() must not go backwards: the remembered "}" and the exhausted flag hold
  // only for later starts. The text is viewed, not copied, and must outlive the scanner.
  explicit Scanner(std::string_view text) : text_(text) {}

  // The placeholder starting at `i`, if one does.
  std::optional<Placeholder> at(std::size_t i) {
    if (i + 2 >= text_.size() || text_[i] != '{' || text_[i + 1] != '{') return std::nullopt;
    std::size_t from = i + 2;
    // Searches again only when the remembered "}" lies before the name. In "{{a} {{b}}" the call
    // at 0 finds the "}" at 3, which has no second brace after it; the call at 5 starts its name
    // at 7, so it searches on and finds 8.
    if (next_close_ == std::string_view::npos || next_close_ < from) {
      if (exhausted_) return std::nullopt;
      next_close_ = text_.find('}', from);
      if (next_close_ == std::string_view::npos) {
        exhausted_ = true;
        return std::nullopt;
      }
    }
    std::size_t close = next_close_;
    if (close + 1 >= text_.size() || text_[close + 1] != '}') return std::nullopt;
    // A third opening brace becomes part of the name: "{{{a}}" gives the name "{a" and end 6.
    return Placeholder{std::string(Text::trim_blanks(text_.substr(from, close - from))), close + 2};
  }

 private:
  std::string_view text_;
  std::size_t next_close_ = std::string_view::npos;
  bool exhausted_ = false;  // no "}" after the last search start
};

Result<std::string> unknown(std::string_view name) {
  return std::unexpected(
      Types::error_category::Invalid_input{fmt::format("Unknown template variable: {}", name)});
}

Json tool_names(const std::vector<std::string>& tools) {
  Json::Array names;
  names.reserve(tools.size());
  for (const std::string& t : tools) names.emplace_back(t);
  return Json(std::move(names));
}

Json user_object(const Types::json_pairs& pairs) {
  Json::Object members(pairs.begin(), pairs.end());
  return Json(std::move(members));
}

// The built-ins in lookup order, followed by the given variables.
Types::json_pairs lookup_list(const Types::json_pairs& variables, const template_context& context) {
  // Every built-in value is made here, whether or not the text uses it. The clock is read once, so
  // repeated uses of current_time in one text agree.
  Types::json_pairs list;
  list.reserve(std::size(kBuiltins) + variables.size());
  list.emplace_back("current_time", Json(iso8601_now()));
  list.emplace_back("agent_id", Json(context.agent_id));
  list.emplace_back("runtime_id", Json(context.runtime_id));
  list.emplace_back("available_tools", tool_names(context.available_tools));
  list.emplace_back("user_variables", user_object(context.user_variables));
  list.insert(list.end(), variables.begin(), variables.end());
  return list;
}

}  // namespace

std::string json_to_str(const Json& value) {
  // Top-level strings go in without quotes or escapes; strings inside an array or object keep
  // them, so a tool list reads ["a","b"].
  if (value.is_string()) return value.as_string();
  // Only a non-finite float (an overflowing literal) is refused by the
  // compact writer; the indented writer spells it out.
  auto compact = value.write();
  return compact ? std::move(*compact) : value.write_indented();
}

std::string iso8601_now() {
  // floor rounds down where a plain cast would cut toward zero: -0.5 becomes -1, the last second
  // of 1969, not 0.
  std::time_t seconds = static_cast<std::time_t>(std::floor(Clock::now()));
  std::tm utc{};
  // Fills the local buffer, where gmtime would use a static one that threads share.
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::vector<std::string> check_missing(const std::vector<std::string>& required,
                                       const std::vector<std::string>& available) {
  std::vector<std::string> missing;
  for (const std::string& name : required) {
    if (std::find(available.begin(), available.end(), name) == available.end()) {
      missing.push_back(name);
    }
  }
  return missing;
}

Result<std::string> resolve_variable(std::string_view name, const template_context& context,
                                     const Types::json_pairs& variables) {
  // The order decides: a name found in the first list hides the same name among the user
  // variables.
  for (const auto* list : {&variables, &context.user_variables}) {
    auto it = std::find_if(list->begin(), list->end(), [&](const auto& p) { return p.first == name; });
    if (it != list->end()) return json_to_str(it->second);
  }
  return unknown(name);
}

Result<std::string> render(std::string_view text, const Types::json_pairs& variables,
                           const std::vector<std::string>& required,
                           const template_context& context) {
  Types::json_pairs lookup = lookup_list(variables, context);
  std::vector<std::string> available;
  available.reserve(lookup.size());
  for (const auto& p : lookup) available.push_back(p.first);
  if (auto missing = check_missing(required, available); !missing.empty()) {
    return std::unexpected(Types::error_category::Invalid_input{
        fmt::format("Missing required variables: {}", fmt::join(missing, ", "))});
  }

  std::string out;
  out.reserve(text.size() * 2);
  Scanner scanner(text);
  std::size_t i = 0;
  while (i < text.size()) {
    if (auto p = scanner.at(i)) {
      // Passes the joined list, not the given variables alone; otherwise the built-ins would not
      // resolve.
      auto value = resolve_variable(p->name, context, lookup);
      if (!value) return value;
      out += *value;
      // With agent id "a1", "Hi {{agent_id}}!" has its placeholder at 3 and end 15, so copying
      // goes on at "!" and gives "Hi a1!".
      i = p->end;
    } else {
      // Moves on by a single byte, so a placeholder starting at the very next brace is still
      // found.
      out += text[i++];
    }
  }
  return out;
}

std::vector<std::string> extract_variables(std::string_view text) {
  std::vector<std::string> names;
  Scanner scanner(text);
  std::size_t i = 0;
  while (i < text.size()) {
    auto p = scanner.at(i);
    if (!p) {
      ++i;
      continue;
    }
    // "{{}}" is left out here, yet render looks up its empty name like any other.
    if (!p->name.empty() && std::find(names.begin(), names.end(), p->name) == names.end()) {
      names.push_back(p->name);
    }
    i = p->end;
  }
  return names;
}

zone_tag zone_of_builtin(std::string_view name) {
  for (const Builtin& b : kBuiltins) {
    if (b.name == name) return b.zone;
  }
  // Given and user variables end up here, so their values never make a prompt volatile.
  return zone_tag::Zone_stable;
}

zone_tag max_zone(zone_tag a, zone_tag b) {
  return a == zone_tag::Zone_volatile || b == zone_tag::Zone_volatile ? zone_tag::Zone_volatile
                                                                      : zone_tag::Zone_stable;
}

zone_tag classify_template_zone(std::string_view text) {
  zone_tag zone = zone_tag::Zone_stable;
  // One volatile name is enough: "{{agent_id}} {{current_time}}" goes from stable to volatile at
  // the second name and cannot go back.
  for (const std::string& name : extract_variables(text)) zone = max_zone(zone, zone_of_builtin(name));
  return zone;
}

Result<Types::system_prompt> effective_system_prompt(const Engine::agent_config& agent,
                                                     std::string_view runtime_id) {
  if (!agent.system_prompt_template) return agent.system_prompt;
  const Types::system_prompt_template& t = *agent.system_prompt_template;
  // The two empty braces are the user variables and the tool names; the names are filled in below.
  template_context context{agent.id, std::string(runtime_id), {}, {}};
  context.available_tools.reserve(agent.tools.size());
  for (const auto& tool : agent.tools) context.available_tools.push_back(tool.name);
  // Without given or user variables only the built-ins resolve, so any other name, required or
  // used in the text, makes the rendering fail.
  auto text = render(t.template_, {}, t.required, context);
  if (!text) return std::unexpected(std::move(text.error()));
  // Classified from the template, not the rendered text, so braces inside a tool name cannot
  // affect the zone.
  return classify_template_zone(t.template_) == zone_tag::Zone_volatile ? Types::volatile_prompt(std::move(*text))
                                                                         : Types::stable_prompt(std::move(*text));
}

}  // namespace vey::Template
