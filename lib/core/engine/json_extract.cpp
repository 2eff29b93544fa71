#include "core/engine/json_extract.hpp"

#include <cassert>

#include "platform/regex.hpp"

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

bool is_trim_byte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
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

std::string_view trim(std::string_view text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && is_trim_byte(text[b])) ++b;
  while (e > b && is_trim_byte(text[e - 1])) --e;
  return text.substr(b, e - b);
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
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::optional<std::size_t> end;
    if (text[i] == '{') {
      end = scan_to_close(text, '{', '}', i);
    } else if (text[i] == '[') {
      end = scan_to_close(text, '[', ']', i);
    }
    if (end) return block_span{i, *end};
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
  std::string candidate(trim(strip_markdown_fences(trim(unthought))));
  if (auto whole = try_parse(candidate)) return whole;
  auto block = find_balanced_block(candidate);
  if (!block) return std::unexpected("no valid JSON found");
  auto value = try_parse(std::string_view(candidate).substr(block->first, block->second - block->first + 1));
  if (!value) return std::unexpected("no valid JSON found");
  return value;
}

}  // namespace vey::Json_extract
