#include "platform/slot_file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

namespace vey {

// Every open Slot_file of this copy of the library, so that a forked child
// can close its copies of their descriptors. The mutex is held across fork
// (taken in the prepare handler), so a child never sees a descriptor opened
// but not yet listed.
struct Slot_file_registry {
  std::mutex m;
  std::set<Slot_file*> files;  // guarded by m

  static Slot_file_registry& get() {
    // Never destroyed: a fork or a close may come during the exit of the process.
    static auto* registry = [] {
      auto* r = new Slot_file_registry;
      ::pthread_atfork([] { get().m.lock(); }, [] { get().m.unlock(); }, &in_child);
      return r;
    }();
    return *registry;
  }

  // In the child of a fork: closing its copies leaves the parent's locks
  // held (they stay with the parent's descriptors), and unlocking through
  // them would free the parent's slots. Only calls a child of a threaded
  // process may make.
  static void in_child() {
    auto& r = get();
    for (Slot_file* f : r.files) {
      if (f->fd_ >= 0) ::close(f->fd_);
      f->fd_ = -1;
      f->slot_.reset();
    }
    r.m.unlock();
  }
};

namespace {

constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW;
// Attempts at taking a slot before giving up: each skips past the lock found
// in the way, so only opens that come and go all the while exhaust them.
constexpr int kMaxAttempts = 1 << 16;

struct ::flock byte_of(std::int64_t slot, short type) {
  struct ::flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(slot);
  lock.l_len = 1;
  lock.l_pid = 0;
  return lock;
}

std::string failed(const char* what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// The file opened for writing (created when missing), else for reading
// (writable: false), else -1 with errno set.
int open_lock_file(const std::string& path, mode_t mode, bool& writable) {
  writable = true;
  for (int tries = 0; tries < 8; ++tries) {
    int fd = ::open(path.c_str(), O_RDWR | kOpenFlags);
    if (fd >= 0 || errno != ENOENT) {
      if (fd >= 0) return fd;
      break;
    }
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags, mode);
    if (fd >= 0) {
      (void)::fchmod(fd, mode);  // whatever the umask took away
      return fd;
    }
    if (errno != EEXIST) break;  // made by another open meanwhile: open it
  }
  const int write_error = errno;
  writable = false;
  int fd = ::open(path.c_str(), O_RDONLY | kOpenFlags);
  if (fd < 0) errno = write_error;
  return fd;
}

}  // namespace

std::unique_ptr<Slot_file> Slot_file::open(const std::string& path, mode_t mode) {
  std::unique_ptr<Slot_file> file(new Slot_file(path));
  auto& registry = Slot_file_registry::get();
  std::lock_guard listed(registry.m);
  bool writable = false;
  file->fd_ = open_lock_file(path, mode, writable);
  if (file->fd_ < 0) {
    file->problem_ = failed("cannot open", path);
    return file;
  }
  registry.files.insert(file.get());
  if (!writable) {
    file->problem_ = fmt::format("{}: opened for reading only, so no slot is held", path);
    return file;
  }
  std::int64_t slot = 0;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto want = byte_of(slot, F_WRLCK);
    if (::fcntl(file->fd_, F_OFD_SETLK, &want) == 0) {
      file->slot_ = slot;
      return file;
    }
    if (errno != EAGAIN && errno != EACCES) {
      file->problem_ = failed("cannot lock a byte of", path);
      return file;
    }
    // Skip past the lock in the way; one released meanwhile is tried again.
    auto in_the_way = byte_of(slot, F_WRLCK);
    if (::fcntl(file->fd_, F_OFD_GETLK, &in_the_way) != 0) {
      file->problem_ = failed("cannot test a byte of", path);
      return file;
    }
    if (in_the_way.l_type == F_UNLCK) continue;
    if (in_the_way.l_len == 0) break;  // locked to the end of any file
    slot = std::max<std::int64_t>(slot + 1, static_cast<std::int64_t>(in_the_way.l_start + in_the_way.l_len));
  }
  file->problem_ = fmt::format("{}: no byte left unlocked", path);
  return file;
}

Slot_file::~Slot_file() {
  auto& registry = Slot_file_registry::get();
  std::lock_guard listed(registry.m);
  registry.files.erase(this);
  if (fd_ >= 0) ::close(fd_);
}

Slot_file::slot_state Slot_file::test(std::int64_t slot) const {
  if (fd_ < 0 || slot < 0) return slot_state::Unknown;
  if (slot_ && *slot_ == slot) return slot_state::Held;
  // A lock test needs no write access; locks of this open never conflict
  // with it, but this open holds only its own slot.
  auto probe = byte_of(slot, F_WRLCK);
  if (::fcntl(fd_, F_OFD_GETLK, &probe) != 0) return slot_state::Unknown;
  return probe.l_type == F_UNLCK ? slot_state::Free : slot_state::Held;
}

}  // namespace vey
