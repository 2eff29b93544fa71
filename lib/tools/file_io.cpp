#include "tools/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/checked_open.hpp"
#include "platform/random.hpp"

namespace vey::Builtin_tools::File_io {
namespace {

std::string description(int err) {
  const char* d = ::strerrordesc_np(err);
  return d != nullptr ? d : fmt::format("error {}", err);
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::expected<void, int> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes `content` over the file open as `fd` from its start, as an open
// with O_TRUNC would; a failure midway leaves what was written.
std::expected<void, std::string> write_in_place(const Fd& fd, const std::string& path, std::string_view content) {
  if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(system_text(path, errno));
  if (auto written = write_all(fd.get(), content); !written) return std::unexpected(system_text(path, written.error()));
  return {};
}

// The file `name` of `dir_fd` opened for writing in place: `existing` when
// the file was there, else created with 0666 less the umask. A symbolic link
// standing at the name is refused, not followed.
std::expected<void, std::string> write_in_place(int dir_fd, const std::string& name, const std::optional<Fd>& existing,
                                                const std::string& path, std::string_view content) {
  if (existing) return write_in_place(*existing, path, content);
  auto fd = Checked_open::open_in(dir_fd, name, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0666);
  if (!fd) return std::unexpected(failure_text(path, fd.error()));
  return write_in_place(Fd(*fd), path, content);
}

// The failure the next temporary files are made with, for tests; 0: none.
std::atomic<int> temporary_failure{0};
// Shown each temporary file as it is made, for tests.
std::atomic<void (*)(int)> temporary_observer{nullptr};

int open_temporary(int dir_fd, const std::string& name, mode_t mode) {
  if (const int err = temporary_failure.load(); err != 0) {
    errno = err;
    return -1;
  }
  auto fd = Checked_open::open_in(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, mode);
  if (!fd) {
    errno = fd.error();
    return -1;
  }
  if (auto observe = temporary_observer.load()) observe(*fd);
  return *fd;
}

// Whether a temporary file that could not be made leaves writing in place as
// the way to write the file: the directory refuses this process a new name
// (the file itself may still be writable, and a new file then fails with
// its own error), or the temporary name is too long. Any other failure (a
// full file system, no free inode, a quota) would fail the write in place as
// well, after it had truncated the file.
bool writes_in_place_instead(int err) {
  return err == EACCES || err == EPERM || err == EROFS || err == ENAMETOOLONG;
}

}  // namespace

void fail_temporary_files_for_tests(int err) { temporary_failure.store(err); }

void observe_temporary_files_for_tests(void (*observe)(int fd)) { temporary_observer.store(observe); }

Dir::Dir(const std::string& path) : d_(::opendir(path.c_str())) {}

Dir::Dir(Fd directory) : d_(::fdopendir(directory.get())) {
  if (d_ != nullptr) directory.release();
}

namespace {
DIR* dir_of(void* d) { return static_cast<DIR*>(d); }
}  // namespace

Dir::~Dir() {
  if (d_ != nullptr) ::closedir(dir_of(d_));
}

std::optional<std::string> Dir::next() {
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(dir_of(d_));
    if (e == nullptr) return std::nullopt;
    std::string_view name = e->d_name;
    if (name != "." && name != "..") return std::string(name);
  }
}

int Dir::fd() const { return ::dirfd(dir_of(d_)); }

std::string system_text(std::string_view path, int err) { return fmt::format("{}: {}", path, description(err)); }

std::string failure_text(std::string_view path, int err) {
  return err == ELOOP ? Checked_open::error_text(path, err) : system_text(path, err);
}

Types::handler_result internal_error(const std::string& text) {
  return error(Types::error_category::Internal{text}, text);
}

Types::handler_result error(Types::error_category category, std::string message) {
  return Types::handler_result::Error{std::move(category), std::move(message), false, {}};
}

std::expected<std::string, Types::handler_result> admit(const Workspace::t& workspace, std::string_view path) {
  auto admitted = Workspace::admit(workspace, path);
  if (!admitted) return std::unexpected(error(admitted.error(), "Path validation failed"));
  return Workspace::to_string(*admitted);
}

namespace {

// `fd` when it is a regular file, else the text open_regular gives.
std::expected<Fd, std::string> regular(Fd fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_text(path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(system_text(path, EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(path + ": Not a regular file");
  return fd;
}

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// A directory descriptor from `open(flags)`, which follows no link. With
// O_DIRECTORY such an open answers ENOTDIR for a link as for a file: an
// O_PATH open of the same tells them apart.
template <class Open>
std::expected<Fd, int> directory(Open open, bool listing) {
  auto fd = open((listing ? O_RDONLY : O_PATH) | O_DIRECTORY);
  if (fd) return Fd(*fd);
  if (fd.error() != ENOTDIR) return std::unexpected(fd.error());
  auto probe = open(O_PATH);
  if (!probe) return std::unexpected(probe.error() == ENOENT ? ENOTDIR : probe.error());
  const Fd held(*probe);
  struct stat st {};
  if (::fstat(held.get(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
  return std::unexpected(ENOTDIR);
}

}  // namespace

std::expected<Fd, std::string> open_regular(const std::string& path) {
  Fd fd(::open(path.c_str(), kReadFlags | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(system_text(path, errno));
  return regular(std::move(fd), path);
}

std::expected<Fd, std::string> open_regular_checked(const std::string& path) {
  auto fd = Checked_open::open(path, kReadFlags);
  if (!fd) return std::unexpected(failure_text(path, fd.error()));
  return regular(Fd(*fd), path);
}

std::expected<Fd, std::string> open_regular_in(int dir_fd, const std::string& name, const std::string& path) {
  auto fd = Checked_open::open_in(dir_fd, name, kReadFlags);
  if (!fd) return std::unexpected(failure_text(path, fd.error()));
  return regular(Fd(*fd), path);
}

std::expected<Fd, int> open_directory(std::string_view path, bool listing) {
  return directory([&](int flags) { return Checked_open::open(path, flags); }, listing);
}

std::expected<Fd, int> open_directory_in(int dir_fd, std::string_view name, bool listing) {
  return directory([&](int flags) { return Checked_open::open_in(dir_fd, name, flags); }, listing);
}

std::expected<std::string, std::string> read_all(const Fd& fd, const std::string& path, std::size_t limit) {
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(path, errno));
    }
    if (data.size() + static_cast<std::size_t>(n) > limit) return std::unexpected(std::string());
    data.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<void, std::string> replace_file(const std::string& path, std::string_view content) {
  // A name the system could not open again by its path is not made.
  if (path.size() >= PATH_MAX) return std::unexpected(system_text(path, ENAMETOOLONG));
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return std::unexpected(system_text(path, EISDIR));
  auto directory = open_directory(dir, false);
  if (!directory) return std::unexpected(failure_text(path, directory.error()));
  const int dir_fd = directory->get();

  struct stat st {};
  std::optional<Fd> target;
  if (::fstatat(dir_fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A canonical path ends in no link: one standing there came since.
    if (S_ISLNK(st.st_mode)) return std::unexpected(failure_text(path, ELOOP));
    if (S_ISDIR(st.st_mode)) return std::unexpected(system_text(path, EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(path + ": Not a regular file");
    // Opened now, not truncated: whether it may be written, and the file a
    // write in place goes to.
    auto fd = Checked_open::open_in(dir_fd, base, O_WRONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return std::unexpected(failure_text(path, fd.error()));
    target.emplace(*fd);
    if (::fstat(target->get(), &st) != 0) return std::unexpected(system_text(path, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(path + ": Not a regular file");
    // A rename would leave the other names of the file with the old content.
    if (st.st_nlink > 1) return write_in_place(*target, path, content);
  }
  // The new content of an existing file is readable by its owner alone
  // until it has the file's mode; a new file gets 0666 less the umask.
  const mode_t temporary_mode = target ? 0600 : 0666;
  std::string temp;
  int raw = -1;
  for (int attempt = 0; raw < 0 && attempt < 16; ++attempt) {
    temp = fmt::format(".{}.{}.tmp", base, hex(Random::bytes(6)));
    raw = open_temporary(dir_fd, temp, temporary_mode);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) {
    const int err = errno;
    if (writes_in_place_instead(err)) return write_in_place(dir_fd, base, target, path, content);
    return std::unexpected(system_text(path, err));
  }
  Fd fd(raw);
  const auto fail = [&](int err) {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return std::unexpected(system_text(path, err));
  };
  if (auto written = write_all(fd.get(), content); !written) return fail(written.error());
  if (target) {
    // Owner and mode after the content, whose writing would clear the
    // set-user-ID and set-group-ID bits. An owner or group that the process
    // may not give the new file stays only on the old one. The owner goes
    // first: a change of owner clears those bits too, and the mode restores
    // them.
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
      ::unlinkat(dir_fd, temp.c_str(), 0);
      return write_in_place(*target, path, content);
    }
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail(errno);
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  // A rename replaces whatever stands at the name, a link included, and
  // never follows it.
  if (::renameat(dir_fd, temp.c_str(), dir_fd, base.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace vey::Builtin_tools::File_io
