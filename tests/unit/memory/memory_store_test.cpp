/*
 * Checks the SQLite memory store from the creation of its file through adding, searching,
 * updating, listing and closing, and the JSON form of its objects. Tests on a store act through
 * its methods and then often read or alter the file over a separate raw connection, so they see
 * what was committed and not just what a call answered. Search text passes through
 * sanitize_fts_query, which is also tested alone with a simple token counter in place of the real
 * tokenizer. Most operations answer with a result that holds a value or an error, so tests assert
 * success before they look inside.
 */
#include <sys/stat.h>

#include <cctype>
#include <stdexcept>

#include "memory/sqlite_memory.hpp"
#include "memory_fixture.hpp"
#include "platform/log.hpp"

namespace vey::Vey_memory::test {
namespace {

TEST_F(Memory_test, CreateMakesTheSchemaOwnerOnly) {
  ASSERT_TRUE(open());
  // The two NOT LIKE patterns hide SQLite's own objects and the shadow tables of the full-text
  // index. The underscore after "fts" needs one more character, so memory_entries_fts itself stays
  // in the list.
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type IN ('table', 'index', 'trigger') AND name NOT LIKE "
                 "'sqlite_%' AND name NOT LIKE 'memory_entries_fts_%' ORDER BY name"),
            (std::vector<std::string>{"idx_memory_ext_id", "idx_memory_scope", "memory_ad", "memory_ai", "memory_au",
                                      "memory_entries", "memory_entries_fts"}));
  // WAL mode is recorded in the database file, which is why a new connection can see it.
  EXPECT_EQ(rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // EXPECT_THROW checks only the type, so the inner handler compares the message and throws again
  // for the macro to catch.
  EXPECT_THROW(
      {
        try {
          (void)Sqlite_memory::create(dir_ + "/other.db", 0);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "Sqlite_memory.create: dimension must be positive");
          throw;
        }
      },
      std::invalid_argument);
  // A bad dimension is a caller's mistake and throws, whereas a path that cannot be opened comes
  // back as an error result.
  auto unopenable = Sqlite_memory::create(dir_ + "/missing/dir/memory.db");
  ASSERT_FALSE(unopenable);
  EXPECT_TRUE(text_of(unopenable.error()).starts_with("database error: cannot create database file"));
}

// Stands in for the tokenizer: a token is a run of ASCII letters and digits
// or of bytes of non-ASCII characters.
std::size_t count_tokens(std::string_view term) {
  std::size_t tokens = 0;
  bool in_token = false;
  for (char c : term) {
    // The casts matter: isalnum is undefined for negative values, which a plain char holds for
    // non-ASCII bytes where char is signed.
    bool word = static_cast<unsigned char>(c) >= 0x80 || std::isalnum(static_cast<unsigned char>(c));
    // Adds one only on entering a run, so "a-b" counts 2, "tea" counts 1 and "--" counts 0.
    tokens += word && !in_token;
    in_token = word;
  }
  return tokens;
}

// Each term kept is put in double quotes, with quotes inside it doubled, and the terms are joined
// by AND. Quoting makes OR and * plain text instead of full-text operators: a OR b* searches for
// three terms. Terms without a token are dropped, since they could match nothing, and a query with
// no term left gives an empty string.
TEST(Sqlite_memory, SanitizeFtsQuery) {
  struct Case {
    std::string query;
    std::string fts;
  };
  const Case cases[] = {
      {"  alpha \t  beta  ", "\"alpha\" AND \"beta\""},
      {"say \"hi\" now", "\"say\" AND \"\"\"hi\"\"\" AND \"now\""},
      {"a OR b*", "\"a\" AND \"OR\" AND \"b*\""},
      {"\r\n\f alpha\f", "\"alpha\""},
      {"alpha\nbeta", "\"alpha\nbeta\""},  // only blanks and tabs split
      {"what ? is -- this", "\"what\" AND \"is\" AND \"this\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"  \t ", ""},
      {"?! ...", ""},
      // Each distinct term once, where it first stands; case is the
      // tokenizer's business.
      {"tea green tea\ttea green Tea", "\"tea\" AND \"green\" AND \"Tea\""},
  };
  for (const auto& c : cases) {
    auto q = Sqlite_memory::sanitize_fts_query(c.query, count_tokens);
    ASSERT_TRUE(q) << c.query;
    EXPECT_EQ(*q, c.fts) << c.query;
  }

  // The bound counts the tokens of the distinct terms kept, not the words
  // written: a term split in several tokens counts each.
  auto terms = [](int n, std::string_view last) {
    std::string out;
    // Each round adds one new term, a "?" that holds no token and a repeat of w0, so n rounds give
    // n tokens from 3n words.
    for (int i = 0; i < n; ++i) out += "w" + std::to_string(i) + " ? w0 ";
    return out + std::string(last);
  };
  struct Bound {
    std::string query;
    bool refused;
  };
  // The limit of 1000 is inclusive. 998 terms plus "a-b" make 1000 tokens and pass; "a-b-c" makes
  // 1001 and is refused.
  const Bound bounds[] = {
      {terms(1000, ""), false},
      {terms(1001, ""), true},
      {terms(998, "a-b"), false},
      {terms(998, "a-b-c"), true},
  };
  for (const auto& b : bounds) {
    auto q = Sqlite_memory::sanitize_fts_query(b.query, count_tokens);
    EXPECT_EQ(!q, b.refused) << b.query.size();
    if (!q) {
      EXPECT_EQ(text_of(q.error()), "database error: query has more than 1000 distinct terms");
    }
  }
}

// The flag decides only when no mode or Auto is asked for. An explicit mode comes back unchanged
// even when the flag is false, so a request for Vector is not quietly turned into a full-text
// search.
TEST(Sqlite_memory, ResolveMode) {
  using M = search_mode;
  EXPECT_EQ(Sqlite_memory::resolve_mode(std::nullopt, false), M::Fts);
  EXPECT_EQ(Sqlite_memory::resolve_mode(M::Auto, true), M::Hybrid);
  EXPECT_EQ(Sqlite_memory::resolve_mode(std::nullopt, true), M::Hybrid);
  for (M m : {M::Fts, M::Vector, M::Hybrid}) {
    EXPECT_EQ(Sqlite_memory::resolve_mode(m, false), m);
    EXPECT_EQ(Sqlite_memory::resolve_mode(m, true), m);
  }
}

TEST_F(Memory_test, FullTextSearch) {
  auto store = open();
  ASSERT_TRUE(store);
  for (const char* text : {"I was running in the park", "alpha beta gamma", "alpha only", "she said \"hi\" twice",
                           "a OR b is literal", "cr\u00e8me \u6771\u4eac 2\u0662"})
    ASSERT_TRUE(store->add(text));
  ASSERT_TRUE(store->add("alpha beta in scope", std::nullopt, "s1"));

  struct Case {
    const char* query;
    std::optional<std::string> scope;
    std::vector<std::string> found;
  };
  // "run" finds "running" because the index stems words, and the order of the terms does not
  // matter. "park NOT" finds nothing because NOT is a literal term that the park row lacks.
  const Case cases[] = {
      {"run", std::nullopt, {"I was running in the park"}},
      {"  alpha   beta ", "s1", {"alpha beta in scope"}},
      {"gamma\talpha", std::nullopt, {"alpha beta gamma"}},
      {"\"hi\"", std::nullopt, {"she said \"hi\" twice"}},
      {"OR", std::nullopt, {"a OR b is literal"}},
      {"alpha ?", "s1", {"alpha beta in scope"}},
      {"park NOT", std::nullopt, {}},
      {"   ", std::nullopt, {}},
      {"? !", std::nullopt, {}},
      // Punctuation and symbols beyond ASCII hold no token: dropped like "?".
      {"park \u2014", std::nullopt, {"I was running in the park"}},
      {"\u00ab park \u00bb \u2026", std::nullopt, {"I was running in the park"}},
      {"\u2014 \u2026 \u00ab \u20ac \u2192", std::nullopt, {}},
      // Letters and digits of any script stay terms.
      {"cr\u00e8me \u2014", std::nullopt, {"cr\u00e8me \u6771\u4eac 2\u0662"}},
      {"\u6771\u4eac", std::nullopt, {"cr\u00e8me \u6771\u4eac 2\u0662"}},
      {"2\u0662", std::nullopt, {"cr\u00e8me \u6771\u4eac 2\u0662"}},
  };
  for (const auto& c : cases) {
    auto found = store->search(search_mode::Fts, c.scope, 5, c.query);
    ASSERT_TRUE(found) << c.query << ": " << text_of(found.error());
    EXPECT_EQ(contents(*found), c.found) << c.query;
  }
  // Three rows contain "alpha", two without a scope and one in s1, and a search without a scope
  // covers them all, so the limit is what leaves 2.
  auto limited = store->search(std::nullopt, std::nullopt, 2, "alpha");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 2u);
}

TEST_F(Memory_test, RegressionRepeatedQueryTermsAreSearchedOnce) {
  auto store = open();
  ASSERT_TRUE(store);
  for (const char* text : {"green tea in the morning", "tea, green or black", "black coffee", "green tea again, tea"})
    ASSERT_TRUE(store->add(text));
  // Uses EXPECT and value_or because ASSERT cannot return from a lambda that yields a value; a
  // failed search then gives an empty list.
  auto ids = [&](const std::string& query) {
    auto found = store->search(std::nullopt, std::nullopt, 10, query);
    EXPECT_TRUE(found) << text_of(found.error());
    std::vector<std::string> out;
    for (const auto& m : found.value_or(std::vector<Memory_object>{})) out.push_back(m.id);
    return out;
  };
  // A model's query of a few words repeated over 400 KB: found as the words
  // once, by the same full-text query, each distinct term tokenized once.
  std::string repeated;
  while (repeated.size() < 400 * 1024) repeated += "tea green \u2014 ";
  auto long_query = ids(repeated);
  EXPECT_EQ(long_query, ids("tea green"));
  // The coffee row has neither word; the other three have both.
  EXPECT_EQ(long_query.size(), 3u);
  std::size_t tokenized = 0;
  auto counting = [&](std::string_view term) {
    ++tokenized;
    return count_tokens(term);
  };
  EXPECT_EQ(Sqlite_memory::sanitize_fts_query(repeated, counting).value(),
            Sqlite_memory::sanitize_fts_query("tea green \u2014", count_tokens).value());
  // The calls are for "tea", "green" and the dash, whose bytes count as a token in this counter.
  // Repeats are recognised before they are tokenized.
  EXPECT_EQ(tokenized, 3u);

  // Many distinct terms, or one term of many tokens (a phrase, whose cost
  // grows with its length as the AND's does), are refused before any search,
  // the distinct terms as soon as one past the bound is counted.
  std::string distinct, more, phrase = "tea";
  // Counting from 0 to 1000 inclusive makes 1001 terms, one past the bound.
  for (int i = 0; i <= 1000; ++i) distinct += "tea" + std::to_string(i) + " ";
  for (int i = 0; i <= 1000; ++i) more += "more" + std::to_string(i) + " ";
  for (int i = 0; i < 100000; ++i) phrase += "-tea";
  // The second value is how many terms may be tokenized before the refusal: the 1001st distinct
  // term passes the bound, while the phrase of 100001 tokens passes it alone.
  for (const auto& [query, calls] : {std::pair{distinct, std::size_t{1001}}, std::pair{phrase, std::size_t{1}}}) {
    auto refused = store->search(std::nullopt, std::nullopt, 5, query);
    ASSERT_FALSE(refused);
    EXPECT_EQ(text_of(refused.error()), "database error: query has more than 1000 distinct terms");
    tokenized = 0;
    // The terms in `more` stand after the point of refusal, so any work done on them would raise
    // the count.
    EXPECT_FALSE(Sqlite_memory::sanitize_fts_query(query + " " + more, counting));
    EXPECT_EQ(tokenized, calls);
  }
}

TEST_F(Memory_test, SearchBumpsUsageOfWhatItReturns) {
  auto store = open();
  ASSERT_TRUE(store);
  auto m = store->add("remember the milk");
  ASSERT_TRUE(m);
  ASSERT_TRUE(store->add("something else"));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(store->search(std::nullopt, std::nullopt, 5, "milk"));
  auto third = store->search(std::nullopt, std::nullopt, 5, "milk");
  ASSERT_TRUE(third);
  ASSERT_EQ(third->size(), 1u);
  // A search returns each row as it was before its own bump: the third search reports 2, while the
  // file already holds 3.
  EXPECT_EQ((*third)[0].usage_count, 2);
  EXPECT_TRUE((*third)[0].last_used_at.has_value());
  // The row that was not returned keeps a count of 0 and no time of use.
  EXPECT_EQ(rows("SELECT usage_count, last_used_at IS NOT NULL FROM memory_entries ORDER BY id"),
            (std::vector<std::string>{"3|1", "0|0"}));
  // The bump re-indexes the row: it is still found.
  auto again = store->search(std::nullopt, std::nullopt, 5, "milk");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 1u);
}

TEST_F(Memory_test, AddStoresEveryField) {
  auto store = open();
  ASSERT_TRUE(store);
  // Metadata is an ordered list of pairs, not a map, so the repeated key "k" must survive with
  // both values.
  auto m = store->add("content", "sum", "scope", {{"k", Json(1)}, {"k", Json("two")}}, {"a", "b"}, "tool");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id.size(), 36u);
  EXPECT_EQ(m->created_at, m->updated_at);
  // The id differs on every run, so it is compared inside the query and appears as 1.
  EXPECT_EQ(rows("SELECT ext_id = '" + m->id + "', content, summary, scope, metadata, categories, usage_count, "
                 "last_used_at, source FROM memory_entries"),
            std::vector<std::string>{"1|content|sum|scope|{\"k\":1,\"k\":\"two\"}|[\"a\",\"b\"]|0|NULL|tool"});
  auto got = store->get(m->id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, *m);
  // An unknown id is no error for get: the result succeeds and holds an empty optional.
  auto none = store->get("no-such-id");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(Memory_test, RowsWithForeignColumnTextsReadLeniently) {
  auto store = open();
  ASSERT_TRUE(store);
  auto m = store->add("x");
  ASSERT_TRUE(m);
  // Written past the store, which would not produce such texts. Unreadable metadata is read as
  // empty, and in the categories only the strings are kept, so the 1 is skipped without losing
  // "b".
  raw_exec(path_, "UPDATE memory_entries SET metadata = 'not json', categories = '[\"a\", 1, \"b\"]'");
  auto got = store->get(m->id);
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->metadata.empty());
  EXPECT_EQ((*got)->categories, (std::vector<std::string>{"a", "b"}));
}

TEST_F(Memory_test, DeleteUpdateAndUpsert) {
  auto store = open();
  ASSERT_TRUE(store);
  auto m = store->add("old text", std::nullopt, "s");
  ASSERT_TRUE(m);
  ASSERT_TRUE(store->search(std::nullopt, std::nullopt, 5, "old"));  // used once

  Memory_object changed = *m;
  changed.content = "new text";
  changed.usage_count = 7;
  changed.last_used_at = 42;
  // An update replaces the row: the text gets a new id, the old id stops existing, and the
  // creation time carries over.
  auto updated = store->update(changed);
  ASSERT_TRUE(updated) << text_of(updated.error());
  EXPECT_NE(updated->id, m->id);
  EXPECT_EQ(updated->created_at, m->created_at);
  // The answer keeps the argument's usage; the new row starts unused.
  EXPECT_EQ(updated->usage_count, 7);
  EXPECT_EQ(updated->last_used_at, 42);
  auto stored = store->get(updated->id);
  ASSERT_TRUE(stored && *stored);
  // Usage is the only difference allowed between the answer and the stored row, so the expected
  // object is the answer with its usage cleared.
  Memory_object unused = *updated;
  unused.usage_count = 0;
  unused.last_used_at = std::nullopt;
  EXPECT_EQ(**stored, unused);
  EXPECT_FALSE(*store->get(m->id));
  EXPECT_EQ(contents(*store->search(std::nullopt, std::nullopt, 5, "text")), std::vector<std::string>{"new text"});

  // Deleting an id that is gone is an error, unlike getting it.
  auto missing = store->delete_(m->id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(text_of(missing.error()), "database error: not found");
  // An error result leaves the store usable.
  ASSERT_TRUE(store->add("after the error"));
  ASSERT_TRUE(store->delete_(updated->id));
  EXPECT_FALSE(*store->get(updated->id));

  // Unlike update, upsert keeps the caller's id, usage and creation time; only updated_at is set
  // anew.
  Memory_object fresh{.id = "fixed-id", .content = "upserted", .summary = std::nullopt, .scope = "s",
                      .metadata = {}, .categories = {"c"}, .created_at = 10, .updated_at = 10,
                      .last_used_at = 20, .usage_count = 4, .source = "host"};
  auto inserted = store->upsert(fresh);
  ASSERT_TRUE(inserted);
  EXPECT_EQ(inserted->id, "fixed-id");
  EXPECT_GT(inserted->updated_at, 10);
  fresh.content = "upserted again";
  ASSERT_TRUE(store->upsert(fresh));
  // One row is expected, as the second upsert replaces the first. The times are stored as
  // floating-point numbers, hence 20.0 and 10.0.
  EXPECT_EQ(rows("SELECT content, usage_count, last_used_at, created_at FROM memory_entries WHERE ext_id = "
                 "'fixed-id'"),
            std::vector<std::string>{"upserted again|4|20.0|10.0"});
  // The query matches the old text as well as the new, so a stale index entry would show up as a
  // second result.
  EXPECT_EQ(contents(*store->search(std::nullopt, std::nullopt, 5, "upserted")),
            std::vector<std::string>{"upserted again"});
}

TEST_F(Memory_test, ListAllAndRenderIndex) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->render_index(), "");
  auto never = store->add("never used", std::nullopt, "s");
  auto hour = store->add("used an hour ago", std::nullopt, "s");
  auto minute = store->add("used a minute ago", std::nullopt, "t");
  ASSERT_TRUE(never && hour && minute);
  // Times are set directly in the file, since real searches would leave both rows used at nearly
  // the same moment.
  raw_exec(path_, "UPDATE memory_entries SET last_used_at = strftime('%s','now') - 3600, usage_count = 9 WHERE "
                  "ext_id = '" + hour->id + "'");
  raw_exec(path_, "UPDATE memory_entries SET last_used_at = strftime('%s','now') - 60, usage_count = 1 WHERE "
                  "ext_id = '" + minute->id + "'");
  auto all = store->list_all();
  ASSERT_TRUE(all);
  // The latest use comes first and unused rows come last. The count does not matter here: the row
  // used 9 times stands behind the one used once.
  EXPECT_EQ(contents(*all), (std::vector<std::string>{"used a minute ago", "used an hour ago", "never used"}));
  // The limit applies after scope and order, so "never used", also in s, is the row cut off.
  EXPECT_EQ(contents(*store->list_all("s", 1)), std::vector<std::string>{"used an hour ago"});

  // An excerpt is 80 bytes at most and never ends inside a character.
  std::string content = std::string(79, 'x') + "\xc3\xa9" + "tail";
  auto m = store->add(content, std::nullopt, "sc", {}, {"a", "b"});
  auto summarised = store->add("long content", "short", std::nullopt);
  ASSERT_TRUE(m && summarised);
  // A line holds the id, the scope in brackets, the categories in parentheses and then the
  // excerpt; parts that are absent leave no empty brackets.
  EXPECT_EQ(store->render_index(50, "sc"), "- " + m->id + " [sc] (a, b) \u2014 " + std::string(79, 'x') + "\n");
  raw_exec(path_, "UPDATE memory_entries SET last_used_at = 1 WHERE ext_id = '" + summarised->id + "'");
  EXPECT_EQ(store->render_index(1), "- " + minute->id + " [t] \u2014 used a minute ago\n");
  // A summary is shown in place of the content when there is one.
  EXPECT_NE(store->render_index(10).find("- " + summarised->id + " \u2014 short\n"), std::string::npos);
}

TEST_F(Memory_test, VectorModeNeedsAnEmbeddingFunction) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->add("plain words"));
  // A blank query is no way around the missing function.
  for (const char* query : {"plain", " \t"}) {
    auto vector = store->search(search_mode::Vector, std::nullopt, 5, query);
    ASSERT_FALSE(vector);
    EXPECT_EQ(text_of(vector.error()), "embedding service not configured");
  }
  // Hybrid does without the embedding function and answers from the full-text index, while Vector
  // has nothing to fall back on and must report the error.
  auto hybrid = store->search(search_mode::Hybrid, std::nullopt, 5, "plain");
  ASSERT_TRUE(hybrid);
  EXPECT_EQ(contents(*hybrid), std::vector<std::string>{"plain words"});
  EXPECT_TRUE(store->search(search_mode::Hybrid, std::nullopt, 5, " \n").value().empty());
}

TEST_F(Memory_test, ClosedStoreAnswersErrors) {
  auto service = Sqlite_memory::make_service(path_);
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->add("x", {}, {}, {}, {}, {}));
  service->close();
  auto after = service->search(std::nullopt, std::nullopt, std::nullopt, "x");
  ASSERT_FALSE(after);
  EXPECT_TRUE(text_of(after.error()).starts_with("database error: MISUSE"));
  // This call returns a plain string and not a result, so a closed store shows no error here.
  EXPECT_EQ(service->render_index(std::nullopt, std::nullopt), "");
  // Closing a second time must be accepted.
  service->close();
}

TEST(Memory_object, JsonForms) {
  Memory_object m{.id = "i", .content = "c", .summary = std::nullopt, .scope = "s",
                  .metadata = {{"k", Json(true)}}, .categories = {"a"}, .created_at = 1, .updated_at = 2.5,
                  .last_used_at = std::nullopt, .usage_count = 3, .source = ""};
  // The order of the keys is fixed, absent optionals are written as null, and times keep a decimal
  // point even when whole, so 1 becomes 1.0.
  EXPECT_EQ(m.to_json().dump(),
            R"({"id":"i","content":"c","summary":null,"scope":"s","metadata":{"k":true},"categories":["a"],)"
            R"("created_at":1.0,"updated_at":2.5,"last_used_at":null,"usage_count":3,"source":""})");
  EXPECT_EQ(Memory_object::of_json(m.to_json()), m);

  struct Case {
    const char* json;
    std::string error;  // empty: read
  };
  // The first case is the smallest object accepted: id, content, source and both times. A time
  // given as a string counts as missing, and a value that is not an object has its own message.
  const Case cases[] = {
      {R"({"id":"i","content":"c","source":"","created_at":1,"updated_at":2})", ""},
      {R"({"id":"i","content":"c","created_at":1,"updated_at":2})", "memory_object: missing required fields"},
      {R"({"id":"i","content":"c","source":"","created_at":"1","updated_at":2})",
       "memory_object: missing required fields"},
      {R"([1])", "memory_object: expected JSON object"},
  };
  for (const auto& c : cases) {
    auto read = Memory_object::of_json(*Json::parse(c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.json;
      EXPECT_EQ(read->usage_count, 0);
      EXPECT_FALSE(read->summary || read->scope || read->last_used_at);
      EXPECT_TRUE(read->metadata.empty() && read->categories.empty());
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // Optional fields are forgiving where required ones are not: a summary of 5 or a last use of "x"
  // reads as absent, and unknown keys are ignored.
  auto lenient = Memory_object::of_json(*Json::parse(
      R"({"id":"i","content":"c","source":"s","created_at":1,"updated_at":2,"summary":5,"scope":null,)"
      R"("usage_count":-2.9,"categories":["a",1,"b"],"metadata":[1],"last_used_at":"x","extra":1})"));
  ASSERT_TRUE(lenient);
  // The fraction is cut off towards zero; rounding down would give -3.
  EXPECT_EQ(lenient->usage_count, -2);
  EXPECT_EQ(lenient->categories, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(lenient->summary || lenient->last_used_at);
}

TEST(Sqlite_memory, VecExtensionCandidates) {
  // The order is the order of preference: next to the program, then its sibling lib directory,
  // then the system-wide places.
  EXPECT_EQ(Sqlite_memory::vec_extension_candidates("/opt/app/bin", "vec0.so"),
            (std::vector<std::string>{"/opt/app/bin/vec0.so", "/opt/app/bin/../lib/ffi/vec0.so",
                                      "/usr/local/lib/vey/vec0.so", "/usr/local/share/vey/vec0.so"}));
  // A directory of "/" must not produce a doubled slash.
  EXPECT_EQ(Sqlite_memory::vec_extension_candidates("/", "vec0.so").front(), "/vec0.so");
  // Without a program directory the two candidates built from it are left out, so no path is made
  // from the bare root.
  EXPECT_EQ(Sqlite_memory::vec_extension_candidates("", "vec0.so"),
            (std::vector<std::string>{"/usr/local/lib/vey/vec0.so", "/usr/local/share/vey/vec0.so"}));
}

}  // namespace
}  // namespace vey::Vey_memory::test
