// Conversations: one row per session, messages and metadata as JSON texts.
#include "platform/clock.hpp"
#include "storage/sqlite_persistence.hpp"
#include "storage/sqlite_persistence_steps.hpp"

namespace vey {

namespace {

using Storage_steps::for_each_row;

// Converts one row's two columns; the messages' error is reported first.
std::expected<Types::conversation, std::string> conversation_of_columns(const std::string& messages_json,
                                                                        const std::string& metadata_json) {
  auto messages = Sqlite_persistence::json_to_messages(messages_json);
  if (!messages) return std::unexpected(messages.error());
  auto metadata = Sqlite_persistence::json_to_metadata(metadata_json);
  if (!metadata) return std::unexpected(metadata.error());
  return Types::conversation{std::move(*messages), std::move(*metadata)};
}

// Keeps the order of the messages, which json_to_messages relies on to give back the same
// sequence.
Json messages_value(const std::vector<Types::message>& messages) {
  Json::Array array;
  array.reserve(messages.size());
  for (const auto& m : messages) array.push_back(Types::message_to_json(m));
  return Json(std::move(array));
}

// One member per pair, in order, a repeated name written again.
Json metadata_value(const std::vector<std::pair<std::string, Json>>& metadata) {
  return Json(Json::Object(metadata.begin(), metadata.end()));
}

}  // namespace

// Builds the same value that save_conversation stores; json_to_messages reads it back.
std::string Sqlite_persistence::conversation_messages_to_json(const std::vector<Types::message>& messages) {
  return messages_value(messages).dump();
}

std::string Sqlite_persistence::conversation_metadata_to_json(const std::vector<std::pair<std::string, Json>>& metadata) {
  return metadata_value(metadata).dump();
}

// All or nothing: the first element that is not a valid message fails the whole text, so a
// conversation is never returned with messages silently left out. The text [] gives an empty
// vector, while {} is an error.
std::expected<std::vector<Types::message>, std::string> Sqlite_persistence::json_to_messages(std::string_view text) {
  auto value = Json::parse(text);
  if (!value) return std::unexpected(value.error());
  // Has to come before as_array(): text can be valid JSON and still be an object, a number or
  // null.
  if (!value->is_array()) return std::unexpected("expected JSON array for messages");
  std::vector<Types::message> messages;
  messages.reserve(value->size());
  for (const auto& element : value->as_array()) {
    auto m = Types::message_of_json(element);
    if (!m) return std::unexpected(m.error());
    messages.push_back(std::move(*m));
  }
  return messages;
}

// The counterpart of conversation_metadata_to_json. The pairs come out in the order in which the
// parsed object holds its members, and {} gives an empty vector.
std::expected<std::vector<std::pair<std::string, Json>>, std::string> Sqlite_persistence::json_to_metadata(
    std::string_view text) {
  auto value = Json::parse(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected("expected JSON object for metadata");
  const auto& members = value->as_object();
  // The members are copied because they belong to value, which ends with this function.
  return std::vector<std::pair<std::string, Json>>(members.begin(), members.end());
}

// Stores the conversation as a whole, not as a change to the earlier one: the row of the same
// session is replaced, so messages missing from the argument are gone afterwards. The scope is
// replaced too, so saving with nullopt drops a scope set before. Both texts are made before
// writing() is entered, and if either fails the old row stays as it was.
Result<void> Sqlite_persistence::save_conversation(const std::optional<std::string>& scope,
                                                   const std::string& session_id,
                                                   const Types::conversation& conversation) {
  constexpr std::string_view context = "Conversation save";
  auto messages_text = Storage_steps::compact(messages_value(conversation.messages), context);
  if (!messages_text) return std::unexpected(messages_text.error());
  auto metadata_text = Storage_steps::compact(metadata_value(conversation.metadata), context);
  if (!metadata_text) return std::unexpected(metadata_text.error());
  // Becomes updated_at, the column load_most_recent_conversation sorts by, so each save moves its
  // session to the front as long as the clock does not run backwards.
  double now = Clock::now();
  // Counts single messages, not question and answer pairs: two questions with their two answers
  // are stored as 4.
  auto turns = static_cast<std::int64_t>(conversation.messages.size());
  return writing([&] {
    return Storage_steps::run_change(
        db_,
        "INSERT OR REPLACE INTO conversations (session_id, messages_json, metadata_json, updated_at, turn_count, "
        "scope) VALUES (?, ?, ?, ?, ?, ?)",
        context, [&](Sqlite::Statement& s) {
          s.bind_text(1, session_id);
          s.bind_text(2, *messages_text);
          s.bind_text(3, *metadata_text);
          s.bind_double(4, now);
          s.bind_int(5, turns);
          s.bind_optional_text(6, scope);
        });
  });
}

// An unknown session gives nullopt, while a row whose messages or metadata do not decode gives an
// error. Callers can therefore start afresh on nullopt without overwriting a conversation that is
// there but unreadable.
Result<std::optional<Types::conversation>> Sqlite_persistence::load_conversation(const std::string& session_id) {
  using Answer = Result<std::optional<Types::conversation>>;
  return reading([&]() -> Answer {
    std::optional<Types::conversation> found;
    auto read = for_each_row(
        db_, "SELECT messages_json, metadata_json FROM conversations WHERE session_id = ?", "Conversation load",
        [&](Sqlite::Statement& s) { s.bind_text(1, session_id); },
        [&](const Sqlite::Statement& row) -> Result<void> {
          auto c = conversation_of_columns(row.column_text(0), row.column_text(1));
          if (!c) return std::unexpected(Storage_steps::internal("Conversation decode", c.error()));
          found = std::move(*c);
          return {};
        });
    if (!read) return std::unexpected(read.error());
    return found;
  });
}

// Without a scope the search covers every row, whatever its scope, and not just the rows saved
// without one. The session id is returned too, since the caller does not know which session was
// picked. Only the newest row is tried: if it does not decode, the call fails and does not fall
// back to an older one.
Result<std::optional<std::pair<std::string, Types::conversation>>> Sqlite_persistence::load_most_recent_conversation(
    const std::optional<std::string>& scope) {
  using Answer = Result<std::optional<std::pair<std::string, Types::conversation>>>;
  // In SQL, scope = ? does not match NULL, so the choice has to be made between two statements and
  // not by binding NULL. With equal updated_at values, which row comes first is left open.
  const char* sql = scope ? "SELECT session_id, messages_json, metadata_json FROM conversations WHERE scope = ? "
                            "ORDER BY updated_at DESC LIMIT 1"
                          : "SELECT session_id, messages_json, metadata_json FROM conversations "
                            "ORDER BY updated_at DESC LIMIT 1";
  return reading([&]() -> Answer {
    std::optional<std::pair<std::string, Types::conversation>> found;
    auto read = for_each_row(
        db_, sql, "Conversation load-most-recent",
        [&](Sqlite::Statement& s) {
          // Must follow the same condition as the choice of sql: the statement without a scope has
          // no parameter to bind.
          if (scope) s.bind_text(1, *scope);
        },
        [&](const Sqlite::Statement& row) -> Result<void> {
          // The session id is column 0 here, so the JSON texts sit one place further on than in
          // load_conversation. A change to the SELECT list must be made in both statements and in
          // these indexes.
          auto c = conversation_of_columns(row.column_text(1), row.column_text(2));
          if (!c) return std::unexpected(Storage_steps::internal("Conversation decode (most-recent)", c.error()));
          found.emplace(row.column_text(0), std::move(*c));
          return {};
        });
    if (!read) return std::unexpected(read.error());
    return found;
  });
}

}  // namespace vey
