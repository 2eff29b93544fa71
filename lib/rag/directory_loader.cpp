#include "rag/directory_loader.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/log.hpp"
#include "rag/csv_loader.hpp"
#include "rag/docx_loader.hpp"
#include "rag/html_loader.hpp"
#include "rag/markdown_loader.hpp"
#include "rag/pdf_loader.hpp"
#include "rag/text_loader.hpp"

namespace vey::Directory_loader {

namespace {

std::string system_message(const std::string& path) { return path + ": " + std::strerror(errno); }

std::optional<std::string> real_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<std::vector<std::string>, std::string> list(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(system_message(dir));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) {
    errno = err;
    return std::unexpected(system_message(dir));
  }
  return names;
}

class walker {
 public:
  walker(const Workspace::t& workspace, const loader_table& table) : workspace_(workspace), table_(table) {}

  std::expected<void, std::string> walk(const std::string& path) {
    auto real = real_path(path);
    if (!real) {
      Log::warn(fmt::format("Directory_loader: cannot resolve {}, skipping", path));
      return {};
    }
    for (const auto& ancestor : visited_)
      if (ancestor == *real) return {};
    if (is_directory(path)) return walk_directory(path, *real);
    if (!Document::exists(path)) return {};
    load_one(path);
    return {};
  }

  std::vector<Document::t> documents;

 private:
  std::expected<void, std::string> walk_directory(const std::string& path, const std::string& real) {
    bool inside = false;
    for (const auto& root : workspace_.roots) inside = inside || Workspace::is_under(root, real);
    if (!inside) {
      Log::warn(fmt::format("Directory_loader: not entering {}: outside the workspace roots", path));
      return {};
    }
    auto names = list(path);
    if (!names) return std::unexpected(names.error());
    visited_.push_back(real);
    for (const auto& name : *names) {
      auto r = walk(path.ends_with('/') ? path + name : path + "/" + name);
      if (!r) return r;
    }
    visited_.pop_back();
    return {};
  }

  void load_one(const std::string& path) {
    auto make = dispatch_by_extension(table_, path);
    if (!make) {
      Log::warn(fmt::format("Directory_loader: no loader for {}, skipping", path));
      return;
    }
    auto loader = (*make)(workspace_, path);
    if (!loader) {
      Log::warn(fmt::format("Directory_loader: skipping {}: {}", path, Document::load_error_to_string(loader.error())));
      return;
    }
    auto docs = loader->load();
    if (!docs) {
      Log::warn(fmt::format("Directory_loader: extraction failed for {}: {}", path, docs.error()));
      return;
    }
    for (auto& doc : *docs) documents.push_back(std::move(doc));
  }

  const Workspace::t& workspace_;
  const loader_table& table_;
  std::vector<std::string> visited_;  // real paths of the directories from the root down
};

}  // namespace

const loader_table& default_loaders() {
  static const loader_table table = {
      {".txt", &Text_loader::make},  {".md", &Markdown_loader::make}, {".html", &Html_loader::make},
      {".htm", &Html_loader::make},  {".csv", &Csv_loader::make},     {".pdf", &Pdf_loader::make},
      {".docx", &Docx_loader::make},
  };
  return table;
}

std::optional<std::string> extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  if (name.substr(0, dot).find_first_not_of('.') == std::string_view::npos) return std::nullopt;
  return std::string(name.substr(dot));
}

std::optional<Document::maker> dispatch_by_extension(const loader_table& table, std::string_view path) {
  auto ext = extension(path);
  if (!ext) return std::nullopt;
  for (const auto& [e, make] : table)
    if (e == *ext) return make;
  return std::nullopt;
}

std::expected<std::vector<Document::t>, failure> load(const Workspace::t& workspace, std::string_view dir,
                                                      const loader_table& table) {
  auto sandboxed = Workspace::admit(workspace, dir);
  if (!sandboxed) return std::unexpected(Document::Workspace_rejected{sandboxed.error()});
  std::string root = Workspace::to_string(*sandboxed);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return std::unexpected(system_message(root));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Document::File_not_found{std::string(dir)});
  walker w(workspace, table);
  if (auto r = w.walk(root); !r) return std::unexpected(r.error());
  return std::move(w.documents);
}

}  // namespace vey::Directory_loader
