// The HNSW kind of vector store. Each node's payload holds its document's
// content and metadata: the decimal length of the content, ":", the content,
// then the metadata's compact JSON (nothing when absent).
#include <charconv>

#include "platform/fiber.hpp"
#include "rag/vector_store_kinds.hpp"

namespace vey::Vector_store {

using Types::error_category;

namespace {

std::string pack(const doc& d) {
  std::string out = std::to_string(d.content.size());
  out += ':';
  out += d.content;
  if (d.metadata) out += d.metadata->dump();
  return out;
}

// The content and metadata of a payload; a payload of another form (from a
// file written elsewhere) is taken as content without metadata.
void unpack(std::string_view payload, doc& d) {
  std::size_t length = 0;
  auto colon = payload.find(':');
  auto [end, ec] = std::from_chars(payload.data(), payload.data() + (colon == std::string_view::npos ? 0 : colon), length);
  if (colon == std::string_view::npos || ec != std::errc{} || end != payload.data() + colon ||
      length > payload.size() - colon - 1) {
    d.content = std::string(payload);
    return;
  }
  d.content = std::string(payload.substr(colon + 1, length));
  d.metadata = json_string_to_doc(payload.substr(colon + 1 + length));
}

class Hnsw_store final : public t {
 public:
  explicit Hnsw_store(Hnsw::t index) : t(index.dimension()), index_(std::move(index)) {}

  Result<void> add_items(const std::vector<item>& items) override {
    return mutex_.with_write([&]() -> Result<void> {
      if (closed_) return std::unexpected(closed_error());
      return for_each_keeping_last_error(
          items, [&](const item& it) { return index_.insert(it.document.id, it.vector, pack(it.document)); });
    });
  }

  Result<std::vector<hit>> search_nearest(std::span<const double> query, std::int64_t k) override {
    return mutex_.with_read([&]() -> Result<std::vector<hit>> {
      if (closed_) return std::unexpected(closed_error());
      std::vector<hit> hits;
      for (auto& n : index_.search(query, k)) {
        hit h;
        unpack(index_.payload(n.id), h.document);
        h.document.id = std::move(n.id);
        h.score = 1.0 - n.distance;
        hits.push_back(std::move(h));
      }
      return hits;
    });
  }

  Result<void> delete_ids(const std::vector<std::string>& ids) override {
    return mutex_.with_write([&]() -> Result<void> {
      if (closed_) return std::unexpected(closed_error());
      return for_each_keeping_last_error(ids, [&](const std::string& id) { return index_.delete_(id); });
    });
  }

  Result<bool> holds(std::string_view id) override {
    return mutex_.with_read([&]() -> Result<bool> {
      if (closed_) return std::unexpected(closed_error());
      return index_.contains(id);
    });
  }

  void close_store() override {
    mutex_.with_write([&] {
      index_.close();
      closed_ = true;
    });
  }

 private:
  Fiber_mutex mutex_;
  Hnsw::t index_;        // guarded by mutex_
  bool closed_ = false;  // guarded by mutex_
};

}  // namespace

std::shared_ptr<t> make_hnsw_store(Hnsw::t index) { return std::make_shared<Hnsw_store>(std::move(index)); }

}  // namespace vey::Vector_store
