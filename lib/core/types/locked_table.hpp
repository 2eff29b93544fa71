// A hash table guarded by its own fiber mutex, reached only through the four
// operations below, each of which holds the mutex for one table step.
//
// Thread safety: every operation may be called from any thread at any time;
// the mutex excludes the other threads too. It is not re-entrant: the
// function given to htbl_iter must not call an operation on the same table
// (it would wait for itself).
//
// Failures: lookups and walks take the mutex in read mode, changes in write
// mode (see Fiber_mutex). A failure raised inside a walk's function releases
// the mutex and reaches the caller; the table stays usable. A failure inside
// a change (only exhausted memory, or a throwing hash, key or value) poisons
// the table: that operation and every later one on the table throw
// Poisoned_mutex carrying it. Waiting for the mutex throws Cancelled when the
// calling thread's stop token asks to stop; the table is then unchanged.
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "platform/fiber.hpp"

namespace vey::Types {

struct locked_table_access;

template <class K, class V, class Hash = std::hash<K>>
class locked_table {
 public:
  // `initial_size`: the buckets to start with.
  explicit locked_table(std::size_t initial_size = 16) : tbl_(initial_size) {}
  locked_table(const locked_table&) = delete;
  locked_table& operator=(const locked_table&) = delete;

 private:
  friend struct locked_table_access;

  std::unordered_map<K, V, Hash> tbl_;  // guarded by mutex_
  Fiber_mutex mutex_;
};

// The operations' way in; not for other callers.
struct locked_table_access {
  template <class Table>
  static auto& tbl(Table& t) {
    return t.tbl_;
  }
  template <class Table>
  static Fiber_mutex& mutex(Table& t) {
    return t.mutex_;
  }
};

// A copy of the value bound to `key`, or nullopt.
template <class K, class V, class H>
std::optional<V> htbl_get(locked_table<K, V, H>& table, const std::type_identity_t<K>& key) {
  auto& tbl = locked_table_access::tbl(table);
  return locked_table_access::mutex(table).with_read([&]() -> std::optional<V> {
    auto it = tbl.find(key);
    if (it == tbl.end()) return std::nullopt;
    return it->second;
  });
}

// Binds `key` to `value`, replacing an earlier binding.
template <class K, class V, class H>
void htbl_set(locked_table<K, V, H>& table, std::type_identity_t<K> key,
              std::type_identity_t<V> value) {
  auto& tbl = locked_table_access::tbl(table);
  locked_table_access::mutex(table).with_write(
      [&] { tbl.insert_or_assign(std::move(key), std::move(value)); });
}

// Removes the binding of `key`, if any.
template <class K, class V, class H>
void htbl_remove(locked_table<K, V, H>& table, const std::type_identity_t<K>& key) {
  auto& tbl = locked_table_access::tbl(table);
  locked_table_access::mutex(table).with_write([&] { tbl.erase(key); });
}

// Calls f(key, value) once per binding, in no promised order, holding the
// mutex for the whole walk; f may wait, and every other user of the table
// waits meanwhile. A failure of f ends the walk and passes on.
template <class K, class V, class H, class F>
void htbl_iter(locked_table<K, V, H>& table, F&& f) {
  auto& tbl = locked_table_access::tbl(table);
  locked_table_access::mutex(table).with_read([&] {
    for (const auto& [key, value] : tbl) f(key, value);
  });
}

// Returns its argument unchanged.
template <class T>
T compose_middleware(T value) {
  return value;
}

}  // namespace vey::Types
