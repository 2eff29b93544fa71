// Skill files: the front-matter reader and the whole file's descriptor.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "tools/skill_loader.hpp"

namespace {

// One file per process, written anew for every input.
const std::string& skill_path() {
  static const std::string path = vey::Fuzz::scratch_dir() + "/SKILL.md";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vey;
  auto text = Fuzz::text_of(data, size);
  auto front = Skill_loader::extract_frontmatter(text);
  (void)Skill_loader::parse_frontmatter_text(front);
  std::FILE* file = std::fopen(skill_path().c_str(), "wb");
  if (!file) std::abort();
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  (void)Skill_loader::parse_skill_file(skill_path());
  std::remove(skill_path().c_str());
  return 0;
}
