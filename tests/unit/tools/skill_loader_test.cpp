// Skill files: the front-matter reader, one file, and discovery over a
// temporary home and project directory.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "tools/skill_loader.hpp"
#include "unit/providers/fake_server.hpp"

namespace vey::Skill_loader {
namespace {

namespace fs = std::filesystem;

// Each name gets angle brackets of its own, so an empty name stays visible: Except[a,,b] renders
// as Except<a><><b>.
std::string filter_text(const Skills::tool_filter& f) {
  const auto names = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& n : v) out += "<" + n + ">";
    return out;
  };
  if (auto only = std::get_if<Skills::tool_filter::Only>(&f)) return "Only" + names(only->names);
  if (auto except = std::get_if<Skills::tool_filter::Except>(&f)) return "Except" + names(except->names);
  return "All";
}

// A trailing "!" shows that a keyword trigger has its flag set. In the rows below "Keyword [x]"
// sets it, and a "deterministic" after the list clears it.
std::string trigger_text(const Skills::skill_trigger& t) {
  if (std::holds_alternative<Skills::skill_trigger::Manual>(t)) return "Manual";
  if (auto k = std::get_if<Skills::skill_trigger::Keyword>(&t)) {
    std::string out = "Keyword";
    for (const auto& w : k->keywords) out += "<" + w + ">";
    return out + (k->flag ? "!" : "");
  }
  return "Auto";
}

// id|name|description|override|filter|trigger|expected output
std::string summary(const Skills::skill_descriptor& d) {
  // An absent override prints as "-", which keeps it apart from an override with empty text.
  std::string prompt = "-";
  if (d.system_prompt_override)
    prompt = std::get<Types::skill_prompt_zone::Stable_prompt>(*d.system_prompt_override).text;
  return fmt::format("{}|{}|{}|{}|{}|{}|{}", d.id, d.name, d.description, prompt, filter_text(d.tool_filter),
                     trigger_text(d.trigger), d.expected_output ? d.expected_output->dump() : "-");
}

// GoogleTest builds a new fixture object for each test, so no test sees the files another one
// wrote through dir_.
class Skill_files : public ::testing::Test {
 protected:
  // Creates missing parent directories first, so a test can name a nested path directly, and
  // returns the full path for the loader calls.
  std::string write(const std::string& relative, std::string_view text) {
    const fs::path path = dir_.path() / relative;
    fs::create_directories(path.parent_path());
    test::write_file(path, text);
    return path.string();
  }
  // Folds both results into one string, so a table row can expect either a summary or an ERROR
  // text. Each call writes to the same path.
  std::string parse(std::string_view text) {
    auto d = parse_skill_file(write("one/skill.md", text));
    return d ? summary(*d) : "ERROR " + d.error();
  }

  test::Temp_dir dir_;
};

// A minimal set of fields that loads. It has no "---" lines: rows add them, and a row that passes
// it bare has no front matter at all.
constexpr std::string_view kBase = "schema_version: 1\nid: s\nname: S\ndescription: D\n";

TEST_F(Skill_files, OneFile) {
  // Some rules are easy to miss in the rows. 0x1 and 0b0_1 both read as schema version 1. Of two
  // id lines the first counts, even with an empty value. A quoted id keeps its quotes, while a
  // quoted prompt loses them. A missing id is reported before an unsupported version. "Only" and
  // "Keyword" need their capital, or the field falls back to All or Auto, yet "manual" is accepted
  // in lower case.
  const std::pair<std::string, std::string> cases[] = {
      {"---\n" + std::string(kBase) + "---\nbody: ignored\n", "s|S|D|-|All|Auto|-"},
      {"intro\n  ---  \n" + std::string(kBase) + "---", "s|S|D|-|All|Auto|-"},
      // Without a closing line every later line is front matter.
      {"---\n" + std::string(kBase) + "trigger: manual\n", "s|S|D|-|All|Manual|-"},
      {std::string(kBase), "ERROR Missing required field: schema_version"},
      {"---\nschema_version: 0x1\nid: \"q\"\nname:  n:x \ndescription: d\n", "\"q\"|n:x|d|-|All|Auto|-"},
      {"---\nschema_version: 0b0_1\nid:\nname: n\ndescription: d\nid: second\n", "|n|d|-|All|Auto|-"},
      {"---\nschema_version: one\n", "ERROR Invalid schema_version: one"},
      {"---\nschema_version: 2\nname: n\ndescription: d\n", "ERROR Missing required field: id"},
      {"---\nschema_version: 2\nid: i\nname: n\ndescription: d\n",
       "ERROR Unsupported schema_version 2 (expected 1). See MIGRATION.md."},
      {"---\nschema_version: 1\nid: i\nname: n\n", "ERROR Missing required field: description"},
      {"---\nschema_version: 1\nid: i\nname: n\ndescription: " + std::string(1025, 'd') + "\n",
       "ERROR description exceeds 1024 chars (1025)"},
      {"---\nschema_version: 1\nid: i\nname: n\ndescription: " + std::string(1024, 'd') + "\n",
       "i|n|" + std::string(1024, 'd') + "|-|All|Auto|-"},
      {"---\n" + std::string(kBase) +
           "system_prompt_override: \"Be brief\"\ntool_filter: Only [read, \"grep\"]\n"
           "trigger: Keyword [review, audit] deterministic\nexpected_output: {\"type\": \"object\"}\n",
       "s|S|D|Be brief|Only<read><grep>|Keyword<review><audit>|{\"type\":\"object\"}"},
      // Optional fields that do not read take their defaults.
      {"---\n" + std::string(kBase) + "system_prompt_override: None\ntool_filter: only [read]\n"
           "trigger: keyword [x]\nexpected_output: {oops\n",
       "s|S|D|-|All|Auto|-"},
      {"---\n" + std::string(kBase) + "tool_filter: Except[a,,b]\ntrigger: Keyword [x]\n# note: ignored\n",
       "s|S|D|-|Except<a><><b>|Keyword<x>!|-"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse(text), want) << text;
  EXPECT_EQ(parse_skill_file((dir_.path() / "none.md").string()).error(),
            "Cannot open " + (dir_.path() / "none.md").string() + ": No such file or directory");
  // A plain blocking open of a FIFO without a writer would hang the test, so the loader has to
  // turn it away by its file kind.
  const std::string fifo = (dir_.path() / "fifo.md").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(parse_skill_file(fifo).error(), "Cannot open " + fifo + ": Not a regular file");
}

TEST_F(Skill_files, BlockScalars) {
  // The first line sets the indent to remove, so "deeper", at four spaces under a block of two,
  // keeps two. Folding joins lines with a space: in the fourth row b loses its extra indent, the
  // blank line becomes a line feed, and c still gets its joining space, hence "a b\n c\n". With
  // "+" the lines are joined by line feeds and nothing is appended, so a and one blank line give
  // "a\n".
  const std::pair<std::string, std::string> cases[] = {
      {"|\n  line one\n    deeper\n\n  last\n", "line one\n  deeper\n\nlast\n"},
      {"|-\n  a\n  b\n\n", "a\nb"},
      {"|+\n  a\n\n", "a\n"},
      {">\n  a\n    b\n\n  c\n", "a b\n c\n"},
      {">-\n\n  a\n  b\n", "a b"},
  };
  for (const auto& [block, want] : cases) {
    // The trigger line ends the block. The default would be Auto, so reading Manual below proves
    // that the block did not swallow this line.
    const std::string text = "---\n" + std::string(kBase) + "system_prompt_override: " + block + "trigger: Manual\n";
    auto d = parse_skill_file(write("b/skill.md", text));
    // ASSERT and not EXPECT, because the lines below dereference d.
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(std::get<Types::skill_prompt_zone::Stable_prompt>(*d->system_prompt_override).text, want) << block;
    EXPECT_EQ(trigger_text(d->trigger), "Manual") << block;
  }
  // A block ends at the first line that is neither blank nor indented by a space.
  EXPECT_EQ(parse_frontmatter_text("k: |\n a\n\tb: 1\n  c: 2\n"),
            (frontmatter{{"k", "a\n"}, {"b", "1"}, {"c", "2"}}));
  // A line without a colon and a line with an empty key are dropped. Outside a block an indented
  // key is trimmed, and only the first colon splits, so k gets "a: b".
  EXPECT_EQ(parse_frontmatter_text("- item\n  nested: x\n:v\nk: a: b"), (frontmatter{{"nested", "x"}, {"k", "a: b"}}));
}

// Every style and chomping on a block that ends the front matter, where no
// line follows to end it: keep must not gain a line feed of its own.
TEST_F(Skill_files, KeepChompingGainsNoLineFeedAtTheEndOfTheFrontMatter) {
  constexpr std::string_view kPlain = "  hello\n  world\n";
  // The two trailing blank lines make the three chompings differ. For "|+" the lines a, b, empty,
  // c, empty, empty are joined by five line feeds, which leaves two after c.
  constexpr std::string_view kBlanks = "  a\n    b\n\n  c\n\n\n";
  struct Case {
    const char* indicator;
    std::string_view body;
    const char* want;
  };
  const Case cases[] = {
      {"|", kPlain, "hello\nworld\n"},    {"|-", kPlain, "hello\nworld"},  {"|+", kPlain, "hello\nworld"},
      {">", kPlain, "hello world\n"},      {">-", kPlain, "hello world"},    {">+", kPlain, "hello world"},
      {"|", kBlanks, "a\n  b\n\nc\n"},     {"|-", kBlanks, "a\n  b\n\nc"},    {"|+", kBlanks, "a\n  b\n\nc\n\n"},
      {">", kBlanks, "a b\n c\n"},          {">-", kBlanks, "a b\n c"},        {">+", kBlanks, "a b\n c\n\n"},
  };
  for (const Case& c : cases) {
    const std::string text = "---\n" + std::string(kBase) + "system_prompt_override: " + c.indicator + "\n" +
                             std::string(c.body) + "---\nbody\n";
    auto d = parse_skill_file(write("b/skill.md", text));
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(std::get<Types::skill_prompt_zone::Stable_prompt>(*d->system_prompt_override).text, c.want)
        << c.indicator << " over " << c.body;
  }
  // Without a closing line, the file's last line feed starts one more (empty) line.
  EXPECT_EQ(extract_frontmatter("---\nk: |+\n  x"), "k: |+\n  x");
  EXPECT_EQ(parse_frontmatter_text(extract_frontmatter("---\nk: |+\n  x\n")), (frontmatter{{"k", "x\n"}}));
  // No opening line gives empty front matter and no error here; a file like that fails later, on
  // its missing schema_version.
  EXPECT_EQ(extract_frontmatter("no front matter\n"), "");
}

// The tree has an id in both directories, a user-only id, a file without front matter, a directory
// without skill.md, a loose file and a dangling link. The first two give skills, and only the bad
// file gives a warning.
TEST_F(Skill_files, DiscoveryPrefersProjectSkills) {
  const std::string user = (dir_.path() / "home/.vey/skills").string();
  const std::string project = (dir_.path() / "proj/.vey/skills").string();
  const auto skill = [](const char* id, const char* name) {
    return fmt::format("---\nschema_version: 1\nid: {}\nname: {}\ndescription: d\n---\n", id, name);
  };
  write("home/.vey/skills/a/skill.md", skill("shared", "from user"));
  write("home/.vey/skills/b/skill.md", skill("mine", "user only"));
  write("home/.vey/skills/bad/skill.md", "no front matter");
  write("home/.vey/skills/empty/other.md", "");
  write("home/.vey/skills/loose.md", skill("loose", "not in a directory"));
  write("proj/.vey/skills/x/skill.md", skill("shared", "from project"));
  fs::create_symlink(dir_.path() / "missing", fs::path(user) / "dangling");
  std::vector<std::string> warnings;
  Log::set_sink_for_tests([&](Log::Level, std::string_view m) { warnings.emplace_back(m); });
  const auto found = discover(user, project);
  // The sink holds a reference to the local vector, so it must be replaced before that vector goes
  // away.
  Log::set_sink_for_tests({});
  std::vector<std::string> names;
  for (const auto& d : found) names.push_back(d.id + ":" + d.name);
  // The first name stays where it is, to prove that the project skill comes first; the order of
  // the rest is left open.
  std::sort(names.begin() + 1, names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"shared:from project", "mine:user only"}));
  EXPECT_EQ(found[0].source_path, project + "/x/skill.md");
  EXPECT_EQ(warnings, std::vector<std::string>{"Skill_loader: skipping " + user +
                                               "/bad/skill.md: Missing required field: schema_version"});
  EXPECT_TRUE(discover((dir_.path() / "nowhere").string(), (dir_.path() / "nor").string()).empty());

  // The default directories: $HOME/.vey/skills and ./.vey/skills.
  const char* saved = std::getenv("HOME");
  // Copied, since setenv may invalidate the text that getenv returned. Afterwards the pointer only
  // tells whether HOME was set.
  const std::string saved_home = saved ? saved : "";
  const fs::path saved_cwd = fs::current_path();
  ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
  fs::current_path(dir_.path() / "proj");
  // The bad user skill is met again here, so this sink swallows its warning.
  Log::set_sink_for_tests([](Log::Level, std::string_view) {});
  std::vector<std::string> ids;
  for (const auto& d : discover()) ids.push_back(d.id);
  Log::set_sink_for_tests({});
  // The current directory belongs to the whole process, so later tests would otherwise start
  // inside proj.
  fs::current_path(saved_cwd);
  if (saved) ::setenv("HOME", saved_home.c_str(), 1);
  else ::unsetenv("HOME");
  std::sort(ids.begin() + 1, ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"shared", "mine"}));
}

TEST_F(Skill_files, DefaultDirectoriesAndModificationTimes) {
  const char* saved = std::getenv("HOME");
  const std::string saved_home = saved ? saved : "";
  ::setenv("HOME", "/home/u/", 1);
  // A HOME that already ends in a slash does not get a second one.
  EXPECT_EQ(default_user_skills_dir(), "/home/u/.vey/skills");
  ::setenv("HOME", "", 1);
  // An empty HOME is used as it stands and gives a relative path; only an unset one falls back to
  // the current directory.
  EXPECT_EQ(default_user_skills_dir(), ".vey/skills");
  ::unsetenv("HOME");
  EXPECT_EQ(default_user_skills_dir(), fs::current_path().string() + "/.vey/skills");
  // HOME is unset at this point, so there is nothing to do if it was unset before.
  if (saved) ::setenv("HOME", saved_home.c_str(), 1);
  EXPECT_EQ(default_project_skills_dir(), fs::current_path().string() + "/.vey/skills");

  const std::string user = (dir_.path() / "u").string();
  const std::string project = (dir_.path() / "p").string();
  // The remembered times outlive a test, so they are reset before the first check.
  force_reload();
  EXPECT_FALSE(mtime_scan_needed(user, project));  // both missing: 0.0 equals 0.0
  const std::string file = write("p/s/skill.md", "x");
  // Writing the file created p, whose time no longer equals the remembered 0.0.
  EXPECT_TRUE(mtime_scan_needed(user, project));
  update_mtime_cache(user, project);
  EXPECT_FALSE(mtime_scan_needed(user, project));
  // Rewriting a file does not touch the time of the project directory, so an edit alone goes
  // unnoticed. A new entry directly in p, as below, does change it.
  test::write_file(file, "edited");
  EXPECT_FALSE(mtime_scan_needed(user, project));
  fs::create_directory(dir_.path() / "p/t");
  EXPECT_TRUE(mtime_scan_needed(user, project));
  update_mtime_cache(user, project);
  force_reload();
  // Nothing changed on disk: the reset alone makes the existing directory differ from the
  // remembered 0.0.
  EXPECT_TRUE(mtime_scan_needed(user, project));
}

}  // namespace
}  // namespace vey::Skill_loader
