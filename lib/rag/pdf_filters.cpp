#include "rag/pdf_filters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFStreamFilter.hh>
#include <stdexcept>
#include <utility>
#include <vector>

#include "rag/pdf_object_cost.hpp"
#include "rag/pdf_object_stream.hpp"
#include "rag/pdf_xref.hpp"

namespace vey::Pdf_filters {

namespace {

// The budget of the load on this thread. The reader calls the decoders
// synchronously on the thread that asked it to decode, and `scope` restores
// the previous value, so nothing here outlives one load.
thread_local budget* t_budget = nullptr;
thread_local std::uint64_t t_decoded = 0;
thread_local std::size_t t_most_held = 0;

[[noreturn]] void refuse(const budget& spent) {
  if (spent.held_passed())
    throw std::runtime_error(fmt::format("the cross-reference would take more than {} bytes", spent.held_limit()));
  for (auto from : {budget::parsed::File, budget::parsed::Object_streams})
    if (spent.objects(from).passed)
      throw std::runtime_error(
          fmt::format("the objects would take the reader more than {} bytes", spent.objects(from).limit));
  throw std::runtime_error(fmt::format("streams decode to more than {} bytes", spent.limit()));
}

// What every pipeline of ours is besides: one whose next is not hands its
// output to the reader or the loader, the end of the stream's decoding.
struct ours {
  std::size_t filters = 0;  // of the chain from this pipeline's filter to its end
};
bool last(const Pipeline* next) { return dynamic_cast<const ours*>(next) == nullptr; }

// The filters a filter whose output goes to `next` ends a chain of, that
// filter counted. Each stage calls the next from its own calls, so a chain
// takes stack for each: one past max_filters is refused before it is built.
std::size_t chain_of(const Pipeline* next) {
  const auto* after = dynamic_cast<const ours*>(next);
  std::size_t filters = (after ? after->filters : 0) + 1;
  if (filters > max_filters) throw std::runtime_error(filters_refusal());
  return filters;
}

// `p`, one of ours, as a pipeline of a filter that ends a chain of `filters`.
Pipeline* of_chain(Pipeline* p, std::size_t filters) {
  dynamic_cast<ours&>(*p).filters = filters;
  return p;
}

// A stream starts decoding: what the reader may build from the one before
// is built by now.
void begin_stream() {
  if (t_budget) t_budget->settle();
}

// The end of a stream's decoding, once `next` has finished.
void end_stream(const Pipeline* next) {
  if (t_budget && last(next)) t_budget->settle();
}

// Hands a stage's output on to the next stage, counted first in the budget;
// `produced` counts what the stage has produced of its stream. While the
// reader opens the file, what the last stage hands on is a cross-reference
// stream's entries, of two bytes or more each.
void pass_on(Pipeline* next, const unsigned char* data, std::size_t size, std::size_t& produced) {
  if (size == 0) return;
  t_decoded += size;
  if (t_budget) {
    if (!t_budget->charge(size)) refuse(*t_budget);
    if (t_budget->opening() && last(next) && !t_budget->predict(size * Pdf_xref::bytes_per_stream_byte))
      refuse(*t_budget);
    if (!t_budget->check_held()) refuse(*t_budget);
  }
  next->write(data, size);
  produced += size;
  if (t_budget && produced > t_budget->stream_limit()) {
    t_budget->note_stream_limited();
    throw std::runtime_error(fmt::format("stream decodes to more than {} bytes", t_budget->stream_limit()));
  }
}

// Appends `data` to `buffer` in pieces, calling `full` whenever the buffer
// reaches `capacity` bytes (`full` empties it).
template <class Full>
void fill(std::vector<unsigned char>& buffer, std::size_t capacity, const unsigned char* data, std::size_t size,
          Full full) {
  for (std::size_t i = 0; i < size;) {
    std::size_t n = std::min(size - i, capacity - buffer.size());
    buffer.insert(buffer.end(), data + i, data + i + n);
    i += n;
    if (buffer.size() == capacity) full();
  }
}

// A decoding stage: its output gathered in pieces of up to 64 KiB, each
// handed on counted. Memory is taken as output comes: a stage of a long
// chain that produces nothing costs nothing.
class stage : public Pipeline, public ours {
 public:
  stage(const char* name, Pipeline* next) : Pipeline(name, next) {}

  void finish() override {
    end();
    flush();
    getNext()->finish();
    end_stream(getNext());
  }

 protected:
  // Called by finish before the last output is handed on.
  virtual void end() {}

  void put(unsigned char c) {
    out_.push_back(c);
    if (out_.size() == kPiece) flush();
  }
  void put(const unsigned char* data, std::size_t size) { fill(out_, kPiece, data, size, [this] { flush(); }); }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;

  void flush() {
    pass_on(getNext(), out_.data(), out_.size(), produced_);
    out_.clear();
  }

  std::vector<unsigned char> out_;
  std::size_t produced_ = 0;
};

// A stage that reads its input a byte at a time: `Decoder::take` answers
// false at the end of the data, after which the rest is ignored.
template <class Decoder>
class byte_stage : public stage {
 public:
  using stage::stage;

  void write(const unsigned char* data, std::size_t size) override {
    for (std::size_t i = 0; i < size && !done_; ++i) done_ = !static_cast<Decoder*>(this)->take(data[i]);
  }

 private:
  bool done_ = false;
};

// What the reader's own inflater produces, counted.
class counted final : public Pipeline {
 public:
  explicit counted(Pipeline* next) : Pipeline("counted", next) {}
  void write(const unsigned char* data, std::size_t size) override { pass_on(getNext(), data, size, produced_); }
  void finish() override {
    getNext()->finish();
    end_stream(getNext());
  }

 private:
  std::size_t produced_ = 0;
};

// The reader's inflater, made at the first byte: it takes its buffers when
// it is made, which a long chain of stages that see no data need not pay.
class inflater final : public Pipeline, public ours {
 public:
  explicit inflater(Pipeline* next) : Pipeline("inflater", next), counted_(next) {}
  void write(const unsigned char* data, std::size_t size) override {
    if (!flate_) flate_ = std::make_unique<Pl_Flate>("stream inflate", &counted_, Pl_Flate::a_inflate);
    flate_->write(data, size);
  }
  void finish() override {
    if (flate_) flate_->finish();
    else counted_.finish();
  }

 private:
  counted counted_;
  std::unique_ptr<Pl_Flate> flate_;
};

// ---------------------------------------------------------------------------
// Predictors

struct predictor_parms {
  long long predictor = 1;  // 1 none, 2 TIFF, 10..15 PNG
  long long columns = 1;
  long long colors = 1;
  long long bits = 8;  // per component
};

// Bytes of one row of samples; fails past max_predictor_row.
std::size_t row_bytes(const predictor_parms& p) {
  if (p.columns < 1 || p.colors < 1) throw std::runtime_error("predictor with no columns or colors");
  bool png = p.predictor >= 10;
  bool bits_ok = png ? (p.bits == 1 || p.bits == 2 || p.bits == 4 || p.bits == 8 || p.bits == 16)
                     : (p.bits >= 1 && p.bits <= 16);
  if (!bits_ok) throw std::runtime_error(fmt::format("predictor with {} bits per component", p.bits));
  unsigned __int128 bits = static_cast<unsigned __int128>(p.columns) * static_cast<unsigned __int128>(p.colors) *
                           static_cast<unsigned __int128>(p.bits);
  unsigned __int128 bytes = (bits + 7) / 8;
  if (bytes > max_predictor_row)
    throw std::runtime_error(fmt::format("predictor row longer than {} bytes", max_predictor_row));
  return static_cast<std::size_t>(bytes);
}

// Rows of samples, each decoded as it completes; a last partial row is
// completed with zeros.
class row_stage : public stage {
 public:
  row_stage(Pipeline* next, std::size_t row_size) : stage("predictor", next), row_size_(row_size) {}

  void write(const unsigned char* data, std::size_t size) override {
    if (size > 0 && row_.capacity() < row_size_) row_.reserve(row_size_);
    fill(row_, row_size_, data, size, [this] { emit(); });
  }

 protected:
  // Decodes `row_` (row_size_ bytes) in place; answers where its output
  // starts.
  virtual std::size_t decode() = 0;

  std::vector<unsigned char> row_;

 private:
  void end() override {
    if (row_.empty()) return;
    row_.resize(row_size_, 0);
    emit();
  }
  void emit() {
    std::size_t start = decode();
    put(row_.data() + start, row_size_ - start);
    row_.clear();
  }

  std::size_t row_size_;
};

// PNG: each row starts with its filter type.
class png_stage final : public row_stage {
 public:
  png_stage(Pipeline* next, std::size_t bytes, std::size_t pixel_bytes)
      : row_stage(next, bytes + 1), bytes_(bytes), pixel_(pixel_bytes) {}

 private:
  std::size_t decode() override {
    unsigned char* cur = row_.data() + 1;
    const std::size_t n = bytes_;
    if (previous_.empty()) previous_.assign(n, 0);
    unsigned type = row_[0];
    for (std::size_t i = 0; i < n; ++i) {
      int left = i >= pixel_ ? cur[i - pixel_] : 0;
      int up = previous_[i];
      int corner = i >= pixel_ ? previous_[i - pixel_] : 0;
      int add = 0;
      switch (type) {
        case 1: add = left; break;
        case 2: add = up; break;
        case 3: add = (left + up) / 2; break;
        case 4: {
          int p = left + up - corner, pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - corner);
          add = pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
          break;
        }
        default: break;  // 0, and types no encoder writes, read as none
      }
      cur[i] = static_cast<unsigned char>(cur[i] + add);
    }
    std::copy(cur, cur + n, previous_.begin());
    return 1;
  }

  std::size_t bytes_;
  std::vector<unsigned char> previous_;  // the row before; taken at the first row
  std::size_t pixel_;
};

// TIFF predictor 2: each sample is the difference from the same component of
// the pixel before it in the row.
class tiff_stage final : public row_stage {
 public:
  tiff_stage(Pipeline* next, std::size_t bytes, const predictor_parms& p)
      : row_stage(next, bytes),
        bits_(static_cast<unsigned>(p.bits)),
        colors_(static_cast<std::size_t>(p.colors)),
        samples_(static_cast<std::size_t>(p.columns * p.colors)) {}

 private:
  std::size_t decode() override {
    const unsigned mask = (1u << bits_) - 1;
    last_.assign(colors_, 0u);
    std::size_t bit = 0;
    for (std::size_t s = 0; s < samples_; ++s, bit += bits_) {
      unsigned& last = last_[s % colors_];
      last = (last + read(bit)) & mask;
      write(bit, last);
    }
    if (bit % 8 != 0) row_[bit / 8] &= static_cast<unsigned char>(0xFF00u >> (bit % 8));  // after the last sample
    return 0;
  }
  unsigned read(std::size_t bit) const {
    unsigned v = 0;
    for (unsigned k = 0; k < bits_; ++k, ++bit) v = v << 1 | (row_[bit / 8] >> (7 - bit % 8) & 1u);
    return v;
  }
  void write(std::size_t bit, unsigned v) {
    for (unsigned k = bits_; k-- > 0; ++bit) {
      unsigned char m = static_cast<unsigned char>(0x80u >> (bit % 8));
      row_[bit / 8] = static_cast<unsigned char>((v >> k & 1u) ? row_[bit / 8] | m : row_[bit / 8] & ~m);
    }
  }

  unsigned bits_;
  std::size_t colors_, samples_;
  std::vector<unsigned> last_;  // per component
};

// ---------------------------------------------------------------------------
// Decoders

// LZW with codes of 9 to 12 bits, 256 clearing the table and 257 ending the
// data; with early change, codes widen one entry sooner.
class lzw_stage final : public byte_stage<lzw_stage> {
 public:
  lzw_stage(Pipeline* next, bool early) : byte_stage("lzw", next), early_(early ? 1 : 0) {
    for (unsigned i = 0; i < 256; ++i) length_[i] = 1;
  }

  bool take(unsigned char b) {
    bits_ = bits_ << 8 | b;
    for (held_ += 8; held_ >= width_;) {
      held_ -= width_;
      if (!code(static_cast<unsigned>(bits_ >> held_) & ((1u << width_) - 1))) return false;
    }
    bits_ &= (1u << held_) - 1;
    return true;
  }

 private:
  static constexpr unsigned kClear = 256, kEnd = 257, kSize = 4096;

  void reset() {
    next_ = 258;
    width_ = 9;
    previous_ = kNone;
  }

  // Decodes one code; false at the end of the data.
  bool code(unsigned c) {
    if (c == kClear) {
      reset();
      return true;
    }
    if (c == kEnd) return false;
    unsigned first;
    if (c < next_) {
      first = out(c);
    } else if (c == next_ && previous_ != kNone) {
      first = out(previous_);
      put(static_cast<unsigned char>(first));
    } else {
      throw std::runtime_error("LZW code out of range");
    }
    if (previous_ != kNone && next_ < kSize) {
      prefix_[next_] = static_cast<std::uint16_t>(previous_);
      suffix_[next_] = static_cast<unsigned char>(first);
      length_[next_] = static_cast<std::uint16_t>(length_[previous_] + 1);
      ++next_;
      if (next_ + early_ >= (1u << width_) && width_ < 12) ++width_;
    }
    previous_ = c;
    return true;
  }

  // Puts the string of a code; answers its first byte.
  unsigned out(unsigned c) {
    if (c < 256) {
      put(static_cast<unsigned char>(c));
      return c;
    }
    std::size_t n = length_[c];
    for (std::size_t k = n; k-- > 0; c = prefix_[c]) string_[k] = c < 256 ? static_cast<unsigned char>(c) : suffix_[c];
    put(string_, n);
    return string_[0];
  }

  static constexpr unsigned kNone = ~0u;
  unsigned early_;
  unsigned next_ = 258, width_ = 9, previous_ = kNone;
  std::uint32_t bits_ = 0;
  unsigned held_ = 0;
  std::uint16_t prefix_[kSize] = {};
  unsigned char suffix_[kSize] = {};
  std::uint16_t length_[kSize] = {};
  unsigned char string_[kSize] = {};
};

// RunLength: a length byte n, then n + 1 bytes as they are (n < 128), one
// byte 257 - n times (n > 128), or the end (128).
class run_length_stage final : public byte_stage<run_length_stage> {
 public:
  explicit run_length_stage(Pipeline* next) : byte_stage("runlength", next) {}

  bool take(unsigned char b) {
    if (literal_ > 0) {
      put(b);
      --literal_;
    } else if (repeat_ > 0) {
      for (unsigned k = 0; k < repeat_; ++k) put(b);
      repeat_ = 0;
    } else if (b < 128) {
      literal_ = b + 1u;
    } else if (b > 128) {
      repeat_ = 257u - b;
    } else {
      return false;
    }
    return true;
  }

 private:
  unsigned literal_ = 0, repeat_ = 0;
};

bool is_white(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == 0; }

// ASCIIHex: pairs of hex digits, white space ignored, ">" ending the data;
// an odd last digit stands for its high half.
class hex_stage final : public byte_stage<hex_stage> {
 public:
  explicit hex_stage(Pipeline* next) : byte_stage("asciihex", next) {}

  bool take(unsigned char c) {
    if (is_white(c)) return true;
    if (c == '>') return false;
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) throw std::runtime_error("character out of range in ASCIIHex data");
    if (high_ < 0) {
      high_ = v;
    } else {
      put(static_cast<unsigned char>(high_ << 4 | v));
      high_ = -1;
    }
    return true;
  }

 private:
  void end() override {
    if (high_ >= 0) put(static_cast<unsigned char>(high_ << 4));
  }
  int high_ = -1;
};

// ASCII85: groups of five characters from "!" to "u" for four bytes, "z" for
// four zero bytes, "~>" ending the data; a last partial group gives one byte
// fewer than its characters.
class base85_stage final : public byte_stage<base85_stage> {
 public:
  explicit base85_stage(Pipeline* next) : byte_stage("ascii85", next) {}

  bool take(unsigned char c) {
    if (tilde_) {
      if (c != '>') throw std::runtime_error("broken end of ASCII85 data");
      return false;
    }
    if (is_white(c)) return true;
    if (c == '~') {
      tilde_ = true;
    } else if (c == 'z') {
      if (count_ != 0) throw std::runtime_error("z inside an ASCII85 group");
      static constexpr unsigned char zeros[4] = {};
      put(zeros, 4);
    } else if (c >= '!' && c <= 'u') {
      group_[count_++] = static_cast<unsigned char>(c - '!');
      if (count_ == 5) emit(4);
    } else {
      throw std::runtime_error("character out of range in ASCII85 data");
    }
    return true;
  }

 private:
  void end() override {
    if (count_ == 0) return;
    std::size_t bytes = count_ - 1;
    while (count_ < 5) group_[count_++] = 84;
    emit(bytes);
  }
  void emit(std::size_t bytes) {
    std::uint64_t v = 0;
    for (unsigned char d : group_) v = v * 85 + d;
    unsigned char out[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    put(out, bytes);
    count_ = 0;
  }

  unsigned char group_[5] = {};
  std::size_t count_ = 0;
  bool tilde_ = false;
};

// ---------------------------------------------------------------------------
// Filters as the reader asks for them

// Flate or LZW, with the predictor of the stream's parameters.
class predicted_filter final : public QPDFStreamFilter {
 public:
  explicit predicted_filter(bool lzw) : lzw_(lzw) {}

  bool setDecodeParms(QPDFObjectHandle parms) override {
    if (!parms.isDictionary()) return true;
    for (auto [key, value] : parms.ditems()) {
      long long* field = key == "/Predictor" ? &p_.predictor
                         : key == "/Columns" ? &p_.columns
                         : key == "/Colors" ? &p_.colors
                         : key == "/BitsPerComponent" ? &p_.bits
                         : lzw_ && key == "/EarlyChange" ? &early_
                                                         : nullptr;
      if (!field) continue;
      if (!value.isInteger()) return false;
      *field = value.getIntValue();
    }
    bool predictor_known = p_.predictor == 1 || p_.predictor == 2 || (p_.predictor >= 10 && p_.predictor <= 15);
    return predictor_known && (early_ == 0 || early_ == 1);
  }

  Pipeline* getDecodePipeline(Pipeline* next) override {
    begin_stream();
    std::size_t filters = chain_of(next);
    if (p_.predictor >= 10) {
      std::size_t bytes = row_bytes(p_);
      std::size_t pixel = static_cast<std::size_t>((p_.colors * p_.bits + 7) / 8);
      next = add(std::make_unique<png_stage>(next, bytes, pixel), filters);
    } else if (p_.predictor == 2) {
      next = add(std::make_unique<tiff_stage>(next, row_bytes(p_), p_), filters);
    }
    if (lzw_) return add(std::make_unique<lzw_stage>(next, early_ == 1), filters);
    return add(std::make_unique<inflater>(next), filters);
  }

 private:
  Pipeline* add(std::unique_ptr<Pipeline> p, std::size_t filters) {
    pipes_.push_back(std::move(p));
    return of_chain(pipes_.back().get(), filters);
  }

  bool lzw_;
  predictor_parms p_;
  long long early_ = 1;
  std::vector<std::unique_ptr<Pipeline>> pipes_;
};

// A decoder without parameters.
template <class Stage, bool specialized>
class plain_filter final : public QPDFStreamFilter {
 public:
  Pipeline* getDecodePipeline(Pipeline* next) override {
    begin_stream();
    std::size_t filters = chain_of(next);
    stage_ = std::make_unique<Stage>(next);
    return of_chain(stage_.get(), filters);
  }
  bool isSpecializedCompression() override { return specialized; }

 private:
  std::unique_ptr<Stage> stage_;
};

// Our decoders by the names a stream's /Filter gives them, abbreviations
// included; null for a name that is not ours.
std::shared_ptr<QPDFStreamFilter> decoder(std::string_view name) {
  if (name == "/FlateDecode" || name == "/Fl") return std::make_shared<predicted_filter>(false);
  if (name == "/LZWDecode" || name == "/LZW") return std::make_shared<predicted_filter>(true);
  if (name == "/RunLengthDecode" || name == "/RL") return std::make_shared<plain_filter<run_length_stage, true>>();
  if (name == "/ASCIIHexDecode" || name == "/AHx") return std::make_shared<plain_filter<hex_stage, false>>();
  if (name == "/ASCII85Decode" || name == "/A85") return std::make_shared<plain_filter<base85_stage, false>>();
  return nullptr;
}

// ---------------------------------------------------------------------------
// Object streams

constexpr const char* kObjectStreamFilter = "/VeyObjectStream";

// The objects of an object stream rewritten as they come, what the reader
// will build for them charged to the budget's objects as their text settles
// (Pdf_object_cost), each pair of the header predicted as what the reader may
// add for it; the rewritten data are handed on at the end.
class compacting final : public Pipeline, public ours {
 public:
  compacting(Pipeline* next, std::uint64_t count, std::uint64_t first)
      : Pipeline("objects", next), objects_(count, first) {}

  void write(const unsigned char* data, std::size_t size) override {
    objects_.feed({reinterpret_cast<const char*>(data), size});
    charge();
  }
  void finish() override {
    objects_.finish();
    charge();
    for (const std::string* part : {&objects_.header(), &objects_.body()})
      if (!part->empty()) getNext()->write(reinterpret_cast<const unsigned char*>(part->data()), part->size());
    getNext()->finish();
    end_stream(getNext());
  }

 private:
  void charge() {
    if (!t_budget) return;
    constexpr auto from = budget::parsed::Object_streams;
    std::size_t pairs = objects_.pairs();
    if (pairs > predicted_) {
      if (!t_budget->predict((pairs - predicted_) * Pdf_xref::bytes_per_header_pair)) refuse(*t_budget);
      if (!t_budget->charge_objects(from, (pairs - predicted_) * Pdf_object_cost::stream_object_bytes, 0))
        refuse(*t_budget);
      predicted_ = pairs;
    }
    // A few KiB at a time: what an object gives back once parsed is given
    // back after what it was charged was held to the limit.
    for (std::size_t settled = objects_.settled(); scanned_ < settled;) {
      std::size_t n = std::min<std::size_t>(settled - scanned_, 4096);
      auto cost = cost_.feed(std::string_view(objects_.body()).substr(scanned_, n), true);
      scanned_ += n;
      if (!t_budget->charge_objects(from, cost.charge, cost.credit)) refuse(*t_budget);
    }
  }

  Pdf_object_stream::compactor objects_;
  Pdf_object_cost::scanner cost_{Pdf_object_cost::scanner::text::Objects};
  std::size_t scanned_ = 0, predicted_ = 0;
};

// The filters of an object stream followed by the rewriting of its objects:
// its parameters hold the stream's own filters and their parameters, its
// number of objects and the offset of the first.
class object_stream_filter final : public QPDFStreamFilter {
 public:
  bool setDecodeParms(QPDFObjectHandle parms) override {
    QPDFObjectHandle names = parms.getKey("/Filters"), each = parms.getKey("/Parms");
    QPDFObjectHandle count = parms.getKey("/N"), first = parms.getKey("/First");
    if (!names.isArray() || !each.isArray() || names.getArrayNItems() != each.getArrayNItems() ||
        !count.isInteger() || !first.isInteger() || count.getIntValue() < 0 || first.getIntValue() < 0)
      return false;
    if (static_cast<std::size_t>(names.getArrayNItems()) > max_filters) return false;
    count_ = static_cast<std::uint64_t>(count.getIntValue());
    first_ = static_cast<std::uint64_t>(first.getIntValue());
    for (int i = 0; i < names.getArrayNItems(); ++i) {
      auto filter = decoder(names.getArrayItem(i).getName());
      if (!filter || !filter->setDecodeParms(each.getArrayItem(i))) return false;
      specialized_ = specialized_ || filter->isSpecializedCompression();
      filters_.push_back(std::move(filter));
    }
    return true;
  }

  Pipeline* getDecodePipeline(Pipeline* next) override {
    begin_stream();
    compacting_ = std::make_unique<compacting>(next, count_, first_);
    Pipeline* p = compacting_.get();
    for (auto it = filters_.rbegin(); it != filters_.rend(); ++it) p = (*it)->getDecodePipeline(p);
    return p;
  }
  bool isSpecializedCompression() override { return specialized_; }

 private:
  std::uint64_t count_ = 0, first_ = 0;
  std::vector<std::shared_ptr<QPDFStreamFilter>> filters_;
  bool specialized_ = false;
  std::unique_ptr<compacting> compacting_;
};

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* name : {"/FlateDecode", "/LZWDecode", "/RunLengthDecode", "/ASCIIHexDecode", "/ASCII85Decode"})
      QPDF::registerStreamFilter(name, [name] { return decoder(name); });
    QPDF::registerStreamFilter(kObjectStreamFilter, [] { return std::make_shared<object_stream_filter>(); });
  });
}

}  // namespace

bool budget::charge(std::size_t bytes) {
  used_ += bytes;
  return used_ <= limit_;
}

void budget::watch_held(std::function<std::size_t()> held, std::size_t limit) {
  held_ = std::move(held);
  held_limit_ = limit;
}

bool budget::check_held() {
  if (held_passed_ || !held_) return !held_passed_;
  std::size_t now = held_();
  t_most_held = std::max(t_most_held, now);
  held_passed_ = now > held_limit_ || predicted_ > held_limit_ - now;
  return !held_passed_;
}

bool budget::charge_objects(parsed from, std::size_t charge, std::size_t credit) {
  objects_tally& t = tally(from);
  t.count += charge;
  t.most = std::max(t.most, t.count);
  t.count -= std::min(credit, t.count);
  t.passed = t.passed || t.count > t.limit;
  return !t.passed;
}

bool budget::predict(std::size_t bytes) {
  predicted_ += bytes;
  return check_held();
}

scope::scope(budget& spent) : previous_(t_budget) {
  install();
  t_budget = &spent;
}

scope::~scope() { t_budget = previous_; }

std::uint64_t bytes_decoded_for_tests() { return t_decoded; }
std::size_t most_held_for_tests() { return std::exchange(t_most_held, 0); }

std::string filters_refusal() { return fmt::format("stream with more than {} filters", max_filters); }

bool names_too_many_filters(QPDFObjectHandle stream) {
  QPDFObjectHandle filter = stream.getDict().getKey("/Filter");
  return filter.isArray() && static_cast<std::size_t>(filter.getArrayNItems()) > max_filters;
}

bool compact_object_stream(QPDFObjectHandle stream) {
  install();
  if (!stream.isStream()) return false;
  QPDFObjectHandle dict = stream.getDict();
  QPDFObjectHandle count = dict.getKey("/N"), first = dict.getKey("/First");
  if (!count.isInteger() || !first.isInteger() || count.getIntValue() < 0 || first.getIntValue() < 0) return false;
  // The stream's filters and their parameters, as the reader pairs them.
  QPDFObjectHandle filter = dict.getKey("/Filter"), parms = dict.getKey("/DecodeParms");
  std::vector<QPDFObjectHandle> names;
  if (filter.isName()) names.push_back(filter);
  else if (filter.isArray()) names = filter.getArrayAsVector();
  else if (!filter.isNull()) return false;
  std::vector<QPDFObjectHandle> each;
  if (parms.isArray()) each = parms.getArrayAsVector();
  else if (names.size() == 1 && parms.isDictionary()) each.push_back(parms);
  else if (!parms.isNull()) return false;
  if (each.empty()) each.assign(names.size(), QPDFObjectHandle::newNull());
  if (each.size() != names.size()) return false;
  // A chain too long is rewritten all the same: the rewritten stream is then
  // refused before any of its filters is made.
  if (names.size() <= max_filters)
    for (auto& name : names)
      if (!name.isName() || !decoder(name.getName())) return false;
  QPDFObjectHandle rewritten = QPDFObjectHandle::newDictionary();
  rewritten.replaceKey("/Filters", QPDFObjectHandle::newArray(names));
  rewritten.replaceKey("/Parms", QPDFObjectHandle::newArray(each));
  rewritten.replaceKey("/N", count);
  rewritten.replaceKey("/First", first);
  dict.replaceKey("/Filter", QPDFObjectHandle::newName(kObjectStreamFilter));
  dict.replaceKey("/DecodeParms", rewritten);
  dict.replaceKey("/First", QPDFObjectHandle::newInteger(0));
  return true;
}

}  // namespace vey::Pdf_filters
