// Skills read from files: "skill.md" in a directory of its own under a
// skills directory, its front matter (between two "---" lines) holding the
// descriptor's fields in a small YAML-like syntax read by the reader here.
//
// Threads: every function may be called from any thread. The only state is
// the pair of recorded modification times, process-wide and shared by every
// runtime; each is read and written whole (atomically), the later writer
// winning. File-system calls block the caller.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/skills/skill_descriptor.hpp"
#include "platform/json.hpp"

namespace vey::Skill_loader {

// The front matter: (key, value) pairs in file order, keys possibly repeated.
using frontmatter = std::vector<std::pair<std::string, std::string>>;

// $HOME/.vey/skills (the current directory in place of an unset HOME; an
// empty HOME gives ".vey/skills").
std::string default_user_skills_dir();
// <current directory>/.vey/skills.
std::string default_project_skills_dir();

// The descriptor of one skill file (source_path = `path`). Errors: "Cannot
// open <path>: <reason>" (also for anything but a regular file); "Missing
// required field: schema_version"; "Invalid schema_version: <value>";
// "Missing required field: id" / "name" / "description"; "Unsupported
// schema_version <n> (expected 1). See MIGRATION.md."; "description exceeds
// 1024 chars (<bytes>)". Optional fields that do not read take their
// defaults (no override, all tools, Auto, no expected output).
std::expected<Skills::skill_descriptor, std::string> parse_skill_file(const std::string& path);

// Every project skill in its directory's order, then every user skill whose
// id no project skill has. A directory that cannot be listed gives none;
// a file that does not parse is logged ("Skill_loader: skipping <path>:
// <error>") and left out. Reads no recorded time.
std::vector<Skills::skill_descriptor> discover(const std::optional<std::string>& user_dir = std::nullopt,
                                               const std::optional<std::string>& project_dir = std::nullopt);
// Whether either directory's modification time differs from the recorded one.
bool mtime_scan_needed(const std::optional<std::string>& user_dir = std::nullopt,
                       const std::optional<std::string>& project_dir = std::nullopt);
// Records both directories' current modification times.
void update_mtime_cache(const std::optional<std::string>& user_dir = std::nullopt,
                        const std::optional<std::string>& project_dir = std::nullopt);
// Sets both recorded times to 0.0.
void force_reload();

// "All", "All_tools" or "": All_tools; "Only"/"Except" followed by a list;
// else "Invalid tool_filter: <value>".
std::expected<Skills::tool_filter, std::string> parse_tool_filter(std::string_view value);
// "Auto"/"auto", "Manual"/"manual", or "Keyword" followed by a list and an
// optional word ("deterministic", "no-confirm", "false" clear the flag);
// else "Invalid trigger: <value>".
std::expected<Skills::skill_trigger, std::string> parse_trigger(std::string_view value);

// The steps of the reader. Blanks: space, tab, CR, LF, form feed.
std::string_view strip(std::string_view s);
// The text before the first `separator` and the text after it; nullopt after
// when there is none.
std::pair<std::string_view, std::optional<std::string_view>> split_on(std::string_view s, char separator);
// "[a, "b", ]" -> a, b, "" (one pair of double quotes removed per item);
// anything not in brackets -> none.
std::vector<std::string> parse_yaml_list(std::string_view s);
// "|", ">", "|-", ">-", "|+", ">+".
bool is_block_scalar_indicator(std::string_view s);
// Leading spaces (not tabs).
std::size_t leading_spaces(std::string_view s);
// A block's lines rendered by its indicator: literal ("|") or folded (">"),
// chomping strip ("-"), keep ("+") or clip.
std::string render_block_scalar(std::string_view indicator, const std::vector<std::string>& lines);
// Without trailing spaces, LFs, CRs and tabs.
std::string_view trim_trailing(std::string_view s);
// The front-matter lines (joined with "\n") read into pairs.
frontmatter parse_frontmatter_text(std::string_view text);
// "null", "None", "" -> none; "\"x\"" -> x; else the value unchanged.
std::optional<std::string> parse_nullable(std::string_view value);
// "null", "None", "" -> none; else one JSON value, or "Invalid JSON for
// expected_output: <reader's message>".
std::expected<std::optional<Json>, std::string> parse_expected_output(std::string_view value);
// The value of the first pair with `key`.
std::optional<std::string> lookup(const frontmatter& pairs, std::string_view key);
// The lines between the first "---" line and the next (or the end), joined
// with "\n"; "" when there is no "---" line.
std::string extract_frontmatter(std::string_view file_text);
// The skills of the directories directly in `dir` that hold a "skill.md".
std::vector<Skills::skill_descriptor> scan_skills_dir(const std::string& dir);
// The modification time of `dir` (links followed), 0.0 when unreadable.
double dir_mtime(const std::string& dir);

}  // namespace vey::Skill_loader
