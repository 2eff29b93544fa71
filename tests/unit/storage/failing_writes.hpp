// SQLite's default file system, wrapped so that a test can make every write
// of a file fail with an I/O error: the default for connections opened while
// it lives (the test closes them before it goes).
#pragma once

#include <sqlite3.h>

#include <atomic>

namespace vey::testing {

class Failing_writes {
 public:
  Failing_writes() : real_(sqlite3_vfs_find(nullptr)), vfs_(*real_) {
    vfs_.zName = "vey-failing-writes";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~Failing_writes() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  Failing_writes(const Failing_writes&) = delete;
  Failing_writes& operator=(const Failing_writes&) = delete;

  // From now on every write answers SQLITE_IOERR_WRITE (`on`), or goes
  // through as ever.
  void fail(bool on) { failing_ = on; }

 private:
  struct File {
    sqlite3_file base;
    Failing_writes* owner;
    sqlite3_file* real;  // right after this record, in the space SQLite gives
  };
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* self = static_cast<Failing_writes*>(vfs->pAppData);
    auto* f = reinterpret_cast<File*>(file);
    f->owner = self;
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    const int rc = self->real_->xOpen(self->real_, name, f->real, flags, out_flags);
    f->base.pMethods = f->real->pMethods ? methods() : nullptr;
    return rc;
  }

  // Version 1: no shared memory and no memory mapping, so that every page
  // goes through xWrite.
  static const sqlite3_io_methods* methods() {
    static const sqlite3_io_methods kMethods = {
      1,
      [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); },
      [](sqlite3_file* f, void* buf, int n, sqlite3_int64 at) { return real(f)->pMethods->xRead(real(f), buf, n, at); },
      [](sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
        if (reinterpret_cast<File*>(f)->owner->failing_) return SQLITE_IOERR_WRITE;
        return real(f)->pMethods->xWrite(real(f), buf, n, at);
      },
      [](sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); },
      [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); },
      [](sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); },
      [](sqlite3_file* f, int lock) { return real(f)->pMethods->xLock(real(f), lock); },
      [](sqlite3_file* f, int lock) { return real(f)->pMethods->xUnlock(real(f), lock); },
      [](sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); },
      [](sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); },
      [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
      [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &kMethods;
  }

  sqlite3_vfs* real_;
  sqlite3_vfs vfs_;
  std::atomic<bool> failing_{false};
};

}  // namespace vey::testing
