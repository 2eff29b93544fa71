#include "core/engine/json_extract.hpp"

#include <cassert>
#include <vector>

#include "platform/regex.hpp"
#include "platform/text.hpp"

namespace vey::Json_extract {
namespace {

constexpr std::string_view kFence = "```";

// "." stops at line feeds; the alternation lets a span cross lines.
const Regex& span_pattern(std::string_view tag) {
  auto compile = [](std::string_view name) {
    std::string pattern = "<" + std::string(name) + ">\\(.\\|\n\\)*</" + std::string(name) + ">";
    auto re = Regex::compile(pattern);
    assert(re.has_value());
    return *re;
  };
  static const Regex think = compile("think");
  static const Regex reasoning = compile("reasoning");
  return tag == "think" ? think : reasoning;
}

std::string remove_all(const Regex& re, std::string_view text) {
  auto out = re.replace_all(text, "");
  assert(out.has_value());
  return std::move(*out);
}

constexpr std::size_t kNone = std::string_view::npos;

// For every index p: where scan_to_close, reading on from p outside a string
// at depth 1, finds its closing byte (kNone when the text ends first); index
// text.size() included. Worked out from the end backwards, so that the search
// for the first balanced block reads the text a fixed number of times rather
// than once for every opening byte whose scan fails (quadratic on a long run
// of unbalanced brackets in a model's answer).
std::vector<std::size_t> closes_from(std::string_view text, char open, char close) {
  const std::size_t n = text.size();
  std::vector<std::size_t> outside(n + 1, kNone);
  // The same from p + 1 inside a string, and inside a string just after a
  // backslash.
  std::size_t in_string = kNone, escaped = kNone;
  for (std::size_t p = n; p-- > 0;) {
    const char c = text[p];
    const std::size_t next_in_string = c == '\\' ? escaped : c == '"' ? outside[p + 1] : in_string;
    const std::size_t next_escaped = in_string;
    if (c == '"') {
      outside[p] = in_string;
    } else if (c == open) {
      // The nested level closes first, then this one from just after it.
      const std::size_t inner = outside[p + 1];
      outside[p] = inner == kNone ? kNone : outside[inner + 1];
    } else if (c == close) {
      outside[p] = p;
    } else {
      outside[p] = outside[p + 1];
    }
    in_string = next_in_string;
    escaped = next_escaped;
  }
  return outside;
}

}  // namespace

std::string strip_think_tags(std::string_view text) {
  std::string without_think = remove_all(span_pattern("think"), text);
  return remove_all(span_pattern("reasoning"), without_think);
}

std::string strip_markdown_fences(std::string_view text) {
  if (text.size() < 6 || !text.starts_with(kFence)) return std::string(text);
  std::size_t line_end = text.find('\n', kFence.size());
  if (line_end == std::string_view::npos) return std::string(text);
  std::size_t content = line_end + 1;
  std::size_t closing = text.find(kFence, content);
  if (closing == std::string_view::npos) return std::string(text);
  return std::string(text.substr(content, closing - content));
}

std::optional<std::size_t> scan_to_close(std::string_view text, char open, char close,
                                         std::size_t start) {
  if (start >= text.size() || text[start] != open) return std::nullopt;
  int depth = 1;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = start + 1; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<block_span> find_balanced_block(std::string_view text) {
  if (text.find_first_of("{[") == std::string_view::npos) return std::nullopt;
  const std::vector<std::size_t> braces = closes_from(text, '{', '}');
  const std::vector<std::size_t> brackets = closes_from(text, '[', ']');
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t end = kNone;
    if (text[i] == '{') {
      end = braces[i + 1];
    } else if (text[i] == '[') {
      end = brackets[i + 1];
    }
    if (end != kNone) return block_span{i, end};
  }
  return std::nullopt;
}

std::expected<Json, std::string> try_parse(std::string_view text) {
  auto value = Json::parse(text);
  if (!value) return std::unexpected("invalid JSON");
  return std::move(*value);
}

std::expected<Json, std::string> extract_json_from_text(std::string_view text) {
  std::string unthought = strip_think_tags(text);
  std::string candidate(Text::trim_blanks(strip_markdown_fences(Text::trim_blanks(unthought))));
  if (auto whole = try_parse(candidate)) return whole;
  auto block = find_balanced_block(candidate);
  if (!block) return std::unexpected("no valid JSON found");
  auto value = try_parse(std::string_view(candidate).substr(block->first, block->second - block->first + 1));
  if (!value) return std::unexpected("no valid JSON found");
  return value;
}

}  // namespace vey::Json_extract
