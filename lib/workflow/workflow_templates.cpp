// Value texts, template substitution and the dotted names of a value's leaves.
#include <fmt/format.h>

#include <cassert>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/random.hpp"
#include "platform/utf8.hpp"
#include "workflow/workflow_engine.hpp"

namespace vey::Workflow_engine {

using Types::error_category;

std::string json_value_to_string(const Json& value) {
  switch (value.kind()) {
    case Json::Kind::Null:
      return "";
    case Json::Kind::Bool:
      return value.as_bool() ? "true" : "false";
    case Json::Kind::Int:
      return std::to_string(value.as_int());
    case Json::Kind::Bigint:
      return value.bigint_digits();
    case Json::Kind::Float: {
      std::string text = fmt::format("{:.12g}", value.as_float());
      if (text.find_first_not_of("-0123456789") == std::string::npos) text += '.';
      return text;
    }
    case Json::Kind::String:
      return value.as_string();
    default:
      return value.write_indented();
  }
}

namespace {

// The size of the quoted, escaped text the JSON writers give a string.
std::size_t quoted_size(const std::string& s) {
  std::size_t size = 2;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
      size += 2;
    else
      size += c < 0x20 ? 6 : 1;
  }
  return size;
}

// The size of a scalar or an empty container in either JSON text (a
// non-finite float as the indented text writes it).
std::size_t leaf_text_size(const Json& value) {
  switch (value.kind()) {
    case Json::Kind::Null:
      return 4;
    case Json::Kind::Bool:
      return value.as_bool() ? 4 : 5;
    case Json::Kind::Int:
      return std::to_string(value.as_int()).size();
    case Json::Kind::Bigint:
      return value.bigint_digits().size();
    case Json::Kind::Float: {
      const double d = value.as_float();
      if (std::isnan(d)) return 3;
      if (std::isinf(d)) return d > 0 ? 8 : 9;
      return Json::float_text(d).size();
    }
    case Json::Kind::String:
      return quoted_size(value.as_string());
    default:
      return 2;  // [] or {}
  }
}

// The size of value.write_indented(), walked as the writer walks, or cap + 1
// as soon as it passes cap.
std::size_t indented_size(const Json& root, std::size_t cap) {
  struct frame {
    const Json* container;
    std::size_t next;
  };
  std::vector<frame> open;
  std::size_t size = 0;
  auto add = [&](std::size_t n) {
    if (n > cap - size) return false;
    size += n;
    return true;
  };
  auto put = [&](const Json& value) {
    if (value.size() == 0 || !(value.is_array() || value.is_object())) return add(leaf_text_size(value));
    open.push_back({&value, 0});
    return add(1);
  };
  if (!put(root)) return cap + 1;
  while (!open.empty()) {
    frame& f = open.back();
    const Json& c = *f.container;
    if (f.next == c.size()) {
      open.pop_back();
      if (!add(2 + 2 * open.size())) return cap + 1;  // newline, indent, bracket
      continue;
    }
    if (!add((f.next > 0 ? 1 : 0) + 1 + 2 * open.size())) return cap + 1;  // comma, newline, indent
    const Json* child;
    if (c.is_array()) {
      child = &c.as_array()[f.next];
    } else {
      const auto& member = c.as_object()[f.next];
      if (!add(quoted_size(member.first) + 2)) return cap + 1;
      child = &member.second;
    }
    ++f.next;  // before put may move the frames
    if (!put(*child)) return cap + 1;
  }
  return size;
}

std::string abbreviated(std::string_view text) {
  constexpr std::size_t kShown = 60;
  if (text.size() <= kShown) return std::string(text);
  return std::string(Utf8::prefix(text, kShown)) + "...";
}

error_category too_large(std::string_view template_text) {
  return error_category::Invalid_input{fmt::format("Template \"{}\" expands past the limit of {} bytes (16 MiB)",
                                                   abbreviated(template_text), max_substituted_size)};
}

error_category searched_too_long(std::string_view template_text, std::size_t limit) {
  return error_category::Invalid_input{
      fmt::format("Template \"{}\" would be searched past the limit of {} bytes for variable names holding a brace",
                  abbreviated(template_text), limit)};
}

error_category replaced_too_often(std::string_view template_text, std::size_t limit) {
  return error_category::Invalid_input{
      fmt::format("Template \"{}\" would take more than {} replacements of placeholders, past the limit",
                  abbreviated(template_text), limit)};
}

// Why a substitution stops: the text to name, which limit, and its value.
struct refusal {
  enum class limit { size, search, replacements };
  std::size_t text;
  limit passed;
  std::size_t value = 0;
};

thread_local std::size_t last_work = 0;
thread_local std::size_t last_built = 0;

// ---------------------------------------------------------------------------
// Hashes of byte strings modulo 2^61 - 1, with a base drawn once per process:
// equal texts have equal hashes, and a hash of a concatenation follows from
// those of its parts.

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

std::uint64_t power_of_base(std::size_t exponent) {
  std::uint64_t result = 1;
  for (std::uint64_t b = hash_base(); exponent > 0; exponent >>= 1, b = mul_mod(b, b))
    if (exponent & 1) result = mul_mod(result, b);
  return result;
}

std::uint64_t extend_hash(std::uint64_t hash, std::string_view text) {
  const std::uint64_t base = hash_base();
  for (unsigned char c : text) hash = add_mod(mul_mod(hash, base), c + 1u);
  return hash;
}

bool is_brace(char c) { return c == '{' || c == '}'; }

// The end of the run of brace characters, or of other characters, that
// starts at `from`.
std::size_t run_end(std::string_view text, std::size_t from) {
  const bool braces = is_brace(text[from]);
  std::size_t to = from + 1;
  while (to < text.size() && is_brace(text[to]) == braces) ++to;
  return to;
}

// ---------------------------------------------------------------------------
// Texts under substitution.
//
// Each text is a chain of runs: maximal runs of brace characters, and
// "stretches", the maximal runs of other bytes between them. A run's bytes
// point into the templates and the inserted value texts (a run merged at an
// insertion, into a few of them), so an insertion copies no text and splices
// a few runs.
//
// A name without braces has its placeholder exactly where a stretch equal to
// the name has a run ending "{{" before it and a run starting "}}" after it.
// Such stretches are listed under their content (a hash and a size), so a
// pair finds all its placeholders with one lookup, however long the texts
// and whatever they hold besides; an insertion re-examines only the runs
// beside it, where placeholders it forms with the text around it (a value
// ending "{{na" before "me}}") appear. The placeholders a pair replaces are
// taken from the list before it inserts anything, so a pair never replaces
// what it inserted itself, as one search of the text before the pair would.
//
// A name with a brace may have its placeholder across several runs. Every
// stretch of such a placeholder must be a stretch of the text, so from the
// first such name on, the stretches of the texts are also counted under their
// content: a name with a stretch the texts lack is passed over at once;
// otherwise the texts are searched as plain strings (kept until a text
// changes), those holding the placeholder rebuilt, and the search is charged
// the size of all the texts against the limit (max_braced_search, or 64
// times the texts' size when larger).
//
// An insertion whose value holds placeholders may start a chain that grows
// the texts by a factor at each pair, or puts back placeholders that later
// pairs replace again. Before such an insertion the pairs after it are
// looked ahead, counting the placeholders each would take without making the
// texts, so that a chain bound past a limit is refused before any of it is
// built (see look_ahead).
class template_texts {
 public:
  explicit template_texts(const std::vector<std::string_view>& texts,
                          std::size_t replacements = max_replacements) {
    texts_.resize(texts.size());
    std::size_t runs = 0;
    for (std::string_view text : texts) runs += count_runs(text);
    runs_.reserve(runs);
    for (std::uint32_t t = 0; t < texts.size(); ++t) fill(t, texts[t]);
    // Texts larger than the size limit may take more, in proportion.
    max_search_ = std::max(max_braced_search, 64 * size_);
    max_replacements_ = std::max(replacements, size_ / 2);
  }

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
      return !stopped;
    });
    return stopped;
  }

  std::string text(std::size_t t) const { return materialize(static_cast<std::uint32_t>(t)); }

  std::size_t work() const { return work_; }
  // Bytes placed in the texts: the templates', then each insertion's.
  std::size_t built() const { return built_; }

 private:
  static constexpr std::int32_t kNone = -1;

  // The parts of a merged run: a ring of pieces.
  struct piece {
    const char* data;
    std::uint32_t size;
    std::int32_t prev, next;
  };
  enum class mark : std::uint8_t { none, listed, pending };
  // A run's bytes: `size` bytes at `data`, or once merged with a neighbour
  // the pieces of the ring ending at `ring`. A template costs one such
  // record per run.
  struct run {
    union {
      const char* data = nullptr;
      std::int32_t ring;
    };
    std::uint32_t size = 0;
    std::int32_t prev = kNone, next = kNone;  // in its text
    std::uint32_t text : 27 = 0;
    std::uint32_t braces : 1 = 0;
    std::uint32_t merged : 1 = 0;
    std::uint32_t hashed : 1 = 0;  // stretches: whether sum holds the hash yet
    mark state : 2 = mark::none;   // stretches: listed, or taken by the pair at work
    // Braces: how many positions hold "{{". Stretches: the hash of the bytes,
    // made when first needed.
    std::uint64_t sum = 0;
  };
  static_assert(sizeof(run) == 32, "a template's memory is mostly these records");
  struct content {
    std::uint64_t hash;
    std::size_t size;
    bool operator==(const content&) const = default;
  };
  struct content_hash {
    std::size_t operator()(const content& c) const noexcept { return c.hash ^ (c.size * 0x9e3779b97f4a7c15ull); }
  };
  struct entry {
    std::size_t count = 0;  // stretches with this content, once counting_
    // Those with a placeholder's borders, among runs that had them once
    // (weeded when a pair looks them up).
    std::vector<std::int32_t> listed;
  };
  struct chain {
    std::int32_t first = kNone, last = kNone;
    std::size_t opens = 0;
    std::unique_ptr<std::string> rebuilt;  // what its runs point into after a search as a string
    // The text in one piece, while it is unchanged since it was filled or
    // last made one string in `flat`.
    std::optional<std::string_view> whole;
    std::string flat;
  };
  // A run of a value text, made once per pair.
  struct value_run {
    bool braces, hashed;
    std::uint32_t offset, size;
    std::uint64_t sum;
  };

  // --- Runs and pieces ---

  // A fresh element of `pool`, reusing a freed one when there is one.
  template <class T>
  static std::int32_t take(std::vector<T>& pool, std::vector<std::int32_t>& freed) {
    if (freed.empty()) {
      pool.emplace_back();
      return static_cast<std::int32_t>(pool.size() - 1);
    }
    const std::int32_t i = freed.back();
    freed.pop_back();
    pool[i] = T{};
    return i;
  }

  std::int32_t new_run(const value_run& v, const char* base, std::uint32_t text) {
    const std::int32_t r = take(runs_, free_runs_);
    run& n = runs_[r];
    n.data = base + v.offset;
    n.size = v.size;
    n.text = text;
    n.braces = v.braces;
    n.hashed = v.hashed;
    n.sum = v.sum;
    if (v.braces) add_opens(n, static_cast<std::ptrdiff_t>(v.sum));
    size_ += v.size;
    built_ += v.size;
    ++work_;
    return r;
  }

  std::int32_t new_piece(const char* data, std::uint32_t size) {
    const std::int32_t p = take(pieces_, free_pieces_);
    pieces_[p] = {data, size, p, p};
    return p;
  }

  // Joins the ring ending at `b` after the ring ending at `a`; the joined
  // ring's end.
  std::int32_t join(std::int32_t a, std::int32_t b) {
    if (a == kNone) return b;
    if (b == kNone) return a;
    const std::int32_t a_first = pieces_[a].next, b_first = pieces_[b].next;
    pieces_[a].next = b_first;
    pieces_[b_first].prev = a;
    pieces_[b].next = a_first;
    pieces_[a_first].prev = b;
    return b;
  }

  // Takes the end piece (or with `front`, the first) out of r's ring; a run
  // whose ring is left with one piece holds its bytes itself again.
  void unlink_piece(run& r, bool front) {
    const std::int32_t end = r.ring;
    const std::int32_t p = front ? pieces_[end].next : end;
    free_pieces_.push_back(p);
    const std::int32_t rest = pieces_[p].prev;
    pieces_[rest].next = pieces_[p].next;
    pieces_[pieces_[p].next].prev = rest;
    if (!front) r.ring = rest;
    if (pieces_[r.ring].next != r.ring) return;
    free_pieces_.push_back(r.ring);
    r.merged = false;
    r.data = pieces_[r.ring].data;
  }

  void add_opens(const run& r, std::ptrdiff_t n) {
    texts_[r.text].opens += n;
    opens_ += n;
  }

  // Takes r out of its text and frees it; its bytes too unless `keep_bytes`.
  void drop(std::int32_t r, bool keep_bytes = false) {
    run& n = runs_[r];
    chain& c = texts_[n.text];
    (n.prev == kNone ? c.first : runs_[n.prev].next) = n.next;
    (n.next == kNone ? c.last : runs_[n.next].prev) = n.prev;
    if (!keep_bytes) {
      if (n.merged) {
        std::int32_t p = n.ring;
        do {
          free_pieces_.push_back(p);
          p = pieces_[p].next;
        } while (p != n.ring);
      }
      if (n.braces) add_opens(n, -static_cast<std::ptrdiff_t>(n.sum));
      size_ -= n.size;
    }
    free_runs_.push_back(r);
  }

  // Links the fresh run r into the text of `after`'s run right after it.
  void link_after(std::int32_t after, std::int32_t r) {
    run& n = runs_[r];
    run& a = runs_[after];
    n.prev = after;
    n.next = a.next;
    (a.next == kNone ? texts_[a.text].last : runs_[a.next].prev) = r;
    a.next = r;
  }

  // Calls f(data, size) for the parts of run r in order.
  template <class F>
  void each_part(std::int32_t r, F&& f) const {
    const run& n = runs_[r];
    if (!n.merged) {
      if (n.size > 0) f(n.data, n.size);
      return;
    }
    std::int32_t p = n.ring;
    do {
      p = pieces_[p].next;
      f(pieces_[p].data, pieces_[p].size);
    } while (p != n.ring);
  }

  // The byte k places from the front (or the back) of run r; k < size.
  char front(std::int32_t r, std::size_t k) const {
    const run& n = runs_[r];
    if (!n.merged) return n.data[k];
    for (std::int32_t p = pieces_[n.ring].next;; p = pieces_[p].next) {
      if (k < pieces_[p].size) return pieces_[p].data[k];
      k -= pieces_[p].size;
    }
  }
  char back(std::int32_t r, std::size_t k) const {
    const run& n = runs_[r];
    if (!n.merged) return n.data[n.size - 1 - k];
    for (std::int32_t p = n.ring;; p = pieces_[p].prev) {
      if (k < pieces_[p].size) return pieces_[p].data[pieces_[p].size - 1 - k];
      k -= pieces_[p].size;
    }
  }
  bool starts_closing(std::int32_t r) const {
    return runs_[r].braces && runs_[r].size >= 2 && front(r, 0) == '}' && front(r, 1) == '}';
  }
  bool ends_opening(std::int32_t r) const {
    return runs_[r].braces && runs_[r].size >= 2 && back(r, 0) == '{' && back(r, 1) == '{';
  }

  // Removes one byte from the front (or the back) of the brace run r.
  void trim(std::int32_t r, bool at_front) {
    run& b = runs_[r];
    auto at = [&](std::size_t k) { return at_front ? front(r, k) : back(r, k); };
    if (b.size >= 2 && at(0) == '{' && at(1) == '{') {
      --b.sum;
      add_opens(b, -1);
    }
    --b.size;
    --size_;
    if (!b.merged) {
      if (at_front) ++b.data;
      return;
    }
    piece& p = pieces_[at_front ? pieces_[b.ring].next : b.ring];
    if (at_front) ++p.data;
    if (--p.size == 0) unlink_piece(b, at_front);
  }

  // Appends the next run b, of the same kind, to the run a.
  void merge(std::int32_t a, std::int32_t b) {
    assert(runs_[a].state != mark::pending && runs_[b].state != mark::pending);
    if (runs_[a].braces) {
      const std::uint64_t joined = back(a, 0) == '{' && front(b, 0) == '{';
      runs_[a].sum += runs_[b].sum + joined;
      add_opens(runs_[a], static_cast<std::ptrdiff_t>(joined));
    } else if (runs_[a].hashed && runs_[b].hashed) {
      runs_[a].sum = add_mod(mul_mod(runs_[a].sum, power_of_base(runs_[b].size)), runs_[b].sum);
    } else {
      runs_[a].hashed = false;
    }
    auto ring_of = [&](run& n) { return n.merged ? n.ring : new_piece(n.data, n.size); };
    const std::int32_t joined = join(ring_of(runs_[a]), ring_of(runs_[b]));
    run& x = runs_[a];
    x.ring = joined;
    x.merged = true;
    x.size += runs_[b].size;
    drop(b, true);
    ++work_;
  }

  std::string materialize(std::uint32_t t) const {
    std::string out;
    materialize_into(t, out);
    return out;
  }

  // Makes `out` hold the text t; answers the runs and pieces read.
  std::size_t materialize_into(std::uint32_t t, std::string& out) const {
    out.clear();
    std::size_t size = 0, read = 0;
    for (std::int32_t r = texts_[t].first; r != kNone; r = runs_[r].next) size += runs_[r].size;
    out.reserve(size);
    for (std::int32_t r = texts_[t].first; r != kNone; r = runs_[r].next)
      each_part(r, [&](const char* data, std::size_t n) {
        out.append(data, n);
        ++read;
      });
    return read;
  }

  bool equals(std::int32_t r, std::string_view text) {
    if (runs_[r].size != text.size()) return false;
    work_ += text.size();
    bool same = true;
    each_part(r, [&](const char* data, std::size_t n) {
      same = same && std::memcmp(data, text.data(), n) == 0;
      text.remove_prefix(n);
    });
    return same;
  }

  // --- The index of stretches ---

  content key(std::int32_t r) {
    run& s = runs_[r];
    if (!s.hashed) {
      std::uint64_t hash = 0;
      each_part(r, [&](const char* data, std::size_t n) { hash = extend_hash(hash, {data, n}); });
      work_ += s.size;
      s.sum = hash;
      s.hashed = true;
    }
    return {s.sum, s.size};
  }

  bool bordered(std::int32_t r) const {
    const run& s = runs_[r];
    return s.prev != kNone && s.next != kNone && ends_opening(s.prev) && starts_closing(s.next);
  }

  // Enters the stretch r into the index: listed when bordered, counted once
  // counting_.
  void enter(std::int32_t r) {
    runs_[r].state = mark::none;
    const bool listed = bordered(r);
    if (!listed && !counting_) return;
    entry& e = stretches_[key(r)];
    if (counting_) ++e.count;
    if (!listed) return;
    runs_[r].state = mark::listed;
    e.listed.push_back(r);
  }

  // Takes the stretch r out of the index (its entry's list forgets it when
  // next looked up).
  void leave(std::int32_t r) {
    runs_[r].state = mark::none;
    if (!counting_) return;
    auto it = stretches_.find(key(r));
    --it->second.count;
    forget_if_unused(it);
  }

  void forget_if_unused(std::unordered_map<content, entry, content_hash>::iterator it) {
    if (it->second.count == 0 && it->second.listed.empty()) stretches_.erase(it);
  }

  // From now on every stretch is counted under its content.
  void start_counting() {
    counting_ = true;
    for (std::uint32_t t = 0; t < texts_.size(); ++t)
      for (std::int32_t r = texts_[t].first; r != kNone; r = runs_[r].next)
        if (!runs_[r].braces) ++stretches_[key(r)].count;
  }

  // --- Building ---

  // Calls f(run) for the runs of `text` in order, hashing stretches when
  // asked.
  template <class F>
  void each_run(std::string_view text, bool hash, F&& f) {
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = run_end(text, at);
      const std::string_view part = text.substr(at, end - at);
      std::uint64_t sum = 0;
      const bool braces = is_brace(text[at]);
      if (braces) {
        for (std::size_t i = 1; i < part.size(); ++i) sum += part[i - 1] == '{' && part[i] == '{';
      } else if (hash) {
        sum = extend_hash(0, part);
      }
      f(value_run{braces, !braces && hash, static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(part.size()),
                  sum});
      work_ += part.size();
      at = end;
    }
  }

  std::vector<value_run> split(std::string_view text) {
    std::vector<value_run> out;
    each_run(text, true, [&](const value_run& v) { out.push_back(v); });
    return out;
  }

  static std::size_t count_runs(std::string_view text) {
    std::size_t n = text.empty() ? 0 : 1;
    for (std::size_t i = 1; i < text.size(); ++i) n += is_brace(text[i]) != is_brace(text[i - 1]);
    return n;
  }

  // Makes the empty text t hold `text`.
  void fill(std::uint32_t t, std::string_view text) {
    std::int32_t last = kNone;
    each_run(text, counting_, [&](const value_run& v) {
      const std::int32_t r = new_run(v, text.data(), t);
      if (last == kNone)
        texts_[t].first = texts_[t].last = r;
      else
        link_after(last, r);
      last = r;
    });
    for (std::int32_t r = texts_[t].first; r != kNone; r = runs_[r].next)
      if (!runs_[r].braces) enter(r);
    texts_[t].whole = text;
  }

  // Replaces the placeholder around the stretch f by the value's runs.
  void replace(std::int32_t f, const std::vector<value_run>& value, const char* base) {
    const std::int32_t open = runs_[f].prev, close = runs_[f].next;
    const std::int32_t before = runs_[open].prev, after = runs_[close].next;
    texts_[runs_[f].text].whole.reset();
    // The stretches beside it may merge or change borders: out of the index
    // until the runs settle (unless they wait for this pair themselves).
    for (std::int32_t s : {before, after})
      if (s != kNone && runs_[s].state != mark::pending) leave(s);
    if (counting_) {
      auto it = stretches_.find(key(f));
      --it->second.count;
      forget_if_unused(it);
    }
    drop(f);
    for (int i = 0; i < 2; ++i) {
      trim(open, false);
      trim(close, true);
    }
    std::int32_t at = open;
    for (const value_run& v : value) {
      const std::int32_t r = new_run(v, base, runs_[open].text);
      link_after(at, r);
      at = r;
    }
    // Settle the runs from `before` to `after`: no empty run, no two
    // neighbours of one kind.
    const std::uint32_t t = runs_[open].text;
    const std::int32_t outside_left = before == kNone ? kNone : runs_[before].prev;
    const std::int32_t outside_right = after == kNone ? kNone : runs_[after].next;
    auto first_inside = [&] { return outside_left == kNone ? texts_[t].first : runs_[outside_left].next; };
    for (std::int32_t r = first_inside(), next; r != outside_right; r = next) {
      next = runs_[r].next;
      if (runs_[r].size == 0) drop(r);
    }
    for (std::int32_t r = first_inside(); r != outside_right; r = runs_[r].next)
      while (runs_[r].next != outside_right && runs_[runs_[r].next].braces == runs_[r].braces) merge(r, runs_[r].next);
    for (std::int32_t r = first_inside(); r != outside_right; r = runs_[r].next)
      if (!runs_[r].braces && runs_[r].state != mark::pending) enter(r);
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
    return owned_.emplace_back(json_value_to_string(value));
  }

  static bool braced(const std::string& name) {
    return name.empty() || std::memchr(name.data(), '{', name.size()) || std::memchr(name.data(), '}', name.size());
  }

  std::optional<refusal> replace_listed(const variable_list& variables, std::size_t index, const std::string& name,
                                        const Json& value, std::size_t cap) {
    auto it = stretches_.find({extend_hash(0, name), name.size()});
    if (it == stretches_.end() || it->second.listed.empty()) return std::nullopt;
    // Take the placeholders, keeping any other content of the same hash and
    // forgetting runs that left the list (or whose records now hold others).
    std::vector<std::int32_t> taken, kept;
    for (std::int32_t r : it->second.listed) {
      run& s = runs_[r];
      ++work_;
      if (s.braces || s.state != mark::listed || !(key(r) == it->first)) continue;
      if (equals(r, name)) {
        s.state = mark::pending;
        taken.push_back(r);
      } else {
        kept.push_back(r);
      }
    }
    it->second.listed = std::move(kept);
    forget_if_unused(it);
    if (taken.empty()) return std::nullopt;
    std::uint32_t first = runs_[taken.front()].text;
    for (std::int32_t r : taken) first = std::min<std::uint32_t>(first, runs_[r].text);
    if (!count_replacements(taken.size())) return too_many_replacements(first);
    auto text = value_text(value, taken.size(), name.size() + 4, cap);
    if (!text) return refusal{first, refusal::limit::size};
    if (index >= horizon_ && look_aheads_ < kLookAheads && holds_placeholder_inside(*text)) {
      if (auto stopped = look_ahead(variables, index, taken.size(), first, *text, cap)) return stopped;
    }
    const std::vector<value_run> runs = split(*text);
    for (std::int32_t r : taken) replace(r, runs, text->data());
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
    auto it = stretches_.find({extend_hash(0, name), name.size()});
    if (it == stretches_.end()) return found;
    std::vector<std::int32_t>& listed = it->second.listed;
    std::size_t kept = 0;
    for (std::int32_t r : listed) {
      run& s = runs_[r];
      ++work_;
      if (s.braces || s.state != mark::listed || !(key(r) == it->first)) continue;
      s.state = mark::pending;  // a second entry of the same run is passed over
      listed[kept++] = r;
      if (equals(r, name)) found.add(1, s.text);
    }
    listed.resize(kept);
    for (std::int32_t r : listed) runs_[r].state = mark::listed;
    forget_if_unused(it);
    return found;
  }

  // Calls f(name) for each placeholder of a name without braces that lies
  // wholly inside `text`.
  template <class F>
  static void each_placeholder(std::string_view text, F&& f) {
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = run_end(text, at);
      if (!is_brace(text[at]) && at >= 2 && text[at - 2] == '{' && text[at - 1] == '{' && end + 1 < text.size() &&
          text[end] == '}' && text[end + 1] == '}')
        f(text.substr(at, end - at));
      at = end;
    }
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
  // a run or piece read in making a changed text one string again.
  static constexpr std::size_t kRunCharge = 128;
  static constexpr std::size_t kPartCharge = 32;

  // Whether every stretch of the name is a stretch of the texts.
  bool may_hold(std::string_view name) {
    if (!counting_) start_counting();
    for (std::size_t at = 0; at < name.size();) {
      const std::size_t end = run_end(name, at);
      if (!is_brace(name[at])) {
        auto it = stretches_.find({extend_hash(0, name.substr(at, end - at)), end - at});
        if (it == stretches_.end() || it->second.count == 0) return false;
      }
      at = end;
    }
    return true;
  }

  // The text t in one piece, made again when it changed, which is charged
  // by the parts read; none past the limit.
  std::optional<std::string_view> whole_text(std::uint32_t t) {
    chain& c = texts_[t];
    if (!c.whole) {
      const std::size_t parts = materialize_into(t, c.flat);
      work_ += c.flat.size() + parts;
      if (parts > max_search_ / kPartCharge || !charge(parts * kPartCharge)) return std::nullopt;
      c.whole = c.flat;
    }
    return *c.whole;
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
    std::size_t runs = 0;
    for (const found& hit : hits) {
      const std::string_view current = *texts_[hit.text].whole;
      std::string& out = outs.emplace_back();
      out.reserve(current.size() - hit.count * placeholder.size() + hit.count * text->size());
      std::size_t from = 0;
      for (std::size_t at; (at = find(current, from)) != std::string_view::npos; from = at + placeholder.size())
        out.append(current.substr(from, at - from)).append(*text);
      out.append(current.substr(from));
      runs += count_runs(out);
    }
    // Rebuilding a text costs mostly per run.
    if (runs > max_search_ / kRunCharge || !charge(runs * kRunCharge)) return searched_past(first_open);
    for (std::size_t i = 0; i < hits.size(); ++i) refill(hits[i].text, std::move(outs[i]));
    return std::nullopt;
  }

  void refill(std::uint32_t t, std::string text) {
    while (texts_[t].first != kNone) {
      const std::int32_t r = texts_[t].first;
      if (!runs_[r].braces) leave(r);
      drop(r);
    }
    texts_[t].rebuilt = std::make_unique<std::string>(std::move(text));
    texts_[t].flat = std::string();
    fill(t, *texts_[t].rebuilt);
  }

  std::vector<piece> pieces_;
  std::vector<std::int32_t> free_pieces_;
  std::vector<run> runs_;
  std::vector<std::int32_t> free_runs_;
  std::unordered_map<content, entry, content_hash> stretches_;
  bool counting_ = false;  // whether entries count every stretch (a name with braces came)
  std::vector<chain> texts_;
  std::size_t opens_ = 0;  // positions holding "{{", in all texts
  std::size_t size_ = 0;   // bytes of all texts
  std::deque<std::string> owned_;  // value texts that pieces point into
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

// Calls f on every string of `root` (a Json or a const Json), in text order.
template <class J, class F>
void for_each_string(J& root, F&& f) {
  std::vector<J*> pending{&root};
  while (!pending.empty()) {
    J& value = *pending.back();
    pending.pop_back();
    if (value.is_string()) {
      f(value);
    } else if (value.is_array()) {
      auto& elements = value.as_array();
      for (auto it = elements.rbegin(); it != elements.rend(); ++it) pending.push_back(&*it);
    } else if (value.is_object()) {
      auto& members = value.as_object();
      for (auto it = members.rbegin(); it != members.rend(); ++it) pending.push_back(&it->second);
    }
  }
}

bool holds_placeholder(std::string_view text) { return text.find("{{") != std::string_view::npos; }

error_category refused(const refusal& why, std::string_view template_text) {
  switch (why.passed) {
    case refusal::limit::size:
      return too_large(template_text);
    case refusal::limit::search:
      return searched_too_long(template_text, why.value);
    case refusal::limit::replacements:
      break;
  }
  return replaced_too_often(template_text, why.value);
}

}  // namespace

std::size_t value_text_size(const Json& value, std::size_t cap) {
  std::size_t size;
  if (value.is_string())
    size = value.as_string().size();
  else if (value.is_array() || value.is_object())
    size = indented_size(value, cap);
  else
    size = json_value_to_string(value).size();
  return size > cap ? cap + 1 : size;
}

Result<std::string> substitute_within_for_tests(std::string_view text, const variable_list& variables,
                                                std::size_t limit, std::size_t replacements) {
  last_work = last_built = 0;
  if (!holds_placeholder(text)) return std::string(text);
  template_texts texts({text}, replacements);
  const auto stopped = texts.substitute(variables, std::max(limit, text.size()));
  last_work = texts.work();
  last_built = texts.built();
  if (stopped) return std::unexpected(refused(*stopped, text));
  return texts.text(0);
}

Result<std::string> substitute(std::string_view text, const variable_list& variables) {
  return substitute_within_for_tests(text, variables, max_substituted_size, max_replacements);
}

Result<Json> json_substitute(const variable_list& variables, const Json& value) {
  last_work = last_built = 0;
  std::vector<std::string_view> templates;
  std::size_t total = 0, held = 0;
  for_each_string(value, [&](const Json& s) {
    const std::string& text = s.as_string();
    total += text.size();
    if (!holds_placeholder(text)) return;
    templates.emplace_back(text);
    held += text.size();
  });
  if (templates.empty()) return value;
  // The strings without a placeholder keep their size; the others share the
  // rest of the limit.
  template_texts texts(templates);
  const auto stopped = texts.substitute(variables, held + (std::max(max_substituted_size, total) - total));
  last_work = texts.work();
  last_built = texts.built();
  if (stopped) return std::unexpected(refused(*stopped, templates[stopped->text]));
  Json out = value;
  std::size_t next = 0;
  for_each_string(out, [&](Json& s) {
    if (holds_placeholder(std::as_const(s).as_string())) s = Json(texts.text(next++));
  });
  return out;
}

std::size_t last_substitution_work_for_tests() { return last_work; }

std::size_t last_substitution_bytes_built_for_tests() { return last_built; }

// ---------------------------------------------------------------------------
// Names of leaves

namespace {

// Walks the leaves of `value` in order, growing and cutting the name as it
// goes: path.size() is the name's size, path.cut(n) cuts it back, path.dot()
// adds the separator, path.key(k) and path.index(i) a member name or an
// element index; leaf(value) answers whether to go on. The name starts as the
// name of `value` itself; `base` is the size at which it counts as empty.
template <class Path, class Leaf>
bool walk_leaves(const Json& value, Path& path, std::size_t base, Leaf&& leaf) {
  if (!value.is_array() && !value.is_object()) return path.size() == base || leaf(value);
  struct frame {
    const Json* container;
    std::size_t next;
    std::size_t size;  // of the container's name
  };
  std::vector<frame> open{{&value, 0, path.size()}};
  while (!open.empty()) {
    frame& f = open.back();
    const Json& c = *f.container;
    if (f.next == c.size()) {
      open.pop_back();
      continue;
    }
    const std::size_t i = f.next++;
    path.cut(f.size);
    if (f.size > base) path.dot();
    const Json* child;
    if (c.is_array()) {
      path.index(i);
      child = &c.as_array()[i];
    } else {
      path.key(c.as_object()[i].first);
      child = &c.as_object()[i].second;
    }
    if (child->is_array() || child->is_object())
      open.push_back({child, 0, path.size()});  // f is not used after this
    else if (!leaf(*child))
      return false;
  }
  return true;
}

thread_local std::size_t leaf_name_bytes = 0;

// A name built in a string.
struct built_name {
  std::string& text;
  std::size_t size() const { return text.size(); }
  void cut(std::size_t n) { text.resize(n); }
  void dot() {
    text += '.';
    ++leaf_name_bytes;
  }
  void key(const std::string& k) {
    text += k;
    leaf_name_bytes += k.size();
  }
  void index(std::size_t i) {
    const std::size_t before = text.size();
    fmt::format_to(std::back_inserter(text), "{}", i);
    leaf_name_bytes += text.size() - before;
  }
};

// A name of which only the size is kept.
struct counted_name {
  std::size_t length = 0;
  std::size_t size() const { return length; }
  void cut(std::size_t n) { length = n; }
  void dot() { ++length; }
  void key(const std::string& k) { length += k.size(); }
  void index(std::size_t i) { length += fmt::formatted_size("{}", i); }
};

}  // namespace

bool for_each_leaf(std::string& name, std::size_t base, const Json& value,
                   const std::function<bool(const std::string&, const Json&)>& visit) {
  built_name path{name};
  return walk_leaves(value, path, base, [&](const Json& leaf) { return visit(name, leaf); });
}

std::size_t leaf_name_bytes_for_tests() { return leaf_name_bytes; }

std::size_t leaf_names_size(const Json& value, std::size_t head, std::size_t cap) {
  counted_name path;
  std::size_t total = 0;
  const bool within = walk_leaves(value, path, 0, [&](const Json&) {
    total += head + path.length;
    return total <= cap;
  });
  return within ? total : cap + 1;
}

std::size_t compact_size(const Json& root) {
  std::size_t size = 0;
  std::vector<const Json*> pending{&root};
  while (!pending.empty()) {
    const Json& value = *pending.back();
    pending.pop_back();
    if (value.is_array()) {
      size += 2 + (value.size() > 0 ? value.size() - 1 : 0);  // brackets, commas
      for (const Json& element : value.as_array()) pending.push_back(&element);
    } else if (value.is_object()) {
      size += 2 + (value.size() > 0 ? value.size() - 1 : 0);
      for (const auto& [key, member] : value.as_object()) {
        size += quoted_size(key) + 1;  // the name and its colon
        pending.push_back(&member);
      }
    } else {
      size += leaf_text_size(value);
    }
  }
  return size;
}

std::size_t max_result_names_size(const Json& output) { return 8 * compact_size(output) + (std::size_t{16} << 20); }

Types::json_pairs flatten_json(const std::string& prefix, const Json& value) {
  Types::json_pairs out;
  std::string name = prefix;
  for_each_leaf(name, 0, value, [&](const std::string& n, const Json& leaf) {
    out.emplace_back(n, leaf);
    return true;
  });
  return out;
}

}  // namespace vey::Workflow_engine
