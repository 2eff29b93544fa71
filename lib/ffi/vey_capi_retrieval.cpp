// Retrieval handlers: documents added to the interface's store of a runtime,
// and invocations answered with what that store holds.
#include "ffi/vey_capi_retrieval.hpp"

#include <charconv>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "ffi/guard.hpp"
#include "ffi/vey_capi.hpp"
#include "ffi/vey_capi_handlers.hpp"
#include "ffi/vey_capi_reply.hpp"
#include "ffi/vey_capi_vec.hpp"
#include "runtime/runtime.hpp"

namespace vey::Vey_capi {

namespace {

// Stores documents with their vectors and answers agent queries from them. An add parses the
// request, embeds the contents, finds or makes the store, numbers the documents that came without
// an id and adds them in one batch; a query hands the runtime whichever store the table holds, or
// null before the first add. The table g_stores keeps, per runtime id, a shared store and the next
// document number. Its mutex is held for table access only, not while a store is created or asked.
// Releasing a runtime's entry also drops its number.
struct store_entry {
  std::shared_ptr<Vector_store::t> store;
  std::int64_t next_document_number = 0;
};

std::mutex g_stores_mutex;
std::map<int, store_entry> g_stores;  // guarded by g_stores_mutex

// A document of an add request; an absent id is given one later.
struct requested_document {
  std::optional<std::string> id;
  std::string content;
  std::optional<Json> metadata;
};

// An array gives one document per element: an object its "id" (when a text),
// "content" (when a text, else "") and "metadata" (when present, null
// included); a text is the content; any other value its compact JSON as
// content. Any other request gives none.
std::vector<requested_document> requested_documents(const Json& request) {
  std::vector<requested_document> docs;
  if (!request.is_array()) return docs;
  for (const Json& element : request.as_array()) {
    requested_document d;
    if (element.is_object()) {
      if (const Json* id = element.find("id"); id && id->is_string()) d.id = id->as_string();
      if (const Json* content = element.find("content"); content && content->is_string())
        d.content = content->as_string();
      if (const Json* metadata = element.find("metadata")) d.metadata = *metadata;
    } else if (element.is_string()) {
      d.content = element.as_string();
    } else {
      d.content = element.dump();
    }
    docs.push_back(std::move(d));
  }
  return docs;
}

// 0, or -2 (embedding failed), -3 (no vectors), -4 (the store refused);
// throws for every other failure.
int add_documents(Runtime::t& rt, int runtime_id, const std::string& documents_json) {
  auto request = Json::parse(documents_json);
  // Thrown failures are caught by capture in do_add_documents, which traces the text and answers
  // -5.
  if (!request) throw std::runtime_error(request.error());
  auto docs = requested_documents(*request);
  // Nothing to add is a success, and it is settled before embedding, so no store is made. A
  // request that is not an array ends here too.
  if (docs.empty()) return 0;

  std::vector<std::string> contents;
  for (const auto& d : docs) contents.push_back(d.content);
  auto vectors = Runtime::embed(rt, contents);
  if (!vectors) return -2;
  if (vectors->empty()) return -3;
  // The first vector sets the dimension of a newly made store: 768 numbers give a store of
  // dimension 768. The emptiness test above must come first, since front() needs an element.
  auto store = ensure_vector_store(rt, runtime_id, static_cast<std::int64_t>(vectors->front().size()));
  // Vector i belongs to document i, so with 3 documents and 2 vectors the loop below would read
  // past the end. Surplus vectors are ignored.
  if (vectors->size() < docs.size()) throw std::runtime_error("fewer vectors than documents");

  std::vector<std::string> given;
  std::size_t missing = 0;
  for (const auto& d : docs) d.id ? given.push_back(*d.id) : (void)++missing;
  // The ids given in the request are passed along because the store does not hold them yet and
  // could not report a clash.
  auto fresh = fresh_document_ids(runtime_id, *store, missing, given);
  std::vector<Vector_store::item> items;
  // The index next moves only for documents without an id. With ids a, none, b, none, the second
  // document takes fresh[0] and the fourth fresh[1], which uses up exactly the ids asked for.
  for (std::size_t i = 0, next = 0; i < docs.size(); ++i)
    items.push_back({.document = {docs[i].id ? std::move(*docs[i].id) : std::move(fresh[next++]),
                                  std::move(docs[i].content), std::move(docs[i].metadata)},
                     .vector = std::move((*vectors)[i])});
  return Vector_store::add(*store, items) ? 0 : -4;
}

// Optionally signed decimal digits; anything else gives 4.
std::int64_t top_k_of(std::string_view text) {
  // std::from_chars accepts a minus sign but not a plus sign, so "+5" needs its sign removed to
  // give 5.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t k = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), k);
  // Reading must reach the end of the text: "12a" stops before the a and gives 4, as does a number
  // too large for 64 bits.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return 4;
  return k;
}

}  // namespace

std::shared_ptr<Vector_store::t> interface_vector_store(int runtime_id) {
  std::lock_guard lock(g_stores_mutex);
  auto it = g_stores.find(runtime_id);
  // The pointer is copied under the lock, so the caller's store stays open even if the entry is
  // released right afterwards.
  return it == g_stores.end() ? nullptr : it->second.store;
}

std::shared_ptr<Vector_store::t> ensure_vector_store(Runtime::t& runtime, int runtime_id, std::int64_t dimension) {
  // The lock is not held from this lookup to the entry below, so calls for one runtime must not
  // overlap; add_documents keeps to this by running on the runtime's worker.
  if (auto existing = interface_vector_store(runtime_id)) return existing;
  std::shared_ptr<Vector_store::t> store = runtime.vector_store;
  if (!store) {
    auto extension = vec_extension_path();
    if (!extension) throw std::runtime_error(extension.error());
    auto created = Vector_store::create(":memory:", *extension, dimension);
    if (!created) throw std::runtime_error(error_json_text(created.error()));
    store = std::move(*created);
  }
  std::lock_guard lock(g_stores_mutex);
  // Sets the store alone, so a document number already kept in the entry survives.
  g_stores[runtime_id].store = store;
  return store;
}

std::vector<std::string> fresh_document_ids(int runtime_id, Vector_store::t& store, std::size_t count,
                                            const std::vector<std::string>& taken) {
  const std::unordered_set<std::string> in_request(taken.begin(), taken.end());
  std::int64_t next = 0;
  {
    std::lock_guard lock(g_stores_mutex);
    next = g_stores[runtime_id].next_document_number;
  }
  std::vector<std::string> ids;
  // With the counter at 3, count 2 and doc_4 already in the store, the loop gives doc_3 and doc_5
  // and leaves the counter at 6.
  while (ids.size() < count) {
    std::string id = "doc_" + std::to_string(next++);
    if (in_request.contains(id)) continue;
    auto held = Vector_store::contains(store, id);
    if (!held) throw std::runtime_error(error_json_text(held.error()));
    if (!*held) ids.push_back(std::move(id));
  }
  std::lock_guard lock(g_stores_mutex);
  // Saved before the documents are added, so a refused add leaves a gap in the numbers. If asking
  // the store throws, the counter keeps its old value.
  g_stores[runtime_id].next_document_number = next;
  return ids;
}

void release_vector_store(int runtime_id) {
  std::shared_ptr<Vector_store::t> store;
  {
    std::lock_guard lock(g_stores_mutex);
    auto it = g_stores.find(runtime_id);
    if (it == g_stores.end()) return;
    store = std::move(it->second.store);
    g_stores.erase(it);
  }
  // Released outside the lock: the last holder closes the database.
}

int do_add_documents(int runtime_id, const std::string& documents_json) {
  if (!get_state(runtime_id)) return -1;
  auto reply = dispatch(runtime_id, [&](worker& w) {
    auto added = capture([&] { return add_documents(w.runtime(), runtime_id, documents_json); });
    if (!added) fd_log("[do_add_documents] EXCEPTION: " + added.error());
    // The codes 0 and -2 to -4 come from add_documents; -5 stands for an exception or, below, for
    // a dispatch without an answer.
    return added ? *added : -5;
  });
  return reply ? *reply : -5;
}

std::string do_invoke_with_rag(int runtime_id, const std::string& agent_id, const std::string& query,
                               const std::string& top_k) {
  if (!get_state(runtime_id)) return R"({"error":"runtime handle not found"})";
  const std::int64_t k = top_k_of(top_k);
  // Looked up before dispatching; this pointer keeps the store alive until the reply is there.
  auto store = interface_vector_store(runtime_id);
  auto reply = dispatch(runtime_id, [&](worker& w) {
    auto answered = capture([&] {
      auto result = Runtime::invoke_with_rag(w.runtime(), agent_id, query, k, store);
      // The error is itself JSON and is escaped to fit into a string: ["Internal","boom"] becomes
      // {"error":"[\"Internal\",\"boom\"]"}.
      if (!result) return R"({"error":")" + json_escape(error_json_text(result.error())) + "\"}";
      return Types::llm_response_to_json(result->invocation.response).dump();
    });
    return answered ? std::move(*answered) : R"({"error":"exception: )" + json_escape(answered.error()) + "\"}";
  });
  return reply ? std::move(*reply) : std::string(no_response_reply);
}

}  // namespace vey::Vey_capi
