// Searching memories: full text, nearest vectors, and their fusion.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_set>

#include "memory/sqlite_memory.hpp"
#include "memory/sqlite_memory_steps.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

namespace vey::Vey_memory {

using namespace Memory_steps;

namespace {

// How many neighbours to ask vec0 for: with a scope the filter comes after
// the nearest are found, so ask for as many as vec0 gives.
std::int64_t neighbours(const std::optional<std::string>& scope, std::int64_t wanted) {
  // An entry of another scope uses up a neighbour before the scope filter drops it, so asking for
  // just `wanted` could leave too few. The caller's own LIMIT then cuts the surplus.
  if (scope) return Sqlite_memory::kMaxK;
  // A limit of 0 still asks for one neighbour, and the LIMIT of the outer query then returns none.
  return std::clamp<std::int64_t>(wanted, 1, Sqlite_memory::kMaxK);
}

}  // namespace

// Turns free text into an FTS5 expression that demands every term. Each term becomes a quoted
// string, so words such as OR, and signs such as * or -, are matched as text and not read as
// operators. For example, the text foo "bar foo gives "foo" AND """bar". The result is empty when
// no term yields a token, and callers must test for that before using it in a MATCH.
Memory_result<std::string> Sqlite_memory::sanitize_fts_query(std::string_view text,
                                                              const token_counter& count_tokens) {
  std::string_view rest = Text::trim_blanks(text);
  // The views point into `text`, which outlives this set. Terms are compared byte for byte, so Foo
  // and foo both stay.
  std::unordered_set<std::string_view> seen;
  std::string out;
  std::size_t kept = 0;
  while (!rest.empty()) {
    std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::string_view term = rest.substr(0, rest.find_first_of(" \t"));
    rest.remove_prefix(term.size());
    // A repeated term adds nothing to an AND, so it is dropped before it is counted against the
    // limit.
    if (!seen.insert(term).second) continue;
    std::size_t tokens = count_tokens(term);
    // A term without tokens, such as bare punctuation, has nothing to match in the index.
    if (tokens == 0) continue;
    // The limit counts tokens, not terms: one term that the tokenizer splits in two adds 2 to
    // `kept`.
    if ((kept += tokens) > kMaxQueryTerms)
      return std::unexpected(database_error(fmt::format("query has more than {} distinct terms", kMaxQueryTerms)));
    if (!out.empty()) out += " AND ";
    out += '"';
    for (char c : term) {
      // Inside an FTS5 string a quote is written twice; a single one would end the string early.
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// Counts tokens with the same tokenizer as the full-text table, so a term is dropped only if the
// index would see nothing in it either. When opening the tokenizer fails, a closed database gets
// its own error.
Memory_result<std::string> Sqlite_memory::fts_query(std::string_view text) {
  auto tokenizer = Sqlite::Fts5_tokenizer::open(db_, kFtsTokenizer);
  if (!tokenizer) return std::unexpected(db_.is_open() ? database_error(Sqlite::code_name(tokenizer.error()))
                                                       : closed_error());
  return sanitize_fts_query(text, [&](std::string_view term) { return tokenizer->count_tokens(term); });
}

// An explicit mode is kept even when no embedder is configured. search_locked then decides: Vector
// fails, while Hybrid falls back to full text.
search_mode Sqlite_memory::resolve_mode(const std::optional<search_mode>& mode, bool has_embedding) {
  if (mode && *mode != search_mode::Auto) return *mode;
  return has_embedding ? search_mode::Hybrid : search_mode::Fts;
}

// Packs the vector as 32-bit floats, lowest byte first on every host, at 4 bytes per element. For
// example, 1.0 has the bits 0x3f800000 and is stored as 00 00 80 3f. Each double loses precision
// in the step to float.
std::string Sqlite_memory::float_array_to_blob(const std::vector<double>& vector) {
  std::string blob(vector.size() * 4, '\0');
  for (std::size_t i = 0; i < vector.size(); ++i) {
    auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(vector[i]));
    for (int b = 0; b < 4; ++b) blob[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
  }
  return blob;
}

Memory_result<std::vector<Memory_object>> Sqlite_memory::search_fts(const std::optional<std::string>& scope,
                                                                    std::int64_t limit, const std::string& query) {
  auto q = fts_query(query);
  if (!q) return std::unexpected(std::move(q.error()));
  // Nothing searchable in the query means no matches, not an error.
  if (q->empty()) return std::vector<Memory_object>{};
  constexpr const char* from =
      "FROM memory_entries_fts JOIN memory_entries me ON me.id = memory_entries_fts.rowid WHERE memory_entries_fts "
      "MATCH ?";
  // FTS5's rank is smaller for a better match, so the ascending order puts the best first. The
  // scoped query has one placeholder more, which moves the limit from position 2 to 3.
  if (!scope)
    return collect_rows(db_, fmt::format("SELECT {} {} ORDER BY rank LIMIT ?", kMeColumns, from),
                        [&](Sqlite::Statement& s) {
                          s.bind_text(1, *q);
                          s.bind_int(2, limit);
                        });
  return collect_rows(db_, fmt::format("SELECT {} {} AND me.scope = ? ORDER BY rank LIMIT ?", kMeColumns, from),
                      [&](Sqlite::Statement& s) {
                        s.bind_text(1, *q);
                        s.bind_text(2, *scope);
                        s.bind_int(3, limit);
                      });
}

Memory_result<std::vector<Memory_object>> Sqlite_memory::search_vec(const std::optional<std::string>& scope,
                                                                    std::int64_t limit,
                                                                    const std::vector<double>& vector) {
  std::string blob = float_array_to_blob(vector);
  // The inner query has to carry the MATCH and the k by itself; the join then turns each rowid
  // into its entry and applies the scope.
  auto sql = fmt::format(
      "SELECT {} FROM memory_entries me INNER JOIN ( SELECT rowid, distance FROM memory_entries_vec WHERE embedding "
      "MATCH ? AND k = ? ) vec ON me.id = vec.rowid{} ORDER BY vec.distance LIMIT ?",
      kMeColumns, scope ? " WHERE me.scope = ?" : "");
  return collect_rows(db_, sql, [&](Sqlite::Statement& s) {
    int i = 0;
    s.bind_blob(++i, blob);
    s.bind_int(++i, neighbours(scope, limit));
    if (scope) s.bind_text(++i, *scope);
    s.bind_int(++i, limit);
  });
}

// Fuses both rankings by reciprocal rank: an entry scores weight / (rrf_k + position) in each list
// that holds it. With rrf_k 60 and both weights 0.5, first place in both lists gives 0.5/61 +
// 0.5/61, about 0.0164, and first place in one list gives half of that.
Memory_result<std::vector<Memory_object>> Sqlite_memory::hybrid_search(const std::optional<std::string>& scope,
                                                                       std::int64_t limit, const std::string& query,
                                                                       const std::vector<double>& vector,
                                                                       double fts_weight, double vec_weight,
                                                                       int rrf_k) {
  auto q = fts_query(query);
  if (!q) return std::unexpected(std::move(q.error()));
  // Without a full-text query only the vector ranking is left, so no fusion is needed.
  if (q->empty()) return search_vec(scope, limit, vector);
  std::string blob = float_array_to_blob(vector);
  // Each list goes three times as deep as the result, so an entry ranked in the middle of both can
  // still overtake one that leads a single list.
  const std::int64_t n = 3 * limit;
  const char* scope_filter = scope ? " AND me.scope = ?" : "";
  // An entry missing from a list has a NULL rank there, which makes the quotient NULL; COALESCE
  // counts it as 0 instead of losing the whole sum.
  auto rank = fmt::format(
      "COALESCE(1.0 / ({} + f.fts_rank), 0.0) * {:.6f} + COALESCE(1.0 / ({} + v.vec_rank), 0.0) * {:.6f}", rrf_k,
      fts_weight, rrf_k, vec_weight);
  // With a scope the vector ranking is taken among that scope's entries only.
  std::string vec_ranks =
      scope ? "  SELECT vec.rowid AS vid, ROW_NUMBER() OVER (ORDER BY vec.distance) AS vec_rank\n"
              "  FROM ( SELECT rowid, distance FROM memory_entries_vec WHERE embedding MATCH ? AND k = ? ) vec\n"
              "  JOIN memory_entries sv ON sv.id = vec.rowid\n"
              "  WHERE sv.scope = ?\n"
              "  ORDER BY vec.distance\n"
              "  LIMIT ?\n"
            : "  SELECT rowid AS vid, ROW_NUMBER() OVER (ORDER BY distance) AS vec_rank\n"
              "  FROM memory_entries_vec\n"
              "  WHERE embedding MATCH ? AND k = ?\n";
  // The LEFT JOINs keep entries found by either list, and the WHERE drops those found by neither.
  // combined_rank follows the memory columns, so row_to_memory, which reads by position, is not
  // disturbed by it.
  auto sql = fmt::format(
      "WITH fts_ranks AS (\n"
      "  SELECT me.id AS mid, ROW_NUMBER() OVER (ORDER BY rank) AS fts_rank\n"
      "  FROM memory_entries_fts\n"
      "  JOIN memory_entries me ON me.id = memory_entries_fts.rowid\n"
      "  WHERE memory_entries_fts MATCH ?{}\n"
      "  ORDER BY rank\n"
      "  LIMIT ?\n"
      "),\n"
      "vec_ranks AS (\n"
      "{}"
      ")\n"
      "SELECT {},\n"
      "       {} AS combined_rank\n"
      "FROM memory_entries me\n"
      "LEFT JOIN fts_ranks f ON f.mid = me.id\n"
      "LEFT JOIN vec_ranks v ON v.vid = me.id\n"
      "WHERE (f.mid IS NOT NULL OR v.vid IS NOT NULL){}\n"
      "ORDER BY combined_rank DESC\n"
      "LIMIT ?",
      scope_filter, vec_ranks, kMeColumns, rank, scope_filter);
  // Values must be bound in the order their placeholders appear in the text: five without a scope,
  // nine with one. A change to either CTE needs the same change here.
  return collect_rows(db_, sql, [&](Sqlite::Statement& s) {
    int i = 0;
    s.bind_text(++i, *q);
    if (scope) s.bind_text(++i, *scope);
    s.bind_int(++i, n);
    s.bind_blob(++i, blob);
    if (scope) {
      s.bind_int(++i, kMaxK);
      s.bind_text(++i, *scope);
      s.bind_int(++i, n);
    } else {
      s.bind_int(++i, neighbours(scope, n));
    }
    if (scope) s.bind_text(++i, *scope);
    s.bind_int(++i, limit);
  });
}

// Counts one use for each memory found. The caller's objects are not touched, so a search returns
// the counts as they were before it.
void Sqlite_memory::bump_usage(const std::vector<Memory_object>& found) {
  if (found.empty()) return;
  // One transaction for all the bumps: one sync of the file instead of one
  // per row. Failures are ignored, as is a transaction that cannot begin.
  bool grouped = exec_sql(db_, "BEGIN").has_value();
  for (const auto& m : found)
    (void)run_change(db_, "UPDATE memory_entries SET usage_count = usage_count + 1, last_used_at = ? WHERE ext_id = ?",
                     [&](Sqlite::Statement& s) {
                       s.bind_double(1, Clock::now());
                       s.bind_text(2, m.id);
                     });
  // COMMIT only ends a transaction begun here. If it fails, the ROLLBACK keeps the connection from
  // staying inside an open transaction.
  if (grouped && !exec_sql(db_, "COMMIT")) (void)exec_sql(db_, "ROLLBACK");
}

// Runs one search in a settled mode. Vector reports a missing or failing embedder as an error,
// while Hybrid treats both as a reason to use full text alone.
Memory_result<std::vector<Memory_object>> Sqlite_memory::search_locked(search_mode mode,
                                                                       const std::optional<std::string>& scope,
                                                                       std::int64_t limit, const std::string& query) {
  // The query's vector: none when embedding fails or answers nothing.
  auto embed_query = [&]() -> std::expected<std::optional<std::vector<double>>, std::string> {
    auto vectors = embed_({query});
    if (!vectors) return std::unexpected(std::move(vectors.error()));
    if (vectors->empty()) return std::nullopt;
    return std::move(vectors->front());
  };
  switch (mode) {
    case search_mode::Vector: {
      if (!embed_) return std::unexpected(Memory_error::Embedding_not_configured{});
      auto vector = embed_query();
      if (!vector) return std::unexpected(database_error("embedding failed: " + vector.error()));
      if (!*vector) return search_fts(scope, limit, query);
      return search_vec(scope, limit, **vector);
    }
    case search_mode::Hybrid: {
      if (!embed_) return search_fts(scope, limit, query);
      auto vector = embed_query();
      if (!vector || !*vector) return search_fts(scope, limit, query);
      auto found = hybrid_search(scope, limit, query, **vector);
      // If the query text itself was refused, search_fts refuses it again, so that error still
      // reaches the caller.
      if (!found) return search_fts(scope, limit, query);
      return found;
    }
    case search_mode::Fts:
    case search_mode::Auto: break;
  }
  return search_fts(scope, limit, query);
}

Memory_result<std::vector<Memory_object>> Sqlite_memory::search(const std::optional<search_mode>& mode,
                                                                const std::optional<std::string>& scope,
                                                                std::int64_t limit, const std::string& query) {
  // A search also writes, through bump_usage, so the whole of it runs inside `writing` and not
  // just the update.
  return writing([&]() -> Memory_result<std::vector<Memory_object>> {
    auto found = search_locked(resolve_mode(mode, static_cast<bool>(embed_)), scope, limit, query);
    if (found) bump_usage(*found);
    return found;
  });
}

}  // namespace vey::Vey_memory
