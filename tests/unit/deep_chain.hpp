// A chain of directories deeper than any path the system takes, for tests
// of walks.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vey::test {

// A chain of directories named "a", made and removed through descriptors and
// short paths, so that it may be deeper than any path the system takes.
class Deep_chain {
 public:
  // Levels 1..depth below `top` (an existing directory); `files` maps a level
  // to the name of a text file made there, holding "level <n>".
  Deep_chain(std::string top, int depth, const std::vector<std::pair<int, std::string>>& files)
      : top_(std::move(top)) {
    int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 1; level <= depth && fd >= 0; ++level) {
      int next = ::mkdirat(fd, "a", 0700) == 0 ? ::openat(fd, "a", O_RDONLY | O_DIRECTORY) : -1;
      ::close(fd);
      fd = next;
      for (const auto& [at, name] : files) {
        if (at != level || fd < 0) continue;
        int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string text = "level " + std::to_string(level);
        made_ = made_ && file >= 0 && ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (file >= 0) ::close(file);
      }
    }
    made_ = made_ && fd >= 0;
    if (fd >= 0) ::close(fd);
  }
  // Moves the chain up one level at a time: top/a/a becomes top/a.
  ~Deep_chain() {
    const std::string first = top_ + "/a", moved = top_ + "/moved";
    namespace fs = std::filesystem;
    std::error_code e;
    while (fs::exists(first, e)) {
      for (const auto& entry : fs::directory_iterator(first, e))
        if (entry.path().filename() != "a") fs::remove(entry.path(), e);
      const bool deeper = fs::exists(first + "/a", e);
      if (deeper) fs::rename(first + "/a", moved, e);
      if (!fs::remove(first, e)) break;
      if (deeper) fs::rename(moved, first, e);
    }
  }
  Deep_chain(const Deep_chain&) = delete;
  Deep_chain& operator=(const Deep_chain&) = delete;

  bool made() const { return made_; }

 private:
  std::string top_;
  bool made_ = true;
};

}  // namespace vey::test
