/*
 * Wraps a typed memory service in a record of callbacks that speak JSON. The callbacks share one
 * const service through a shared pointer, so it lives as long as the last of them. A call decodes
 * its JSON object where it takes one, runs the service operation and mostly passes the outcome
 * through convert, which maps a value to JSON and an error to Internal. Opening a store by path
 * makes the service first and then wraps it the same way.
 */
#include "ffi/vey_capi_memory.hpp"

#include "memory/sqlite_memory.hpp"

namespace vey::Vey_capi {

namespace {

using Vey_memory::Memory_error::to_string;
using Vey_memory::Memory_object;

Types::error_category internal(std::string text) { return Types::error_category::Internal{std::move(text)}; }

// The store's value through `f`, or Internal with the store's error text.
template <class T, class F>
auto convert(Vey_memory::Memory_result<T> r, F&& f) -> Result<std::decay_t<std::invoke_result_t<F, T&>>> {
  if (!r) return std::unexpected(internal(to_string(r.error())));
  // The decayed return type makes the answer a value of its own even when f returns a reference
  // into r, which ends with this call.
  return f(*r);
}

std::vector<Json> to_json_list(const std::vector<Memory_object>& objects) {
  std::vector<Json> out;
  out.reserve(objects.size());
  for (const auto& m : objects) out.push_back(m.to_json());
  return out;
}

Json to_json(const Memory_object& m) { return m.to_json(); }

// A value that is not an object gives an empty list, not an error.
Types::json_pairs pairs_of(const Json& object) {
  Types::json_pairs pairs;
  if (object.is_object())
    for (const auto& member : object.as_object()) pairs.push_back(member);
  return pairs;
}

}  // namespace

memory_json_service memory_json_of_service(Vey_memory::Memory_service store) {
  auto s = std::make_shared<const Vey_memory::Memory_service>(std::move(store));
  memory_json_service j;
  j.add = [s](const auto& content, const auto& summary, const auto& scope, const std::optional<Json>& metadata,
              const auto& categories, const auto& source) -> Result<Json> {
    // Keeps two cases apart for the store: absent metadata stays nullopt, while metadata that is
    // present but not an object arrives as an empty list of pairs.
    std::optional<Types::json_pairs> pairs;
    if (metadata) pairs = pairs_of(*metadata);
    return convert(s->add(content, summary, scope, pairs, categories, source), to_json);
  };
  j.search = [s](const auto& scope, const auto& limit, const std::string& query) -> Result<std::vector<Json>> {
    return convert(s->search(std::nullopt, scope, limit, query), to_json_list);
  };
  // Builds a callback from a pointer to a service member, so that update and upsert share one
  // path. Both captures are copies because the callback outlives this function.
  auto decoded = [s](auto operation) {
    return [s, operation](const Json& json) -> Result<Json> {
      auto object = Memory_object::of_json(json);
      if (!object) return std::unexpected(internal(object.error()));
      return convert(((*s).*operation)(*object), to_json);
    };
  };
  j.update = decoded(&Vey_memory::Memory_service::update);
  j.upsert = decoded(&Vey_memory::Memory_service::upsert);
  j.delete_ = [s](const std::string& id) -> Result<void> {
    auto r = s->delete_(id);
    // There is no value to convert on success, so the error is mapped by hand in the same form.
    if (!r) return std::unexpected(internal(to_string(r.error())));
    return {};
  };
  j.list_all = [s](const auto& scope, const auto& limit) -> Result<std::vector<Json>> {
    return convert(s->list_all(scope, limit), to_json_list);
  };
  j.get = [s](const std::string& id) -> Result<std::optional<Json>> {
    // An id the store does not hold is a success with an empty optional; only a store error
    // becomes a failure.
    return convert(s->get(id), [](const std::optional<Memory_object>& m) -> std::optional<Json> {
      if (!m) return std::nullopt;
      return m->to_json();
    });
  };
  j.close = [s] { s->close(); };
  j.render_index = [s](const auto& limit, const auto& scope) -> Result<std::string> {
    return s->render_index(limit, scope);
  };
  return j;
}

std::expected<memory_json_service, std::string> memory_service_of_store(const std::string& path) {
  auto store = Vey_memory::Sqlite_memory::make_service(path);
  if (!store) return std::unexpected(to_string(store.error()));
  return memory_json_of_service(std::move(*store));
}

}  // namespace vey::Vey_capi
