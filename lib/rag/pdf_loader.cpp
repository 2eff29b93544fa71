#include "rag/pdf_loader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "platform/log.hpp"
#include "platform/memory.hpp"
#include "rag/pdf_content.hpp"
#include "rag/pdf_filters.hpp"
#include "rag/pdf_input.hpp"
#include "rag/pdf_fonts.hpp"
#include "rag/pdf_xref.hpp"

namespace vey::Pdf_loader {

namespace {

// One stream, one page's content, one font's map.
constexpr std::size_t kMaxDecoded = Document::max_decoded_bytes;
// Every byte every filter stage produces for one file: 512 MiB, and 64
// bytes more for each byte of the file up to 100 MiB of it. Ordinary page
// content decodes to well under twenty times its compressed size; a bomb's
// ratio is near a thousand. A long document is not refused for its length,
// and a small file cannot decode gigabytes.
constexpr std::size_t kFileDecodedBase = std::size_t{512} << 20;
constexpr std::size_t kFileDecodedPerByte = 64;
std::size_t file_decoded_limit(std::uint64_t file_size) {
  return kFileDecodedBase + kFileDecodedPerByte * std::min<std::uint64_t>(file_size, Document::max_decoded_bytes);
}
// What the reader may hold for the file's cross-reference: 16 MiB, and 64
// bytes more for each byte of the file up to 100 MiB of it. An entry takes
// about 80 bytes; an ordinary file spends well over ten bytes on each object
// it lists, while a small stream of zeros can list millions.
constexpr std::size_t kCrossReferenceBase = std::size_t{16} << 20;
std::size_t cross_reference_limit(std::uint64_t file_size) {
  return kCrossReferenceBase + kFileDecodedPerByte * std::min<std::uint64_t>(file_size, Document::max_decoded_bytes);
}
// What the reader may build for the objects it parses from the file's text
// (a page and all it holds directly, its resources, fonts): 16 MiB, and 64
// bytes more for each byte of the file up to 100 MiB of it, charged from their
// text before it parses them (Pdf_object_cost). Ordinary objects cost 20 to 60
// bytes for each byte of their text, and most of a file's bytes are streams,
// whose data the reader does not parse; an array of empty names costs 500.
std::size_t objects_limit(std::uint64_t file_size) { return cross_reference_limit(file_size); }
// What it may build for the objects of the file's object streams, whose text
// is compressed: 16 MiB, and 320 bytes more for each byte of the file up to
// 100 MiB of it, charged as their text decodes. Ordinary files rewritten with
// object streams were charged 4 to 90 bytes per byte of the file (tagged
// documents of hundreds of pages, the reader parsing every object of each
// stream it reads one of); a small stream of one long array or dictionary
// is charged thousands.
constexpr std::size_t kStreamObjectsPerByte = 320;
std::size_t stream_objects_limit(std::uint64_t file_size) {
  return (std::size_t{16} << 20) +
         kStreamObjectsPerByte * std::min<std::uint64_t>(file_size, Document::max_decoded_bytes);
}
// The decoded bytes of the ToUnicode maps alive at once.
constexpr std::size_t kMaxMapsHeld = Document::max_decoded_bytes;
// One file's documents in all: contents, sources and metadata.
constexpr std::size_t kMaxDocuments = Document::max_decoded_bytes;
// Levels of /Pages nodes on the longest path from the root.
constexpr std::size_t kMaxPageTreeDepth = 1000;

// Why a whole file gives no documents, logged as for a file too damaged to
// open. Not a std::exception: what catches those per page lets it through.
struct file_refused {
  std::string why;
};

std::string documents_limit() { return fmt::format("its documents would pass {} bytes", kMaxDocuments); }
// The limit of the budget that `decoded` passed.
std::string limit_passed(const Pdf_filters::budget& decoded) {
  using parsed = Pdf_filters::budget::parsed;
  if (decoded.objects(parsed::File).passed)
    return fmt::format("its objects would take the reader more than {} bytes", decoded.objects(parsed::File).limit);
  if (decoded.objects(parsed::Object_streams).passed)
    return fmt::format("the objects of its object streams would take the reader more than {} bytes",
                       decoded.objects(parsed::Object_streams).limit);
  if (decoded.held_passed())
    return fmt::format("its cross-reference would take more than {} bytes", decoded.held_limit());
  return fmt::format("its streams decode to more than {} bytes", decoded.limit());
}

using extractor = std::shared_ptr<const Pdf_fonts::text_extractor>;
// A page's fonts by resource name.
using font_table = std::unordered_map<std::string, extractor>;

std::string object_key(QPDFObjectHandle object) { return object.getObjGen().unparse(' '); }

// Where decoded stream data go, through the reader's decoders, which stop
// when a write fails: `take` says whether to go on. A failure of `take`
// itself is kept and raised again once the decoders have stopped.
class stream_sink final : public Pipeline {
 public:
  explicit stream_sink(std::function<bool(std::string_view)> take) : Pipeline("sink", nullptr), take_(std::move(take)) {}

  void write(unsigned char const* data, size_t length) override {
    bool go_on = false;
    try {
      go_on = take_({reinterpret_cast<const char*>(data), length});
    } catch (...) {
      failure_ = std::current_exception();
    }
    if (!go_on) {
      stopped_ = true;
      throw std::runtime_error("stream data refused");
    }
  }
  void finish() override {}

  // Pipes the stream's decoded data here: true when they all were taken;
  // false when the stream cannot be decoded, decoding failed or `take`
  // stopped it.
  bool pipe(QPDFObjectHandle stream, qpdf_stream_decode_level_e level) {
    // The reader would make every filter of the chain before it is refused.
    if (Pdf_filters::names_too_many_filters(stream)) throw std::runtime_error(Pdf_filters::filters_refusal());
    bool attempted = false, ok = false;
    stream.pipeStreamData(nullptr, &attempted, 0, level, true, false);  // asks whether it decodes at all
    if (!attempted) return false;
    try {
      ok = stream.pipeStreamData(this, &attempted, 0, level, true, false);
    } catch (const std::exception&) {
      if (!stopped_) throw;
    }
    if (failure_) std::rethrow_exception(failure_);
    return ok && attempted && !stopped_;
  }
  bool stopped() const { return stopped_; }

 private:
  std::function<bool(std::string_view)> take_;
  bool stopped_ = false;
  std::exception_ptr failure_;
};

// Decodes a ToUnicode stream into `data`, at most kMaxDecoded bytes of it;
// the reason when it does not decode.
std::expected<void, std::string> to_unicode_data(QPDFObjectHandle stream, std::string& data) {
  data.clear();
  stream_sink sink([&](std::string_view piece) {
    if (piece.size() > kMaxDecoded - data.size()) return false;
    data += piece;
    return true;
  });
  std::string name = "ToUnicode stream object " + object_key(stream);
  try {
    if (sink.pipe(stream, qpdf_dl_generalized)) return {};
  } catch (const std::exception& e) {
    return std::unexpected(name + ": " + e.what());
  }
  if (sink.stopped()) return std::unexpected(fmt::format("{}: decodes to more than {} bytes", name, kMaxDecoded));
  return std::unexpected(name + ": errors while decoding");
}

// Values that several pages share, each made at its first use and kept
// until the last use that was planned for it.
template <class Key, class Value>
class shared_values {
 public:
  void plan(const Key& key) { ++entries_[key].uses; }
  bool planned(const Key& key) const { return entries_.contains(key); }

  template <class Make>
  Value take(const Key& key, Make make) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return make();
    if (!it->second.value) it->second.value = make();
    Value value = *it->second.value;
    if (--it->second.uses == 0) entries_.erase(it);
    return value;
  }

 private:
  struct entry {
    std::size_t uses = 0;
    std::optional<Value> value;
  };
  std::unordered_map<Key, entry> entries_;
};

std::optional<Pdf_fonts::base_encoding> base_of(QPDFObjectHandle name) {
  if (!name.isName()) return std::nullopt;
  std::string n = name.getName();
  if (n == "/WinAnsiEncoding") return Pdf_fonts::base_encoding::WinAnsi;
  if (n == "/MacRomanEncoding") return Pdf_fonts::base_encoding::MacRoman;
  if (n == "/StandardEncoding") return Pdf_fonts::base_encoding::Standard;
  return std::nullopt;
}

std::vector<std::pair<int, std::string>> differences_of(QPDFObjectHandle array) {
  std::vector<std::pair<int, std::string>> out;
  if (!array.isArray()) return out;
  int code = 0;
  for (auto& item : array.aitems()) {
    if (item.isInteger()) {
      code = static_cast<int>(item.getIntValue());
    } else if (item.isName()) {
      out.emplace_back(code++, item.getName().substr(1));
    }
  }
  return out;
}

// What text extraction takes from a page's operators: the fonts that Tf
// selects, the strings shown, the line feeds. Each call answers whether to
// read on.
class text_events {
 public:
  virtual ~text_events() = default;
  virtual bool select(std::string_view font) = 0;
  virtual bool show(std::string_view bytes) = 0;
  virtual bool line() = 0;

  // Hands over the events of one operator. The strings of Tj and TJ: their
  // string operand, or the strings of their array.
  bool take(const Pdf_content::operation& op) {
    using kind = Pdf_content::operand::kind;
    if (op.name == "Td" || op.name == "TD") {
      if (op.second && op.second->type == kind::Number && op.second->number < -10.0) return line();
    } else if (op.name == "Tj" || op.name == "TJ") {
      if (op.last && op.last->type == kind::String) return show(op.last->text);
      if (op.last && op.last->type == kind::Array) {
        std::string_view strings = op.last->strings, s;
        while (Pdf_content::take_packed(strings, s))
          if (!show(s)) return false;
      }
    } else if (op.name == "Tf") {
      return select(op.first && op.first->type == kind::Name ? std::string_view(op.first->text) : "");
    } else if (op.name == "'") {
      return line();
    }
    return true;
  }
};

// The text of a page with its fonts, at most `limit` bytes.
class page_text final : public text_events {
 public:
  page_text(const font_table& fonts, std::size_t limit) : fonts_(fonts), limit_(limit) {
    text_.reserve(std::min<std::size_t>(1024, limit));
  }

  bool select(std::string_view name) override {
    auto it = fonts_.find(std::string(name));
    font_ = it == fonts_.end() ? nullptr : it->second.get();
    if (!font_) Log::warn(fmt::format("Pdf_loader: font {} not in resources", name));
    return true;
  }
  bool show(std::string_view bytes) override { return !font_ || font_->decode(text_, bytes, limit_); }
  bool line() override {
    text_ += '\n';
    return text_.size() <= limit_;
  }

  bool too_long() const { return text_.size() > limit_; }
  // The text, holding not much more memory than its bytes: texts are kept
  // until every page is read.
  std::string take() {
    if (text_.capacity() > 2 * text_.size() + 64) text_.shrink_to_fit();
    return std::move(text_);
  }

 private:
  const font_table& fonts_;
  std::size_t limit_;
  const Pdf_fonts::text_extractor* font_ = nullptr;
  std::string text_;
};

// The events of a content, kept to be replayed with other fonts: a kind
// byte, then for a font or a string its bytes packed. Each event takes no
// more bytes than the content that gave it.
class recorded_events final : public text_events {
 public:
  bool select(std::string_view font) override { return add('F', font); }
  bool show(std::string_view bytes) override { return add('S', bytes); }
  bool line() override { return add('N', {}); }

  std::string take() { return std::move(events_); }

  // Hands the recorded `events` over to `to`; false once it says to stop.
  static bool replay(std::string_view events, text_events& to) {
    while (!events.empty()) {
      char kind = events[0];
      events.remove_prefix(1);
      std::string_view bytes;
      if (kind != 'N') Pdf_content::take_packed(events, bytes);
      if (!(kind == 'F' ? to.select(bytes) : kind == 'S' ? to.show(bytes) : to.line())) return false;
    }
    return true;
  }

 private:
  bool add(char kind, std::string_view bytes) {
    events_ += kind;
    if (kind != 'N') Pdf_content::append_packed(events_, bytes);
    return true;
  }

  std::string events_;
};

// Events handed over to `to` and recorded as they go.
class recording_events final : public text_events {
 public:
  explicit recording_events(text_events& to) : to_(to) {}
  bool select(std::string_view font) override { return recorded_.select(font) && to_.select(font); }
  bool show(std::string_view bytes) override { return recorded_.show(bytes) && to_.show(bytes); }
  bool line() override { return recorded_.line() && to_.line(); }
  std::string take() { return recorded_.take(); }

 private:
  text_events& to_;
  recorded_events recorded_;
};

// The recorded events of the streams met in pages' /Contents arrays, by
// stream, so that a stream that several pages show (a letterhead in every
// page's array) is decoded once: at most kMaxRecorded bytes in all, entries
// counted with what they take besides their events, the streams met longest
// ago let go of first.
class stream_recordings {
 public:
  struct recording {
    std::string events;
    std::size_t decoded = 0;  // bytes of the stream
  };

  // The recording of a stream, now the one met last; null when none is kept.
  const recording* find(std::int64_t id) {
    auto it = kept_.find(id);
    if (it == kept_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second.at);
    return &it->second.value;
  }
  void keep(std::int64_t id, recording value) {
    std::size_t cost = value.events.size() + kEntryCost;
    if (cost > kMaxRecorded || kept_.contains(id)) return;
    order_.push_front(id);
    held_ += cost;
    kept_.emplace(id, entry{std::move(value), order_.begin()});
    while (held_ > kMaxRecorded) {
      auto last = kept_.find(order_.back());
      held_ -= last->second.value.events.size() + kEntryCost;
      kept_.erase(last);
      order_.pop_back();
    }
  }
 private:
  static constexpr std::size_t kMaxRecorded = 8 << 20;
  static constexpr std::size_t kEntryCost = 160;  // what an entry takes besides its events

  struct entry {
    recording value;
    std::list<std::int64_t>::iterator at;
  };
  std::unordered_map<std::int64_t, entry> kept_;
  std::list<std::int64_t> order_;  // the stream met last first
  std::size_t held_ = 0;
};

// An object as the plan knows it: an indirect one by its number and
// generation (above zero), a direct one by a number of its own (below zero);
// 0 for none.
using object_id = std::int64_t;

object_id id_of(QPDFObjGen og) { return std::int64_t{og.getObj()} << 20 | (og.getGen() & 0xFFFFF); }
QPDFObjGen og_of(object_id id) { return QPDFObjGen(static_cast<int>(id >> 20), static_cast<int>(id & 0xFFFFF)); }

// The bytes the documents of a file take (contents, sources, metadata keys
// and values), counted before they are built.
class documents_tally {
 public:
  documents_tally(const Document::admitted& file, std::int64_t file_size) {
    per_page_ = file.requested.size() + file.canonical.size() + Document::file_name(file.canonical).size() +
                fmt::formatted_size("{}", file_size);
    for (std::string_view fixed : {"page", "file_path", "file_name", "file_size", "file_type", "application/pdf"})
      per_page_ += fixed.size();
  }
  // Counts the pages' own bytes, their texts aside; false past the limit.
  bool add_pages(std::size_t pages) {
    for (std::size_t from = 1; from <= pages; from *= 10)
      if (!add(pages - from + 1)) return false;  // each page numbered from `from` on has one digit more
    return add_times(pages, per_page_);
  }
  // Counts a text shown by `pages` pages; false past the limit.
  bool add_text(std::size_t pages, std::size_t bytes) { return add_times(pages, bytes); }
  // What a text shown by `pages` more pages may take.
  std::size_t allowance(std::size_t pages) const { return pages == 0 ? kMaxDocuments : (kMaxDocuments - total_) / pages; }

 private:
  bool add(std::size_t bytes) {
    if (bytes > kMaxDocuments - total_) return false;
    total_ += bytes;
    return true;
  }
  bool add_times(std::size_t times, std::size_t bytes) {
    if (times != 0 && bytes > (kMaxDocuments - total_) / times) return false;
    return add(times * bytes);
  }

  std::size_t per_page_ = 0;
  std::size_t total_ = 0;
};

// The readers a load has open, each counted while it lives: what they hold
// for the file's cross-reference, and nothing for their warnings (the reader
// keeps one for each damaged entry of a table; the loader reads none), which
// are let go of whenever it is counted.
class open_readers {
 public:
  using reader = std::unique_ptr<QPDF, std::function<void(QPDF*)>>;

  reader add() {
    auto* pdf = new QPDF();
    open_.push_back(pdf);
    return reader(pdf, [this](QPDF* done) {
      std::erase(open_, done);
      delete done;
    });
  }

  std::size_t held() const {
    std::size_t total = 0;
    for (QPDF* pdf : open_) {
      if (pdf->anyWarnings()) pdf->getWarnings();
      total += Pdf_xref::held(*pdf);
    }
    return total;
  }

 private:
  std::vector<QPDF*> open_;
};

// What the reading of a file gives: one text per distinct page, and for each
// page of the document, in order, the text it shows.
struct page_texts {
  std::vector<std::string> texts;
  std::vector<std::uint32_t> pages;  // an index into `texts` per page
};

// Reads the text of every page of one document. The page tree is walked
// without recursion before anything else, each /Pages node entered once;
// then each distinct page (its content and its fonts) is read once, in the
// order of the pages, with what pages share read once for all: content
// streams and their text, fonts, their maps. Once read, what no later page
// needs is let go of in the reader (nodes, pages, content streams); a
// content stream let go of and met again in a later page's array is read
// from a second opening of the file.
class document_reader {
 public:
  using opener = std::function<open_readers::reader()>;

  // `decoded` is the budget of the decoders while this reads.
  document_reader(QPDF& pdf, Pdf_filters::budget& decoded, opener reopen)
      : pdf_(pdf), decoded_(decoded), reopen_(std::move(reopen)) {}

  // Walks the page tree. Throws file_refused for a node reached twice or a
  // path longer than kMaxPageTreeDepth.
  void walk();
  std::size_t pages() const { return listings_.size(); }

  // The texts of the pages, counted in `tally`. Throws file_refused past
  // the documents' limit or the decoders' budget.
  page_texts read(documents_tally& tally);

 private:
  struct frame {
    QPDFObjectHandle kids;
    int next = 0, count = 0;
    std::size_t depth = 0;
    int table = -1;        // the fonts its pages inherit; -1 none
    object_id node = 0;    // this node
    object_id array = 0;   // its /Kids array when indirect, else 0
  };
  struct page_info {
    object_id contents = 0;
    int table = -1;  // of its own resources; -1: inherited
  };
  // A distinct page: a content with a set of fonts.
  struct view {
    object_id contents = 0;
    int table = 0;
    std::uint32_t pages = 0;  // that show it
  };
  struct table_plan {
    QPDFObjectHandle fonts;  // the /Font entry of the resources
    std::uint32_t views = 0;  // left to read
    std::shared_ptr<const font_table> built;
  };

  void enter(QPDFObjectHandle node, object_id id, std::size_t depth, int inherited);
  page_info page_of(QPDFObjectHandle page);
  QPDFObjectHandle contents_of(object_id id);
  // Whether the content `id` was let go of before view `at` is read.
  bool released(object_id id, std::uint32_t at) const;
  void list(const page_info& page, int inherited);
  int table_of(QPDFObjectHandle resources);
  object_id fresh() { return --last_fresh_; }
  void release(object_id id);

  // The text of a view, which its pages show; past `limit` bytes, the file's
  // documents would pass their limit.
  std::string view_text(std::uint32_t at, std::size_t limit);
  std::expected<void, std::string> read_content(std::uint32_t at, text_events& to);
  QPDFObjectHandle current(QPDFObjectHandle object, std::uint32_t at);
  std::shared_ptr<const font_table> build_font_extractors(QPDFObjectHandle fonts);
  std::expected<extractor, std::string> font_of_object(QPDFObjectHandle font);
  std::expected<extractor, std::string> read_font(QPDFObjectHandle font);
  std::expected<std::shared_ptr<const Pdf_fonts::to_unicode_map>, std::string> to_unicode(QPDFObjectHandle stream);
  std::expected<std::shared_ptr<const Pdf_fonts::to_unicode_map>, std::string> read_map(QPDFObjectHandle stream);
  void plan_fonts();
  // Whether the budget holds, what the readers hold read again.
  bool within() { return decoded_.check_held() && !decoded_.exceeded(); }

  QPDF& pdf_;
  Pdf_filters::budget& decoded_;
  opener reopen_;
  open_readers::reader second_;  // opened when a released stream is met again

  // The walk
  std::vector<frame> stack_;
  std::unordered_set<object_id> entered_;                   // /Pages nodes
  std::unordered_map<object_id, page_info> pages_;          // pages that can be listed again
  std::map<std::pair<object_id, int>, object_id> places_;   // direct kids of indirect /Kids arrays
  object_id last_fresh_ = 0;

  // The plan
  std::vector<view> views_;
  std::vector<std::uint32_t> listings_;  // a view per page, in order
  // The views of a content: while walking, its first one, with its other
  // ones by content and fonts; while reading, its last one.
  std::unordered_map<object_id, std::uint32_t> view_of_content_;
  std::map<std::pair<object_id, int>, std::uint32_t> other_views_;
  std::unordered_map<object_id, QPDFObjectHandle> direct_contents_;
  std::vector<table_plan> tables_;
  std::unordered_map<std::string, int> table_of_key_;
  std::unordered_set<object_id> released_streams_;  // of arrays, let go of
  shared_values<object_id, std::expected<std::string, std::string>> recordings_;  // by content
  stream_recordings recordings_of_streams_;

  // Indirect fonts and maps, made once each and kept until the view after
  // which no table needs them (those the plan found).
  struct font_done {
    std::uint32_t after;  // the view
    QPDFObjGen og;
    bool map;  // else a font
  };
  std::vector<font_done> fonts_done_;  // by view
  std::size_t next_done_ = 0;
  std::set<QPDFObjGen> planned_fonts_, planned_maps_;
  std::map<QPDFObjGen, std::expected<extractor, std::string>> fonts_;
  std::map<QPDFObjGen, std::expected<std::shared_ptr<const Pdf_fonts::to_unicode_map>, std::string>> maps_;
  // The decoded text of a map, its memory kept from one map to the next.
  std::string map_data_;
  // The decoded bytes of the maps alive (held by a table, a font or the
  // cache), at most kMaxMapsHeld.
  std::shared_ptr<std::size_t> maps_held_ = std::make_shared<std::size_t>(0);
};

bool is_node(QPDFObjectHandle object) { return object.isDictionary() && object.hasKey("/Kids"); }

void document_reader::walk() {
  QPDFObjectHandle root = pdf_.getRoot().getKey("/Pages");
  // A catalog that names a node below the root: the root is above it, as
  // the reader finds it too.
  std::set<QPDFObjGen> climbed;
  while (root.isDictionary() && root.hasKey("/Parent") && climbed.insert(root.getObjGen()).second)
    root = root.getKey("/Parent");
  if (!is_node(root)) return;
  enter(root, root.isIndirect() ? id_of(root.getObjGen()) : fresh(), 1, -1);
  while (!stack_.empty()) {
    frame& top = stack_.back();
    if (top.next == top.count) {
      release(top.node);
      stack_.pop_back();
      continue;
    }
    if (!within()) throw file_refused{limit_passed(decoded_)};
    int index = top.next++;
    std::size_t depth = top.depth;
    int inherited = top.table;
    QPDFObjectHandle kid = top.kids.getArrayItem(index);
    object_id id = 0;  // none for a direct kid of a direct array: it is reached once
    if (kid.isIndirect()) {
      id = id_of(kid.getObjGen());
    } else if (top.array != 0) {
      auto [place, added] = places_.try_emplace({top.array, index}, 0);
      if (added) place->second = fresh();
      id = place->second;
    }
    if (entered_.contains(id))
      throw file_refused{id > 0 ? fmt::format("page tree node {} reached more than once", og_of(id).unparse(' '))
                                : std::string("page tree node reached more than once")};
    if (auto known = pages_.find(id); known != pages_.end()) {
      list(known->second, inherited);
      continue;
    }
    if (is_node(kid)) {
      enter(kid, id != 0 ? id : fresh(), depth + 1, inherited);
    } else if (kid.isDictionary()) {
      page_info page = page_of(kid);
      list(page, inherited);
      if (id != 0) pages_.emplace(id, std::move(page));
      if (kid.isIndirect()) release(id);
    }
  }
}

void document_reader::enter(QPDFObjectHandle node, object_id id, std::size_t depth, int inherited) {
  if (depth > kMaxPageTreeDepth) throw file_refused{fmt::format("page tree deeper than {} levels", kMaxPageTreeDepth)};
  entered_.insert(id);
  frame f;
  f.depth = depth;
  f.node = id;
  f.table = node.hasKey("/Resources") ? table_of(node.getKey("/Resources")) : inherited;
  f.kids = node.getKey("/Kids");
  if (f.kids.isIndirect()) f.array = id_of(f.kids.getObjGen());
  f.count = f.kids.isArray() ? f.kids.getArrayNItems() : 0;
  stack_.push_back(std::move(f));
}

document_reader::page_info document_reader::page_of(QPDFObjectHandle page) {
  page_info info;
  // An indirect content is known by its number, without reading it.
  QPDFObjectHandle contents = page.getKey("/Contents");
  if (contents.isIndirect()) {
    info.contents = id_of(contents.getObjGen());
  } else if (!contents.isNull()) {
    info.contents = fresh();
    direct_contents_.emplace(info.contents, contents);
  }
  if (page.hasKey("/Resources")) info.table = table_of(page.getKey("/Resources"));
  return info;
}

QPDFObjectHandle document_reader::contents_of(object_id id) {
  if (id > 0) return pdf_.getObject(og_of(id));
  auto direct = direct_contents_.find(id);
  return direct == direct_contents_.end() ? QPDFObjectHandle::newNull() : direct->second;
}

void document_reader::list(const page_info& page, int inherited) {
  int table = page.table >= 0 ? page.table : inherited >= 0 ? inherited : table_of(QPDFObjectHandle::newNull());
  auto next = static_cast<std::uint32_t>(views_.size());
  auto [first, added] = view_of_content_.try_emplace(page.contents, next);
  std::uint32_t v = first->second;
  if (!added && views_[v].table != table) v = other_views_.try_emplace({page.contents, table}, next).first->second;
  if (v == next) views_.push_back({page.contents, table, 0});
  ++views_[v].pages;
  listings_.push_back(v);
}

// The font table a resource dictionary gives, by what it is built from: an
// indirect /Font dictionary, or else the entries of a direct one (indirect
// fonts by their object).
int document_reader::table_of(QPDFObjectHandle resources) {
  QPDFObjectHandle fonts = resources.isDictionary() ? resources.getKey("/Font") : QPDFObjectHandle::newNull();
  std::string key;
  if (fonts.isIndirect()) {
    key = "F " + object_key(fonts);
  } else if (!fonts.isDictionary()) {
    key = fonts.isNull() ? "none" : "bad";
  } else {
    key = "D";
    for (auto& [name, font] : fonts.ditems()) {
      std::string value = font.unparse();  // an indirect font as its reference
      key += fmt::format(" {}:{}{}:{}", name.size(), name, value.size(), value);
    }
  }
  auto [it, added] = table_of_key_.try_emplace(std::move(key), static_cast<int>(tables_.size()));
  if (added) tables_.push_back({fonts, 0, nullptr});
  return it->second;
}

// Lets the reader drop an indirect object it holds parsed: what no later
// page needs.
void document_reader::release(object_id id) {
  if (id > 0) pdf_.replaceObject(og_of(id), QPDFObjectHandle::newNull());
}

// Finds the view after which each indirect font and ToUnicode map of the
// tables is needed no more: the last view of the last table that holds it.
// Only those are kept once made, and let go of after that view.
void document_reader::plan_fonts() {
  std::vector<std::uint32_t> last_view(tables_.size(), 0);
  for (std::uint32_t v = 0; v < views_.size(); ++v) last_view[views_[v].table] = v;
  std::map<QPDFObjGen, std::uint32_t> fonts, maps;
  auto note = [](std::map<QPDFObjGen, std::uint32_t>& last, QPDFObjGen og, std::uint32_t v) {
    auto [it, added] = last.try_emplace(og, v);
    if (!added) it->second = std::max(it->second, v);
  };
  for (std::size_t t = 0; t < tables_.size(); ++t) {
    if (tables_[t].views == 0) continue;
    try {
      if (!tables_[t].fonts.isDictionary()) continue;
      for (auto& [name, font] : tables_[t].fonts.ditems()) {
        if (font.isIndirect()) note(fonts, font.getObjGen(), last_view[t]);
        if (!font.isDictionary()) continue;
        QPDFObjectHandle map = font.getKey("/ToUnicode");
        if (map.isIndirect()) note(maps, map.getObjGen(), last_view[t]);
      }
    } catch (const std::exception&) {
      // what does not read here fails when its table is built
    }
  }
  for (auto [og, v] : fonts) {
    fonts_done_.push_back({v, og, false});
    planned_fonts_.insert(og);
  }
  for (auto [og, v] : maps) {
    fonts_done_.push_back({v, og, true});
    planned_maps_.insert(og);
  }
  std::ranges::sort(fonts_done_, {}, &font_done::after);
}

page_texts document_reader::read(documents_tally& tally) {
  // A content shown with other fonts too is recorded once, replayed for each.
  std::unordered_set<object_id> recorded;
  for (const auto& [key, v] : other_views_) recorded.insert(key.first);
  other_views_.clear();
  for (std::uint32_t v = 0; v < views_.size(); ++v) {
    ++tables_[views_[v].table].views;
    view_of_content_[views_[v].contents] = v;
    if (recorded.contains(views_[v].contents)) recordings_.plan(views_[v].contents);
  }
  recorded.clear();
  plan_fonts();
  if (!within()) throw file_refused{limit_passed(decoded_)};

  page_texts out;
  out.texts.reserve(views_.size());
  for (std::uint32_t at = 0; at < views_.size(); ++at) {
    const view& v = views_[at];
    std::string text = view_text(at, tally.allowance(v.pages));
    if (!tally.add_text(v.pages, text.size())) throw file_refused{documents_limit()};
    out.texts.push_back(std::move(text));
    if (view_of_content_[v.contents] == at) {
      release(v.contents);
      direct_contents_.erase(v.contents);
    }
    if (--tables_[v.table].views == 0) tables_[v.table] = {};
    for (; next_done_ < fonts_done_.size() && fonts_done_[next_done_].after == at; ++next_done_) {
      const font_done& done = fonts_done_[next_done_];
      if (done.map) maps_.erase(done.og);
      else fonts_.erase(done.og);
    }
    if (!within()) throw file_refused{limit_passed(decoded_)};
  }
  out.pages = std::move(listings_);
  return out;
}

std::string document_reader::view_text(std::uint32_t at, std::size_t limit) {
  const view& v = views_[at];
  table_plan& table = tables_[v.table];
  if (!table.built) table.built = build_font_extractors(table.fonts);
  page_text text(*table.built, limit);
  std::expected<void, std::string> read;
  if (v.contents == 0) {
    // no content
  } else if (recordings_.planned(v.contents)) {
    auto recorded = recordings_.take(v.contents, [&]() -> std::expected<std::string, std::string> {
      recorded_events events;
      auto r = read_content(at, events);
      if (!r) return std::unexpected(r.error());
      return events.take();
    });
    if (recorded)
      recorded_events::replay(*recorded, text);
    else
      read = std::unexpected(recorded.error());
  } else {
    read = read_content(at, text);
  }
  if (read && text.too_long()) throw file_refused{documents_limit()};
  if (!read) {
    Log::warn(fmt::format("Pdf_loader: operator parse failed: {}", read.error()));
    return "";
  }
  return text.take();
}

bool document_reader::released(object_id id, std::uint32_t at) const {
  auto last = view_of_content_.find(id);
  return (last != view_of_content_.end() && last->second < at) || released_streams_.contains(id);
}

// The object to read for `object` at view `at`: from the second opening of
// the file when this one let go of it.
QPDFObjectHandle document_reader::current(QPDFObjectHandle object, std::uint32_t at) {
  if (!object.isIndirect() || !released(id_of(object.getObjGen()), at)) return object;
  if (!second_) second_ = reopen_();
  return second_->getObject(object.getObjGen());
}

// Reads a view's content streams as one content, decoded a piece at a time,
// a line feed between two where the first does not end with one; hands the
// text events of its operators over to `to`, until it says to stop. Fails on
// anything that goes wrong with the content: a stream that does not decode,
// a content past kMaxDecoded bytes, one that does not parse, an object the
// reader cannot read. A stream that reads alone (the reader stands between
// operators before and after it) is recorded, and replayed where it is met
// alone again instead of being decoded again. Streams of an array that no
// later page names as its content are let go of after it.
std::expected<void, std::string> document_reader::read_content(std::uint32_t at, text_events& to) {
  std::set<object_id> read_streams;
  auto let_go = [&] {
    for (object_id id : read_streams) {
      auto last = view_of_content_.find(id);
      bool named_later = last != view_of_content_.end() && last->second > at;
      if (!named_later && !released(id, at) && released_streams_.insert(id).second) release(id);
    }
  };
  text_events* events = &to;  // where the reader's operators go
  try {
    Pdf_content::reader reader([&](const Pdf_content::operation& op) { return events->take(op); });
    std::size_t size = 0, streams = 0;
    bool past_limit = false;
    bool line_ended = true;  // by the stream before
    auto take = [&](std::string_view piece) {
      if (piece.size() > kMaxDecoded - size) {
        past_limit = true;
        return false;
      }
      size += piece.size();
      if (!piece.empty()) line_ended = piece.back() == '\n';
      return reader.feed(piece);
    };
    std::optional<std::string> last_name;
    // Reads the stream `item`, an item `id` of an array when above 0; false
    // once reading stops.
    auto read = [&](QPDFObjectHandle item, object_id id) -> bool {
      const stream_recordings::recording* known = id > 0 ? recordings_of_streams_.find(id) : nullptr;
      if (!known) {
        item = current(item, at);
        if (!item.isStream()) return true;
      }
      if (streams++ > 0 && !line_ended && !take("\n")) return false;
      line_ended = false;
      if (id > 0) read_streams.insert(id);
      last_name = "content stream object " + (id > 0 ? og_of(id).unparse(' ') : object_key(item));
      bool alone = id > 0 && reader.settled();
      if (known && alone) {
        if (known->decoded > kMaxDecoded - size) {
          past_limit = true;
          return false;
        }
        size += known->decoded;
        line_ended = true;
        return recorded_events::replay(known->events, to);
      }
      if (known) {
        item = current(item, at);
        if (!item.isStream()) return true;
      }
      std::optional<recording_events> recording;
      if (alone) events = &recording.emplace(to);
      struct restore {
        text_events*& events;
        text_events& to;
        ~restore() { events = &to; }
      } restored{events, to};
      std::size_t before = size;
      stream_sink sink(take);
      bool decoded = sink.pipe(item, qpdf_dl_specialized);
      if (sink.stopped()) return false;  // past the limit, or the reader is done
      if (!decoded) throw std::runtime_error(*last_name + ": errors while decoding");
      if (recording) {
        std::size_t stream_size = size - before;
        // Its last token ends at white space; what follows reads alone then.
        if (!line_ended && !take("\n")) return false;
        if (reader.settled()) recordings_of_streams_.keep(id, {recording->take(), stream_size});
      }
      return true;
    };
    QPDFObjectHandle contents = contents_of(views_[at].contents);
    if (contents.isStream()) {
      read(contents, 0);  // shared whole, it is read once for all its views
    } else if (contents.isArray()) {
      int n = contents.getArrayNItems();
      for (int i = 0; i < n; ++i) {
        QPDFObjectHandle item = contents.getArrayItem(i);
        if (!read(item, item.isIndirect() ? id_of(item.getObjGen()) : 0)) break;
      }
    }
    let_go();
    if (past_limit && streams == 1)
      return std::unexpected(fmt::format("{}: decodes to more than {} bytes", *last_name, kMaxDecoded));
    if (past_limit) return std::unexpected(fmt::format("page content decodes to more than {} bytes", kMaxDecoded));
    return reader.finish();
  } catch (const std::exception& e) {
    let_go();
    return std::unexpected(std::string(e.what()));
  }
}

std::shared_ptr<const font_table> document_reader::build_font_extractors(QPDFObjectHandle fonts) {
  auto table = std::make_shared<font_table>();
  if (fonts.isNull()) {
    Log::warn("Pdf_loader: no /Font entry in resources");
    return table;
  }
  if (!fonts.isDictionary()) {
    Log::warn("Pdf_loader: /Font is not a dictionary");
    return table;
  }
  for (auto& [name, font] : fonts.ditems()) {
    auto x = font.isIndirect() ? font_of_object(font) : read_font(font);
    if (x)
      table->emplace(name, std::move(*x));
    else
      Log::warn(fmt::format("Pdf_loader: font extractor failed for {}: {}", name, x.error()));
  }
  return table;
}

std::expected<extractor, std::string> document_reader::font_of_object(QPDFObjectHandle font) {
  QPDFObjGen og = font.getObjGen();
  if (!planned_fonts_.contains(og)) return read_font(font);
  auto it = fonts_.find(og);
  if (it == fonts_.end()) it = fonts_.emplace(og, read_font(font)).first;
  return it->second;
}

std::expected<extractor, std::string> document_reader::read_font(QPDFObjectHandle font) {
  try {
    if (!font.isDictionary()) return std::unexpected(std::string("font is not a dictionary"));
    Pdf_fonts::font_description d;
    QPDFObjectHandle subtype = font.getKey("/Subtype");
    d.composite = subtype.isName() && subtype.getName() == "/Type0";
    if (subtype.isName() && subtype.getName() == "/TrueType") d.base = Pdf_fonts::base_encoding::WinAnsi;
    if (QPDFObjectHandle map = font.getKey("/ToUnicode"); map.isStream()) {
      auto parsed = to_unicode(map);
      if (!parsed) return std::unexpected(parsed.error());
      d.to_unicode = *parsed;
    }
    QPDFObjectHandle encoding = font.getKey("/Encoding");
    if (auto base = base_of(encoding)) d.base = *base;
    if (encoding.isDictionary()) {
      if (auto base = base_of(encoding.getKey("/BaseEncoding"))) d.base = *base;
      d.differences = differences_of(encoding.getKey("/Differences"));
    }
    auto x = Pdf_fonts::text_extractor::make(d);
    if (!x) return std::unexpected(x.error());
    return std::make_shared<const Pdf_fonts::text_extractor>(std::move(*x));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::shared_ptr<const Pdf_fonts::to_unicode_map>, std::string> document_reader::to_unicode(
    QPDFObjectHandle stream) {
  QPDFObjGen og = stream.getObjGen();
  if (!planned_maps_.contains(og)) return read_map(stream);
  auto it = maps_.find(og);
  if (it == maps_.end()) it = maps_.emplace(og, read_map(stream)).first;
  return it->second;
}

// Decodes and reads a map, counted among the maps held while it lives.
std::expected<std::shared_ptr<const Pdf_fonts::to_unicode_map>, std::string> document_reader::read_map(
    QPDFObjectHandle stream) {
  if (auto read = to_unicode_data(stream, map_data_); !read) return std::unexpected(read.error());
  std::size_t size = map_data_.size();
  if (size > kMaxMapsHeld - *maps_held_)
    return std::unexpected(fmt::format("ToUnicode stream object {}: the maps in use would hold more than {} bytes",
                                       object_key(stream), kMaxMapsHeld));
  auto parsed = Pdf_fonts::to_unicode_map::parse(map_data_);
  if (!parsed) return std::unexpected(parsed.error());
  *maps_held_ += size;
  return std::shared_ptr<const Pdf_fonts::to_unicode_map>(
      new Pdf_fonts::to_unicode_map(std::move(*parsed)),
      [held = maps_held_, size](const Pdf_fonts::to_unicode_map* map) {
        *held -= size;
        delete map;
      });
}

// The reason the reader refused the file. A refusal for want of a password
// begins with "Encryption".
std::string open_failure() {
  try {
    throw;
  } catch (const QPDFExc& e) {
    std::string detail = e.getMessageDetail();
    if (e.getErrorCode() == qpdf_e_password) return "Encryption: the file needs a password (" + detail + ")";
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::shared_ptr<QPDFLogger> silent_logger() {
  auto logger = QPDFLogger::create();
  auto discard = logger->discard();
  logger->setInfo(discard);
  logger->setWarn(discard);
  logger->setError(discard);
  return logger;
}

// Has the reader read every object stream of the file through a compact
// copy of its objects (Pdf_filters::compact_object_stream), before it reads
// any of them. A stream that does not read here is left to fail as it will.
void compact_object_streams(QPDF& pdf) {
  for (int number : Pdf_xref::object_streams(pdf)) {
    try {
      Pdf_filters::compact_object_stream(pdf.getObjectByID(number, 0));
    } catch (const std::exception&) {
    }
  }
}

// The file opened by a reader of `readers`, which reads it from the file as
// it needs it; the reason when it does not open. `size` is set to the size of
// the file opened; a failure to tell it throws. What the reader holds for
// the cross-reference is watched in `decoded` from the start.
std::expected<open_readers::reader, std::string> open(const Document::admitted& file, Pdf_filters::budget& decoded,
                                                      open_readers& readers, std::int64_t& size) {
  auto fd = Document::open_regular_file(file.canonical);
  if (!fd) return std::unexpected(fd.error());
  Document::file_descriptor owned(*fd);
  auto measured = Document::file_size(owned.get(), file.canonical);
  if (!measured) throw std::runtime_error(measured.error());
  size = *measured;
  const auto bytes = static_cast<std::uint64_t>(size);
  decoded.set_limit(file_decoded_limit(bytes));
  decoded.watch_held([&readers] { return readers.held(); }, cross_reference_limit(bytes));
  decoded.set_objects_limit(Pdf_filters::budget::parsed::File, objects_limit(bytes));
  decoded.set_objects_limit(Pdf_filters::budget::parsed::Object_streams, stream_objects_limit(bytes));
  // The reader's messages name the file as the caller named it.
  auto source = Pdf_input::of_file(
      owned.release(), file.requested,
      [&decoded] {
        if (!decoded.check_held()) throw std::runtime_error(limit_passed(decoded));
      },
      [&decoded](std::size_t charge, std::size_t credit) {
        if (!decoded.charge_objects(Pdf_filters::budget::parsed::File, charge, credit))
          throw std::runtime_error(limit_passed(decoded));
      });
  auto pdf = readers.add();
  pdf->setLogger(silent_logger());
  pdf->setSuppressWarnings(true);
  struct opening {
    Pdf_filters::budget& decoded;
    explicit opening(Pdf_filters::budget& d) : decoded(d) { decoded.set_opening(true); }
    ~opening() {
      decoded.set_opening(false);
      decoded.settle();
    }
  };
  try {
    opening guard(decoded);
    pdf->processInputSource(source);
  } catch (const std::exception&) {
    return std::unexpected(open_failure());
  }
  // What the last cross-reference stream made, read from no stream.
  if (!decoded.check_held()) return std::unexpected(limit_passed(decoded));
  compact_object_streams(*pdf);
  return pdf;
}

// The texts of the pages of the file and its size, read while the reader
// holds the file, which it lets go of before the documents are made. Throws
// file_refused past a limit; a failure of the size query fails the load.
struct file_texts {
  page_texts texts;
  std::int64_t size = 0;
};
std::expected<file_texts, std::string> read_file(const Document::admitted& file, Pdf_filters::budget& decoded,
                                                 open_readers& readers) {
  // What the reader fails on once a stream of its own passed its limit
  // fails for that limit.
  auto stream_limited = [&](std::string why) {
    if (decoded.stream_limited()) why += fmt::format(": a stream decodes to more than {} bytes", kMaxDecoded);
    return why;
  };
  std::int64_t size = 0;
  auto pdf = open(file, decoded, readers, size);
  if (decoded.exceeded()) throw file_refused{limit_passed(decoded)};
  if (!pdf) return std::unexpected(stream_limited(pdf.error()));
  document_reader reader(**pdf, decoded, [&] {
    std::int64_t again = 0;
    auto second = open(file, decoded, readers, again);
    if (!second) throw std::runtime_error(second.error());
    return std::move(*second);
  });
  try {
    reader.walk();
  } catch (const std::exception& e) {
    if (decoded.stream_limited()) throw file_refused{stream_limited(e.what())};
    throw;
  }
  if (decoded.exceeded()) throw file_refused{limit_passed(decoded)};
  documents_tally tally(file, size);
  if (!tally.add_pages(reader.pages())) throw file_refused{documents_limit()};
  return file_texts{reader.read(tally), size};
}

// One document per page, each text moved into the last page that shows it.
std::vector<Document::t> documents_of(page_texts texts, const Document::admitted& file, std::int64_t size) {
  std::vector<std::uint32_t> left(texts.texts.size(), 0);
  for (std::uint32_t v : texts.pages) ++left[v];
  Document::Metadata keys = Document::Metadata::empty();
  keys.add_int("page", 0);
  Document::add_file_keys(keys, file.canonical, size, "application/pdf");
  std::vector<Document::t> docs;
  docs.reserve(texts.pages.size());
  for (std::size_t i = 0; i < texts.pages.size(); ++i) {
    std::uint32_t v = texts.pages[i];
    std::string content = --left[v] == 0 ? std::move(texts.texts[v]) : texts.texts[v];
    docs.push_back({std::move(content), keys, file.requested});
    docs.back().metadata.add_int("page", static_cast<std::int64_t>(i + 1));
  }
  return docs;
}

Document::load_result load_file(const Document::admitted& file) {
  open_readers readers;
  Pdf_filters::budget decoded(file_decoded_limit(0), kMaxDecoded);
  Pdf_filters::scope counted(decoded);
  std::expected<file_texts, std::string> read;
  try {
    read = read_file(file, decoded, readers);
  } catch (const file_refused& refused) {
    read = std::unexpected(refused.why);
  } catch (const std::exception& e) {
    // What the reader could not read for want of budget is refused for it.
    if (!decoded.exceeded()) return std::unexpected(std::string(e.what()));
    read = std::unexpected(limit_passed(decoded));
  }
  if (!read && read.error().starts_with("Encryption")) {
    Log::error(fmt::format("Pdf_loader: PDF is encrypted/password-protected: {}", file.canonical));
    return std::vector<Document::t>{};
  }
  if (!read) {
    Log::error(fmt::format("Pdf_loader: extraction failed for {}: {}", file.requested, read.error()));
    return std::vector<Document::t>{};
  }
  // What the reader held is freed: handed back before the documents are made.
  Memory::release_free();
  return documents_of(std::move(read->texts), file, read->size);
}

}  // namespace

Document::make_result make(const Workspace::t& workspace, std::string_view path) {
  return Document::make_loader("Pdf_loader", workspace, path, &load_file);
}

}  // namespace vey::Pdf_loader
