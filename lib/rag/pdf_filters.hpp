// The PDF reader's stream decoders (Flate, LZW, RunLength, ASCIIHex and
// ASCII85, with the PNG and TIFF predictors), ours in place of the reader's
// own so that every byte each filter stage produces is counted: the decoders
// charge it to the budget of the load running on the calling thread, whatever
// stream the reader decodes (page content, fonts, and the object and
// cross-reference streams it decodes for itself while it parses).
//
// The decoders are registered with the reader for the whole process on the
// first `scope`; outside a scope they decode without counting. A stream whose
// predictor rows pass `max_predictor_row` bytes does not decode: building its
// decoder fails with a message that says so; so does a stream of more than
// `max_filters` filters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class QPDFObjectHandle;

namespace vey::Pdf_filters {

// The longest predictor row a stream may have (1 MiB).
inline constexpr std::size_t max_predictor_row = 1 << 20;

// The most filters one stream may name. Each stage of a chain calls the
// next as it decodes, so a chain takes the stack of the decoding thread
// for each of its filters: a stream that names more does not decode, its
// decoder refused before any stage is built, with `filters_refusal()`.
inline constexpr std::size_t max_filters = 32;
std::string filters_refusal();
// Whether the /Filter of `stream` names more than max_filters filters.
bool names_too_many_filters(QPDFObjectHandle stream);

// Bytes one load may have decoded: `limit` over every stage of every
// stream, `stream_limit` from any one stage of one stream. Once the budget
// is spent, each decoder fails at its next byte, and so does the reader's
// decoding of that stream; `exceeded` stays true. A stage past the stream
// limit fails its stream only.
//
// Beside it, once watched, what the reader holds for the file's
// cross-reference: read again at each piece a stage hands on and wherever
// the load checks it, with what the stream being decoded may add once the
// reader builds entries from it (while the reader opens the file, every
// byte a stream decodes to, at Pdf_xref::bytes_per_stream_byte; in an
// object stream, each pair of its header, at Pdf_xref::bytes_per_header_pair).
// Past `held_limit`, the decoders fail as past the limit.
class budget {
 public:
  budget(std::size_t limit, std::size_t stream_limit) : limit_(limit), stream_limit_(stream_limit) {}

  // Counts `bytes` more; false once the total passes the limit.
  bool charge(std::size_t bytes);
  bool exceeded() const { return used_ > limit_ || held_passed_ || objects_passed(); }
  // Whether a stage of some stream passed the stream limit.
  bool stream_limited() const { return stream_limited_; }
  void note_stream_limited() { stream_limited_ = true; }
  std::size_t used() const { return used_; }
  std::size_t limit() const { return limit_; }
  // The limit once it depends on what is known later (a file's size).
  void set_limit(std::size_t limit) { limit_ = limit; }
  std::size_t stream_limit() const { return stream_limit_; }

  // Watches what the reader holds for the cross-reference, as `held` reads
  // it, at most `limit` bytes.
  void watch_held(std::function<std::size_t()> held, std::size_t limit);
  // Reads what the reader holds again; false once that, with what the
  // stream being decoded may add, passed the held limit (for good).
  bool check_held();
  bool held_passed() const { return held_passed_; }
  std::size_t held_limit() const { return held_limit_; }
  // Whether the reader is opening the file: the streams it decodes then are
  // its cross-reference streams.
  void set_opening(bool opening) { opening_ = opening; }
  bool opening() const { return opening_; }
  // What the stream being decoded may add to what the reader holds, once
  // decoded; a new stream starts from nothing.
  bool predict(std::size_t bytes);
  void settle() { predicted_ = 0; }

  // What the reader builds for the objects it parses, charged before it
  // parses them (Pdf_object_cost), at most a limit for those it parses from
  // the file's text (`parsed::File`) and another for those of its object
  // streams (`parsed::Object_streams`), whose text is compressed. Past
  // either, `exceeded` is true for good, and the decoders fail as past the
  // budget.
  enum class parsed { File, Object_streams };
  struct objects_tally {
    std::size_t count = 0;
    std::size_t most = 0;  // the highest count
    std::size_t limit = SIZE_MAX;
    bool passed = false;
  };
  void set_objects_limit(parsed from, std::size_t limit) { tally(from).limit = limit; }
  // Counts `charge` more and `credit` less; false once the count passed its
  // limit.
  bool charge_objects(parsed from, std::size_t charge, std::size_t credit);
  const objects_tally& objects(parsed from) const { return from == parsed::File ? file_objects_ : stream_objects_; }
  bool objects_passed() const { return file_objects_.passed || stream_objects_.passed; }

 private:
  std::size_t limit_;
  std::size_t stream_limit_;
  std::size_t used_ = 0;
  bool stream_limited_ = false;
  std::function<std::size_t()> held_;
  std::size_t held_limit_ = 0;
  std::size_t predicted_ = 0;
  bool held_passed_ = false;
  bool opening_ = false;
  objects_tally& tally(parsed from) { return from == parsed::File ? file_objects_ : stream_objects_; }
  objects_tally file_objects_, stream_objects_;
};

// Makes `spent` the budget of the decoders running on this thread while the
// scope lives (the reader decodes on the thread that calls it); the budget
// before it comes back at its end. Registers the decoders on first use.
class scope {
 public:
  explicit scope(budget& spent);
  ~scope();
  scope(const scope&) = delete;
  scope& operator=(const scope&) = delete;

 private:
  budget* previous_;
};

// Bytes the decoders have produced on the calling thread since it started,
// counted or not.
std::uint64_t bytes_decoded_for_tests();
// The most the watched readers were seen to hold for a cross-reference on
// the calling thread since the last call.
std::size_t most_held_for_tests();

// Makes the reader read the objects of `stream`, an object stream of the
// file, from a compact copy made as its data decode (Pdf_object_stream): so
// padding costs its decoding only, and the copy is all the reader holds of the
// data while it parses them. Every stage's output is counted as for any
// stream; what the reader will build for the objects is charged to the
// budget's objects as the copy grows, as for objects parsed from the file
// (Pdf_object_cost). Past the budget the stream does not decode. Rewrites the
// stream's dictionary: /Filter, /DecodeParms and /First. False, leaving it as
// it is, for a stream with a filter that is not ours or a /N or /First that is
// no integer from 0.
bool compact_object_stream(QPDFObjectHandle stream);

}  // namespace vey::Pdf_filters
