#include "rag/directory_loader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "platform/checked_open.hpp"
#include "platform/log.hpp"
#include "rag/csv_loader.hpp"
#include "rag/docx_loader.hpp"
#include "rag/html_loader.hpp"
#include "rag/markdown_loader.hpp"
#include "rag/pdf_loader.hpp"
#include "rag/text_loader.hpp"

namespace vey::Directory_loader {

namespace {

std::optional<std::string> real_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

// What a path leads to: its real path, and whether that is a directory,
// something else, nothing (a link whose target vanished after it was
// resolved), or a path that could not be looked at, with the system's error
// (a symbolic link that came to stand in it since it was resolved, say).
struct node {
  std::string real;
  enum class kind { directory, other, missing, refused };
  kind type;
  int error = 0;
};

// The real path of `path`, then what stands there, looked at following no
// link.
std::optional<node> node_of(const std::string& path) {
  auto real = real_path(path);
  if (!real) return std::nullopt;
  auto fd = Checked_open::open(*real, O_PATH);
  if (!fd) {
    auto type = fd.error() == ENOENT ? node::kind::missing : node::kind::refused;
    return node{std::move(*real), type, fd.error()};
  }
  Document::file_descriptor owned(*fd);
  struct stat st {};
  if (::fstat(owned.get(), &st) != 0) return node{std::move(*real), node::kind::refused, errno};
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

// The entries of the directory open at `dir_fd` (read through a copy of the
// descriptor), or the system's error number.
std::expected<std::vector<entry>, int> list(int dir_fd) {
  int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(errno);
  DIR* d = ::fdopendir(copy);
  if (!d) {
    int err = errno;
    ::close(copy);
    return std::unexpected(err);
  }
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
//
// Every directory is opened as it was checked, and listed through that
// descriptor: one reached through a link by its real path, following no link
// on the way; one that is no link by its name in the directory listing it,
// not following it. A directory replaced by a link since it was listed or
// resolved is then refused, not followed.
class walker {
 public:
  walker(const Workspace::t& workspace, const loader_table& table, std::string_view dir)
      : workspace_(workspace), table_(table), dir_(dir) {}

  std::expected<void, failure> walk_root(const std::string& root) {
    // The directory asked for must be listed: its failure is the load's.
    auto at = Checked_open::open(root, O_PATH);
    if (!at) return std::unexpected(Checked_open::error_text(dir_, at.error(), root));
    Document::file_descriptor path_fd(*at);
    struct stat st {};
    if (::fstat(path_fd.get(), &st) != 0) return std::unexpected(Checked_open::error_text(dir_, errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(Document::File_not_found{std::string(dir_)});
    Document::file_descriptor fd(::openat(path_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(Checked_open::error_text(dir_, errno));
    auto entries = listing(root, fd.get());
    if (!entries) return std::unexpected(Checked_open::error_text(dir_, entries.error()));
    enter(root, root, std::move(fd), **entries);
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
      // A directory that is no link opens by its name in `top`, while `top`
      // holds its own descriptor.
      const int parent_fd = e.type == DT_DIR ? top.fd.get() : -1;
      std::string path = join(top.path, e.name);
      auto r = visit(path, resolve(top.real, e), parent_fd, e.name);  // may push a frame: `top` is not used again
      if (!r) return r;
    }
    return {};
  }

  std::vector<Document::t> documents;

 private:
  // Directories this deep and deeper let go of their descriptor once listed,
  // so that a deep tree does not hold one per level: directories below them
  // open by real path, following no link either.
  static constexpr std::size_t kHeldLevels = 64;

  // A directory being walked: its path on the walk, its real path, its
  // descriptor (see kHeldLevels), its listing and the next of its entries.
  struct frame {
    std::string path;
    std::string real;
    Document::file_descriptor fd;
    std::vector<entry>* entries;
    std::size_t next = 0;
  };

  void enter(std::string path, std::string real, Document::file_descriptor fd, std::vector<entry>& entries) {
    ancestors_.insert(real);
    if (stack_.size() >= kHeldLevels) fd.reset();
    stack_.push_back(frame{std::move(path), std::move(real), std::move(fd), &entries});
  }

  // `target` is what `path` leads to; none when it cannot be resolved. A
  // directory opens by `name` in `parent_fd` when that is given.
  std::expected<void, failure> visit(const std::string& path, std::optional<node> target, int parent_fd,
                                     const std::string& name) {
    if (!target) {
      Log::warn(fmt::format("Directory_loader: cannot resolve {}, skipping", path));
      return {};
    }
    if (ancestors_.contains(target->real)) return {};
    switch (target->type) {
      case node::kind::directory: visit_directory(path, std::move(target->real), parent_fd, name); return {};
      case node::kind::other: return load_one(path, target->real);
      case node::kind::refused: skip(path, target->error); return {};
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

  // The entries of the directory open at `fd` whose real path is `real`,
  // listed once per walk.
  std::expected<std::vector<entry>*, int> listing(const std::string& real, int fd) {
    if (auto known = listings_.find(real); known != listings_.end()) return &known->second;
    auto entries = list(fd);
    if (!entries) return std::unexpected(entries.error());
    return &listings_.emplace(real, std::move(*entries)).first->second;
  }

  // The directory whose real path is `real`, by `name` in `parent_fd` when
  // that is given.
  static std::expected<Document::file_descriptor, int> open_directory(const std::string& real, int parent_fd,
                                                                       const std::string& name) {
    auto fd = parent_fd >= 0 ? Checked_open::open_in(parent_fd, name, O_RDONLY | O_DIRECTORY)
                             : Checked_open::open(real, O_RDONLY | O_DIRECTORY);
    if (!fd) return std::unexpected(fd.error());
    return Document::file_descriptor(*fd);
  }

  // A directory outside the workspace roots is not entered; one that cannot
  // be opened or listed (too long a path to name, no permission, a link now
  // in its place) is skipped like a file that cannot be loaded.
  void visit_directory(const std::string& path, std::string real, int parent_fd, const std::string& name) {
    bool inside = false;
    for (const auto& root : workspace_.roots) inside = inside || Workspace::is_under(root, real);
    if (!inside) {
      Log::warn(fmt::format("Directory_loader: not entering {}: outside the workspace roots", path));
      return;
    }
    // What the system cannot name is not walked, however it is reached.
    if (path.size() >= PATH_MAX || real.size() >= PATH_MAX) return skip(path, ENAMETOOLONG);
    auto fd = open_directory(real, parent_fd, name);
    if (!fd) return skip(path, fd.error());
    auto entries = listing(real, fd->get());
    if (!entries) return skip(path, entries.error());
    enter(path, std::move(real), std::move(*fd), **entries);
  }

  static void skip(const std::string& path, int error) {
    Log::warn("Directory_loader: skipping " + Checked_open::error_text(path, error));
  }

  std::expected<void, failure> load_one(const std::string& path, const std::string& real) {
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

  std::expected<void, failure> within_bound() const {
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
  walker w(workspace, table, dir);
  if (auto r = w.walk_root(Workspace::to_string(*sandboxed)); !r) return std::unexpected(r.error());
  return std::move(w.documents);
}

}  // namespace vey::Directory_loader
