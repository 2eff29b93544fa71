// The record of memory operations over JSON objects that a runtime is given
// at creation: the foreign-call interface builds it over the memory store,
// the memory tools call it, and the runtime closes it at shutdown. Light on
// purpose: the runtime and the memory tools include it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/types/error.hpp"
#include "platform/json.hpp"

namespace vey {

// A memory object crosses it as the JSON object of its stored form. Every
// failure is Internal with the store's text. Which threads may call it is the
// store's to say. All operations are set by whoever builds one.
struct memory_json_service {
  // content; then optional summary, scope, metadata (a JSON object),
  // categories, source -> the stored object.
  std::function<Result<Json>(const std::string& content, const std::optional<std::string>& summary,
                             const std::optional<std::string>& scope, const std::optional<Json>& metadata,
                             const std::optional<std::vector<std::string>>& categories,
                             const std::optional<std::string>& source)>
      add;
  // scope, limit, query -> the objects found, in the store's order.
  std::function<Result<std::vector<Json>>(const std::optional<std::string>& scope,
                                          const std::optional<std::int64_t>& limit, const std::string& query)>
      search;
  std::function<Result<Json>(const Json& object)> update;
  std::function<Result<void>(const std::string& id)> delete_;
  std::function<Result<std::vector<Json>>(const std::optional<std::string>& scope,
                                          const std::optional<std::int64_t>& limit)>
      list_all;
  std::function<Result<std::optional<Json>>(const std::string& id)> get;
  std::function<Result<Json>(const Json& object)> upsert;
  std::function<void()> close;
  // limit, scope -> the store's index text.
  std::function<Result<std::string>(const std::optional<std::int64_t>& limit,
                                    const std::optional<std::string>& scope)>
      render_index;
};

}  // namespace vey
