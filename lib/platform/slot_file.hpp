// Slots of a lock file. The holder of a slot keeps an exclusive lock on one
// byte of the file (the byte at the slot's offset) for exactly as long as it
// keeps the file open, and anyone who can read the file can tell whether a
// slot's byte is locked, so a slot's byte says whether its holder still
// lives.
//
// The locks belong to open file descriptions (F_OFD_SETLK), not to processes:
// two opens of the file conflict in one process as much as in two, and the
// kernel drops a lock when the last descriptor of its open is closed, however
// the process ends. No lock outlives a reboot. A slot is released only by
// closing (never by unlocking): a child made by fork closes its copies of
// every Slot_file's descriptor at once (a pthread_atfork handler), which
// leaves the parent's locks in place, and the descriptors are close-on-exec,
// so no child keeps a slot of its parent locked.
//
// The file's contents are never read or written, and the file is never
// deleted: a slot's byte means something only while everyone asks the same
// file.
//
// Threads: any thread may call a Slot_file's const members; it is destroyed
// once no call is running.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vey {

class Slot_file {
 public:
  enum class slot_state {
    Held,     // some open of the file holds the slot's byte (this one included)
    Free,     // none does
    Unknown,  // the file cannot be asked (not open, or without these locks)
  };

  // Opens the lock file at `path`, creating it with the permission bits
  // `mode` when it is missing (a symbolic link is not followed), and takes
  // the lowest slot that no open holds. Never fails as a whole: without write
  // access (a read-only directory or file system, another user's file) the
  // file is opened for reading and no slot is taken; on a file system
  // without these locks, or where every slot is locked, no slot is taken
  // either; when the file cannot be opened at all, nothing can be asked.
  // `problem()` then says why.
  static std::unique_ptr<Slot_file> open(const std::string& path, mode_t mode);

  // Closes the file: its slot is free for others from now on.
  ~Slot_file();
  Slot_file(const Slot_file&) = delete;
  Slot_file& operator=(const Slot_file&) = delete;

  const std::string& path() const { return path_; }
  // The slot this open holds; none when it could not take one.
  std::optional<std::int64_t> slot() const { return slot_; }
  // Whether the byte of `slot` is locked by any open of the file; Held for
  // this open's own slot.
  slot_state test(std::int64_t slot) const;
  // Why no slot was taken, or the file cannot be asked; empty when neither.
  const std::string& problem() const { return problem_; }

 private:
  explicit Slot_file(std::string path) : path_(std::move(path)) {}
  friend struct Slot_file_registry;

  std::string path_;
  int fd_ = -1;  // set by open; -1 after a fork in the child
  std::optional<std::int64_t> slot_;
  std::string problem_;
};

}  // namespace vey
