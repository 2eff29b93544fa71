/*
 * Turns skill files on disk into descriptors and tells whether the skills directories differ from
 * their recorded times. discover scans the project and user directories; for each skill found,
 * parse_skill_file extracts the front matter, reads it into pairs of text, then checks and
 * converts the fields. Values stay text until that last step, so each field reader strips and
 * interprets its own. The change check is separate: discover neither reads nor sets the recorded
 * times, so a caller that wants to save scans asks mtime_scan_needed first and calls
 * update_mtime_cache itself.
 */
#include "tools/skill_loader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "tools/file_io.hpp"

namespace vey::Skill_loader {
namespace {

// 0.0 is also what dir_mtime gives for an unreadable directory, so at the start a missing
// directory counts as unchanged. The two times are separate atomics: a reader may see one new and
// the other still old.
std::atomic<double> g_user_mtime{0.0};
std::atomic<double> g_project_mtime{0.0};

// The length test keeps a lone quote from counting as both the opening and the closing one.
bool is_quoted(std::string_view s) { return s.size() >= 2 && s.front() == '"' && s.back() == '"'; }

// An empty left side adds no slash, so the result stays relative instead of starting at the root.
std::string join(std::string_view left, std::string_view right) {
  if (left.empty()) return std::string(right);
  if (left.ends_with('/')) return std::string(left) + std::string(right);
  return std::string(left) + "/" + std::string(right);
}

std::string current_dir() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return ".";
  // getcwd ends the path with a NUL inside the larger buffer; without this cut the padding would
  // be carried into the joined paths.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

// The result has at least one line: an empty text gives one empty line, and "a\n" gives "a" and
// "".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const auto nl = text.find('\n', start);
    lines.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return lines;
    start = nl + 1;
  }
}

bool is_blank_line(std::string_view line) { return strip(line).empty(); }

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than the bases used here, so the caller's comparison with the base rejects the
  // character.
  return 99;
}

// An optional sign, then decimal digits or 0x/0o/0b (either case) and digits
// of that base; underscores after the first digit are ignored.
std::optional<long long> read_integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The length test leaves a bare "0x" at base 10, where the x then fails as a digit. A plain
  // leading zero stays decimal: "010" is 10.
  if (s.size() > 2 && s[0] == '0') {
    const char p = s[1];
    base = (p == 'x' || p == 'X') ? 16 : (p == 'o' || p == 'O') ? 8 : (p == 'b' || p == 'B') ? 2 : 10;
    if (base != 10) s.remove_prefix(2);
  }
  // Also refuses an underscore directly after the sign or prefix, since it has no digit value.
  if (s.empty() || digit_value(s[0]) >= base) return std::nullopt;
  unsigned long long value = 0;
  for (char c : s) {
    if (c == '_') continue;
    const int d = digit_value(c);
    if (d >= base) return std::nullopt;
    // Tests before multiplying, so the unsigned value cannot wrap, and lets magnitudes up to 2^63
    // through for the sake of LLONG_MIN. In base 10, 922337203685477580 followed by 8 passes and
    // followed by 9 fails; the test after the loop then refuses 2^63 without a minus sign.
    if (value > (static_cast<unsigned long long>(LLONG_MAX) + 1 - d) / base) return std::nullopt;
    value = value * base + d;
  }
  if (!negative && value > static_cast<unsigned long long>(LLONG_MAX)) return std::nullopt;
  // Negation is done unsigned because 2^63 has no positive long long; the conversion then gives
  // LLONG_MIN.
  return negative ? static_cast<long long>(0 - value) : static_cast<long long>(value);
}

// Taking a function means HOME and the current directory are looked up only when no directory was
// given.
std::string skills_dir_or_default(const std::optional<std::string>& dir, std::string (*fallback)()) {
  return dir ? *dir : fallback();
}

}  // namespace

std::string default_user_skills_dir() {
  const char* home = std::getenv("HOME");
  return join(join(home != nullptr ? std::string(home) : current_dir(), ".vey"), "skills");
}

std::string default_project_skills_dir() { return join(join(current_dir(), ".vey"), "skills"); }

std::string_view strip(std::string_view s) { return Text::trim_blanks(s); }

// An empty rest differs from a missing separator: "key:" gives an empty second part, "key" gives
// none. The list and front-matter readers rely on this to tell when to stop or skip.
std::pair<std::string_view, std::optional<std::string_view>> split_on(std::string_view s, char separator) {
  const auto at = s.find(separator);
  if (at == std::string_view::npos) return {s, std::nullopt};
  return {s.substr(0, at), s.substr(at + 1)};
}

std::vector<std::string> parse_yaml_list(std::string_view s) {
  s = strip(s);
  std::vector<std::string> items;
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return items;
  std::string_view inner = s.substr(1, s.size() - 2);
  // Without this test "[]" would give one empty item, since the loop adds an item before it looks
  // for a comma.
  if (inner.empty()) return items;
  while (true) {
    auto [item, rest] = split_on(inner, ',');
    item = strip(item);
    if (is_quoted(item)) item = item.substr(1, item.size() - 2);
    items.emplace_back(item);
    if (!rest) return items;
    inner = *rest;
  }
}

bool is_block_scalar_indicator(std::string_view s) {
  return s == "|" || s == ">" || s == "|-" || s == ">-" || s == "|+" || s == ">+";
}

std::size_t leading_spaces(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] == ' ') ++n;
  return n;
}

std::string_view trim_trailing(std::string_view s) { return Text::trim_right(s, " \n\r\t"); }

// Finds the smallest indent, removes it from the lines, joins them, then treats the end by the
// indicator. For "  a", "    b" and a blank line the indent is 2: "|" gives "a\n  b\n", "|-" gives
// "a\n  b".
std::string render_block_scalar(std::string_view indicator, const std::vector<std::string>& lines) {
  const bool literal = indicator.find('|') != std::string_view::npos;
  std::optional<std::size_t> indent;
  // Blank lines do not count, else one empty line would bring the indent down to 0 and the block
  // would keep its margin.
  for (const auto& line : lines)
    if (!is_blank_line(line)) indent = std::min(indent.value_or(SIZE_MAX), leading_spaces(line));
  std::string text;
  bool first = true;
  for (const auto& raw : lines) {
    const std::string_view line =
        is_blank_line(raw) ? std::string_view() : std::string_view(raw).substr(std::min(raw.size(), indent.value_or(0)));
    if (literal) {
      if (!first) text += '\n';
      text.append(line);
    } else {
      const std::string_view folded = strip(line);
      // Blank lines ahead of the first text leave the result empty and so add nothing.
      if (text.empty()) {
        text = std::string(folded);
      } else if (folded.empty()) {
        text += '\n';
      } else {
        text.append(" ").append(folded);
      }
    }
    first = false;
  }
  if (indicator.find('-') != std::string_view::npos) return std::string(trim_trailing(text));
  if (indicator.find('+') != std::string_view::npos) return text;
  return std::string(trim_trailing(text)) + "\n";
}

frontmatter parse_frontmatter_text(std::string_view text) {
  const std::vector<std::string> lines = split_lines(text);
  frontmatter pairs;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = strip(lines[i]);
    if (line.empty() || line.starts_with('#')) continue;
    // Only the first colon splits, so "description: a: b" has the value "a: b".
    const auto [before, after] = split_on(line, ':');
    if (!after) continue;
    const std::string_view key = strip(before);
    const std::string_view value = strip(*after);
    if (key.empty()) continue;
    if (!is_block_scalar_indicator(value)) {
      pairs.emplace_back(key, value);
      continue;
    }
    std::vector<std::string> block;
    // Advancing i here makes the outer loop resume after the block, so an indented "note: x"
    // inside it is not read as a pair. Text starting with a tab or in the first column ends the
    // block.
    while (i + 1 < lines.size() && (is_blank_line(lines[i + 1]) || lines[i + 1].starts_with(' ')))
      block.push_back(lines[++i]);
    pairs.emplace_back(key, render_block_scalar(value, block));
  }
  return pairs;
}

std::optional<std::string> parse_nullable(std::string_view value) {
  const std::string_view s = strip(value);
  if (s == "null" || s == "None" || s.empty()) return std::nullopt;
  if (is_quoted(s)) return std::string(s.substr(1, s.size() - 2));
  // The unstripped value is returned, so a block scalar keeps its final line feed.
  return std::string(value);
}

std::expected<std::optional<Json>, std::string> parse_expected_output(std::string_view value) {
  const std::string_view s = strip(value);
  // An empty optional is a success here, meaning that no output is expected; only JSON that does
  // not parse is an error.
  if (s == "null" || s == "None" || s.empty()) return std::nullopt;
  auto parsed = Json::parse(s);
  if (!parsed) return std::unexpected("Invalid JSON for expected_output: " + parsed.error());
  return std::optional<Json>(std::move(*parsed));
}

std::expected<Skills::tool_filter, std::string> parse_tool_filter(std::string_view value) {
  const std::string_view s = strip(value);
  if (s == "All" || s == "All_tools" || s.empty()) return Skills::tool_filter::All_tools{};
  for (std::string_view word : {"Only", "Except"}) {
    if (!s.starts_with(word)) continue;
    // " [a, b]" after the word gives a and b. The word alone gives an empty list of names, not an
    // error.
    auto names = parse_yaml_list(s.substr(word.size()));
    if (word == "Only") return Skills::tool_filter::Only{std::move(names)};
    return Skills::tool_filter::Except{std::move(names)};
  }
  return std::unexpected(fmt::format("Invalid tool_filter: {}", s));
}

std::expected<Skills::skill_trigger, std::string> parse_trigger(std::string_view value) {
  const std::string_view s = strip(value);
  if (s == "Auto" || s == "auto") return Skills::skill_trigger::Auto{};
  if (s == "Manual" || s == "manual") return Skills::skill_trigger::Manual{};
  if (!s.starts_with("Keyword")) return std::unexpected(fmt::format("Invalid trigger: {}", s));
  // 7 is the length of "Keyword". For "Keyword [a, b] false" the rest is "[a, b] false": the
  // bracket at index 5 ends the list and the word after it clears the flag. No word, or a
  // different one, leaves the flag true.
  const std::string_view rest = strip(s.substr(7));
  const auto close = rest.find(']');
  if (close == std::string_view::npos) return Skills::skill_trigger::Keyword{parse_yaml_list(rest), true};
  const std::string_view word = strip(rest.substr(close + 1));
  const bool flag = !(word == "deterministic" || word == "no-confirm" || word == "false");
  return Skills::skill_trigger::Keyword{parse_yaml_list(rest.substr(0, close + 1)), flag};
}

std::optional<std::string> lookup(const frontmatter& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return v;
  return std::nullopt;
}

std::string extract_frontmatter(std::string_view file_text) {
  const std::vector<std::string> lines = split_lines(file_text);
  std::size_t i = 0;
  while (i < lines.size() && strip(lines[i]) != "---") ++i;
  // Joined, not terminated: a line feed after the last line would read as one
  // more (blank) line, which a block with keep chomping would keep.
  std::string text;
  // ++i steps over the opening line. When there is none, i is already lines.size(), so the loop
  // does not run and the text stays empty.
  for (std::size_t first = ++i; i < lines.size() && strip(lines[i]) != "---"; ++i) {
    if (i > first) text += '\n';
    text += lines[i];
  }
  return text;
}

std::expected<Skills::skill_descriptor, std::string> parse_skill_file(const std::string& path) {
  auto fd = Builtin_tools::File_io::open_regular(path);
  if (!fd) return std::unexpected(fmt::format("Cannot open {}", fd.error()));
  auto content = Builtin_tools::File_io::read_all(*fd, path, std::string().max_size());
  if (!content) return std::unexpected(fmt::format("Cannot open {}", content.error()));
  const frontmatter pairs = parse_frontmatter_text(extract_frontmatter(*content));

  // The order of the checks decides which error is reported: a file with version 2 and no name is
  // told of the missing name, as the version's value is compared after the required fields are
  // found.
  const auto version_text = lookup(pairs, "schema_version");
  if (!version_text) return std::unexpected(std::string("Missing required field: schema_version"));
  const auto version = read_integer(strip(*version_text));
  if (!version) return std::unexpected(fmt::format("Invalid schema_version: {}", strip(*version_text)));
  const auto id = lookup(pairs, "id");
  if (!id) return std::unexpected(std::string("Missing required field: id"));
  const auto name = lookup(pairs, "name");
  if (!name) return std::unexpected(std::string("Missing required field: name"));
  const auto description = lookup(pairs, "description");
  if (!description) return std::unexpected(std::string("Missing required field: description"));
  if (*version != 1)
    return std::unexpected(fmt::format("Unsupported schema_version {} (expected 1). See MIGRATION.md.", *version));
  const std::string_view text = strip(*description);
  // Measured after stripping and in bytes, so a two-byte UTF-8 character counts as 2.
  if (text.size() > 1024) return std::unexpected(fmt::format("description exceeds 1024 chars ({})", text.size()));

  Skills::skill_descriptor d;
  d.schema_version = 1;
  d.id = strip(*id);
  d.name = strip(*name);
  d.description = text;
  if (auto prompt = parse_nullable(lookup(pairs, "system_prompt_override").value_or("null")))
    d.system_prompt_override = Types::skill_prompt_zone::Stable_prompt{std::move(*prompt)};
  // For this field and the two below, value_or drops the reader's message without logging it and
  // the file still loads. An absent key leaves the descriptor's initial value.
  if (auto filter = lookup(pairs, "tool_filter")) d.tool_filter = parse_tool_filter(*filter).value_or(Skills::tool_filter::All_tools{});
  if (auto trigger = lookup(pairs, "trigger")) d.trigger = parse_trigger(*trigger).value_or(Skills::skill_trigger::Auto{});
  if (auto expected = lookup(pairs, "expected_output")) d.expected_output = parse_expected_output(*expected).value_or(std::nullopt);
  d.source_path = path;
  return d;
}

std::vector<Skills::skill_descriptor> scan_skills_dir(const std::string& dir) {
  std::vector<Skills::skill_descriptor> skills;
  Builtin_tools::File_io::Dir d(dir);
  if (!d.is_open()) return skills;
  while (auto name = d.next()) {
    const std::string entry = join(dir, *name);
    struct stat st {};
    // An entry whose status cannot be read (a dangling link) is no skill.
    if (::stat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string file = join(entry, "skill.md");
    // A directory without the file is passed over silently; a file that exists but does not parse
    // is logged below.
    if (::stat(file.c_str(), &st) != 0) continue;
    auto skill = parse_skill_file(file);
    if (!skill) {
      Log::warn(fmt::format("Skill_loader: skipping {}: {}", file, skill.error()));
      continue;
    }
    skills.push_back(std::move(*skill));
  }
  // errno is read straight after the next() that ended the loop, so no call that could change it
  // may come between. A non-zero value discards the skills already gathered too.
  if (errno != 0) return {};
  return skills;
}

std::vector<Skills::skill_descriptor> discover(const std::optional<std::string>& user_dir,
                                               const std::optional<std::string>& project_dir) {
  std::vector<Skills::skill_descriptor> user = scan_skills_dir(skills_dir_or_default(user_dir, default_user_skills_dir));
  std::vector<Skills::skill_descriptor> skills =
      scan_skills_dir(skills_dir_or_default(project_dir, default_project_skills_dir));
  // Filled before user skills are added, so it holds project ids alone: a user skill gives way to
  // a project skill of the same id, while two user skills sharing an id both stay.
  std::unordered_set<std::string> project_ids;
  for (const auto& s : skills) project_ids.insert(s.id);
  for (auto& s : user)
    if (!project_ids.contains(s.id)) skills.push_back(std::move(s));
  return skills;
}

double dir_mtime(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return 0.0;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

bool mtime_scan_needed(const std::optional<std::string>& user_dir, const std::optional<std::string>& project_dir) {
  if (dir_mtime(skills_dir_or_default(user_dir, default_user_skills_dir)) != g_user_mtime.load()) return true;
  return dir_mtime(skills_dir_or_default(project_dir, default_project_skills_dir)) != g_project_mtime.load();
}

// The recorded times carry no path, so they mean something only if mtime_scan_needed is later
// given the same directories.
void update_mtime_cache(const std::optional<std::string>& user_dir, const std::optional<std::string>& project_dir) {
  g_user_mtime.store(dir_mtime(skills_dir_or_default(user_dir, default_user_skills_dir)));
  g_project_mtime.store(dir_mtime(skills_dir_or_default(project_dir, default_project_skills_dir)));
}

// An existing directory's time then normally differs from the recorded one and the next check asks
// for a scan; a missing directory still compares equal.
void force_reload() {
  g_user_mtime.store(0.0);
  g_project_mtime.store(0.0);
}

}  // namespace vey::Skill_loader
