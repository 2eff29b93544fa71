#include "core/workspace/resolution.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/checked_open.hpp"
#include "platform/descriptors.hpp"
#include "platform/random.hpp"

namespace vey::Workspace::Resolution {
namespace {

using E = Types::error_category;
using Descriptor = Descriptors::owned;

std::atomic<std::size_t> look_ups_made{0};

void count(std::size_t n) { look_ups_made.fetch_add(n, std::memory_order_relaxed); }

// As the kernel's own limit on links followed while resolving one path.
constexpr int kMaxLinkHops = 40;
// A name longer than this is no entry of any directory.
constexpr std::size_t kMaxNameBytes = NAME_MAX;
// Work in a directory is weighed by what it costs there, measured on a
// steady clock: the time spent resolving names by looking them up (the
// look-ups, and the checks of names looked up already) against the time its
// listing's calls take. What a look-up costs against an entry read differs by
// file system and cache more than tenfold (here, a look-up of a name the
// kernel holds costs 2-3 entries' reading, one it must fetch from an ext4
// disk 50). Each measure is clipped, so that a thread made to wait for a
// core (or a disk) in the middle of one moves the balance by little.
constexpr std::int64_t kMostPerLookUp = 100'000;  // nanoseconds
constexpr std::int64_t kMostPerCheck = 2'000;
constexpr std::int64_t kMostPerCall = 20'000;  // a step's own work, or a listing's call, besides what it holds
constexpr std::int64_t kMostPerEntry = 2'000;
// Work is also counted, in units: a look-up as 32, the check of a name
// looked up already (a hash and a comparison) as one; the floor and the cap
// are so counted.
constexpr std::size_t kLookUp = 32;
// Before any entry of a directory is read, an entry is taken to cost this
// many times less than a look-up there.
constexpr std::size_t kEntriesPerLookUp = 32;
// The calls of a listing besides its entries, as look-ups: its open, the
// read that finds its end, its close.
constexpr std::size_t kListingCalls = 3;
// Bytes of a directory's size per entry, so that its size tells how long
// its listing is: at least this, and once entries are read, the bytes of
// their records (ext4 spends 12 to 264 bytes on an entry, more where blocks
// are not full: 22 per entry of 200,000 short names, 390 of 100,000 names of
// 250 bytes, whose records read are 272; tmpfs 20). A size is a hint:
// overlayfs reports its upper layer's (one block for a directory of any
// size, and builds the whole merged listing at the first read of each open),
// ext4 never shrinks a directory.
constexpr std::size_t kBytesPerEntry = 32;
// A listing that reads this many times the entries its size told of (past
// those it had read when the size was believed) ends that belief.
constexpr std::size_t kSizeSlack = 8;
// No listing is read before this much work in a directory: a path of a few
// dozen components looks its names up wherever it passes. Nor before this
// many look-ups there have priced them.
constexpr std::size_t kFloor = 32 * kLookUp;
constexpr std::size_t kPricedBy = 8;
// Past this much work in a directory whose size says its listing would cost
// more than what is left of the path could make its look-ups cost, the size
// is believed only in part: its listing is read at a pace kCapPace times
// slower than the look-ups past the cap, so that a size that says too much
// costs at most about kCapPace listings, and one that tells the truth about
// 1 / kCapPace more than the look-ups. (An emptied ext4 directory, whose
// size still counts the blocks of its old entries, is found listed at its
// first read.)
constexpr std::size_t kCap = 1024 * kLookUp;
constexpr double kCapPace = 8;
// The steps of a path in a directory whose look-ups foretell those of the
// rest of the path there; a listing is read whole where the look-ups so
// foretold would cost twice what its size says is left of it.
constexpr std::size_t kSteps = 16;
constexpr double kForetoldMargin = 2;
// The listings begun and not ended that a resolution keeps open: a path that
// leaves a directory and comes back goes on reading the listing it began,
// from the open that began it.
constexpr std::size_t kMostBegun = 4;
// How long an open that finds no descriptor left waits, in all, for other
// resolutions to let their listings begun go.
constexpr std::chrono::milliseconds kMostWait{2000};
// In directories that cannot be listed: the new look-ups allowed, per byte
// of the path and of the link targets read and in all, and the checks of
// names looked up already, per byte and for the candidates of one name
// (a component's window shrinking over its last bytes checks each shorter
// one again).
constexpr std::size_t kLookUpsPerByte = 4;
constexpr std::size_t kMostLookUps = std::size_t{1} << 16;
constexpr std::size_t kChecksPerByte = 32;
constexpr std::size_t kNameChecks = kMaxNameBytes * kMaxNameBytes / 2;

// Test seams: how directories are listed, the prices of look-ups and
// entries, the entries read and listings opened, the sizes directories
// report, and what runs before a climb through "..".
enum class listing_mode { by_cost, at_once, never };
std::atomic<listing_mode> listing_for_tests{listing_mode::by_cost};
std::atomic<std::int64_t> look_up_price_for_tests{0};  // with entry_price_for_tests; 0: measured
std::atomic<std::int64_t> entry_price_for_tests{0};
std::atomic<std::size_t> entries_read{0};
std::atomic<std::size_t> listings_opened{0};
std::mutex sizes_lock;
std::map<std::pair<dev_t, ino_t>, off_t> sizes_for_tests;
std::atomic<bool> has_sizes_for_tests{false};
std::function<void()> before_climbing;
std::atomic<bool> has_before_climbing{false};

E unresolvable(int error) {
  return E::Invalid_input{std::string("path cannot be resolved: ") + std::strerror(error)};
}

E changed_while_resolved() {
  return E::Invalid_input{"path cannot be resolved: the path changed while it was resolved"};
}

E too_many_backslashes() {
  return E::Invalid_input{"path holds too many backslashes to resolve in a directory that cannot be listed"};
}

// The system calls of a resolution, told apart by what their failures mean.
enum class call {
  look_up,         // the status of a component, or of a name one may begin with
  open_looked_up,  // an entry just looked up as a directory, opened as one
  read_link,       // an entry just looked up as a symbolic link, read
  open_listing,    // a directory opened to be listed
  other,           // "/", "..", a duplicate, a directory's status, reading a listing
};

// What a failed call means.
enum class meaning {
  not_this_name,  // no entry is so named: the component is missing
  changed_kind,   // the entry is no longer what it was just looked up as
  cannot_list,    // the directory may be searched, not listed
  unresolvable,   // anything else (no descriptors left, no search permission, EIO, ...)
};

meaning classify(call c, int error) {
  switch (c) {
    case call::look_up:
      return error == ENOENT || error == ENAMETOOLONG ? meaning::not_this_name : meaning::unresolvable;
    case call::open_looked_up:
      return error == ENOTDIR || error == ELOOP ? meaning::changed_kind : meaning::unresolvable;
    case call::read_link:
      return error == EINVAL ? meaning::changed_kind : meaning::unresolvable;
    case call::open_listing:
      return error == EACCES ? meaning::cannot_list : meaning::unresolvable;
    case call::other:
      break;
  }
  return meaning::unresolvable;
}

struct failure {
  meaning what;
  int error;
};

// Makes the call `c` through `f` (negative with errno set on failure), again
// while it is interrupted, and says what a failure means.
template <class F>
std::expected<std::invoke_result_t<F&>, failure> system_call(call c, F f) {
  while (true) {
    const auto result = f();
    if (result >= 0) return result;
    const int error = errno;
    if (error != EINTR) return std::unexpected(failure{classify(c, error), error});
  }
}

// Hashes of texts, polynomial modulo 2^61 - 1 with a base drawn per process,
// extended one byte at a time; equal hashes are confirmed by comparing the
// texts.
constexpr std::uint64_t kModulus = (std::uint64_t{1} << 61) - 1;

std::uint64_t hash_base() {
  static const std::uint64_t base = [] {
    std::uint64_t drawn = 0;
    Random::fill(reinterpret_cast<unsigned char*>(&drawn), sizeof drawn);
    return 256 + drawn % (kModulus - 256);
  }();
  return base;
}

std::uint64_t extended(std::uint64_t hash, std::uint64_t base, char byte) {
  const unsigned __int128 product = static_cast<unsigned __int128>(hash) * base;
  std::uint64_t h = static_cast<std::uint64_t>(product & kModulus) + static_cast<std::uint64_t>(product >> 61);
  if (h >= kModulus) h -= kModulus;
  h += static_cast<unsigned char>(byte) + 1u;
  return h >= kModulus ? h - kModulus : h;
}

// The names of one directory that hold a backslash, sorted byte by byte.
// Each is linked to the longest other name that begins it, so that the
// longest name beginning a text is found with one binary search, one
// comparison of the name found there with the text, and at most eight jumps
// along those links (a name of NAME_MAX bytes begins with fewer than 256).
class Backslash_names {
 public:
  // `name`: at most NAME_MAX bytes.
  void add(std::string_view name) {
    if (blocks_.empty() || blocks_.back().size() + name.size() > blocks_.back().capacity()) {
      const std::size_t bytes = blocks_.empty() ? kFirstBlock : std::min(2 * blocks_.back().capacity(), kLastBlock);
      blocks_.emplace_back().reserve(bytes);
    }
    std::string& block = blocks_.back();
    spans_.push_back({static_cast<std::uint32_t>(blocks_.size() - 1), static_cast<std::uint32_t>(block.size()),
                      static_cast<std::uint16_t>(name.size())});
    block.append(name);
  }

  void seal() {
    std::sort(spans_.begin(), spans_.end(), [&](span a, span b) { return text(a) < text(b); });
    const std::size_t n = spans_.size();
    up_.assign(n, {});
    split_.assign(n, -1);
    std::vector<std::int32_t> chain;  // the names beginning the last one, and it
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view here = name(static_cast<std::int32_t>(i));
      while (!chain.empty() && !here.starts_with(name(chain.back()))) chain.pop_back();
      const std::int32_t parent = chain.empty() ? -1 : chain.back();
      up_[i].fill(-1);
      up_[i][0] = parent;
      for (std::size_t k = 1; k < kJumps; ++k) {
        const std::int32_t mid = up_[i][k - 1];
        up_[i][k] = mid < 0 ? -1 : up_[static_cast<std::size_t>(mid)][k - 1];
      }
      if (parent >= 0) {
        split_[i] = here[name(parent).size()] == '\\' ? parent : split_[static_cast<std::size_t>(parent)];
      }
      chain.push_back(static_cast<std::int32_t>(i));
    }
  }

  // The length of the longest name that begins `rest` and ends where `rest`
  // has a backslash or where its component ends (at `end`, at most
  // NAME_MAX + 1); 0 where none does.
  std::size_t longest_leading(std::string_view rest, std::size_t end) const {
    const std::string_view text = rest.substr(0, std::min(end, kMaxNameBytes));
    // The last name not after the text begins with every name that begins it.
    const auto after = std::upper_bound(spans_.begin(), spans_.end(), text,
                                        [&](std::string_view t, span s) { return t < this->text(s); });
    if (after == spans_.begin()) return 0;
    auto i = static_cast<std::int32_t>(after - spans_.begin() - 1);
    const std::string_view last = name(i);
    const auto common = static_cast<std::size_t>(
        std::mismatch(last.begin(), last.end(), text.begin(), text.end()).first - last.begin());
    if (last.size() > common) {
      for (std::size_t k = kJumps; k-- > 0;) {
        const std::int32_t up = up_[static_cast<std::size_t>(i)][k];
        if (up >= 0 && name(up).size() > common) i = up;
      }
      i = up_[static_cast<std::size_t>(i)][0];
      if (i < 0) return 0;
    }
    const std::size_t length = name(i).size();
    if (length == end || rest[length] == '\\') return length;
    i = split_[static_cast<std::size_t>(i)];
    return i < 0 ? 0 : name(i).size();
  }

 private:
  static constexpr std::size_t kJumps = 8;
  // Names are laid end to end in blocks that never move (a listing of many
  // long names is not copied again as it grows), each twice the last.
  static constexpr std::size_t kFirstBlock = 4096, kLastBlock = std::size_t{1} << 20;
  struct span {
    std::uint32_t block, at;
    std::uint16_t size;
  };
  std::string_view text(span s) const { return std::string_view(blocks_[s.block]).substr(s.at, s.size); }
  std::string_view name(std::int32_t i) const { return text(spans_[static_cast<std::size_t>(i)]); }

  std::vector<std::string> blocks_;
  std::vector<span> spans_;
  std::vector<std::array<std::int32_t, kJumps>> up_;  // up_[i][k]: 2^k links up from name i, or -1
  std::vector<std::int32_t> split_;  // the longest name beginning name i that a backslash of it follows
};

struct identity {
  dev_t device;
  ino_t inode;
  bool operator==(const identity&) const = default;
};
struct identity_hash {
  std::size_t operator()(const identity& id) const {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.device) * 0x9e3779b97f4a7c15ULL ^ id.inode);
  }
};
identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The status of what is open as `fd`.
Result<struct stat> status_of_open(int fd) {
  struct stat st {};
  auto stated = system_call(call::other, [&] { return ::fstat(fd, &st); });
  if (!stated) return std::unexpected(unresolvable(stated.error().error));
  return st;
}

// The identity of the directory open as `fd`.
Result<identity> identity_of_open(int fd) {
  auto st = status_of_open(fd);
  if (!st) return std::unexpected(st.error());
  return identity_of(*st);
}

// The descriptors that resolutions hold beyond one each (listings begun and
// kept, a directory opened before the one held is let go), counted from
// before the call that opens one, and the resolutions waiting for a
// descriptor. A resolution whose open finds none left lets its own listings
// go, then waits while others hold more than one: each lets its oldest
// listing go at each step while one waits, and keeps none new meanwhile,
// and its other second descriptor is let go within the step. So
// resolutions running at once need no more descriptors than where none were
// kept; a waiter holds one, so none waits on another.
namespace shared {
std::atomic<std::size_t> extra{0};
std::atomic<std::size_t> waiting{0};
// Waiters make their calls under it, one at a time.
std::mutex lock;
std::condition_variable let_go;
std::uint64_t released = 0;  // extra descriptors let go while one waited; under lock
// This thread makes a waiter's call, under lock.
thread_local bool waits = false;

// Whether a resolution waits for a descriptor.
bool wanted() { return waiting.load() > 0; }

// After an extra descriptor is closed, or one reserved is not opened.
void closed_extra() {
  extra.fetch_sub(1);
  if (waits || waiting.load() == 0) return;
  {
    const std::lock_guard held(lock);
    ++released;
  }
  let_go.notify_all();
}

bool no_descriptor(int error) { return error == EMFILE || error == ENFILE; }

// After `open` (an expected descriptor, or a failure whose `.error` is the
// errno) found no descriptor left: makes it again, as other resolutions let
// their extra descriptors go, while it finds none and some are held, for
// kMostWait at most. The caller holds one descriptor at most.
template <class F>
std::invoke_result_t<F&> opened_as_let_go(F open) {
  waiting.fetch_add(1);
  const auto deadline = std::chrono::steady_clock::now() + kMostWait;
  std::unique_lock held(lock);
  waits = true;
  auto opened = open();
  // With none held, one more try: the last may have been closed after the
  // try before, and uncounted before this looked.
  bool last_try = false;
  while (!opened && no_descriptor(opened.error().error)) {
    if (extra.load() == 0) {
      if (last_try) break;
      last_try = true;
    } else {
      const std::uint64_t seen = released;
      if (!let_go.wait_until(held, deadline, [&] { return released != seen; })) break;
      last_try = false;
    }
    opened = open();
  }
  waits = false;
  held.unlock();
  waiting.fetch_sub(1);
  return opened;
}
}  // namespace shared

// A descriptor that a resolution holds, counted in its own `count` (from
// before the call that opened it), and in shared::extra while beyond its
// first. Not shared between threads.
class Held {
 public:
  // A descriptor about to be opened, counted in `count`.
  static void reserve(std::size_t& count) {
    if (count++ > 0) shared::extra.fetch_add(1);
  }
  // One reserved that was not opened.
  static void unreserve(std::size_t& count) {
    if (--count > 0) shared::closed_extra();
  }

  Held() = default;
  // `fd`, reserved in `count`.
  Held(int fd, std::size_t& count) : fd_(fd), count_(&count) {}
  Held(Held&& other) noexcept : fd_(std::exchange(other.fd_, -1)), count_(other.count_) {}
  Held& operator=(Held&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
      count_ = other.count_;
    }
    return *this;
  }
  ~Held() { reset(); }

  int get() const { return fd_; }
  void reset() {
    if (fd_ < 0) return;
    Descriptor(std::exchange(fd_, -1)).reset();
    if (--*count_ > 0) shared::closed_extra();
  }

 private:
  int fd_ = -1;
  std::size_t* count_ = nullptr;
};

// What a resolution has learnt of one directory.
struct directory_state {
  std::optional<Backslash_names> listing;  // once listed whole
  bool unlistable = false;                 // may be searched, not listed
  std::size_t units = 0;                   // work counted in it
  // The new look-ups made in it, and the time they and the checks there
  // took; that time when the floor was passed.
  std::size_t looked = 0;
  std::int64_t look_ns = 0;
  std::optional<std::int64_t> floor_ns;
  // The size it reports (0 where it tells nothing, or told too little);
  // where above 0, it tells of the entries told().
  std::size_t size = 0;
  // A listing begun and not ended: read from one open, `reading`, from its
  // start; the names holding a backslash read from it so far, and the
  // entries.
  Held reading;
  Backslash_names partial;
  std::size_t read = 0;
  // All its listings' entries read, their records' bytes, and the time
  // their calls took.
  std::size_t entries = 0;
  std::size_t record_bytes = 0;
  std::int64_t read_ns = 0;
  // The look-up time when the cap was passed.
  std::optional<std::int64_t> cap_ns;
  // A listing begun here was let go before its end (the next is read to its
  // end when let go).
  bool let_go = false;
  // The last component matched here, and its answer.
  std::optional<std::pair<std::string_view, std::size_t>> last;
  // The new look-ups of the last kSteps steps matched here by looking names
  // up (of `steps` in all), the latest at steps % kSteps.
  std::array<std::uint16_t, kSteps> recent{};
  std::size_t steps = 0;

  void stepped(std::size_t look_ups) {
    recent[steps++ % kSteps] = static_cast<std::uint16_t>(std::min<std::size_t>(look_ups, UINT16_MAX));
  }
  // The look-ups of a step here, as the median of the last kSteps; nullopt
  // before so many.
  std::optional<std::size_t> look_ups_a_step() const {
    if (steps < kSteps) return std::nullopt;
    auto sorted = recent;
    std::nth_element(sorted.begin(), sorted.begin() + kSteps / 2, sorted.end());
    return sorted[kSteps / 2];
  }
};

// The size a directory whose status is `st` reports: its own, or a test's.
off_t size_of(const struct stat& st) {
  if (!has_sizes_for_tests.load(std::memory_order_acquire)) return st.st_size;
  const std::lock_guard lock(sizes_lock);
  const auto at = sizes_for_tests.find({st.st_dev, st.st_ino});
  return at == sizes_for_tests.end() ? st.st_size : at->second;
}

// The entries the size of `d` tells of, where it tells of any.
std::optional<std::size_t> told(const directory_state& d) {
  if (d.size == 0) return std::nullopt;
  const std::size_t per_entry = d.entries > 0 ? d.record_bytes / d.entries : 0;
  return d.size / std::max(kBytesPerEntry, per_entry);
}

// A directory whose status is `st`, as a resolution first meets it.
directory_state state_of(const struct stat& st) {
  directory_state d;
  if (const off_t size = size_of(st); size > 0) d.size = static_cast<std::size_t>(size);
  return d;
}

// Resolves a path one component at a time, components split at "/" alone:
// existing components (symbolic links included, dangling or not) are
// followed as the kernel would follow them; a missing component is appended
// lexically, as creating it would lay it out, and so is everything below it.
// Every component is looked up while the path so far exists: a ".." in a
// link's target can lead from a missing directory back to existing links.
//
// Within a component that holds backslashes, the longest prefix ending at a
// backslash (or the whole) that is an entry of the directory is that entry;
// where none is, the text up to the first backslash is a name (a "." or ".."
// among them is a dot), and the rest is read after it the same way.
//
// A ".." is followed through the directory held, and the text built loses
// its last component: the directory reached must be the one descended into
// there (by device and inode), or the resolution has named what it did not
// look up (a directory on the way moved meanwhile) and says so (moved()).
//
// Work is linear in the bytes of the path and of the link targets followed:
// each component costs a few calls relative to the directory held open; the
// names a component with backslashes may begin with are looked up, each
// once per directory. Past a floor of look-ups there, the directory's
// listing is read in steps from one open, kept while the path goes
// elsewhere and comes back, so that its reading takes about the time the
// look-ups past the floor took; all of it once the look-ups (made, or
// foretold for the rest of the path) would take longer than what its size
// says is left, unless what is left of the path could not make them take
// that long (past a cap, read at a slower pace). Once read to its end,
// components are matched against its names holding a backslash, kept
// sorted. A component matched just before in the same directory gives the
// same answer at once. A directory that cannot be listed has every name
// looked up, those past the floor within a budget linear in the bytes read
// and capped.
class Resolver {
 public:
  // `bytes`: those of the text to resolve, which set its budget.
  explicit Resolver(std::size_t bytes)
      : bytes_(bytes + kMaxNameBytes),
        look_up_price_(look_up_price_for_tests.load(std::memory_order_relaxed)),
        entry_price_(entry_price_for_tests.load(std::memory_order_relaxed)) {}

  // The absolute `path`, from "/".
  Result<std::string> resolve_path(std::string_view path) {
    if (auto opened = open_root(); !opened) return std::unexpected(opened.error());
    queue(path);
    return finished(drain());
  }

  // The entry `name` of the directory `dir`, whose canonical path is
  // `dir_path`. A climb above `dir` must reach the directory that its text
  // names now, as any climb must.
  Result<std::string> resolve_entry(Descriptor dir, std::string_view dir_path, std::string_view name) {
    Held::reserve(descriptors_);
    hold(Held(dir.release(), descriptors_));
    if (dir_path != "/") {
      resolved_ = dir_path;
      for (std::size_t at = 0; at < resolved_.size(); ++at) {
        if (resolved_[at] != '/') continue;
        starts_.push_back(at);
        ids_.emplace_back();
      }
    }
    return finished(entry(name));
  }

  // resolve_entry from "/": each component of `dir_path` one name, then
  // `name`.
  Result<std::string> resolve_entry_from_root(std::string_view dir_path, std::string_view name) {
    if (auto opened = open_root(); !opened) return std::unexpected(opened.error());
    for (std::size_t at = 0; at < dir_path.size();) {
      const std::size_t end = std::min(dir_path.find('/', at), dir_path.size());
      if (end > at) {
        if (auto walked = entry(dir_path.substr(at, end - at)); !walked) return std::unexpected(walked.error());
      }
      at = end + 1;
    }
    return finished(entry(name));
  }

  // Whether the resolution failed because a directory it stood in moved.
  bool moved() const { return moved_; }

 private:
  Result<std::string> finished(Result<void> walked) const {
    if (!walked) return std::unexpected(walked.error());
    return resolved_.empty() ? std::string("/") : resolved_;
  }

  // The one name `name`, never split, and what it leads to.
  Result<void> entry(std::string_view name) {
    if (auto stepped = descend(name); !stepped) return stepped;
    return drain();
  }

  Result<void> drain() {
    while (!pending_.empty()) {
      give_way();
      std::string_view& rest = pending_.back();
      if (rest.empty()) {
        pending_.pop_back();
        continue;
      }
      auto length = leading_name(rest);
      if (!length) return std::unexpected(length.error());
      const std::string_view name = rest.substr(0, *length);
      const std::size_t taken = std::min(rest.size(), *length + 1);  // the name and the separator after it
      backslashes_left_ -= static_cast<std::size_t>(std::count(rest.begin(), rest.begin() + taken, '\\'));
      rest.remove_prefix(taken);
      if (name.empty() || name == ".") continue;
      auto stepped = name == ".." ? climb() : descend(name);
      if (!stepped) return stepped;
    }
    return {};
  }

  // Reads `text` next (the path, or a link's target).
  void queue(std::string_view text) {
    pending_.push_back(text);
    backslashes_left_ += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\\'));
  }

  // Starts again from "/" (the path, or an absolute link target).
  Result<void> open_root() {
    count(1);
    auto root = opening(call::other, [] { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); });
    if (!root) return std::unexpected(unresolvable(root.error().error));
    hold(std::move(*root));
    resolved_.clear();
    starts_.clear();
    ids_.clear();
    missing_ = 0;
    at_entry_ = false;
    return {};
  }

  void append(std::string_view name) {
    starts_.push_back(resolved_.size());
    resolved_ += '/';
    resolved_ += name;
  }

  void unappend() {
    resolved_.resize(starts_.back());
    starts_.pop_back();
  }

  Result<void> climb() {
    if (starts_.empty()) return {};  // ".." of "/" is "/"
    unappend();
    if (missing_ > 0) {
      --missing_;
      return {};
    }
    if (at_entry_) {
      at_entry_ = false;
      return {};
    }
    ids_.pop_back();  // the directory held, left
    if (has_before_climbing.load(std::memory_order_acquire)) before_climbing();
    if (!ids_.empty() && !ids_.back()) return climb_above_start();
    count(1);
    auto parent = opening(call::other, [&] { return ::openat(dir_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC); });
    if (!parent) return std::unexpected(unresolvable(parent.error().error));
    Held up = std::move(*parent);
    auto st = status_of_open(up.get());
    if (!st) return std::unexpected(st.error());
    auto expected = level_identity();
    if (!expected) return std::unexpected(expected.error());
    if (*expected != identity_of(*st)) return missed_level();
    hold(std::move(up));
    know(*st);
    return {};
  }

  // A climb above the directory an entry's resolution started in: the
  // parent of the directory held must be the directory that resolved_ names
  // now, opened from "/" following no link (one call where the kernel
  // resolves it whole), which is then held. Where none is, or its path is
  // too long to open so, the resolution is made again from "/", where every
  // level is descended into. The directory held is let go before that open,
  // so that the climb needs no more descriptors than one held.
  Result<void> climb_above_start() {
    struct stat parent {};
    count(1);
    auto stated = system_call(call::other, [&] { return ::fstatat(dir_.get(), "..", &parent, 0); });
    if (!stated) return std::unexpected(unresolvable(stated.error().error));
    hold(Held());
    count(1);
    auto named = opening(call::other, [&] {
      auto fd = Checked_open::open(resolved_, O_PATH | O_DIRECTORY);
      if (!fd) errno = fd.error();
      return fd ? *fd : -1;
    });
    if (!named) {
      const int error = named.error().error;
      if (error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG) return missed_level();
      return std::unexpected(unresolvable(error));
    }
    Held there = std::move(*named);
    auto st = status_of_open(there.get());
    if (!st) return std::unexpected(st.error());
    if (identity_of(*st) != identity_of(parent)) return missed_level();
    ids_.back() = identity_of(*st);
    hold(std::move(there));
    know(*st);
    return {};
  }

  // A climb did not reach the directory its text names.
  Result<void> missed_level() {
    moved_ = true;
    return std::unexpected(changed_while_resolved());
  }

  // The identity of the directory that resolved_ names, known from the
  // descent: "/"'s, or the one descended into there.
  Result<identity> level_identity() {
    if (!ids_.empty()) return *ids_.back();
    if (!root_) {
      struct stat st {};
      auto stated = system_call(call::other, [&] { return ::stat("/", &st); });
      if (!stated) return std::unexpected(unresolvable(stated.error().error));
      root_ = identity_of(st);
    }
    return *root_;
  }

  // `again`: the entry changed kind once already in this step.
  Result<void> descend(std::string_view name, bool again = false) {
    if (missing_ > 0 || at_entry_ || name.size() > kMaxNameBytes) {
      append(name);
      ++missing_;
      return {};
    }
    const std::string text(name);
    struct stat st {};
    count(1);
    auto looked = system_call(
        call::look_up, [&] { return ::fstatat(dir_.get(), text.c_str(), &st, AT_SYMLINK_NOFOLLOW); });
    if (!looked) {
      if (looked.error().what != meaning::not_this_name) return std::unexpected(unresolvable(looked.error().error));
      append(name);
      ++missing_;
      return {};
    }
    if (S_ISLNK(st.st_mode)) return follow(text, again);
    if (!S_ISDIR(st.st_mode)) {
      append(name);
      at_entry_ = true;
      return {};
    }
    // Leaving the directory an entry's resolution started in: a climb back
    // to it must find it again.
    if (!ids_.empty() && !ids_.back()) {
      auto here = identity_of_open(dir_.get());
      if (!here) return std::unexpected(here.error());
      ids_.back() = *here;
    }
    count(1);
    auto child = opening(call::open_looked_up, [&] {
      return ::openat(dir_.get(), text.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (!child) return changed(name, again, child.error());
    append(name);
    ids_.push_back(identity_of(st));
    hold(std::move(*child));
    return {};
  }

  // An entry that is no longer what it was looked up as is looked up once
  // more; one that changes again is refused.
  Result<void> changed(std::string_view name, bool again, failure f) {
    if (f.what != meaning::changed_kind || again) return std::unexpected(unresolvable(f.error));
    return descend(name, true);
  }

  // Reads the link `name` of the directory held and goes on in its target.
  Result<void> follow(const std::string& name, bool again) {
    std::string target(PATH_MAX, '\0');
    count(1);
    auto read = system_call(
        call::read_link, [&] { return ::readlinkat(dir_.get(), name.c_str(), target.data(), target.size()); });
    if (!read) return changed(name, again, read.error());
    if (static_cast<std::size_t>(*read) >= target.size()) return std::unexpected(unresolvable(ENAMETOOLONG));
    if (++hops_ > kMaxLinkHops) {
      return std::unexpected(E::Invalid_input{"path contains symbolic links that loop, or nest too deep to follow"});
    }
    target.resize(static_cast<std::size_t>(*read));
    bytes_ += target.size();
    if (target.starts_with('/')) {
      if (auto opened = open_root(); !opened) return std::unexpected(opened.error());
    }
    targets_.push_back(std::move(target));
    queue(targets_.back());
    return {};
  }

  // The length of the name at the start of `rest`: up to its first "/" or
  // backslash, or longer where a prefix ending at a later backslash of the
  // component (or the whole component) is an entry of the directory held.
  Result<std::size_t> leading_name(std::string_view rest) {
    const std::size_t first = std::min(rest.find_first_of("/\\"), rest.size());
    if (first == rest.size() || rest[first] == '/' || missing_ > 0 || at_entry_) return first;
    // As far as a name can reach: a component longer than a name is never
    // one whole.
    const std::string_view window = rest.substr(0, kMaxNameBytes + 1);
    const std::string_view component = window.substr(0, std::min(window.find('/'), window.size()));
    auto held = held_state();
    if (!held) return std::unexpected(held.error());
    directory_state& d = **held;
    // A run of one repeated piece meets the same component at every step.
    if (d.last && d.last->first == component) {
      if (!d.listing) d.stepped(0);
      return d.last->second;
    }
    if (d.listing) return remembered(d, component, std::max(first, d.listing->longest_leading(rest, component.size())));
    const std::size_t looked = d.looked;
    auto found = looked_up(d, rest, component, first);
    d.stepped(d.looked - looked);
    if (!found) return found;
    return remembered(d, component, *found);
  }

  static std::size_t remembered(directory_state& d, std::string_view component, std::size_t found) {
    d.last.emplace(component, found);
    return found;
  }

  enum class seen { not_yet, exists, missing };
  struct candidate {
    std::size_t length;
    std::uint64_t hash;
    seen known;
  };

  // leading_name in a directory not listed: the names the component may
  // begin with, longest first, each looked up once per directory, its
  // listing read meanwhile as the work done makes it worth it.
  Result<std::size_t> looked_up(directory_state& d, std::string_view rest, std::string_view component,
                                std::size_t first) {
    const std::int64_t started = clock_ns();
    candidates_.clear();
    const std::uint64_t base = hash_base();
    std::uint64_t hash = 0;
    for (std::size_t i = 0; i < component.size(); ++i) {
      if (i > first && component[i] == '\\') candidates_.push_back({i, hash, seen::not_yet});
      hash = extended(hash, base, component[i]);
    }
    if (component.size() <= kMaxNameBytes) candidates_.push_back({component.size(), hash, seen::not_yet});
    // Longest first: those before the first known to exist still to look up.
    std::size_t checks = 0, unknown = 0, known = first;
    for (auto c = candidates_.rbegin(); c != candidates_.rend(); ++c) {
      ++checks;
      c->known = recalled(*c, rest);
      if (c->known == seen::exists) {
        known = c->length;
        break;
      }
      unknown += c->known == seen::not_yet;
    }
    if (d.unlistable) {
      if (!may_check(checks)) return std::unexpected(too_many_backslashes());
    } else {
      d.units += checks;
      d.look_ns += took(started, kMostPerCall + static_cast<std::int64_t>(checks) * kMostPerCheck,
                        static_cast<std::int64_t>(checks) * look_up_price_ / kLookUp);
      if (auto read = read_as_worth(d, unknown); !read) return std::unexpected(read.error());
      if (d.listing) return std::max(first, d.listing->longest_leading(rest, component.size()));
    }
    // Weighed again before each look-up, as each prices look-ups there.
    for (auto c = candidates_.rbegin(); unknown > 0 && c != candidates_.rend(); ++c) {
      give_way();
      if (c->known == seen::exists) return c->length;
      if (c->known == seen::missing) continue;
      if (!d.unlistable) {
        if (auto read = read_as_worth(d, unknown); !read) return std::unexpected(read.error());
        if (d.listing) return std::max(first, d.listing->longest_leading(rest, component.size()));
      }
      if (d.unlistable && !may_look_up()) return std::unexpected(too_many_backslashes());
      const std::int64_t asked = clock_ns();
      auto exists = entry_exists(rest.substr(0, c->length));
      if (!exists) return std::unexpected(exists.error());
      if (!d.unlistable) {
        d.units += kLookUp;
        ++d.looked;
        d.look_ns += took(asked, kMostPerLookUp, look_up_price_);
      }
      --unknown;
      remember(*c, rest, *exists);
      if (*exists) return c->length;
    }
    return known;
  }

  // Reads the listing of the directory held as far as the work there makes
  // it worth reading, with `unknown` more look-ups about to be made: none
  // below the floor, nor before look-ups there have been priced; past it,
  // in steps from where the listing stopped, until its reading has taken as
  // long as the look-ups past the floor (with those about to be made); all
  // of it once the look-ups would take longer than what its size says is
  // left, or those foretold for the rest of the path twice as long. Where
  // what is left of the path could not make the look-ups take that long,
  // nothing is read before the cap, and past it at kCapPace times slower. A
  // size believed while a listing reads eight times what it told of is
  // believed no more.
  Result<void> read_as_worth(directory_state& d, std::size_t unknown) {
    switch (listing_for_tests.load(std::memory_order_relaxed)) {
      case listing_mode::at_once:
        return read_listing(d, reading_goal::whole());
      case listing_mode::never:
        return {};
      case listing_mode::by_cost:
        break;
    }
    if (d.units + unknown * kLookUp < kFloor || d.looked < kPricedBy) return {};
    if (!d.floor_ns) d.floor_ns = d.look_ns;
    const double per_look_up = static_cast<double>(d.look_ns) / static_cast<double>(d.looked);
    const double looking = static_cast<double>(d.look_ns) + static_cast<double>(unknown) * per_look_up;
    auto goal = reading_goal::of_time(looking - static_cast<double>(*d.floor_ns));
    if (const auto entries = told(d)) {
      const double per_entry = d.entries > 0 ? static_cast<double>(d.read_ns) / static_cast<double>(d.entries)
                                             : per_look_up / kEntriesPerLookUp;
      const std::size_t left = *entries > d.read ? *entries - d.read : 0;
      const double rest = static_cast<double>(left) * per_entry +
                          (d.reading.get() < 0 ? static_cast<double>(kListingCalls) * per_look_up : 0);
      const std::size_t most = names_left();
      if (static_cast<double>(most) * per_look_up < rest) {
        if (d.units < kCap) return {};
        if (!d.cap_ns) d.cap_ns = d.look_ns;
        goal = reading_goal::of_time((looking - static_cast<double>(*d.cap_ns)) / kCapPace);
      } else if (looking >= rest || static_cast<double>(foretold(d, most)) * per_look_up >= kForetoldMargin * rest) {
        goal = reading_goal::of_entries(d.read + kSizeSlack * left + kFloor);
      }
    }
    if (auto read = read_listing(d, goal); !read) return read;
    if (goal.until && !d.listing && d.read >= *goal.until) d.size = 0;
    return {};
  }

  // The look-ups the rest of the path would make in `d` at the pace of its
  // last steps there, one step a backslash (at most `most`).
  std::size_t foretold(const directory_state& d, std::size_t most) const {
    const auto a_step = d.look_ups_a_step();
    if (!a_step) return 0;
    return *a_step > 0 && backslashes_left_ > most / *a_step ? most : *a_step * backslashes_left_;
  }

  // At most the names still to look up: each step looks up names ending at
  // the backslashes within a name's length ahead of it, and passes one.
  std::size_t names_left() const {
    const std::size_t reach = std::min(backslashes_left_, kMaxNameBytes);
    return reach * (backslashes_left_ - reach) + reach * (reach + 1) / 2;
  }

  struct probe_key {
    std::size_t directory;
    std::size_t length;
    std::uint64_t hash;
    bool operator==(const probe_key&) const = default;
  };
  struct probe_key_hash {
    std::size_t operator()(const probe_key& k) const {
      return k.hash ^ (static_cast<std::uint64_t>(k.length) << 52) ^ (k.directory * 0x9e3779b97f4a7c15ULL);
    }
  };
  struct probe_answer {
    std::string_view name;
    bool exists;
  };

  // What a look-up of the candidate in the directory held answered before,
  // if it was made.
  seen recalled(const candidate& c, std::string_view rest) const {
    const auto at = probed_.find({held_, c.length, c.hash});
    if (at == probed_.end() || at->second.name != rest.substr(0, c.length)) return seen::not_yet;
    return at->second.exists ? seen::exists : seen::missing;
  }

  // `rest` outlives the resolution: it views the path or a link's target.
  void remember(const candidate& c, std::string_view rest, bool exists) {
    probed_.try_emplace({held_, c.length, c.hash}, probe_answer{rest.substr(0, c.length), exists});
  }

  // One more new look-up in a directory that cannot be listed, if the budget
  // allows it.
  bool may_look_up() {
    if (unlistable_look_ups_ >= std::min(kLookUpsPerByte * bytes_, kMostLookUps)) return false;
    ++unlistable_look_ups_;
    return true;
  }

  // `n` more checks against the names looked up in a directory that cannot
  // be listed, if their allowance allows them.
  bool may_check(std::size_t n) {
    if (checks_ + n > kChecksPerByte * bytes_ + kNameChecks) return false;
    checks_ += n;
    return true;
  }

  // Whether the directory held has an entry `name`.
  Result<bool> entry_exists(std::string_view name) {
    const std::string text(name);
    struct stat st {};
    count(1);
    auto looked = system_call(
        call::look_up, [&] { return ::fstatat(dir_.get(), text.c_str(), &st, AT_SYMLINK_NOFOLLOW); });
    if (looked) return true;
    if (looked.error().what == meaning::not_this_name) return false;
    return std::unexpected(unresolvable(looked.error().error));
  }

  // How far a listing is read: to its end; until `until` entries are read
  // from its open; or until its calls have taken `ns` nanoseconds; and once
  // at least where `one_call`.
  struct reading_goal {
    std::optional<std::size_t> until;
    double ns = 0;
    bool one_call = false;
    bool to_end = false;

    static reading_goal of_time(double ns) { return {std::nullopt, ns, false, false}; }
    static reading_goal of_entries(std::size_t until) { return {until, 0, false, false}; }
    static reading_goal one_read() { return {std::nullopt, 0, true, false}; }
    static reading_goal whole() { return {std::nullopt, 0, false, true}; }
  };

  // Reads the listing of the directory held on, from the open that began it
  // (begun now where none is), as far as `goal`; at its end d.listing holds
  // its names. A directory that may not be listed is marked so; any other
  // failure fails.
  Result<void> read_listing(directory_state& d, const reading_goal& goal) {
    if (!goal.one_call && !short_of(d, goal)) return {};
    if (d.reading.get() < 0) {
      if (auto begun = begin_listing(d); !begun || d.unlistable) return begun;
    } else {
      std::erase(begun_, held_);
      begun_.push_back(held_);
    }
    auto read = read_on(d, held_, goal);
    if (d.reading.get() >= 0 && shared::wanted()) let_go(held_);
    return read;
  }

  static bool short_of(const directory_state& d, const reading_goal& goal) {
    if (goal.to_end) return true;
    if (goal.until) return d.read < *goal.until;
    return static_cast<double>(d.read_ns) < goal.ns;
  }

  // The entries `goal` still wants read (a guess where it is a time: none
  // before an entry has been read).
  static std::size_t wanted(const directory_state& d, const reading_goal& goal) {
    if (goal.to_end) return SIZE_MAX;
    if (goal.until) return *goal.until > d.read ? *goal.until - d.read : 0;
    if (d.entries == 0 || d.read_ns <= 0) return 0;
    const double per_entry = static_cast<double>(d.read_ns) / static_cast<double>(d.entries);
    return static_cast<std::size_t>(std::max(0.0, (goal.ns - static_cast<double>(d.read_ns)) / per_entry));
  }

  // Opens the listing of the directory held, letting the oldest listing
  // begun go where kMostBegun are.
  Result<void> begin_listing(directory_state& d) {
    while (begun_.size() >= kMostBegun) let_go(begun_.front());
    count(1);
    const std::int64_t asked = clock_ns();
    auto opened =
        opening(call::open_listing, [&] { return ::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    d.read_ns += took(asked, kMostPerCall, look_up_price_);
    if (!opened) {
      if (opened.error().what != meaning::cannot_list) return std::unexpected(unresolvable(opened.error().error));
      d.unlistable = true;
      return {};
    }
    listings_opened.fetch_add(1, std::memory_order_relaxed);
    d.reading = std::move(*opened);
    begun_.push_back(held_);
    return {};
  }

  // Reads the listing begun in directories_[index] on, as far as `goal`.
  Result<void> read_on(directory_state& d, std::size_t index, const reading_goal& goal) {
    const std::size_t before = d.entries;
    Result<void> outcome;
    for (bool once = goal.one_call; once || short_of(d, goal); once = false) {
      // About the bytes of the entries wanted, so that a step reads few more.
      const std::size_t words = std::clamp<std::size_t>(std::min<std::size_t>(wanted(d, goal), 2048) * 4, 512, 8192);
      if (buffer_.size() < words) buffer_.resize(words);
      const std::int64_t asked = clock_ns();
      auto got = system_call(
          call::other, [&] { return ::getdents64(d.reading.get(), buffer_.data(), words * sizeof(std::uint64_t)); });
      if (!got) {
        outcome = std::unexpected(unresolvable(got.error().error));
        break;
      }
      std::size_t entries = 0;
      const char* bytes = reinterpret_cast<const char*>(buffer_.data());
      for (std::size_t at = 0; at < static_cast<std::size_t>(*got); ++entries) {
        const auto* entry = reinterpret_cast<const dirent64*>(bytes + at);
        at += entry->d_reclen;
        d.record_bytes += entry->d_reclen;
        const std::string_view name(entry->d_name);
        if (name.find('\\') != std::string_view::npos) d.partial.add(name);
      }
      d.read += entries;
      d.entries += entries;
      const auto n = static_cast<std::int64_t>(entries);
      d.read_ns += took(asked, kMostPerCall + n * kMostPerEntry, n * entry_price_);
      if (*got == 0) {
        d.reading.reset();
        std::erase(begun_, index);
        d.partial.seal();
        d.listing = std::move(d.partial);
        d.partial = Backslash_names();
        break;
      }
    }
    entries_read.fetch_add(d.entries - before, std::memory_order_relaxed);
    return outcome;
  }

  // Closes the listing begun in directories_[index]: where one was let go
  // there before, it is read to its end first (so that a directory costs at
  // most about two of its listings); otherwise, or where that read fails, it
  // is dropped, and one begun there later starts again from its beginning.
  void let_go(std::size_t index) {
    directory_state& d = directories_[index];
    std::erase(begun_, index);
    if (d.let_go && read_on(d, index, reading_goal::whole())) return;
    d.let_go = true;
    d.reading.reset();
    d.partial = Backslash_names();
    d.read = 0;
  }

  // system_call for a call that opens a descriptor: where none is left, the
  // listings begun are let go, the oldest first, and the call made again;
  // then again as other resolutions let theirs go (shared::opened_as_let_go),
  // so that resolutions need no more descriptors than with none begun.
  template <class F>
  std::expected<Held, failure> opening(call c, F f) {
    auto opened = counted(c, f);
    while (!opened && shared::no_descriptor(opened.error().error) && !begun_.empty()) {
      let_go(begun_.front());
      opened = counted(c, f);
    }
    if (opened || !shared::no_descriptor(opened.error().error)) return opened;
    return shared::opened_as_let_go([&] { return counted(c, f); });
  }

  // system_call for `f`, which opens a descriptor, counted from before the
  // call, so that a resolution waiting for one never finds it uncounted.
  template <class F>
  std::expected<Held, failure> counted(call c, F f) {
    Held::reserve(descriptors_);
    auto opened = system_call(c, f);
    if (!opened) {
      Held::unreserve(descriptors_);
      return std::unexpected(opened.error());
    }
    return Held(*opened, descriptors_);
  }

  // Lets the oldest listing begun go while another resolution waits for a
  // descriptor (one a step, so that one wait costs few listings).
  void give_way() {
    if (!begun_.empty() && shared::wanted()) let_go(begun_.front());
  }

  // Nanoseconds on the steady clock (none under the test's prices).
  std::int64_t clock_ns() const {
    if (look_up_price_ > 0) return 0;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // The time since `since`, at most `most`; under the test's prices, `priced`.
  std::int64_t took(std::int64_t since, std::int64_t most, std::int64_t priced) const {
    if (look_up_price_ > 0) return priced;
    return std::clamp<std::int64_t>(clock_ns() - since, 0, most);
  }

  // What is known of the directory held, found by its identity.
  Result<directory_state*> held_state() {
    if (held_ == kNotKnown) {
      auto st = status_of_open(dir_.get());
      if (!st) return std::unexpected(st.error());
      know(*st);
    }
    return &directories_[held_];
  }

  // The directory held is the one whose status is `st`.
  void know(const struct stat& st) {
    auto [at, added] = known_.try_emplace(identity_of(st), directories_.size());
    if (added) directories_.push_back(state_of(st));
    held_ = at->second;
  }

  void hold(Held dir) {
    dir_ = std::move(dir);
    held_ = kNotKnown;
  }

  static constexpr std::size_t kNotKnown = static_cast<std::size_t>(-1);

  // The descriptors this resolution holds (first, so that it outlives them).
  std::size_t descriptors_ = 0;
  std::string resolved_;             // "" for "/"
  std::vector<std::size_t> starts_;  // where each component of resolved_ begins
  // The identity of the directory descended into at each component of
  // resolved_ that is an existing directory; nullopt, until needed, above and
  // at the directory an entry's resolution started in.
  std::vector<std::optional<identity>> ids_;
  std::optional<identity> root_;     // "/"'s, once asked
  std::size_t missing_ = 0;          // trailing components of resolved_ that do not exist
  bool at_entry_ = false;            // the last component exists and is no directory
  // A climb did not reach the directory its text names, or could not be
  // checked against it.
  bool moved_ = false;
  // The directory at `resolved_` (or, where its last component is an
  // existing entry that is no directory, the one holding it) while every
  // component exists; kept unchanged below a missing one.
  Held dir_;
  // The directories whose listings are begun and not ended (their
  // descriptors open), the one read last at the back.
  std::vector<std::size_t> begun_;
  std::vector<std::uint64_t> buffer_;  // of listings read
  int hops_ = 0;
  std::size_t bytes_;                   // of the text and the link targets read, with a name's worth more
  // Under the test's prices, nanoseconds a look-up and an entry read cost;
  // 0: measured.
  std::int64_t look_up_price_, entry_price_;
  std::size_t unlistable_look_ups_ = 0;  // new look-ups made in directories that cannot be listed
  std::size_t checks_ = 0;               // checks made there against names already looked up
  std::vector<std::string_view> pending_;  // texts still to read, the innermost last
  std::size_t backslashes_left_ = 0;       // in pending_
  std::deque<std::string> targets_;        // link targets, kept while anything views them
  std::deque<directory_state> directories_;
  std::unordered_map<identity, std::size_t, identity_hash> known_;  // into directories_
  std::size_t held_ = kNotKnown;                                    // dir_'s, once known
  std::unordered_map<probe_key, probe_answer, probe_key_hash> probed_;
  std::vector<candidate> candidates_;
};

}  // namespace

Result<std::string> of_path(std::string_view path) {
  {
    Resolver first(path.size());
    auto resolved = first.resolve_path(path);
    if (!first.moved()) return resolved;
  }
  // Once more from the root (the first resolution's descriptors closed); a
  // second move is refused.
  return Resolver(path.size()).resolve_path(path);
}

Result<std::string> of_entry(int dir_fd, std::string_view dir_path, std::string_view name) {
  const std::size_t bytes = dir_path.size() + 1 + name.size();
  const auto duplicate = [&] { return system_call(call::other, [&] { return ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0); }); };
  auto copy = duplicate();
  if (!copy && shared::no_descriptor(copy.error().error)) copy = shared::opened_as_let_go(duplicate);
  if (!copy) return std::unexpected(unresolvable(copy.error().error));
  {
    Resolver first(bytes);
    auto resolved = first.resolve_entry(Descriptor(*copy), dir_path, name);
    if (!first.moved()) return resolved;
  }
  return Resolver(bytes).resolve_entry_from_root(dir_path, name);
}

void count_look_ups(std::size_t n) { count(n); }

std::size_t look_ups() { return look_ups_made.load(std::memory_order_relaxed); }

std::size_t entries_read_for_tests() { return entries_read.load(std::memory_order_relaxed); }

std::size_t listings_opened_for_tests() { return listings_opened.load(std::memory_order_relaxed); }

bool directory_size_for_tests(const std::string& dir, std::optional<off_t> size) {
  const std::lock_guard lock(sizes_lock);
  if (!size) {
    sizes_for_tests.clear();
    has_sizes_for_tests.store(false, std::memory_order_release);
    return true;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  sizes_for_tests[{st.st_dev, st.st_ino}] = *size;
  has_sizes_for_tests.store(true, std::memory_order_release);
  return true;
}

void prices_for_tests(std::optional<std::pair<std::int64_t, std::int64_t>> look_up_and_entry) {
  entry_price_for_tests.store(look_up_and_entry ? look_up_and_entry->second : 0, std::memory_order_relaxed);
  look_up_price_for_tests.store(look_up_and_entry ? look_up_and_entry->first : 0, std::memory_order_relaxed);
}

void list_for_tests(std::optional<bool> at_once) {
  listing_for_tests.store(!at_once ? listing_mode::by_cost : *at_once ? listing_mode::at_once : listing_mode::never);
}

void before_climbing_for_tests(std::function<void()> f) {
  has_before_climbing.store(false, std::memory_order_release);
  before_climbing = std::move(f);
  if (before_climbing) has_before_climbing.store(true, std::memory_order_release);
}

}  // namespace vey::Workspace::Resolution
