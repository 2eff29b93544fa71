// The texts of one substitution, in a representation whose records and
// buffers stay a small multiple of what the texts hold.
#include "workflow/template_texts.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/random.hpp"

namespace vey::Workflow_engine::Template_texts {

namespace {

// ---------------------------------------------------------------------------
// Hashes of byte strings modulo 2^61 - 1, with a base drawn once per process:
// equal texts have equal hashes, also when one is given in pieces.

constexpr std::uint64_t kModulus = (std::uint64_t{1} << 61) - 1;

std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  std::uint64_t r = static_cast<std::uint64_t>(p & kModulus) + static_cast<std::uint64_t>(p >> 61);
  r = (r & kModulus) + (r >> 61);
  return r >= kModulus ? r - kModulus : r;
}

std::uint64_t add_mod(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t r = a + b;
  return r >= kModulus ? r - kModulus : r;
}

std::uint64_t hash_base() {
  static const std::uint64_t base = [] {
    std::uint64_t drawn;
    Random::fill(reinterpret_cast<unsigned char*>(&drawn), sizeof drawn);
    return 1024 + drawn % (kModulus - 2048);
  }();
  return base;
}

std::uint64_t extend_hash(std::uint64_t hash, std::string_view text) {
  const std::uint64_t base = hash_base();
  for (unsigned char c : text) hash = add_mod(mul_mod(hash, base), c + 1u);
  return hash;
}

bool is_brace(char c) { return c == '{' || c == '}'; }

// The first brace at or after `from`, or the end: eight bytes at a time,
// since runs of other bytes may be megabytes long.
std::size_t next_brace(std::string_view text, std::size_t from) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  std::size_t at = from;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    if (has_zero(word ^ (kOnes * '{')) | has_zero(word ^ (kOnes * '}'))) break;
  }
  while (at < text.size() && !is_brace(text[at])) ++at;
  return at;
}

// The end of the run of brace characters, or of other characters, that
// starts at `from`.
std::size_t run_end(std::string_view text, std::size_t from) {
  if (!is_brace(text[from])) return next_brace(text, from + 1);
  std::size_t to = from + 1;
  while (to < text.size() && is_brace(text[to])) ++to;
  return to;
}

// Records kept in chunks: the first grows as a vector does, the others hold
// kChunk records each and never move, so that a table of millions grows
// without copying itself or holding twice its size meanwhile, and a small
// one costs little. A reference is valid until the next push_back.
template <class T>
class pool {
 public:
  T& operator[](std::size_t i) { return i < kChunk ? first_[i] : chunks_[i / kChunk - 1][i % kChunk]; }
  const T& operator[](std::size_t i) const {
    return i < kChunk ? first_[i] : chunks_[i / kChunk - 1][i % kChunk];
  }
  std::size_t size() const { return size_; }
  // A fresh record at the end.
  T& push_back() {
    if (size_ < kChunk) {
      ++size_;
      return first_.emplace_back();
    }
    if (size_ % kChunk == 0) chunks_.push_back(std::make_unique<T[]>(kChunk));
    T& fresh = (*this)[size_++];
    fresh = T{};
    return fresh;
  }
  void clear() {
    first_.clear();
    chunks_.clear();
    size_ = 0;
  }
  std::size_t held() const {
    return first_.capacity() * sizeof(T) + chunks_.size() * (kChunk * sizeof(T)) + chunks_.capacity() * sizeof(void*);
  }

 private:
  static constexpr std::size_t kChunk = 4096;
  std::vector<T> first_;
  std::vector<std::unique_ptr<T[]>> chunks_;
  std::size_t size_ = 0;
};

// ---------------------------------------------------------------------------
// Texts under substitution.
//
// A placeholder of a name without braces is a maximal run of bytes other than
// braces (a "stretch") with "{{" just before it and "}}" just after it; call
// such a stretch a candidate. Each text is a chain of cells, each ending with
// a candidate (the last cell of a text may end without one), so whatever lies
// between two candidates is one piece of bytes: braces and stretches that
// border no placeholder cost nothing beyond their bytes, and no run of braces
// or stretch spans two cells. A cell's bytes are a view into a template, an
// inserted string or a text rebuilt by a search, or a buffer of its own once
// an insertion joined bytes of several sources (the smaller part copied into
// the larger; up to 8 bytes are kept in the cell itself).
//
// Candidates are listed under their content (a hash and a size), so a pair
// finds all its placeholders with one lookup, however long the texts and
// whatever they hold besides. The placeholders a pair replaces are taken from
// the list before it inserts anything, so a pair never replaces what it
// inserted itself, as one search of the text before the pair would. An
// insertion re-examines only the stretches whose bytes or borders it changed:
// the one it joins with the text around it (a value ending "{{na" before
// "me}}"), and the one beyond a single brace it joins with a brace of the
// text ("{{name}" before "}x").
//
// A name with a brace may have its placeholder across several stretches.
// Every stretch of such a placeholder must be a stretch of the texts, so from
// the first such name on, the stretches of the texts are also counted by
// their content, in a table of counters that contents may share (a shared
// counter costs at most a needless search): a name with a stretch the texts
// lack is passed over at once; otherwise the texts are searched as plain
// strings (kept until a text changes), those holding the placeholder rebuilt,
// and the search is charged the size of all the texts against the limit
// (max_braced_search, or 64 times the texts' size when larger). A stretch
// longer than 64 bytes is counted by its first and its last 32 bytes, so
// that an insertion counts what it changed from the bytes near it.
//
// An insertion whose value holds placeholders may start a chain that grows
// the texts by a factor at each pair, or puts back placeholders that later
// pairs replace again. Before such an insertion the pairs after it are
// looked ahead, counting the placeholders each would take without making the
// texts, so that a chain bound past a limit is refused before any of it is
// built (see look_ahead).
class expansion {
 public:
  expansion(const std::vector<std::string_view>& texts, std::size_t replacements) {
    texts_.resize(texts.size());
    for (std::uint32_t t = 0; t < texts.size(); ++t) fill(t, texts[t]);
    // Texts larger than the size limit may take more, in proportion.
    max_search_ = std::max(max_braced_search, 64 * size_);
    max_replacements_ = std::max(replacements, size_ / 2);
    note_held();
  }

  ~expansion() {
    for (std::size_t r = 0; r < cells_.size(); ++r) release(cells_[r]);
  }
  expansion(const expansion&) = delete;
  expansion& operator=(const expansion&) = delete;

  // Applies the pairs in list order. Answers why it stopped, checked before
  // the pair replaces anything: a text holding a placeholder whose
  // replacement would take the texts together past `cap` bytes or the
  // replacements past their limit, or the first text holding "{{" once
  // names holding a brace would search past theirs; or none.
  std::optional<refusal> substitute(const variable_list& variables, std::size_t cap) {
    std::optional<refusal> stopped;
    std::size_t index = 0;
    variables.for_each([&](const std::string& name, const variable_list::value_ref& value) {
      ++work_;
      if (opens_ == 0) return false;  // every placeholder starts with "{{"
      work_ += name.size();
      stopped = braced(name) ? replace_braced(name, value.get(), cap)
                             : replace_listed(variables, index, name, value.get(), cap);
      ++index;
      note_held();
      return !stopped;
    });
    return stopped;
  }

  std::string text(std::size_t t) const {
    std::string out;
    materialize_into(static_cast<std::uint32_t>(t), out);
    return out;
  }

  std::size_t work() const { return work_; }
  // Bytes placed in the texts: the templates', then each insertion's.
  std::size_t built() const { return built_; }
  // The most bytes the texts' cells, buffers and tables held at once.
  std::size_t peak_held() const { return peak_held_; }

 private:
  static constexpr std::int32_t kNone = -1;
  static constexpr std::uint32_t kInline = 8;
  // What the allocator keeps beside each buffer, as counted in held bytes.
  static constexpr std::size_t kAllocation = 16;

  enum : std::uint32_t { kView = 0, kInlined = 1, kOwned = 2 };
  enum class mark : std::uint8_t { none, listed, pending };

  // A buffer of a cell's own: the bytes lie at bytes() + front.
  struct block {
    std::uint32_t capacity, front;
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
  };

  // Bytes of a text, ending with a candidate of `cand` bytes (or none).
  struct cell {
    std::uint32_t size = 0;
    std::uint32_t cand = 0;
    std::int32_t next = kNone, prev = kNone;  // in its text
    std::uint32_t text : 27 = 0;
    std::uint32_t kind : 2 = kView;
    mark state : 2 = mark::none;  // its candidate listed, or taken by the pair at work
    // A pointer (a view's bytes, or the block) or, inlined, the bytes.
    char where[8] = {};
  };
  static_assert(sizeof(cell) == 28, "a template's memory is mostly these records and its bytes");

  struct content {
    std::uint64_t hash;
    std::size_t size;
  };

  struct chain {
    std::int32_t first = kNone;
    bool whole_valid = false;
    std::size_t opens = 0;  // positions holding "{{"
    // The text in one piece, while it is unchanged since it was filled or
    // last made one string in `flat`.
    std::string_view whole;
    std::unique_ptr<std::string> flat;
    std::unique_ptr<std::string> rebuilt;  // what its cells point into after a search as a string
  };

  // A value text as each insertion of one pair places it.
  struct value_shape {
    std::string_view text;
    bool stable = false;  // lives as long as the texts: cells may view it
    std::size_t opens = 0;
  };

  // --- Cell bytes ---

  static const char* pointer_of(const cell& c) {
    const char* p;
    std::memcpy(&p, c.where, sizeof p);
    return p;
  }
  static void set_pointer(cell& c, const void* p) { std::memcpy(c.where, &p, sizeof p); }
  static block* block_of(const cell& c) {
    block* b;
    std::memcpy(&b, c.where, sizeof b);
    return b;
  }

  static const char* data(const cell& c) {
    switch (c.kind) {
      case kView:
        return pointer_of(c);
      case kInlined:
        return c.where;
      default: {
        block* b = block_of(c);
        return b->bytes() + b->front;
      }
    }
  }
  static std::string_view bytes_of(const cell& c) { return {data(c), c.size}; }

  block* allocate(std::size_t capacity, std::size_t front) {
    void* memory = ::operator new(sizeof(block) + capacity);
    blocks_held_ += sizeof(block) + capacity + kAllocation;
    return new (memory) block{static_cast<std::uint32_t>(capacity), static_cast<std::uint32_t>(front)};
  }
  void deallocate(block* b) {
    blocks_held_ -= sizeof(block) + b->capacity + kAllocation;
    ::operator delete(b);
  }

  // Frees c's buffer, if any.
  void release(cell& c) {
    if (c.kind == kOwned) deallocate(block_of(c));
    c.kind = kView;
    set_pointer(c, nullptr);
  }

  // Makes c hold the parts, one after another. The parts may lie in c's own
  // bytes. A single part of a source that lives as long as the texts is
  // viewed, not copied.
  void assign(cell& c, std::initializer_list<std::string_view> parts, bool viewable = false) {
    std::size_t total = 0, nonempty = 0;
    std::string_view only;
    for (std::string_view p : parts) {
      total += p.size();
      if (!p.empty()) {
        ++nonempty;
        only = p;
      }
    }
    if (viewable && nonempty == 1 && total > kInline) {
      release(c);
      set_pointer(c, only.data());
      c.size = static_cast<std::uint32_t>(total);
      return;
    }
    install(c, {parts.begin(), parts.size()}, total, total, 0);
  }

  // Makes c hold the parts, `total` bytes, one after another: in the record
  // itself when they fit, else in a buffer of `capacity` bytes, `front`
  // bytes in. The parts may lie in c's own bytes.
  void install(cell& c, std::span<const std::string_view> parts, std::size_t total, std::size_t capacity,
               std::size_t front) {
    char small[kInline];
    block* b = total > kInline ? allocate(capacity, front) : nullptr;
    char* out = b ? b->bytes() + front : small;
    for (std::string_view p : parts) {
      if (!p.empty()) std::memcpy(out, p.data(), p.size());
      out += p.size();
    }
    work_ += b ? total : 1;
    release(c);
    c.size = static_cast<std::uint32_t>(total);
    if (b) {
      c.kind = kOwned;
      set_pointer(c, b);
    } else {
      c.kind = kInlined;
      std::memcpy(c.where, small, total);
    }
  }

  // Keeps the first (or with `back`, the last) n bytes of c.
  void keep(cell& c, std::size_t n, bool back) {
    assert(n <= c.size);
    const std::size_t dropped = c.size - n;
    switch (c.kind) {
      case kView:
        if (back) set_pointer(c, pointer_of(c) + dropped);
        break;
      case kInlined:
        if (back) std::memmove(c.where, c.where + dropped, n);
        break;
      default:
        if (back) block_of(c)->front += static_cast<std::uint32_t>(dropped);
        break;
    }
    c.size = static_cast<std::uint32_t>(n);
    if (c.kind == kOwned && (n <= kInline || (block_of(c)->capacity > 64 && n < block_of(c)->capacity / 4)))
      assign(c, {bytes_of(c)});  // a buffer that shrank is made small again
  }

  // Adds the parts after (or with `front`, before) c's bytes. The parts do
  // not lie in c's bytes.
  void extend(cell& c, std::initializer_list<std::string_view> parts, bool front) {
    assert(parts.size() <= 3);
    std::size_t added = 0;
    for (std::string_view p : parts) added += p.size();
    if (added == 0) return;
    const std::size_t total = c.size + added;
    auto put = [](char*& out, std::string_view p) {
      if (!p.empty()) std::memcpy(out, p.data(), p.size());
      out += p.size();
    };
    if (c.kind == kOwned && total > kInline) {
      block* b = block_of(c);
      if (front ? b->front >= added : b->capacity - b->front - c.size >= added) {
        if (front) b->front -= static_cast<std::uint32_t>(added);
        char* out = b->bytes() + b->front + (front ? 0 : c.size);
        for (std::string_view p : parts) put(out, p);
        work_ += added;
        c.size = static_cast<std::uint32_t>(total);
        return;
      }
    }
    // A new buffer (or the record itself): a cell that grew is likely to
    // grow again, so a larger one leaves room on both sides.
    std::array<std::string_view, 4> all;
    std::size_t n = 0;
    if (!front) all[n++] = bytes_of(c);
    for (std::string_view p : parts) all[n++] = p;
    if (front) all[n++] = bytes_of(c);
    const bool spare = total > 64;
    install(c, {all.data(), n}, total, spare ? 2 * total : total, spare ? total / 2 : 0);
  }

  // A fresh cell of text t, reusing a freed record when there is one.
  std::int32_t new_cell(std::uint32_t t) {
    std::int32_t r;
    if (free_cell_ == kNone) {
      r = static_cast<std::int32_t>(cells_.size());
      cells_.push_back();
    } else {
      r = free_cell_;
      free_cell_ = cells_[r].next;
      cells_[r] = cell{};
    }
    cells_[r].text = t;
    ++work_;
    return r;
  }

  // Frees cell r, which is out of its text; freed cells are linked by `next`.
  void free_cell(std::int32_t r) {
    cell& c = cells_[r];
    if (c.state == mark::listed) --listed_;
    release(c);
    c.state = mark::none;
    c.cand = c.size = 0;
    c.prev = kNone;
    c.next = free_cell_;
    free_cell_ = r;
  }

  // Links the fresh cell r into the text of `after`'s cell right after it.
  void link_after(std::int32_t after, std::int32_t r) {
    cell& n = cells_[r];
    n.prev = after;
    n.next = cells_[after].next;
    if (n.next != kNone) cells_[n.next].prev = r;
    cells_[after].next = r;
  }

  // Takes r out of its text and frees it.
  void unlink(std::int32_t r) {
    const cell& n = cells_[r];
    (n.prev == kNone ? texts_[n.text].first : cells_[n.prev].next) = n.next;
    if (n.next != kNone) cells_[n.next].prev = n.prev;
    free_cell(r);
  }

  void materialize_into(std::uint32_t t, std::string& out) const {
    out.clear();
    std::size_t size = 0;
    for (std::int32_t r = texts_[t].first; r != kNone; r = cells_[r].next) size += cells_[r].size;
    out.reserve(size);
    for (std::int32_t r = texts_[t].first; r != kNone; r = cells_[r].next) out.append(bytes_of(cells_[r]));
  }

  std::string_view candidate_of(const cell& c) const { return {data(c) + c.size - c.cand, c.cand}; }

  // --- The list of candidates ---
  //
  // An open-addressed table from a content to the first of its entries; an
  // entry names a cell, which may since have left the list (it is weeded
  // when its content is looked up, or all at once when the stale entries
  // pass the live ones).

  // A slot holds a content's key (0 when free) and the first of its
  // entries, or, when it has one candidate alone, that cell.
  struct slot {
    std::uint32_t lo = 0, hi = 0;
    std::int32_t head = kNone;
    std::uint64_t key() const { return std::uint64_t{hi} << 32 | lo; }
    bool free() const { return (lo | hi) == 0; }
  };
  static_assert(sizeof(slot) == 12);
  struct entry {
    std::int32_t cell, next;
  };
  static std::int32_t alone(std::int32_t r) { return -2 - r; }
  static bool is_alone(std::int32_t head) { return head < kNone; }

  static std::size_t mix(std::uint64_t hash, std::size_t size) {
    std::uint64_t x = hash ^ (size * 0x9e3779b97f4a7c15ull);
    x ^= x >> 31;
    x *= 0xd6e8feb86659fd93ull;
    return static_cast<std::size_t>(x ^ (x >> 32));
  }
  static std::uint64_t key_of(content k) {
    const std::uint64_t x = mix(k.hash, k.size);
    return x ? x : 1;
  }

  // The slot of `k`, or with `insert` a fresh one for it; npos when absent.
  std::size_t slot_of(content k, bool insert) {
    if (insert && (table_used_ + 1) * 5 > table_.size() * 4) grow_table();
    if (table_.empty()) return std::string::npos;
    const std::uint64_t key = key_of(k);
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = key & mask;; i = (i + 1) & mask) {
      slot& s = table_[i];
      if (s.free()) {
        if (!insert) return std::string::npos;
        s.lo = static_cast<std::uint32_t>(key);
        s.hi = static_cast<std::uint32_t>(key >> 32);
        s.head = kNone;
        ++table_used_;
        return i;
      }
      if (s.key() == key) return i;
    }
  }

  void grow_table() {
    std::vector<slot> old = std::move(table_);
    table_.assign(std::max<std::size_t>(16, old.size() * 2), slot{});
    const std::size_t mask = table_.size() - 1;
    for (const slot& s : old) {
      if (s.free()) continue;
      std::size_t i = s.key() & mask;
      while (!table_[i].free()) i = (i + 1) & mask;
      table_[i] = s;
    }
  }

  // Empties slot i, moving back the slots its removal would hide.
  void erase_slot(std::size_t i) {
    const std::size_t mask = table_.size() - 1;
    table_[i] = slot{};
    --table_used_;
    for (std::size_t j = (i + 1) & mask; !table_[j].free(); j = (j + 1) & mask) {
      const std::size_t home = table_[j].key() & mask;
      // Move j to i when its home does not lie in (i, j].
      if (((j - home) & mask) >= ((j - i) & mask)) {
        table_[i] = table_[j];
        table_[j] = slot{};
        i = j;
      }
    }
  }

  // Slot i's entries, a cell alone made an entry.
  std::int32_t entries_of(std::size_t i) {
    if (is_alone(table_[i].head)) table_[i].head = new_entry(-2 - table_[i].head, kNone);
    return table_[i].head;
  }
  // Makes the entries from `kept` those of slot i: none frees the slot, one
  // keeps its cell alone.
  void set_entries(std::size_t i, std::int32_t kept) {
    if (kept == kNone) return erase_slot(i);
    if (entries_[kept].next == kNone) {
      table_[i].head = alone(entries_[kept].cell);
      free_entry(kept);
    } else {
      table_[i].head = kept;
    }
  }

  std::int32_t new_entry(std::int32_t r, std::int32_t next) {
    ++entries_used_;
    if (free_entry_ == kNone) {
      entries_.push_back() = {r, next};
      return static_cast<std::int32_t>(entries_.size() - 1);
    }
    const std::int32_t e = free_entry_;
    free_entry_ = entries_[e].next;
    entries_[e] = {r, next};
    return e;
  }

  // Freed entries are linked by `next`.
  void free_entry(std::int32_t e) {
    --entries_used_;
    entries_[e].next = free_entry_;
    free_entry_ = e;
  }

  // Lists the candidate of cell r, of content k.
  void list(std::int32_t r, content k) {
    const std::size_t i = slot_of(k, true);
    std::int32_t& head = table_[i].head;
    if (head == kNone) {
      head = alone(r);
    } else {
      head = new_entry(r, is_alone(head) ? new_entry(-2 - head, kNone) : head);
    }
    cells_[r].state = mark::listed;
    ++listed_;
  }

  // Whether entry e still names a listed candidate of k that is `name`;
  // with `collides`, whether it names one of k that is not.
  bool names(std::int32_t r, content k, std::string_view name, bool& collides) {
    collides = false;
    const cell& c = cells_[r];
    ++work_;
    if (c.state != mark::listed || c.cand != k.size) return false;
    work_ += name.size();
    const std::string_view held = candidate_of(c);
    if (held == name) return true;
    collides = key_of({extend_hash(0, held), held.size()}) == key_of(k);
    return false;
  }

  // Walks the entries of k: f(cell) answers whether to keep each that names
  // `name`; entries of other names of the same hash are kept, stale ones
  // dropped.
  template <class F>
  void walk_listed(content k, std::string_view name, F&& f) {
    const std::size_t i = slot_of(k, false);
    if (i == std::string::npos) return;
    std::int32_t kept = kNone;
    for (std::int32_t e = entries_of(i), next; e != kNone; e = next) {
      next = entries_[e].next;
      const std::int32_t r = entries_[e].cell;
      bool collides;
      const bool keep = names(r, k, name, collides) ? f(r) : collides;
      if (keep) {
        entries_[e].next = kept;
        kept = e;
      } else {
        free_entry(e);
      }
    }
    set_entries(i, kept);
  }

  // The placeholders of `name` (of content k) a pair takes: their entries,
  // linked from `head`, their cells marked pending.
  struct taking {
    std::int32_t head = kNone;
    std::size_t count = 0;
    std::uint32_t first = std::numeric_limits<std::uint32_t>::max();  // the first text holding one
  };
  taking take(content k, std::string_view name) {
    taking out;
    const std::size_t i = slot_of(k, false);
    if (i == std::string::npos) return out;
    std::int32_t kept = kNone;
    for (std::int32_t e = entries_of(i), next; e != kNone; e = next) {
      next = entries_[e].next;
      const std::int32_t r = entries_[e].cell;
      bool collides;
      if (names(r, k, name, collides)) {
        cells_[r].state = mark::pending;
        --listed_;
        entries_[e].next = out.head;
        out.head = e;
        ++out.count;
        out.first = std::min<std::uint32_t>(out.first, cells_[r].text);
      } else if (collides) {
        entries_[e].next = kept;
        kept = e;
      } else {
        free_entry(e);
      }
    }
    set_entries(i, kept);
    return out;
  }

  // Lists anew every listed candidate once the stale entries (those of
  // cells freed by a search's rebuilding) pass the live ones and a sixteenth
  // of the texts' size.
  void weed_entries() {
    if (table_used_ + entries_used_ <= 2 * listed_ + size_ / 16 + 1024) return;
    table_.clear();
    table_used_ = 0;
    entries_.clear();
    free_entry_ = kNone;
    entries_used_ = 0;
    listed_ = 0;
    for (const chain& c : texts_)
      for (std::int32_t r = c.first; r != kNone; r = cells_[r].next)
        if (cells_[r].state == mark::listed) {
          const std::string_view name = candidate_of(cells_[r]);
          work_ += name.size();
          list(r, {extend_hash(0, name), name.size()});
        }
  }

  // --- Building ---

  static bool candidate_at(std::string_view text, std::size_t start, std::size_t end) {
    return start >= 2 && text[start - 2] == '{' && text[start - 1] == '{' && end + 1 < text.size() &&
           text[end] == '}' && text[end + 1] == '}';
  }

  // Calls f(start, end) for the candidates of `text` alone, in order.
  template <class F>
  static void each_candidate(std::string_view text, F&& f) {
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = run_end(text, at);
      if (!is_brace(text[at]) && candidate_at(text, at, end)) f(at, end);
      at = end;
    }
  }

  static std::size_t count_opens(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = next_brace(text, 0); at < text.size(); at = next_brace(text, at)) {
      for (++at; at < text.size() && is_brace(text[at]); ++at) n += text[at - 1] == '{' && text[at] == '{';
    }
    return n;
  }

  // Makes the empty text t hold `text`, which lives as long as the texts.
  void fill(std::uint32_t t, std::string_view text) {
    chain& c = texts_[t];
    std::int32_t last = kNone;
    std::size_t from = 0;
    auto add = [&](std::size_t end, std::size_t cand) {
      const std::int32_t r = new_cell(t);
      cell& n = cells_[r];
      n.size = static_cast<std::uint32_t>(end - from);
      n.cand = static_cast<std::uint32_t>(cand);
      if (n.size <= kInline) {
        n.kind = kInlined;
        std::memcpy(n.where, text.data() + from, n.size);
      } else {
        set_pointer(n, text.data() + from);
      }
      if (last == kNone)
        texts_[t].first = r;
      else
        link_after(last, r);
      last = r;
      from = end;
      return r;
    };
    // One walk of the runs: the candidates, the positions holding "{{", and
    // the stretches when they are counted.
    std::size_t opens = 0;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = run_end(text, at);
      if (is_brace(text[at])) {
        for (std::size_t i = at + 1; i < end; ++i) opens += text[i - 1] == '{' && text[i] == '{';
      } else {
        const std::string_view s = text.substr(at, end - at);
        if (candidate_at(text, at, end)) list(add(end, s.size()), {extend_hash(0, s), s.size()});
        if (counting_) count_stretch(s, +1);
      }
      at = end;
    }
    if (from < text.size()) add(text.size(), 0);
    work_ += text.size();
    c.opens = opens;
    opens_ += c.opens;
    size_ += text.size();
    built_ += text.size();
    c.whole = text;
    c.whole_valid = true;
  }

  // --- Insertions ---

  // The bytes around an insertion: those of c before the placeholder, the
  // value's, and those of the next cell after it.
  struct joined {
    std::string_view x, v, z;
    std::size_t size() const { return x.size() + v.size() + z.size(); }
    char at(std::size_t i) const {
      if (i < x.size()) return x[i];
      i -= x.size();
      return i < v.size() ? v[i] : z[i - v.size()];
    }
    bool brace(std::size_t i) const { return is_brace(at(i)); }
    // Calls f on the pieces of [from, to) in order.
    template <class F>
    void each(std::size_t from, std::size_t to, F&& f) const {
      std::size_t base = 0;
      for (std::string_view part : {x, v, z}) {
        const std::size_t lo = std::max(from, base), hi = std::min(to, base + part.size());
        if (lo < hi) f(part.substr(lo - base, hi - lo));
        base += part.size();
      }
    }
    std::uint64_t hash(std::size_t from, std::size_t to) const {
      std::uint64_t h = 0;
      each(from, to, [&](std::string_view p) { h = extend_hash(h, p); });
      return h;
    }
  };

  // A candidate the insertion forms: [start, end) of the joined bytes.
  struct formed {
    std::size_t start, end;
  };
  // At most two at either side of an insertion.
  struct formed_list {
    formed at[4];
    std::size_t n = 0;
    void push_back(formed f) {
      assert(n < 4);
      at[n++] = f;
    }
  };
  // A candidate ending a cell of an insertion: its end in the joined bytes.
  struct cut {
    std::size_t end = 0, size = 0;
    std::uint64_t hash = 0;
  };

  bool opens_at(const joined& q, std::size_t start) const {
    return start >= 2 && q.at(start - 1) == '{' && q.at(start - 2) == '{';
  }
  bool closes_at(const joined& q, std::size_t end) const {
    return end + 1 < q.size() && q.at(end) == '}' && q.at(end + 1) == '}';
  }

  // The stretch of q ending at `end` is a candidate when it has "}}" after
  // it (looked at first) and "{{" before it.
  void consider_ending(const joined& q, std::size_t end, formed_list& out) {
    if (!closes_at(q, end)) return;
    std::size_t start = end;
    while (start > 0 && !q.brace(start - 1)) --start;
    work_ += end - start;
    if (opens_at(q, start)) out.push_back({start, end});
  }
  void consider_starting(const joined& q, std::size_t start, formed_list& out) {
    if (!opens_at(q, start)) return;
    std::size_t end = start;
    while (end < q.size() && !q.brace(end)) ++end;
    work_ += end - start;
    if (closes_at(q, end)) out.push_back({start, end});
  }
  // The stretch of q holding bytes j - 1 and j: its ends are sought in turn
  // from both sides, and the border found first is looked at first.
  void consider_across(const joined& q, std::size_t j, formed_list& out) {
    std::size_t start = j - 1, end = j + 1;
    bool left = start == 0 || q.brace(start - 1), right = end == q.size() || q.brace(end);
    if ((left && !opens_at(q, start)) || (right && !closes_at(q, end))) return;
    while (!left || !right) {
      ++work_;
      if (!left) {
        --start;
        left = start == 0 || q.brace(start - 1);
        if (left && !opens_at(q, start)) return;
      }
      if (!right) {
        ++end;
        right = end == q.size() || q.brace(end);
        if (right && !closes_at(q, end)) return;
      }
    }
    out.push_back({start, end});
  }

  // The candidates that joining at j forms: the stretch holding j, or the
  // stretch on a side of j, or, when j lies in a run of braces, the stretch
  // beyond a side of the run that holds one brace there.
  void examine(const joined& q, std::size_t j, formed_list& out) {
    const bool has_left = j > 0, has_right = j < q.size();
    const bool left_brace = has_left && q.brace(j - 1), right_brace = has_right && q.brace(j);
    if (has_left && has_right && !left_brace && !right_brace) return consider_across(q, j, out);
    if (left_brace && right_brace) {
      if (j >= 2 && !q.brace(j - 2)) consider_ending(q, j - 1, out);
      if (j + 1 < q.size() && !q.brace(j + 1)) consider_starting(q, j + 1, out);
      return;
    }
    if (has_left && !left_brace) consider_ending(q, j, out);
    if (has_right && !right_brace) consider_starting(q, j, out);
  }

  // Replaces the placeholder whose name ends cell c by the value: the cells
  // from c to the next are made again, cut after each candidate they hold.
  void replace(std::int32_t c, const value_shape& v) {
    const std::int32_t d = cells_[c].next;
    const std::uint32_t t = cells_[c].text;
    const std::size_t name = cells_[c].cand;
    // Bytes kept in a cell record move when records are added: copied here.
    char x_kept[kInline], z_kept[kInline];
    auto stable = [](const cell& n, char* kept) {
      if (n.kind != kInlined) return bytes_of(n);
      std::memcpy(kept, n.where, n.size);
      return std::string_view(kept, n.size);
    };
    const std::string_view cx = stable(cells_[c], x_kept), cz = stable(cells_[d], z_kept);
    const joined q{cx.substr(0, cx.size() - name - 2), v.text, cz.substr(2)};
    const std::size_t nx = q.x.size(), nv = q.v.size(), n = q.size();
    texts_[t].whole_valid = false;

    // 1. Sizes, positions holding "{{", and the counted stretches.
    const bool x_open = nx > 0 && q.x.back() == '{';
    std::ptrdiff_t opens = static_cast<std::ptrdiff_t>(v.opens) - 1 - x_open;
    if (nv > 0) {
      opens += (x_open && q.v.front() == '{') + (q.v.back() == '{' && !q.z.empty() && q.z.front() == '{');
    } else {
      opens += x_open && !q.z.empty() && q.z.front() == '{';
    }
    texts_[t].opens += opens;
    opens_ += opens;
    size_ = size_ + nv - (name + 4);
    built_ += nv;
    if (counting_) recount(q, cx.substr(cx.size() - name));

    // 2. The candidates formed beside the insertion (a few), then those of
    // the value, in order: the cells end after each, and after the next
    // cell's.
    formed_list found;
    examine(q, nx, found);
    if (nv > 0) examine(q, nx + nv, found);
    for (std::size_t i = 1; i < found.n; ++i)
      for (std::size_t j = i; j > 0 && found.at[j].end < found.at[j - 1].end; --j) std::swap(found.at[j], found.at[j - 1]);
    auto parts = [&](std::size_t from, std::size_t to) {
      std::array<std::string_view, 3> p;
      std::size_t base = 0, k = 0;
      for (std::string_view part : {q.x, q.v, q.z}) {
        const std::size_t lo = std::max(from, base), hi = std::min(to, base + part.size());
        p[k++] = lo < hi ? part.substr(lo - base, hi - lo) : std::string_view();
        base += part.size();
      }
      return p;
    };

    // 3. The cells: the bytes up to the first candidate stay in c, those
    // after the last in d (which keeps its own), those between are new
    // cells. Parts that move between c and d are copied first.
    std::optional<cut> first, last;
    std::int32_t at = c;
    auto add = [&](const cut& k) {
      if (last && last->end == k.end) return;  // formed and the value's both
      if (!first) {
        first = k;
      } else {
        const std::int32_t r = new_cell(t);
        const auto [px, pv, pz] = parts(last->end, k.end);
        assign(cells_[r], {px, pv, pz}, v.stable && px.empty() && pz.empty());
        cells_[r].cand = static_cast<std::uint32_t>(k.size);
        link_after(at, r);
        list(r, {k.hash, k.size});
        at = r;
      }
      last = k;
    };
    auto cut_of = [](const joined& q, const formed& f) { return cut{f.end, f.end - f.start, q.hash(f.start, f.end)}; };
    std::size_t next_found = 0;
    each_candidate(v.text, [&](std::size_t start, std::size_t end) {
      for (; next_found < found.n && found.at[next_found].end <= nx + end; ++next_found)
        add(cut_of(q, found.at[next_found]));
      add({nx + end, end - start, extend_hash(0, v.text.substr(start, end - start))});
    });
    for (; next_found < found.n; ++next_found) add(cut_of(q, found.at[next_found]));
    work_ += nv;

    if (!first) {
      join_whole(c, d, q, v.stable);
      return;
    }
    const auto [lx, lv, lz] = parts(last->end, n);
    const auto [fx, fv, fz] = parts(0, first->end);
    const std::string moved_x(lx), moved_z(fz);
    // The first range into c: a prefix of its bytes, then perhaps more.
    if (fx.empty() && moved_z.empty()) {
      assign(cells_[c], {fv}, v.stable);
    } else {
      keep(cells_[c], fx.size(), false);
      extend(cells_[c], {fv, moved_z}, false);
    }
    cells_[c].cand = static_cast<std::uint32_t>(first->size);
    list(c, {first->hash, first->size});
    // The last into d: perhaps more, then a suffix of its bytes.
    if (lz.empty() && moved_x.empty()) {
      assign(cells_[d], {lv}, v.stable);
    } else {
      keep(cells_[d], lz.size(), true);
      extend(cells_[d], {moved_x, lv}, true);
    }
  }

  // Makes c and its next cell d one cell of the bytes q, holding d's
  // candidate, in d's record: the larger buffer takes the other bytes.
  void join_whole(std::int32_t c, std::int32_t d, const joined& q, bool viewable) {
    cell& cc = cells_[c];
    cell& dd = cells_[d];
    if (q.x.empty() && q.z.empty()) {
      assign(dd, {q.v}, viewable);
    } else if (cc.kind == kOwned && q.x.size() > q.z.size()) {
      keep(cc, q.x.size(), false);
      extend(cc, {q.v, q.z}, false);
      if (cc.kind == kOwned) {
        release(dd);
        dd.kind = kOwned;
        set_pointer(dd, block_of(cc));
        dd.size = cc.size;
        cc.kind = kView;  // the buffer is d's now
        set_pointer(cc, nullptr);
      } else {
        assign(dd, {bytes_of(cc)});
      }
    } else {
      keep(dd, q.z.size(), true);
      extend(dd, {q.x, q.v}, true);
    }
    cc.state = mark::none;
    unlink(c);
  }

  // --- Pairs ---

  // The text of `value` for `count` placeholders of `placeholder` bytes, or
  // none when the texts would pass cap.
  std::optional<std::string_view> value_text(const Json& value, std::size_t count, std::size_t placeholder,
                                             std::size_t cap) {
    // Each replacement may take this much: the texts then hold at most cap.
    const std::size_t room = (cap - size_ + count * placeholder) / count;
    if (value_text_size(value, room) > room) return std::nullopt;
    if (value.is_string()) return std::string_view(value.as_string());
    owned_ = json_value_to_string(value);
    return std::string_view(owned_);
  }

  static bool braced(const std::string& name) {
    return name.empty() || std::memchr(name.data(), '{', name.size()) || std::memchr(name.data(), '}', name.size());
  }

  std::optional<refusal> replace_listed(const variable_list& variables, std::size_t index, const std::string& name,
                                        const Json& value, std::size_t cap) {
    const content k{extend_hash(0, name), name.size()};
    const taking taken = take(k, name);
    if (taken.count == 0) return std::nullopt;
    if (!count_replacements(taken.count)) return too_many_replacements(taken.first);
    auto text = value_text(value, taken.count, name.size() + 4, cap);
    if (!text) return refusal{taken.first, refusal::limit::size};
    if (index >= horizon_ && look_aheads_ < kLookAheads && holds_placeholder_inside(*text)) {
      if (auto stopped = look_ahead(variables, index, taken.count, taken.first, *text, cap)) return stopped;
    }
    // A string lives as long as the variables: cells may view it. Another
    // value's text is copied into the cells.
    const value_shape shape{*text, value.is_string(), count_opens(*text)};
    work_ += text->size();
    for (std::int32_t e = taken.head, next; e != kNone; e = next) {
      next = entries_[e].next;
      const std::int32_t r = entries_[e].cell;
      free_entry(e);
      replace(r, shape);
      note_held(owned_.capacity());
    }
    owned_ = std::string();
    grow_counts();
    return std::nullopt;
  }

  // --- Looking ahead ---

  static constexpr std::uint32_t kNoText = std::numeric_limits<std::uint32_t>::max();
  // Look-aheads per substitution: each walks the pairs from the first.
  static constexpr int kLookAheads = 16;

  // Placeholders of one name: how many, and the first text holding one.
  struct placeholders {
    std::size_t count = 0;
    std::uint32_t first = kNoText;
    void add(std::size_t n, std::uint32_t text) {
      count += n;
      if (n > 0) first = std::min(first, text);
    }
  };

  // The placeholders of the name without braces in the texts, as the pair
  // named so would take them now.
  placeholders count_listed(const std::string& name) {
    placeholders found;
    std::vector<std::int32_t> seen;
    walk_listed({extend_hash(0, name), name.size()}, name, [&](std::int32_t r) {
      cells_[r].state = mark::pending;  // a second entry of the same cell is passed over
      seen.push_back(r);
      found.add(1, cells_[r].text);
      return true;
    });
    for (std::int32_t r : seen) cells_[r].state = mark::listed;
    return found;
  }

  // Calls f(name) for each placeholder of a name without braces that lies
  // wholly inside `text`.
  template <class F>
  static void each_placeholder(std::string_view text, F&& f) {
    each_candidate(text, [&](std::size_t start, std::size_t end) { f(text.substr(start, end - start)); });
  }

  static bool holds_placeholder_inside(std::string_view text) {
    bool held = false;
    each_placeholder(text, [&](std::string_view) { held = true; });
    return held;
  }

  // Counts `n` more placeholders replaced; false past the limit.
  bool count_replacements(std::size_t n) {
    if (n > max_replacements_ - replaced_) return false;
    replaced_ += n;
    return true;
  }

  refusal too_many_replacements(std::uint32_t text) const {
    return {text, refusal::limit::replacements, max_replacements_};
  }
  refusal searched_past(std::uint32_t text) const { return {text, refusal::limit::search, max_search_}; }

  // Pair `at` is about to replace `count` placeholders (the first in text
  // `first`) by `text`. Follows the pairs after it without making the texts:
  // how many placeholders each takes, of the texts and of what the pairs
  // before it in the walk insert, and the size the texts reach. Answers why
  // the texts would stop on the way: their size past cap, or the
  // replacements past their limit.
  //
  // Placeholders of names without braces never overlap, so what one pair
  // inserts stays until the pair of its name. An insertion that starts with
  // "{{" and ends with "}}" forms no placeholder with the text around it, so
  // while every insertion does, the counts are exact; after another, they
  // are at least what they count, and the walk stops before any pair whose
  // text is shorter than its placeholder (more of those make the texts
  // smaller). It stops too before a name with a brace (its placeholder may
  // take others apart), and once no inserted placeholder is pending.
  std::optional<refusal> look_ahead(const variable_list& variables, std::size_t at, std::size_t count,
                                    std::uint32_t first, std::string_view text, std::size_t cap) {
    ++look_aheads_;
    std::unordered_map<std::string, placeholders> inserted;  // by name, not yet taken
    std::unordered_set<std::string> counted;                 // names whose placeholders in the texts are counted
    std::deque<std::string> texts;                           // value texts made here
    std::size_t size = size_, replaced = replaced_, index = 0;
    bool exact = true;
    std::optional<refusal> blamed;
    horizon_ = std::numeric_limits<std::size_t>::max();
    variables.for_each([&](const std::string& name, const variable_list::value_ref& ref) {
      ++work_;
      if (index++ < at) return true;
      const std::size_t placeholder = name.size() + 4;
      placeholders taking{count, first};
      std::string_view value_text = text;
      if (index - 1 > at) {
        if (braced(name) || inserted.empty() || (!exact && value_text_size(ref.get(), placeholder) < placeholder)) {
          horizon_ = index - 1;
          return false;
        }
        work_ += name.size();
        taking = {};
        if (auto it = inserted.find(name); it != inserted.end()) {
          taking = it->second;
          inserted.erase(it);
        }
        if (counted.insert(name).second) {
          const placeholders listed = count_listed(name);
          taking.add(listed.count, listed.first);
        }
        if (taking.count == 0) return true;
        if (taking.count > max_replacements_ - replaced) {
          blamed = too_many_replacements(taking.first);
          return false;
        }
        replaced += taking.count;
        const Json& value = ref.get();
        const std::size_t room = (cap - size + taking.count * placeholder) / taking.count;
        if (value_text_size(value, room) > room) {
          blamed = refusal{taking.first, refusal::limit::size};
          return false;
        }
        value_text = value.is_string() ? std::string_view(value.as_string())
                                       : std::string_view(texts.emplace_back(json_value_to_string(value)));
      } else {
        counted.insert(name);
      }
      size = size + taking.count * value_text.size() - taking.count * placeholder;
      work_ += value_text.size();
      each_placeholder(value_text, [&](std::string_view held) {
        inserted[std::string(held)].add(taking.count, taking.first);
      });
      if (!(value_text.size() >= 4 && value_text.starts_with("{{") && value_text.ends_with("}}"))) exact = false;
      return true;
    });
    return blamed;
  }


  // --- Names holding a brace ---

  // What a run made in rebuilding a text counts for, in bytes searched, and
  // a cell read in making a changed text one string again (besides its
  // bytes).
  static constexpr std::size_t kRunCharge = 128;
  static constexpr std::size_t kPartCharge = 32;
  // Counters of stretches, a quarter as many as the keys: at least this
  // many, and at most (4 MiB of them). Contents that share a counter cost at
  // most needless searches.
  static constexpr std::size_t kFewestCounters = 1 << 12;
  static constexpr std::size_t kMostCounters = 1 << 20;

  // A stretch of at most kShort bytes is counted by its bytes, a longer one
  // by its first kEdge bytes and by its last, so that an insertion counts
  // what it changed from the bytes near it, however long the stretches it
  // joins: a long one keeps the key of the end it does not change.
  static constexpr std::size_t kShort = 64, kEdge = 32;
  enum class key : std::uint64_t { whole = 0x243f6a8885a308d3ull, head = 0x13198a2e03707344ull, tail = 0xa4093822299f31d0ull };

  void bump(key kind, std::uint64_t hash, std::size_t size, int delta) {
    counts_[mix(hash ^ static_cast<std::uint64_t>(kind), size) & (counts_.size() - 1)] += delta;
    keys_ += delta;
  }
  bool counted(key kind, std::uint64_t hash, std::size_t size) const {
    return counts_[mix(hash ^ static_cast<std::uint64_t>(kind), size) & (counts_.size() - 1)] > 0;
  }

  // Counts (or with -1, uncounts) the stretch s.
  void count_stretch(std::string_view s, int delta) {
    if (s.size() <= kShort) {
      bump(key::whole, extend_hash(0, s), s.size(), delta);
    } else {
      bump(key::head, extend_hash(0, s.substr(0, kEdge)), kEdge, delta);
      bump(key::tail, extend_hash(0, s.substr(s.size() - kEdge)), kEdge, delta);
    }
  }

  // Counts (or uncounts) the stretches of `text`, in which none is cut short
  // at either end.
  void count_stretches(std::string_view text, int delta) {
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = run_end(text, at);
      if (!is_brace(text[at])) count_stretch(text.substr(at, end - at), delta);
      at = end;
    }
    work_ += text.size();
  }

  // Counts every stretch of the texts afresh in `slots` counters.
  void count_all(std::size_t slots) {
    counts_.assign(slots, 0);
    keys_ = 0;
    for (const chain& c : texts_)
      for (std::int32_t r = c.first; r != kNone; r = cells_[r].next) count_stretches(bytes_of(cells_[r]), +1);
  }

  // From now on every stretch is counted under its content.
  void start_counting() {
    counting_ = true;
    std::size_t stretches = 0;
    for (const chain& c : texts_)
      for (std::int32_t r = c.first; r != kNone; r = cells_[r].next) {
        const std::string_view bytes = bytes_of(cells_[r]);
        for (std::size_t at = 0; at < bytes.size(); at = run_end(bytes, at)) stretches += !is_brace(bytes[at]);
        work_ += bytes.size();
      }
    count_all(std::clamp(std::bit_ceil(stretches / 4), kFewestCounters, kMostCounters));
  }

  // More counters once the keys pass eight times their number.
  void grow_counts() {
    if (counting_ && keys_ > 8 * counts_.size() && counts_.size() < kMostCounters)
      count_all(std::min(kMostCounters, std::bit_ceil(keys_ / 4)));
  }

  // Counts the stretches an insertion changed: out go the name and the
  // stretches of the text that the value's bytes join at either side, in
  // come the value's stretches, the first and the last joined to those.
  void recount(const joined& q, std::string_view name) {
    const std::size_t nx = q.x.size(), nv = q.v.size(), n = q.size(), j2 = nx + nv;
    count_stretch(name, -1);
    // The stretch of the text the value joins on the left: its start when
    // it is short; on the right, its end.
    const bool left_joins = nx > 0 && nx < n && !q.brace(nx - 1) && !q.brace(nx);
    const bool right_joins = nv == 0 ? left_joins : j2 < n && !q.brace(j2 - 1) && !q.brace(j2);
    std::optional<std::size_t> t_start, p_end;
    if (left_joins) {
      std::size_t start = nx;
      while (start > 0 && nx - start <= kShort && !q.brace(start - 1)) --start;
      work_ += nx - start;
      if (nx - start <= kShort) {
        t_start = start;
        bump(key::whole, q.hash(start, nx), nx - start, -1);
      } else {
        bump(key::tail, q.hash(nx - kEdge, nx), kEdge, -1);
      }
    }
    if (right_joins) {
      std::size_t end = j2;
      while (end < n && end - j2 <= kShort && !q.brace(end)) ++end;
      work_ += end - j2;
      if (end - j2 <= kShort) {
        p_end = end;
        bump(key::whole, q.hash(j2, end), end - j2, -1);
      } else {
        bump(key::head, q.hash(j2, j2 + kEdge), kEdge, -1);
      }
    }
    // A stretch from `start` to `end`, either end none when it is that of a
    // long stretch joined, whose key stays.
    auto add = [&](std::optional<std::size_t> start, std::optional<std::size_t> end) {
      if (start && end && *end - *start <= kShort) return bump(key::whole, q.hash(*start, *end), *end - *start, +1);
      if (start) bump(key::head, q.hash(*start, *start + kEdge), kEdge, +1);
      if (end) bump(key::tail, q.hash(*end - kEdge, *end), kEdge, +1);
    };
    if (nv == 0) {
      if (left_joins) add(t_start, p_end);
      return;
    }
    for (std::size_t at = 0; at < nv;) {
      const std::size_t end = run_end(q.v, at);
      if (!is_brace(q.v[at])) {
        const bool first = at == 0 && left_joins, last = end == nv && right_joins;
        add(first ? t_start : std::optional<std::size_t>(nx + at), last ? p_end : std::optional<std::size_t>(nx + end));
      }
      at = end;
    }
    work_ += nv;
  }

  // Whether every stretch of the name may be a stretch of the texts.
  bool may_hold(std::string_view name) {
    if (!counting_) start_counting();
    for (std::size_t at = 0; at < name.size();) {
      const std::size_t end = run_end(name, at);
      if (!is_brace(name[at])) {
        const std::string_view s = name.substr(at, end - at);
        const bool held = s.size() <= kShort ? counted(key::whole, extend_hash(0, s), s.size())
                                             : counted(key::head, extend_hash(0, s.substr(0, kEdge)), kEdge) &&
                                                   counted(key::tail, extend_hash(0, s.substr(s.size() - kEdge)), kEdge);
        if (!held) return false;
      }
      at = end;
    }
    return true;
  }

  // The text t in one piece, made again when it changed, which is charged
  // by the cells read; none past the limit.
  std::optional<std::string_view> whole_text(std::uint32_t t) {
    chain& c = texts_[t];
    if (!c.whole_valid) {
      if (!c.flat) c.flat = std::make_unique<std::string>();
      const std::size_t before = c.flat->capacity();
      materialize_into(t, *c.flat);
      strings_held_ += c.flat->capacity() - before;
      std::size_t parts = 0;
      for (std::int32_t r = c.first; r != kNone; r = cells_[r].next) ++parts;
      work_ += c.flat->size() + parts;
      if (parts > max_search_ / kPartCharge || !charge(parts * kPartCharge) || !charge(c.flat->size()))
        return std::nullopt;
      c.whole = *c.flat;
      c.whole_valid = true;
    }
    return c.whole;
  }

  // Charges `bytes` to the search for names holding a brace; false past the
  // limit.
  bool charge(std::size_t bytes) {
    if (bytes > max_search_ - searched_) return false;
    searched_ += bytes;
    return true;
  }

  std::optional<refusal> replace_braced(const std::string& name, const Json& value, std::size_t cap) {
    if (!may_hold(name)) return std::nullopt;
    std::uint32_t first_open = 0;
    while (texts_[first_open].opens == 0) ++first_open;  // opens_ > 0
    if (!charge(size_)) return searched_past(first_open);
    const std::string placeholder = "{{" + name + "}}";
    auto find = [&](std::string_view text, std::size_t from) -> std::size_t {
      if (from > text.size()) return std::string_view::npos;
      const void* at = memmem(text.data() + from, text.size() - from, placeholder.data(), placeholder.size());
      return at ? static_cast<const char*>(at) - text.data() : std::string_view::npos;
    };
    struct found {
      std::uint32_t text;
      std::size_t count;
    };
    std::vector<found> hits;
    std::size_t count = 0;
    for (std::uint32_t t = 0; t < texts_.size(); ++t) {
      if (texts_[t].opens == 0) continue;
      const auto whole = whole_text(t);
      if (!whole) return searched_past(first_open);
      const std::string_view current = *whole;
      work_ += current.size();
      std::size_t n = 0;
      for (std::size_t at = find(current, 0); at != std::string_view::npos; at = find(current, at + placeholder.size()))
        ++n;
      if (n > 0) hits.push_back({t, n});
      count += n;
    }
    if (count == 0) return std::nullopt;
    if (!count_replacements(count)) return too_many_replacements(hits.front().text);
    auto text = value_text(value, count, placeholder.size(), cap);
    if (!text) return refusal{hits.front().text, refusal::limit::size};
    std::vector<std::string> outs;
    std::size_t runs = 0, made = 0;
    for (const found& hit : hits) {
      const std::string_view current = texts_[hit.text].whole;
      std::string& out = outs.emplace_back();
      out.reserve(current.size() - hit.count * placeholder.size() + hit.count * text->size());
      std::size_t from = 0;
      for (std::size_t at; (at = find(current, from)) != std::string_view::npos; from = at + placeholder.size())
        out.append(current.substr(from, at - from)).append(*text);
      out.append(current.substr(from));
      runs += count_runs(out);
      made += out.capacity();
    }
    note_held(made + owned_.capacity());
    // Rebuilding a text costs mostly per run.
    if (runs > max_search_ / kRunCharge || !charge(runs * kRunCharge)) return searched_past(first_open);
    for (std::size_t i = 0; i < hits.size(); ++i) refill(hits[i].text, std::move(outs[i]));
    owned_ = std::string();
    grow_counts();
    return std::nullopt;
  }

  static std::size_t count_runs(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size(); at = run_end(text, at)) ++n;
    return n;
  }

  void refill(std::uint32_t t, std::string text) {
    chain& c = texts_[t];
    assert(c.whole_valid);
    if (counting_) count_stretches(c.whole, -1);
    for (std::int32_t r = c.first, next; r != kNone; r = next) {
      next = cells_[r].next;
      free_cell(r);
    }
    c.first = kNone;
    opens_ -= c.opens;
    c.opens = 0;
    size_ -= c.whole.size();
    if (c.rebuilt) strings_held_ -= c.rebuilt->capacity();
    if (c.flat) strings_held_ -= c.flat->capacity();
    c.flat.reset();
    weed_entries();
    c.rebuilt = std::make_unique<std::string>(std::move(text));
    strings_held_ += c.rebuilt->capacity();
    fill(t, *c.rebuilt);
  }

  void note_held(std::size_t transient = 0) {
    const std::size_t held = cells_.held() + blocks_held_ + entries_.held() +
                             table_.capacity() * sizeof(slot) +
                             counts_.capacity() * sizeof(std::uint32_t) + texts_.capacity() * sizeof(chain) +
                             strings_held_ + transient;
    peak_held_ = std::max(peak_held_, held);
  }

  pool<cell> cells_;
  std::int32_t free_cell_ = kNone;
  std::vector<chain> texts_;
  std::vector<slot> table_;
  std::size_t table_used_ = 0;
  pool<entry> entries_;
  std::int32_t free_entry_ = kNone;
  std::size_t entries_used_ = 0;
  std::size_t listed_ = 0;  // cells whose candidate is listed
  bool counting_ = false;   // whether stretches are counted (a name with braces came)
  std::vector<std::uint32_t> counts_;
  std::size_t keys_ = 0;  // counted
  std::size_t opens_ = 0;  // positions holding "{{", in all texts
  std::size_t size_ = 0;   // bytes of all texts
  std::string owned_;      // the text of the pair's value when it is not a string
  std::size_t blocks_held_ = 0, strings_held_ = 0, peak_held_ = 0;
  std::size_t work_ = 0;
  std::size_t built_ = 0;
  std::size_t searched_ = 0;  // for names holding a brace
  std::size_t max_search_ = max_braced_search;
  std::size_t max_replacements_ = max_replacements;
  std::size_t replaced_ = 0;  // placeholders
  // Look-aheads made, and the pair before which the last one stopped.
  int look_aheads_ = 0;
  std::size_t horizon_ = 0;
};

}  // namespace

outcome substitute(const std::vector<std::string_view>& templates, const variable_list& variables, std::size_t cap,
                   std::size_t replacements) {
  expansion made(templates, replacements);
  outcome done;
  done.stopped = made.substitute(variables, cap);
  done.work = made.work();
  done.built = made.built();
  done.held = made.peak_held();
  if (!done.stopped) {
    done.texts.reserve(templates.size());
    for (std::size_t t = 0; t < templates.size(); ++t) done.texts.push_back(made.text(t));
  }
  return done;
}

}  // namespace vey::Workflow_engine::Template_texts
