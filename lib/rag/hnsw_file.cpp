// The index file: "HNSW", the version as a big-endian 32-bit integer, then
// the index in little-endian fixed-width fields:
//   i64 dimension, m, m0, ef_construction, ef_search; u8 metric (0 Cosine,
//   1 L2); i64 next internal id, node count, entry slot (-1: none), max level;
//   per node in slot order: id (u64 length, bytes), i64 level, u8 deleted,
//   dimension f64 values, payload (u64 length, bytes), and for each layer 0
//   to level its links (u64 count, u32 slots).
// Reading checks every count against what the file can still hold and every
// link, level and id against the graph, so a damaged file is refused rather
// than believed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "rag/hnsw.hpp"

namespace vey::Hnsw {

using Types::error_category;

namespace {

constexpr char kMagic[4] = {'H', 'N', 'S', 'W'};
constexpr std::int32_t kVersion = 1;
// Far above any drawn level (about 53 at most for m >= 2).
constexpr std::int64_t kMaxLevel = 1 << 16;

// Builds the file image in memory. Fields are appended with no tags or padding, so the order of
// calls is the format, and the decoder has to read in the same order with the same widths.
class writer {
 public:
  void bytes(const void* p, std::size_t n) { out_.append(static_cast<const char*>(p), n); }
  template <class T>
  void fixed(T value) {
    // The value's bytes are copied as they lie in memory, which matches the file's byte order only
    // on a little-endian host; elsewhere the build stops here.
    static_assert(std::endian::native == std::endian::little, "the file is little-endian");
    bytes(&value, sizeof value);
  }
  void text(const std::string& s) {
    fixed<std::uint64_t>(s.size());
    bytes(s.data(), s.size());
  }
  std::string& out() { return out_; }

 private:
  std::string out_;
};

// Reads fixed-width fields from a buffer; the first overrun or bad value is
// kept and every later read answers zero.
class reader {
 public:
  // Holds a view, so the buffer must outlive the reader. pos_ never passes the end of the data,
  // which keeps remaining() from wrapping below zero.
  explicit reader(std::string_view data) : data_(data) {}

  template <class T>
  T fixed() {
    T value{};
    // take has already moved pos_ past the field, so the copy starts one field back: an 8-byte
    // read at 8 leaves pos_ at 16 and copies from 8. memcpy is used because fields lie at
    // unaligned offsets.
    if (take(sizeof value)) std::memcpy(&value, data_.data() + pos_ - sizeof value, sizeof value);
    return value;
  }
  std::string text(std::string_view what) {
    auto n = fixed<std::uint64_t>();
    if (!ok()) return {};
    // Tested before the string is built, so a damaged length cannot ask for a huge allocation.
    if (n > remaining()) {
      fail(fmt::format("{} length {} exceeds the file", what, n));
      return {};
    }
    std::string s(data_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  // A count of items of at least `item_size` bytes each that the rest of the
  // file must hold.
  std::uint64_t count(std::uint64_t item_size, std::string_view what) {
    auto n = fixed<std::uint64_t>();
    // Dividing the rest avoids the overflow that n * item_size could have. With 10 bytes left and
    // 4-byte items, 2 passes and 3 fails. A failed count comes back as 0, so a caller may size a
    // container from it directly.
    if (ok() && item_size > 0 && n > remaining() / item_size) fail(fmt::format("{} count {} exceeds the file", what, n));
    return ok() ? n : 0;
  }
  void fail(std::string message) {
    // Later failures follow from the first, so only the first message is kept.
    if (error_.empty()) error_ = std::move(message);
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  // Either the whole field is available and pos_ moves past it, or nothing is consumed and the
  // reader stays failed.
  bool take(std::size_t n) {
    if (!ok()) return false;
    if (n > remaining()) {
      fail("unexpected end of file");
      return false;
    }
    pos_ += n;
    return true;
  }
  std::string_view data_;
  std::size_t pos_ = 0;
  std::string error_;
};

// Reads errno, so it must run before any other call that may change it.
std::string errno_text(const std::string& what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// Writes the whole buffer to a new owner-only file beside `path`, then
// renames it over `path`.
std::expected<void, std::string> write_file(const std::string& path, const std::string& data) {
  // The temporary file shares the target's directory, and so its file system, which rename needs
  // in order to replace the target in one step. mkostemp fills in the X's in place, so tmp then
  // holds the real name.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("cannot create a file beside", path));
  auto fail = [&](const std::string& what) {
    // The message is made first because close and unlink may overwrite errno.
    std::string message = errno_text(what, tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(message);
  };
  std::size_t written = 0;
  while (written < data.size()) {
    // write may accept fewer bytes than asked, so the loop goes on from what was taken; an
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot write");
    written += static_cast<std::size_t>(n);
  }
  // The contents are flushed before the rename, so that the name does not come to point at data
  // that never reached the disk.
  if (::fsync(fd) != 0) return fail("cannot sync");
  // Closing can still report a write error. This path does not use the fail helper, which would
  // close the descriptor a second time.
  if (::close(fd) != 0) {
    std::string message = errno_text("cannot close", tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(message);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string message = errno_text("cannot rename the new file to", path);
    ::unlink(tmp.c_str());
    return std::unexpected(message);
  }
  return {};
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  std::error_code ec;
  // Directories, pipes and devices are turned away before opening. With the error code overload a
  // missing path gives false instead of throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return std::unexpected("not a regular file: " + path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errno_text("cannot open", path));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(errno_text("cannot read", path));
  return data;
}

}  // namespace

// A friend of the index, so it reaches the private arrays directly. encode and decode mirror each
// other field by field: a change to one needs the same change in the other and a new version
// number.
struct file_access {
  static std::string encode(const t& index) {
    writer w;
    w.bytes(kMagic, sizeof kMagic);
    auto version = static_cast<std::uint32_t>(kVersion);
    // Shifting out the bytes makes the version big-endian whatever the host: 1 becomes 0, 0, 0, 1.
    unsigned char be[4] = {static_cast<unsigned char>(version >> 24), static_cast<unsigned char>(version >> 16),
                           static_cast<unsigned char>(version >> 8), static_cast<unsigned char>(version)};
    w.bytes(be, sizeof be);
    for (std::int64_t v : {index.dimension_, index.m_, index.m0_, index.ef_construction_, index.ef_search_})
      w.fixed(v);
    w.fixed<std::uint8_t>(index.metric_ == metric::Cosine ? 0 : 1);
    w.fixed(index.next_id_);
    w.fixed<std::int64_t>(index.slot_count());
    w.fixed<std::int64_t>(index.entry_point_ ? static_cast<std::int64_t>(*index.entry_point_) : -1);
    w.fixed<std::int64_t>(index.max_level_);
    // Nodes go out in slot order, tombstones included, because links and the entry point are
    // stored as slot numbers and stay valid only if each node gets its old slot back.
    for (std::uint32_t slot = 0; slot < index.slot_count(); ++slot) {
      w.text(index.names_[slot]);
      w.fixed<std::int64_t>(index.levels_[slot]);
      w.fixed<std::uint8_t>(index.deleted_[slot]);
      w.bytes(index.vectors_.data() + slot * index.dim(), index.dim() * sizeof(double));
      w.text(index.payloads_[slot]);
      for (int layer = 0; layer <= index.levels_[slot]; ++layer) {
        const auto& links = index.list(slot, layer);
        w.fixed<std::uint64_t>(links.size());
        for (std::uint32_t x : links) w.fixed(x);
      }
    }
    // out() returns a reference, so without the move the whole image would be copied.
    return std::move(w.out());
  }

  // The index in `data` (after the header), or a text saying what is wrong.
  static std::expected<t, std::string> decode(std::string_view data) {
    reader r(data);
    std::int64_t params[5];
    for (auto& p : params) p = r.fixed<std::int64_t>();
    auto metric_code = r.fixed<std::uint8_t>();
    auto next_id = r.fixed<std::int64_t>();
    auto count = r.fixed<std::int64_t>();
    auto entry = r.fixed<std::int64_t>();
    auto max_level = r.fixed<std::int64_t>();
    if (!r.ok()) return std::unexpected(r.error());

    auto [dimension, m, m0, ef_construction, ef_search] = params;
    if (metric_code > 1) return std::unexpected(fmt::format("unknown metric {}", metric_code));
    auto created = t::create(dimension, m, ef_construction, ef_search,
                             metric_code == 0 ? metric::Cosine : metric::L2);
    // create reports bad parameters as Invalid_input, the alternative taken here; std::get would
    // throw on another one.
    if (!created) return std::unexpected(std::get<error_category::Invalid_input>(created.error()).message);
    t index = std::move(*created);
    // create derives m0 from m, and the layer-0 storage is sized by it, so the stored value serves
    // only as a cross-check.
    if (m0 != index.m0_) return std::unexpected(fmt::format("m0 {} does not match m {}", m0, m));
    // The fewest bytes a node takes: id length, level, flag, values, payload
    // length, one link count.
    const std::uint64_t dim = static_cast<std::uint64_t>(dimension);
    // Must precede the next line: it keeps dim * sizeof(double) from overflowing, and the buffer
    // for one node's values from outgrowing the file. For dimension 4 a node then takes at least
    // 65 bytes, so 6500 remaining bytes allow at most 100 nodes.
    if (dim > r.remaining() / sizeof(double)) return std::unexpected(fmt::format("dimension {} exceeds the file", dimension));
    const std::uint64_t node_bytes = 8 + 8 + 1 + dim * sizeof(double) + 8 + 8;
    if (count < 0 || static_cast<std::uint64_t>(count) > r.remaining() / node_bytes ||
        count > std::numeric_limits<std::uint32_t>::max() - 1)
      return std::unexpected(fmt::format("node count {} exceeds the file", count));
    // The first slot's internal id is the counter minus the node count, which must not be
    // negative.
    if (next_id < count) return std::unexpected(fmt::format("id counter {} below the node count {}", next_id, count));

    std::vector<double> values(dim);
    for (std::int64_t slot = 0; slot < count && r.ok(); ++slot) {
      std::string id = r.text("id");
      auto level = r.fixed<std::int64_t>();
      auto deleted = r.fixed<std::uint8_t>();
      for (double& v : values) v = r.fixed<double>();
      std::string payload = r.text("payload");
      // After an overrun the fields read as zero or empty, so stopping here reports the overrun
      // and not some false complaint about the node.
      if (!r.ok()) break;
      // Each layer needs at least its link count.
      if (level < 0 || level > kMaxLevel || static_cast<std::uint64_t>(level) >= r.remaining() / 8)
        return std::unexpected(fmt::format("node {}: level {} out of range", slot, level));
      if (deleted > 1) return std::unexpected(fmt::format("node {}: bad deleted flag {}", slot, deleted));
      // Names map to one slot each; a repeated id would leave the earlier node unreachable by
      // name.
      if (index.contains(id)) return std::unexpected(fmt::format("duplicate id '{}'", id));
      // Appends at the end, so the new node's slot equals the loop counter.
      index.append_node(std::move(id), static_cast<int>(level), values, std::move(payload));
      auto s = static_cast<std::uint32_t>(slot);
      if (deleted) {
        index.deleted_[s] = 1;
        // size() depends on this count, and the entry point check below relies on size().
        ++index.deleted_count_;
      }
      for (int layer = 0; layer <= level && r.ok(); ++layer) {
        auto n = r.count(sizeof(std::uint32_t), "link");
        // set_list accepts no more than max_edges(layer) ids, so this has to come before it.
        if (n > index.max_edges(layer))
          return std::unexpected(fmt::format("node {}: {} links on layer {}", slot, n, layer));
        std::vector<std::uint32_t> links(n);
        for (auto& x : links) x = r.fixed<std::uint32_t>();
        // Links may name nodes that are not read yet, so their targets are checked only after the
        // loop.
        index.set_list(s, layer, links);
      }
    }
    if (!r.ok()) return std::unexpected(r.error());
    if (r.remaining() != 0) return std::unexpected(fmt::format("{} bytes after the index", r.remaining()));

    // Links must reach existing nodes present on their layer.
    for (std::uint32_t s = 0; s < index.slot_count(); ++s)
      for (int layer = 0; layer <= index.levels_[s]; ++layer)
        for (std::uint32_t x : index.list(s, layer))
          if (x >= index.slot_count() || index.levels_[x] < layer)
            return std::unexpected(fmt::format("node {}: bad link to {} on layer {}", s, x, layer));
    if (entry < -1 || entry >= count) return std::unexpected(fmt::format("entry point {} out of range", entry));
    // A search descends from the entry point, so it must be live and no live node may lie above
    // it; tombstones may. With no entry point, the level must be -1 and every node deleted.
    if (entry >= 0) {
      auto e = static_cast<std::uint32_t>(entry);
      if (index.deleted_[e] || index.levels_[e] != max_level)
        return std::unexpected(fmt::format("entry point {} is deleted or not on level {}", entry, max_level));
      for (std::uint32_t s = 0; s < index.slot_count(); ++s)
        if (!index.deleted_[s] && index.levels_[s] > max_level)
          return std::unexpected(fmt::format("node {} lies above the entry point", s));
      index.entry_point_ = e;
      index.max_level_ = static_cast<int>(max_level);
    } else if (max_level != -1 || index.size() != 0) {
      return std::unexpected(std::string("live nodes without an entry point"));
    }
    // The stored counter may exceed the node count, since it runs on across close.
    index.next_id_ = next_id;
    return index;
  }
};

Result<void> t::save(const std::string& path) const {
  auto written = write_file(path, file_access::encode(*this));
  if (!written) return std::unexpected(error_category::Internal{"HNSW.save: " + written.error()});
  return {};
}

Result<t> t::load(const std::string& path) {
  auto data = read_file(path);
  if (!data) return std::unexpected(error_category::Internal{"HNSW.load: " + data.error()});
  if (data->size() < 4) return std::unexpected(error_category::Internal{"HNSW.load: unexpected end of file"});
  // Compared as soon as four bytes exist, so a short file of another kind is reported as bad magic
  // and not as truncated.
  if (std::memcmp(data->data(), kMagic, 4) != 0) return std::unexpected(error_category::Internal{"HNSW.load: bad magic"});
  if (data->size() < 8) return std::unexpected(error_category::Internal{"HNSW.load: unexpected end of file"});
  const auto* b = reinterpret_cast<const unsigned char*>(data->data() + 4);
  // Each byte is widened to unsigned first, since shifting a promoted int by 24 could reach its
  // sign bit.
  auto version = static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
                                           static_cast<std::uint32_t>(b[2]) << 8 | b[3]);
  if (version != kVersion)
    return std::unexpected(error_category::Internal{fmt::format("HNSW.load: unsupported version {}", version)});
  auto index = file_access::decode(std::string_view(*data).substr(8));
  if (!index) return std::unexpected(error_category::Internal{"HNSW.load: " + index.error()});
  return std::move(*index);
}

}  // namespace vey::Hnsw
