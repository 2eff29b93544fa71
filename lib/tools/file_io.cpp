#include "tools/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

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

// Whether opening `path` for writing, as a plain open would, succeeds;
// nothing is truncated.
std::expected<void, std::string> check_writable(const std::string& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return std::unexpected(system_text(path, EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(path + ": Not a regular file");
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_text(path, errno));
  ::close(fd);
  return {};
}

// Opens `path` for writing as a plain open does (created with 0666 less the
// umask, truncated when present) and writes `content`; a failure midway
// leaves what was written.
std::expected<void, std::string> write_in_place(const std::string& path, std::string_view content) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(system_text(path, errno));
  if (auto written = write_all(fd.get(), content); !written) return std::unexpected(system_text(path, written.error()));
  return {};
}

// The failure the next temporary files are made with, for tests; 0: none.
std::atomic<int> temporary_failure{0};

int open_temporary(const std::string& path) {
  if (const int err = temporary_failure.load(); err != 0) {
    errno = err;
    return -1;
  }
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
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

Dir::Dir(const std::string& path) : d_(::opendir(path.c_str())) {}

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

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string system_text(std::string_view path, int err) { return fmt::format("{}: {}", path, description(err)); }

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

std::expected<Fd, std::string> open_regular(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(system_text(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_text(path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(system_text(path, EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(path + ": Not a regular file");
  return fd;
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
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists) {
    if (auto ok = check_writable(path, st); !ok) return ok;
    // A rename would leave the other names of the file with the old content.
    if (st.st_nlink > 1) return write_in_place(path, content);
  }
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp;
  int raw = -1;
  for (int attempt = 0; raw < 0 && attempt < 16; ++attempt) {
    temp = fmt::format("{}/.{}.{}.tmp", dir == "/" ? "" : dir, base, hex(Random::bytes(6)));
    raw = open_temporary(temp);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) {
    const int err = errno;
    if (writes_in_place_instead(err)) return write_in_place(path, content);
    return std::unexpected(system_text(path, err));
  }
  Fd fd(raw);
  const auto fail = [&](int err) {
    ::unlink(temp.c_str());
    return std::unexpected(system_text(path, err));
  };
  if (exists) {
    // An owner or group that the process may not give the new file stays
    // only on the old one. The owner goes first: a change of owner clears
    // the set-user-ID and set-group-ID bits that the mode then restores.
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
      ::unlink(temp.c_str());
      return write_in_place(path, content);
    }
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail(errno);
  }
  if (auto written = write_all(fd.get(), content); !written) return fail(written.error());
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace vey::Builtin_tools::File_io
