#include "rag/directory_loader.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "platform/log.hpp"
#include "rag/csv_loader.hpp"
#include "rag/docx_loader.hpp"
#include "rag/html_loader.hpp"
#include "rag/markdown_loader.hpp"
#include "rag/pdf_loader.hpp"
#include "rag/text_loader.hpp"

namespace vey::Directory_loader {

namespace {

std::string system_message(std::string_view path, int err) { return fmt::format("{}: {}", path, std::strerror(err)); }

std::optional<std::string> real_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

// What a path leads to: its real path, and whether that is a directory,
// something else, or nothing (a link whose target vanished after it was
// resolved).
struct node {
  std::string real;
  enum class kind { directory, other, missing };
  kind type;
};

std::optional<node> node_of(const std::string& path) {
  auto real = real_path(path);
  if (!real) return std::nullopt;
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) return node{std::move(*real), node::kind::missing};
  return node{std::move(*real), S_ISDIR(st.st_mode) ? node::kind::directory : node::kind::other};
}

// A directory entry: its name, its type as the listing gives it (DT_UNKNOWN
// where the file system does not say) and, for a link or an entry of unknown
// type, what it leads to, resolved at the walk's first visit.
struct entry {
  std::string name;
  unsigned char type;
  std::optional<std::optional<node>> resolved;
};

// The entries of a directory, or the system's error number.
std::expected<std::vector<entry>, int> list(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(errno);
  std::vector<entry> entries;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), e->d_type, std::nullopt});
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(err);
  return entries;
}

std::string join(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// The walk of one load, depth first with a stack of its own, so that a deep
// tree costs heap, not the thread's stack; the paths the system can name
// bound its depth. Linked directories may be entered many times, so what each
// visit would ask the system again is asked once: a directory's listing,
// where its links lead, a file's documents.
class walker {
 public:
  walker(const Workspace::t& workspace, const loader_table& table, std::string_view dir)
      : workspace_(workspace), table_(table), dir_(dir) {}

  std::expected<void, std::string> walk_root(const std::string& root) {
    // The directory asked for must be listed: its failure is the load's.
    auto target = node_of(root);
    if (!target) return std::unexpected(system_message(dir_, errno));
    auto entries = listing(root, target->real);
    if (!entries) return std::unexpected(system_message(dir_, entries.error()));
    enter(root, std::move(target->real), **entries);
    while (!stack_.empty()) {
      frame& top = stack_.back();
      if (top.next == top.entries->size()) {
        ancestors_.erase(top.real);
        stack_.pop_back();
        continue;
      }
      // The entries walked, not the distinct ones, are bounded.
      if (++entries_ > kMaxEntries) return std::unexpected(fmt::format("{}: more than {} entries", dir_, kMaxEntries));
      entry& e = (*top.entries)[top.next++];
      std::string path = join(top.path, e.name);
      auto r = visit(path, resolve(top.real, e));  // may push a frame: `top` is not used again
      if (!r) return r;
    }
    return {};
  }

  std::vector<Document::t> documents;

 private:
  // A directory being walked: its path on the walk, its real path, its
  // listing and the next of its entries.
  struct frame {
    std::string path;
    std::string real;
    std::vector<entry>* entries;
    std::size_t next = 0;
  };

  void enter(std::string path, std::string real, std::vector<entry>& entries) {
    ancestors_.insert(real);
    stack_.push_back(frame{std::move(path), std::move(real), &entries});
  }

  // `target` is what `path` leads to; none when it cannot be resolved.
  std::expected<void, std::string> visit(const std::string& path, std::optional<node> target) {
    if (!target) {
      Log::warn(fmt::format("Directory_loader: cannot resolve {}, skipping", path));
      return {};
    }
    if (ancestors_.contains(target->real)) return {};
    switch (target->type) {
      case node::kind::directory: visit_directory(path, std::move(target->real)); return {};
      case node::kind::other: return load_one(path, target->real);
      case node::kind::missing: break;
    }
    return {};
  }

  // What an entry of the directory whose real path is `dir_real` leads to: an
  // entry that is no link is there under its name; a link is resolved at its
  // first visit.
  static std::optional<node> resolve(const std::string& dir_real, entry& e) {
    if (e.type == DT_DIR) return node{join(dir_real, e.name), node::kind::directory};
    if (e.type != DT_LNK && e.type != DT_UNKNOWN) return node{join(dir_real, e.name), node::kind::other};
    if (!e.resolved) e.resolved = node_of(join(dir_real, e.name));
    return *e.resolved;
  }

  // The entries of the directory `path` whose real path is `real`, listed
  // once per walk.
  std::expected<std::vector<entry>*, int> listing(const std::string& path, const std::string& real) {
    if (auto known = listings_.find(real); known != listings_.end()) return &known->second;
    auto entries = list(path);
    if (!entries) return std::unexpected(entries.error());
    return &listings_.emplace(real, std::move(*entries)).first->second;
  }

  // A directory outside the workspace roots is not entered; one that cannot
  // be listed (too long a path to name, no permission) is skipped like a file
  // that cannot be loaded.
  void visit_directory(const std::string& path, std::string real) {
    bool inside = false;
    for (const auto& root : workspace_.roots) inside = inside || Workspace::is_under(root, real);
    if (!inside) {
      Log::warn(fmt::format("Directory_loader: not entering {}: outside the workspace roots", path));
      return;
    }
    auto entries = listing(path, real);
    if (!entries) {
      Log::warn(fmt::format("Directory_loader: skipping {}: {}", path, std::strerror(entries.error())));
      return;
    }
    enter(path, std::move(real), **entries);
  }

  std::expected<void, std::string> load_one(const std::string& path, const std::string& real) {
    auto make = dispatch_by_extension(table_, path);
    if (!make) {
      Log::warn(fmt::format("Directory_loader: no loader for {}, skipping", path));
      return {};
    }
    // A file reached again gives the documents it gave before, under this
    // path.
    auto [earlier, first_time] = loaded_.try_emplace(real + '\0' + loader_key(*make));
    if (!first_time) {
      for (std::size_t i = earlier->second.first; i < earlier->second.second; ++i) {
        Document::t again = documents[i];
        again.source = path;
        add(std::move(again));
      }
      return within_bound();
    }
    auto loader = (*make)(workspace_, path);
    auto docs = loader ? loader->load() : Document::load_result();
    if (!loader)
      Log::warn(fmt::format("Directory_loader: skipping {}: {}", path, Document::load_error_to_string(loader.error())));
    else if (!docs)
      Log::warn(fmt::format("Directory_loader: extraction failed for {}: {}", path, docs.error()));
    if (!loader || !docs) {
      loaded_.erase(earlier);  // a failure is met anew
      return {};
    }
    earlier->second.first = documents.size();
    for (auto& doc : *docs) add(std::move(doc));
    earlier->second.second = documents.size();
    return within_bound();
  }

  static std::string loader_key(Document::maker make) {
    return std::to_string(reinterpret_cast<std::uintptr_t>(make));
  }

  void add(Document::t doc) {
    content_bytes_ += doc.content.size();
    documents.push_back(std::move(doc));
  }

  std::expected<void, std::string> within_bound() const {
    if (content_bytes_ > kMaxContentBytes)
      return std::unexpected(fmt::format("{}: more than {} GiB of document content", dir_, kMaxContentBytes >> 30));
    return {};
  }

  const Workspace::t& workspace_;
  const loader_table& table_;
  const std::string_view dir_;  // as the caller named it
  std::vector<frame> stack_;    // the directories from the root down to the one being walked
  std::unordered_set<std::string> ancestors_;  // their real paths
  std::unordered_map<std::string, std::vector<entry>> listings_;  // real path of a directory -> its entries
  // (real path, loader) of each file loaded -> where its documents stand in `documents`
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> loaded_;
  std::size_t entries_ = 0;           // entries walked so far
  std::size_t content_bytes_ = 0;     // content of the documents so far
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
  if (::stat(root.c_str(), &st) != 0) return std::unexpected(system_message(dir, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Document::File_not_found{std::string(dir)});
  walker w(workspace, table, dir);
  if (auto r = w.walk_root(root); !r) return std::unexpected(r.error());
  return std::move(w.documents);
}

}  // namespace vey::Directory_loader
