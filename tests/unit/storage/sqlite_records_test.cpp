/*
 * Checks the records kept beside events: task states, workflow states with their definitions and
 * claims, approvals and conversations. Tests write through the persistence handle and look at the
 * file over a second raw connection, which also plants broken rows and refusing triggers to drive
 * the handle into its error paths. The helpers build the same value from the same arguments, so
 * expected values can be built afresh, and results are turned into text to compare exact messages.
 * A suspended run is saved, claimed by one holder, and then saved again or released, with its row
 * carrying status, checkpoint, suspension number, claim holder and definition digest. The last
 * test covers the variant that has no database file.
 */
#include <atomic>
#include <thread>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "storage/noop_persistence.hpp"
#include "storage_fixture.hpp"

namespace vey {
namespace {

using testing::Raw_db;
using Sqlite_records = testing::Storage_dir;

// Everything but the arguments is fixed, so a second call with the same arguments gives an equal
// state to compare a loaded one with.
Types::task_state task(const Types::Task_id& id, double updated_at, Json input = Json("in")) {
  Types::task_state t;
  t.id = id;
  t.input = Types::task_input::Tool_input{"tool", std::move(input)};
  t.status = Types::task_status::Running;
  t.priority = 5;
  t.timeout = 300.0;
  t.depend_mode = Types::depend_mode::All_success;
  t.created_at = 1.0;
  t.updated_at = updated_at;
  t.error = Types::error_category::Timeout{};
  return t;
}

// Only the workflow id varies; tests that need two different checkpoints for one workflow change a
// field afterwards.
Types::workflow_checkpoint checkpoint(const std::string& workflow_id) {
  return Types::workflow_checkpoint{workflow_id, {0, 2}, {{"x", Json(1)}}, {Json("r")}, std::vector<std::string>{"admin"}};
}

Types::message text_message(Types::message_role role, const std::string& text) {
  Types::message m;
  m.role = role;
  m.content_blocks.push_back(Types::content_block::Text_block{text, std::nullopt});
  return m;
}

// The key "k" appears twice on purpose: metadata is a list of pairs, and both entries must survive
// storage in their order.
Types::conversation conversation(const std::string& last_text) {
  return Types::conversation{{text_message(Types::message_role::System, "sys"),
                              text_message(Types::message_role::User, "hi"),
                              text_message(Types::message_role::Assistant, last_text)},
                             {{"k", Json(1)}, {"k", Json("again")}, {"other", Json::array({Json(true)})}}};
}

// Gives "(ok)" for success whatever the value is, so a result holding false or an empty optional
// also reads "(ok)".
template <class T>
std::string err(const Result<T>& r) {
  return r ? "(ok)" : error_text(r.error());
}
// A Write_result keeps its error one level deeper, next to flags such as definition_replaced, and
// so needs its own overload.
template <class T>
std::string err(const Write_result<T>& r) {
  return r ? "(ok)" : error_text(r.error().error);
}

TEST_F(Sqlite_records, TaskStates) {
  auto db = open();
  ASSERT_TRUE(db);
  auto id = Types::Task_id::create();
  const auto& id_text = Types::Task_id::to_string(id);
  // The result has two layers: the outer one tells whether the query worked, the inner one whether
  // a row exists. A missing row is a success without a value.
  auto none = db->load_task_state(id);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(db->save_task_state(task(id, 5.0)));
  // The second save uses the same id and must replace the row, so the query below finds one row
  // with updated_at 7.0.
  ASSERT_TRUE(db->save_task_state(task(id, 7.0, Json("second"))));
  Raw_db raw(path_);
  EXPECT_EQ(raw.rows("SELECT id, state, updated_at FROM task_states"),
            std::vector<std::string>{id_text + "|" + Types::task_state_to_json(task(id, 7.0, Json("second"))).dump() +
                                     "|7.0"});
  auto loaded = db->load_task_state(id);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, task(id, 7.0, Json("second")));

  // A row that does not decode is an error, not a missing value.
  for (auto [stored, prefix] : {std::pair{"{}", "Internal: Task state decode: Types.task_state"},
                                std::pair{"not json", "Internal: Task state decode: JSON parse error"}}) {
    // No WHERE clause is needed, as the table holds a single row.
    raw.exec(std::string("UPDATE task_states SET state = '") + stored + "'");
    auto bad = db->load_task_state(id);
    // Only the prefix is compared, because the decoder's own details follow it.
    EXPECT_EQ(err(bad).substr(0, std::string(prefix).size()), prefix) << stored;
  }
}

TEST_F(Sqlite_records, WorkflowStates) {
  auto db = open();
  ASSERT_TRUE(db);
  auto run = Types::Workflow_run_id::create();
  const auto& run_text = Types::Workflow_run_id::to_string(run);
  auto cp = checkpoint("wf");
  ASSERT_TRUE(db->save_workflow_state(run, Types::workflow_status::Wf_suspended{cp}, cp));
  Raw_db raw(path_);
  // The workflow_id column holds the run's id as well. The workflow's own id, "wf", is found only
  // inside the checkpoint JSON.
  EXPECT_EQ(raw.one("SELECT id, workflow_id, status, checkpoint FROM workflow_states"),
            run_text + "|" + run_text + "|suspended|" + Types::workflow_checkpoint_to_json(cp).dump());
  auto suspended = db->load_all_suspended_workflows();
  ASSERT_TRUE(suspended);
  ASSERT_EQ(suspended->size(), 1u);
  EXPECT_EQ((*suspended)[0].first, run);
  EXPECT_EQ((*suspended)[0].second, cp);
  auto one = db->load_workflow_state(run);
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ(**one, cp);

  // A checkpoint given as its stored text is stored as given, as text, and
  // reads back as the checkpoint.
  auto later = checkpoint("wf");
  // A different step path tells this checkpoint apart from the one stored before, so a save that
  // left the old one in place would be noticed.
  later.step_path = {7};
  const std::string later_text = Types::workflow_checkpoint_to_json(later).dump();
  ASSERT_TRUE(db->save_workflow_state_text(run, Types::workflow_status::Wf_running{}, later_text));
  // typeof guards the column type: the same bytes bound as a blob would look alike here but fail
  // to load.
  EXPECT_EQ(raw.one("SELECT status, typeof(checkpoint), checkpoint FROM workflow_states"), "running|text|" + later_text);
  one = db->load_workflow_state(run);
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ(**one, later);

  // Saving without a checkpoint clears the stored one. Loading then gives no value, the same
  // answer as for a run that was never stored, though the row is still there.
  ASSERT_TRUE(db->save_workflow_state(run, Types::workflow_status::Wf_completed{Types::workflow_result{}}, std::nullopt));
  EXPECT_EQ(raw.one("SELECT status, quote(checkpoint) FROM workflow_states"), "completed|NULL");
  EXPECT_TRUE(db->load_all_suspended_workflows()->empty());
  auto gone = db->load_workflow_state(run);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  auto unknown = db->load_workflow_state(Types::Workflow_run_id::of_string("nope"));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());

  struct Status_case {
    Types::workflow_status status;
    const char* text;
  };
  for (const auto& c : std::vector<Status_case>{{Types::workflow_status::Wf_pending{}, "pending"},
                                                {Types::workflow_status::Wf_running{}, "running"},
                                                {Types::workflow_status::Wf_failed{Types::error_category::Internal{"x"}}, "failed"}}) {
    // Only the status word reaches this column; the category inside Wf_failed does not show up in
    // it.
    ASSERT_TRUE(db->save_workflow_state(run, c.status, std::nullopt));
    EXPECT_EQ(raw.one("SELECT status FROM workflow_states"), c.text);
  }

  // Suspended rows that do not decode are skipped with a log line.
  std::vector<std::string> logged;
  // The sink writes into the local list, so it must not stay installed after this test ends.
  Log::set_sink_for_tests([&](Log::Level, std::string_view t) { logged.emplace_back(t); });
  // Two ways to fail: 'bad' is valid JSON that lacks required fields, and 'blob' has the wrong
  // column type, so it fails before any parsing.
  raw.exec("INSERT INTO workflow_states (id, workflow_id, status, checkpoint, updated_at) VALUES "
           "('bad', 'bad', 'suspended', '{\"workflow_id\":\"w\"}', 1.0), ('blob', 'blob', 'suspended', X'2A', 1.0)");
  // A good row beside the broken ones shows that a skipped row does not end the listing.
  ASSERT_TRUE(db->save_workflow_state(run, Types::workflow_status::Wf_suspended{cp}, cp));
  suspended = db->load_all_suspended_workflows();
  // Removed before the assertions that follow, since a failing ASSERT returns from the test at
  // once.
  Log::set_sink_for_tests({});
  ASSERT_TRUE(suspended);
  ASSERT_EQ(suspended->size(), 1u);
  EXPECT_EQ((*suspended)[0].first, run);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].rfind("load_all_suspended: skipping run bad, decode error: Types.workflow_checkpoint", 0), 0u);
  EXPECT_EQ(logged[1].rfind("load_all_suspended: skipping run blob, decode error: ", 0), 0u);

  // Loading one run by id is strict where the listing is lenient: the same two rows now give
  // errors.
  EXPECT_EQ(err(db->load_workflow_state(Types::Workflow_run_id::of_string("blob"))),
            "Internal: Workflow checkpoint: unexpected column type");
  EXPECT_EQ(err(db->load_workflow_state(Types::Workflow_run_id::of_string("bad")))
                .rfind("Internal: Workflow checkpoint decode: Types.workflow_checkpoint", 0),
            0u);
}

TEST_F(Sqlite_records, WorkflowDefinitions) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->save_workflow_def("w1", Json::object({{"a", Json(1)}})));
  ASSERT_TRUE(db->save_workflow_def("w2", Json::array({})));
  // Saving "w1" again replaces its definition, so two entries remain and the first has the value
  // 2.
  ASSERT_TRUE(db->save_workflow_def("w1", Json::object({{"a", Json(2)}})));
  auto defs = db->load_all_workflow_defs();
  ASSERT_TRUE(defs);
  std::vector<std::string> texts;
  for (const auto& [id, def] : *defs) texts.push_back(id + "=" + def.dump());
  // Sorted here so that the test does not depend on the order in which definitions are listed.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{R"(w1={"a":2})", "w2=[]"}));
}

// A run's state saved with its definition: the text and the row that names
// it land in one transaction, or neither does, whichever of the two the file
// refuses; a row held by another claim keeps the run's state.
TEST_F(Sqlite_records, ARunsStateLandsWithItsDefinitionTextOrNotAtAll) {
  // The last two fields describe the file after the save: the state row as "status suspension
  // digest", and the definition text. "(none)" is what the raw query yields when there is no row.
  struct Case {
    std::string name;
    std::string refused_table;  // a trigger refuses inserts into it
    bool held_by_another_claim;
    std::string answer;
    std::string states, texts;
  };
  const auto definition = run_definition::of_text(R"({"v":2})");
  // A refused text and a refused state give the same message, because both writes run under the
  // one context of the state upsert. Only the table contents tell whether the other half was
  // undone.
  const std::vector<Case> cases = {
      {"both land", "", false, "(ok)", "suspended 1 " + definition.digest, definition.text},
      {"the text refused", "workflow_definition_texts", false, "Internal: Workflow state upsert: CONSTRAINT",
       "(none)", "(none)"},
      {"the state refused", "workflow_states", false, "Internal: Workflow state upsert: CONSTRAINT", "(none)",
       "(none)"},
      {"the row held by another claim", "", true, "(held)", "running 0 NULL", definition.text},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Each case gets its own file. The handle and the raw connection both go by path_, so it has
    // to change before either opens.
    path_ = dir_ + "/defined" + std::to_string(i) + ".db";
    auto db = open();
    ASSERT_TRUE(db);
    const auto run = Types::Workflow_run_id::of_string("r");
    Raw_db raw(path_);
    // The planted row is running under a foreign token, so the save must leave it alone.
    if (c.held_by_another_claim)
      raw.exec(R"(INSERT INTO workflow_states (id, workflow_id, status, updated_at, claim_holder) )"
               R"(VALUES ('r', 'r', 'running', 0, '{"token":"another"}'))");
    if (!c.refused_table.empty())
      raw.exec("CREATE TRIGGER no BEFORE INSERT ON " + c.refused_table + " BEGIN SELECT RAISE(ABORT, 'no'); END");
    auto saved = db->save_suspended_workflow(run, 1, checkpoint("w"), lock_wait::Busy_timeout, &definition);
    // A save that works but yields false means the row belongs to another claim. That is an
    // answer, not an error, hence the separate "(held)".
    EXPECT_EQ(saved && !*saved ? "(held)" : err(saved), c.answer) << c.name;
    // In the held case the row stays "running 0 NULL", with no digest, even though the definition
    // text itself was stored.
    EXPECT_EQ(raw.one("SELECT status || ' ' || suspension || ' ' || coalesce(definition_digest, 'NULL') "
                      "FROM workflow_states"),
              c.states)
        << c.name;
    EXPECT_EQ(raw.one("SELECT def_json FROM workflow_definition_texts"), c.texts) << c.name;
  }
}

// Runs name their definition's text by its digest: a text is written once,
// whichever write of whichever run carries it first, and a row keeps the
// text it names.
TEST_F(Sqlite_records, ADefinitionTextIsWrittenOnceAndNamedByItsRuns) {
  // The two texts differ only in "v", which is enough to give them different digests and so
  // separate rows.
  const auto one = run_definition::of_text(R"({"id":"w","v":1})");
  const auto two = run_definition::of_text(R"({"id":"w","v":2})");
  auto id = [](const char* name) { return Types::Workflow_run_id::of_string(name); };
  {
    auto db = open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->save_suspended_workflow(id("a"), 1, checkpoint("w"), lock_wait::Busy_timeout, &one));
    // Stored: from now on no insert of a text is needed, nor allowed.
    Raw_db(path_).exec(
        "CREATE TRIGGER no BEFORE INSERT ON workflow_definition_texts BEGIN SELECT RAISE(ABORT, 'no'); END");
    // A BEFORE INSERT trigger fires even if the row already exists. A save that tried the insert
    // and ignored the conflict would fail here, so the text has to be looked up first. The three
    // ways of saving a run are all covered.
    ASSERT_TRUE(db->save_workflow_state_text(id("b"), Types::workflow_status::Wf_running{},
                                             Types::workflow_checkpoint_to_json(checkpoint("w")).dump(),
                                             lock_wait::Busy_timeout, &one));
    ASSERT_TRUE(db->save_workflow_state(id("c"), Types::workflow_status::Wf_suspended{checkpoint("w")},
                                        checkpoint("w"), lock_wait::Busy_timeout, &one));
    // This text is new and must be inserted, so the trigger refuses it. That also proves the
    // trigger was active during the two saves above.
    EXPECT_EQ(err(db->save_suspended_workflow(id("d"), 1, checkpoint("w"), lock_wait::Busy_timeout, &two)),
              "Internal: Workflow state upsert: CONSTRAINT");
    Raw_db(path_).exec("DROP TRIGGER no");
    // The same save goes through once the trigger is gone, so the refused attempt left nothing
    // behind that blocks it.
    ASSERT_TRUE(db->save_suspended_workflow(id("d"), 1, checkpoint("w"), lock_wait::Busy_timeout, &two));
    // Saves without one keep what the row names.
    ASSERT_TRUE(db->save_workflow_state(id("a"), Types::workflow_status::Wf_running{}, std::nullopt));
    ASSERT_TRUE(db->save_workflow_state(id("b"), Types::workflow_status::Wf_completed{Types::workflow_result{}},
                                        std::nullopt));
    ASSERT_TRUE(db->save_workflow_state(id("d"), Types::workflow_status::Wf_failed{Types::error_category::Timeout{}},
                                        std::nullopt));
    ASSERT_TRUE(db->save_workflow_state(id("c"), Types::workflow_status::Wf_suspended{checkpoint("w")},
                                        checkpoint("w")));
    Raw_db raw(path_);
    // Yields 1 where the row names the first text, 0 where it names another, and NULL where a save
    // without a definition would have wiped the digest.
    EXPECT_EQ(raw.rows("SELECT id || ' ' || coalesce(definition_digest = '" + one.digest +
                       "', 'NULL') FROM workflow_states ORDER BY id"),
              (std::vector<std::string>{"a 1", "b 1", "c 1", "d 0"}));
    // Four runs share two texts.
    EXPECT_EQ(raw.one("SELECT count(*) FROM workflow_definition_texts"), "2");
    auto waiting = db->load_suspended_workflow_runs();
    ASSERT_TRUE(waiting);
    // Only "c" is still suspended: "a" is running, "b" completed and "d" failed.
    ASSERT_EQ(waiting->size(), 1u);
    EXPECT_EQ(waiting->front().definition_digest, one.digest);
    EXPECT_EQ(db->load_definition_text(one.digest).value(), std::optional<std::string>(one.text));
    // An unknown digest is a success without a value, not an error.
    EXPECT_EQ(db->load_definition_text("none").value(), std::nullopt);
  }
  Raw_db raw(path_);
  // A row of an older file names none, and keeps naming none.
  raw.exec("INSERT INTO workflow_states (id, workflow_id, status, updated_at) VALUES ('old', 'old', 'suspended', 0)");
  // Opened again on the existing file, after the block above has let go of the first handle. The
  // row planted without a digest must still be usable.
  auto db = open();
  ASSERT_TRUE(db->save_workflow_state(id("old"), Types::workflow_status::Wf_running{}, std::nullopt));
  EXPECT_EQ(raw.one("SELECT coalesce(definition_digest, 'NULL') FROM workflow_states WHERE id = 'old'"), "NULL");
}

// A definition registered over what a submission found stored for its id
// lands only while that is still stored, or one identical to it is.
TEST_F(Sqlite_records, ADefinitionLandsOnlyOverTheOneItsSubmissionFound) {
  const std::string v1 = R"({"v":1})", v2 = R"({"v":2})", v3 = R"({"v":3})";
  // The field replaces has three states: no value means no check is made, an empty
  // stored_definition means the submission found nothing, and one with text means it found that
  // text.
  struct Case {
    std::optional<std::string> stored;               // before the write
    std::optional<stored_definition> replaces;       // what the submission found
    bool lands;
  };
  // The write always carries v2. With v3 stored and v1 found, the stored text is neither the one
  // found nor the new one, so the write is refused. With v2 stored it lands whatever was found, as
  // nothing would change.
  const std::vector<Case> cases = {
      {v1, std::nullopt, true},                       // no check: replaces any
      {std::nullopt, stored_definition{}, true},      // none found, none stored
      {v1, stored_definition{}, false},               // none found, another stored since
      {v1, stored_definition{v1}, true},              // still the one found
      {v3, stored_definition{v1}, false},             // another stored since
      {v2, stored_definition{}, true},                // an identical one stored since
      {v2, stored_definition{v1}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    path_ = dir_ + "/over" + std::to_string(i) + ".db";
    auto db = open();
    ASSERT_TRUE(db);
    if (c.stored) {
      ASSERT_TRUE(db->save_workflow_def("w", *Json::parse(*c.stored)));
    }
    // Confirms the starting point: the text read back is the stored one, or no value if nothing
    // was saved.
    EXPECT_EQ(db->load_workflow_def_text("w")->text, c.stored);
    const definition_write definition{"w", *Json::parse(v2), c.replaces};
    auto saved = db->save_workflow_def(definition, lock_wait::Busy_timeout);
    // The flag definition_replaced separates a refused overwrite from a database failure. A
    // failure would print its own message here and match neither expected word.
    EXPECT_EQ(saved ? "(ok)" : saved.error().definition_replaced ? "(replaced)" : err(saved),
              c.lands ? "(ok)" : "(replaced)")
        << i;
    // A refused write leaves the old text in place. Reading c.stored is valid here because both
    // refused cases have one.
    EXPECT_EQ(Raw_db(path_).one("SELECT def_json FROM workflow_definitions"), c.lands ? v2 : *c.stored) << i;
  }
}

TEST_F(Sqlite_records, PendingApprovalsExpire) {
  auto db = open();
  ASSERT_TRUE(db);
  Json payload = Json::object({{"persist_id", Json("p1")}, {"n", Json(1.5)}});
  // Taken once, so that the expiry times and the later query refer to the same moment.
  double now = Clock::now();
  ASSERT_TRUE(db->save_pending_approval("live", "agent", payload, now + 3600));
  ASSERT_TRUE(db->save_pending_approval("old", "agent", payload, now - 1));
  Raw_db raw(path_);
  // The creation time comes from the clock inside the save, so it is only bounded from below, with
  // a second of slack. The comparison itself is selected and shows up as the trailing 1.
  EXPECT_EQ(raw.one("SELECT agent_id, payload, created_at >= " + Json::float_text(now - 1) +
                    " FROM approvals WHERE run_id = 'live'"),
            "agent|" + payload.dump() + "|1");

  // Listed before any load, because loading an expired approval removes its row and the list would
  // then be empty.
  auto expired = db->list_expired_approvals(now);
  ASSERT_TRUE(expired);
  EXPECT_EQ(*expired, std::vector<std::string>{"old"});

  // Loaded twice to show that reading a live approval does not use it up.
  for (int i = 0; i < 2; ++i) {
    auto live = db->load_pending_approval("live");
    ASSERT_TRUE(live && live->has_value());
    EXPECT_EQ(**live, payload);
  }
  // The first pass finds the expired row, answers with no value and deletes it; the second finds
  // no row. Callers see the same answer both times, and only the table check below shows the
  // deletion.
  for (int i = 0; i < 2; ++i) {
    auto old = db->load_pending_approval("old");
    ASSERT_TRUE(old);
    EXPECT_FALSE(old->has_value());
  }
  EXPECT_EQ(raw.rows("SELECT run_id FROM approvals"), std::vector<std::string>{"live"});

  // The result tells whether a row was there; deleting an unknown id is not an error.
  EXPECT_EQ(db->delete_pending_approval("live"), true);
  EXPECT_EQ(db->delete_pending_approval("never stored"), false);
  EXPECT_EQ(raw.one("SELECT count(*) FROM approvals"), "0");

  // The far expiry keeps this row live. An expired one would be answered with no value before its
  // broken payload mattered.
  raw.exec("INSERT INTO approvals VALUES ('broken', 'a', '{oops', 1.0, 1e12)");
  EXPECT_EQ(err(db->load_pending_approval("broken")).rfind("Internal: load_pending_approval JSON parse: JSON parse error", 0),
            0u);
}

TEST_F(Sqlite_records, Conversations) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->save_conversation(std::nullopt, "s1", conversation("one")));
  Raw_db raw(path_);
  // The count of 3 covers every message, the system one included. The metadata is written as an
  // object that repeats the key "k", which keeps both pairs for loading.
  EXPECT_EQ(raw.one("SELECT messages_json, metadata_json, turn_count, quote(scope) FROM conversations"),
            Sqlite_persistence::conversation_messages_to_json(conversation("one").messages) +
                R"(|{"k":1,"k":"again","other":[true]}|3|NULL)");
  auto loaded = db->load_conversation("s1");
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, conversation("one"));
  auto missing = db->load_conversation("s9");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // Folds failure, absence and the found session id into one string, so each check below is a
  // single comparison.
  auto recent = [&](std::optional<std::string> scope) -> std::string {
    auto r = db->load_most_recent_conversation(scope);
    if (!r) return error_text(r.error());
    return *r ? (*r)->first : "none";
  };
  // A conversation saved without a scope is not found when a scope is asked for.
  EXPECT_EQ(recent("sc"), "none");
  ASSERT_TRUE(db->save_conversation("sc", "s2", conversation("two")));
  ASSERT_TRUE(db->save_conversation(std::nullopt, "s3", conversation("three")));
  // Without a scope the latest save of all wins, here "s3". With "sc" the older "s2" is found, as
  // "s3" does not belong to that scope.
  EXPECT_EQ(recent(std::nullopt), "s3");
  EXPECT_EQ(recent("sc"), "s2");
  auto both = db->load_most_recent_conversation(std::nullopt);
  EXPECT_EQ((*both)->second, conversation("three"));
  // Saved again without a scope, the row loses it.
  ASSERT_TRUE(db->save_conversation(std::nullopt, "s2", conversation("two")));
  EXPECT_EQ(recent("sc"), "none");

  struct Bad {
    const char* messages;
    const char* metadata;
    const char* error;
  };
  // In the third case both columns are wrong and the message error is the one reported, so
  // messages are decoded before metadata.
  for (const auto& b : std::vector<Bad>{{"{}", "{}", "expected JSON array for messages"},
                                        {"[]", "[]", "expected JSON object for metadata"},
                                        {"[1]", "[]", "Types.message"},
                                        {"[", "{}", "JSON parse error"}}) {
    // The table is emptied first, so the broken row is also the most recent one and both loads
    // below meet it.
    raw.exec(std::string("DELETE FROM conversations; INSERT INTO conversations VALUES ('s', '") + b.messages +
             "', '" + b.metadata + "', 1.0, 0, NULL)");
    EXPECT_EQ(err(db->load_conversation("s")).rfind(std::string("Internal: Conversation decode: ") + b.error, 0), 0u)
        << b.messages;
    // The same fault carries a different context here, so a message shows which of the two loads
    // failed.
    EXPECT_EQ(err(db->load_most_recent_conversation(std::nullopt))
                  .rfind(std::string("Internal: Conversation decode (most-recent): ") + b.error, 0),
              0u)
        << b.messages;
  }
}

// Every failing step reports its operation's context and SQLite's code name.
TEST_F(Sqlite_records, ErrorTexts) {
  auto db = open();
  ASSERT_TRUE(db);
  auto id = Types::Task_id::create();
  auto run = Types::Workflow_run_id::create();
  Raw_db raw(path_);
  // The triggers make the inserts fail while the tables stay intact, which gives CONSTRAINT
  // instead of the plain ERROR of the second half.
  for (const char* table : {"task_states", "workflow_states", "workflow_definitions", "approvals", "conversations"}) {
    raw.exec(std::string("CREATE TRIGGER no_") + table + " BEFORE INSERT ON " + table +
             " BEGIN SELECT RAISE(ABORT, 'no'); END");
  }
  raw.exec("CREATE TRIGGER no_delete BEFORE DELETE ON approvals BEGIN SELECT RAISE(ABORT, 'no'); END");
  // A row trigger does not fire when no row matches, so the delete needs an approval to work on.
  // The insert trigger is lifted for a moment to put one in.
  raw.exec("DROP TRIGGER no_approvals; INSERT INTO approvals VALUES ('r', 'a', '1', 1.0, 1e12);"
           "CREATE TRIGGER no_approvals BEFORE INSERT ON approvals BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_EQ(err(db->save_task_state(task(id, 1.0))), "Internal: Task upsert: CONSTRAINT");
  EXPECT_EQ(err(db->save_workflow_state(run, Types::workflow_status::Wf_running{}, std::nullopt)),
            "Internal: Workflow state upsert: CONSTRAINT");
  EXPECT_EQ(err(db->save_workflow_def("w", Json(1))), "Internal: workflow_def upsert: CONSTRAINT");
  // The trigger's own text 'no' does not appear in the message, only the name of the result code.
  EXPECT_EQ(err(db->save_pending_approval("r2", "a", Json(1), 1.0)), "Internal: save_pending_approval: CONSTRAINT");
  EXPECT_EQ(err(db->delete_pending_approval("r")), "Internal: delete_pending_approval: CONSTRAINT");
  EXPECT_EQ(err(db->save_conversation(std::nullopt, "s", conversation("x"))), "Internal: Conversation save: CONSTRAINT");

  // Without their tables the statements can no longer be prepared, so SQLite answers with its
  // general error code.
  raw.exec("DROP TABLE events; DROP TABLE task_states; DROP TABLE workflow_states; DROP TABLE workflow_definitions;"
           "DROP TABLE approvals; DROP TABLE conversations");
  // The calls run while this list is being built, so all of them happen after the tables are
  // dropped and before the handle is closed.
  const std::vector<std::pair<std::string, std::string>> loads = {
      {err(db->save_events(std::nullopt, {Types::event_envelope{"e", {}, Types::event::Approval_timeout{}, "k", 0}})),
       "Internal: Event insert: ERROR"},
      {err(db->load_events(id)), "Internal: Load events: ERROR"},
      {err(db->load_events_by_session(std::nullopt, "s")), "Internal: Load events by session: ERROR"},
      {err(db->load_sessions(std::nullopt, 1)), "Internal: Load sessions: ERROR"},
      {err(db->load_recent_events(1)), "Internal: Load recent: ERROR"},
      {err(db->load_task_state(id)), "Internal: Load task state: ERROR"},
      {err(db->load_workflow_state(run)), "Internal: Load workflow state: ERROR"},
      {err(db->load_all_suspended_workflows()), "Internal: Load suspended: ERROR"},
      {err(db->load_all_workflow_defs()), "Internal: Load workflow defs: ERROR"},
      {err(db->load_pending_approval("r")), "Internal: load_pending_approval: ERROR"},
      {err(db->list_expired_approvals(1.0)), "Internal: list_expired_approvals: ERROR"},
      {err(db->load_conversation("s")), "Internal: Conversation load: ERROR"},
      {err(db->load_most_recent_conversation(std::nullopt)), "Internal: Conversation load-most-recent: ERROR"},
  };
  for (const auto& [got, want] : loads) EXPECT_EQ(got, want);

  db->close();
  // A closed handle answers with an error instead of touching the released connection.
  EXPECT_EQ(err(db->load_task_state(id)), "Internal: Load task state: MISUSE");
  // Pruning has no context of its own and reports the general "SQLite error".
  EXPECT_EQ(err(db->prune_old_events(1.0)), "Internal: SQLite error: MISUSE");
  // Closing a second time must do no harm.
  db->close();
}

TEST_F(Sqlite_records, ClaimingASuspendedRunSucceedsForOneConnectionOnly) {
  auto db = open();
  ASSERT_TRUE(db);
  const auto cp = checkpoint("wf");
  const Types::workflow_status running = Types::workflow_status::Wf_running{};
  Raw_db raw(path_);

  // Claimed once: the status moves, the checkpoint stays.
  auto run = Types::Workflow_run_id::create();
  const auto& id = Types::Workflow_run_id::to_string(run);
  ASSERT_TRUE(db->save_workflow_state(run, Types::workflow_status::Wf_suspended{cp}, cp));
  // The first suspended save gives suspension number 1. Both the query and the claim have to name
  // the suspension they mean.
  EXPECT_EQ(db->is_workflow_suspended(run, 1), true);
  EXPECT_EQ(db->claim_suspended_workflow(run, 1, running), true);
  EXPECT_EQ(db->is_workflow_suspended(run, 1), false);
  // The claim records this handle's holder text in the row, which is how the row later shows whose
  // claim it is.
  EXPECT_EQ(raw.one("SELECT status, checkpoint, claim_holder FROM workflow_states WHERE id = '" + id + "'"),
            "running|" + Types::workflow_checkpoint_to_json(cp).dump() + "|" + db->claim_holder());
  // Even the handle that holds the claim cannot take it twice. Losing is the answer false, not an
  // error.
  EXPECT_EQ(db->claim_suspended_workflow(run, 1, running), false);

  // A run stored with another status is not taken; a run not stored at all
  // has nothing to contend for.
  ASSERT_TRUE(db->save_workflow_state(run, Types::workflow_status::Wf_completed{Types::workflow_result{}}, std::nullopt));
  EXPECT_EQ(db->claim_suspended_workflow(run, 1, running), false);
  EXPECT_EQ(raw.one("SELECT status FROM workflow_states WHERE id = '" + id + "'"), "completed");
  // A run without a row counts as suspended and can be claimed, yet the claim creates no row, as
  // the count below shows.
  EXPECT_EQ(db->is_workflow_suspended(Types::Workflow_run_id::of_string("unstored"), 1), true);
  EXPECT_EQ(db->claim_suspended_workflow(Types::Workflow_run_id::of_string("unstored"), 1, running), true);
  EXPECT_EQ(raw.one("SELECT count(*) FROM workflow_states WHERE id = 'unstored'"), "0");

  // Connections of their own claiming the same runs at once: one wins each.
  constexpr int claimants = 4, runs = 25;
  // All runs are stored as suspended before a thread starts, so every claimant finds the same 25
  // to contend for.
  std::vector<Types::Workflow_run_id> ids;
  for (int i = 0; i < runs; ++i) {
    ids.push_back(Types::Workflow_run_id::create());
    ASSERT_TRUE(db->save_workflow_state(ids.back(), Types::workflow_status::Wf_suspended{cp}, cp));
  }
  // One handle per thread, so that the contest is settled in the database file and not by threads
  // sharing a connection.
  std::vector<std::shared_ptr<Sqlite_persistence>> handles;
  for (int c = 0; c < claimants; ++c) handles.push_back(open());
  // Created at its final size, because atomics cannot be moved and the vector could not grow.
  std::vector<std::atomic<int>> wins(runs);
  std::vector<std::thread> threads;
  for (int c = 0; c < claimants; ++c)
    threads.emplace_back([&, c] {
      // Half of the claimants move the run to failed, the others to running. Either status ends
      // the suspension, so the choice must not affect who may win.
      const Types::workflow_status failed = Types::workflow_status::Wf_failed{Types::error_category::Timeout{}};
      // All threads walk the runs in the same order, which makes them meet on the same row as
      // often as possible.
      for (int i = 0; i < runs; ++i) {
        auto claimed = handles[c]->claim_suspended_workflow(ids[i], 1, c % 2 ? running : failed);
        // A loser must get false. A busy database that surfaced as an error would fail here.
        EXPECT_TRUE(claimed.has_value());
        if (claimed && *claimed) ++wins[i];
      }
    });
  for (auto& t : threads) t.join();
  // Zero wins would mean a run that nobody resumes, two a run resumed twice.
  for (int i = 0; i < runs; ++i) EXPECT_EQ(wins[i].load(), 1) << i;
  EXPECT_EQ(raw.one("SELECT count(*) FROM workflow_states WHERE status = 'suspended'"), "0");
}

TEST_F(Sqlite_records, SuspendedRunsOfADefinition) {
  auto db = open();
  ASSERT_TRUE(db);
  const auto cp = checkpoint("wf");
  ASSERT_TRUE(db->save_workflow_state(Types::Workflow_run_id::of_string("waiting"), Types::workflow_status::Wf_suspended{cp}, cp));
  // This run has a readable checkpoint but is not suspended, so its workflow "finished" must not
  // be reported.
  ASSERT_TRUE(db->save_workflow_state(Types::Workflow_run_id::of_string("done"), Types::workflow_status::Wf_running{},
                                      checkpoint("finished")));
  Raw_db raw(path_);
  // Text that is not JSON, a blob and a NULL: extracting the workflow id from any of them must
  // neither fail the query nor match a definition.
  raw.exec("INSERT INTO workflow_states (id, workflow_id, status, checkpoint, updated_at) VALUES "
           "('text', 'text', 'suspended', 'not json', 1.0), ('blob', 'blob', 'suspended', X'2A', 1.0), "
           "('null', 'null', 'suspended', NULL, 1.0)");
  for (auto [workflow_id, expected] : {std::pair{"wf", true}, std::pair{"finished", false}, std::pair{"other", false},
                                       std::pair{"", false}}) {
    auto found = db->has_suspended_workflow_runs(workflow_id);
    ASSERT_TRUE(found.has_value()) << workflow_id << ": " << err(found);
    EXPECT_EQ(*found, expected) << workflow_id;
  }
}

// Calls the operations through the record instead of the handle and checks that each has its
// effect. Arguments that the handle lets callers leave out, such as the lock wait and the
// definition pointer, are spelled out here.
TEST_F(Sqlite_records, ServiceRecordPassesEveryOperationThrough) {
  auto db = open();
  ASSERT_TRUE(db);
  auto svc = Sqlite_persistence::service(db);
  auto id = Types::Task_id::create();
  auto run = Types::Workflow_run_id::create();
  auto env = Types::event_envelope{"e", {std::nullopt, std::nullopt, 1.0, "event_bus", "s"},
                                   Types::event::Task_started{id}, "k", 0};
  ASSERT_TRUE(svc.save_events("sc", {env}));
  EXPECT_EQ(svc.load_events(id)->size(), 1u);
  EXPECT_EQ(svc.load_events_by_session("sc", "s")->size(), 1u);
  EXPECT_EQ(svc.load_sessions("sc", 5)->size(), 1u);
  ASSERT_TRUE(svc.save_task_state(task(id, 2.0)));
  EXPECT_TRUE(svc.load_task_state(id)->has_value());
  // Stored under "v" first, so the load below proves that this save was the one that arrived; the
  // next save replaces it with "w".
  ASSERT_TRUE(svc.save_workflow_state_text(run, Types::workflow_status::Wf_running{},
                                           Types::workflow_checkpoint_to_json(checkpoint("v")).dump(),
                                           lock_wait::Busy_timeout, nullptr));
  EXPECT_EQ(svc.load_workflow_state(run)->value().workflow_id, "v");
  ASSERT_TRUE(svc.save_workflow_state(run, Types::workflow_status::Wf_suspended{checkpoint("w")}, checkpoint("w"),
                                      lock_wait::Brief, nullptr));
  EXPECT_TRUE(svc.load_workflow_state(run)->has_value());
  EXPECT_EQ(svc.load_all_suspended_workflows()->size(), 1u);
  ASSERT_TRUE(svc.save_workflow_def({"w", Json(1)}, lock_wait::Brief));
  EXPECT_EQ(svc.load_all_workflow_defs()->size(), 1u);
  EXPECT_EQ(svc.load_workflow_def_text("w")->text, "1");
  EXPECT_EQ(svc.load_workflow_def_text("none")->text, std::nullopt);
  ASSERT_TRUE(svc.save_conversation(std::nullopt, "s", conversation("x")));
  EXPECT_TRUE(svc.load_conversation("s")->has_value());
  EXPECT_TRUE(svc.load_most_recent_conversation(std::nullopt)->has_value());
  ASSERT_TRUE(svc.save_pending_approval("r", "a", Json(1), 1e12));
  EXPECT_TRUE(svc.load_pending_approval("r")->has_value());
  EXPECT_EQ(svc.delete_pending_approval("r"), true);
  EXPECT_FALSE(svc.load_pending_approval("r")->has_value());
  EXPECT_EQ(svc.has_suspended_workflow_runs("w"), true);
  EXPECT_EQ(svc.is_workflow_suspended(run, 1), true);
  // Saving again with number 7 replaces suspension 1, and the claim further down has to name 7 to
  // succeed.
  ASSERT_TRUE(svc.save_suspended_workflow(run, 7, checkpoint("w"), lock_wait::Busy_timeout, nullptr));
  ASSERT_EQ(svc.load_suspended_workflow_runs()->size(), 1u);
  EXPECT_EQ(svc.load_suspended_workflow_runs()->front().suspension, 7);
  // The claim makes the run running with a holder, which is the state that the release below works
  // on.
  EXPECT_EQ(svc.claim_suspended_workflow(run, 7, Types::workflow_status::Wf_running{}), true);
  EXPECT_EQ(svc.has_suspended_workflow_runs("w"), false);
  // A holder whose slot no one holds.
  Raw_db(path_).exec(R"(UPDATE workflow_states SET claim_holder = '{"slot":99,"token":"t"}')");
  // The run whose holder is gone is returned by id and becomes suspended again, so it can be
  // claimed once more.
  auto released = svc.release_abandoned_claims(lock_wait::Brief);
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, std::vector<Types::Workflow_run_id>{run});
  EXPECT_EQ(svc.has_suspended_workflow_runs("w"), true);
  const auto definition = run_definition::of_text("{}");
  // The save hands over a definition, whose text can then be fetched by its digest.
  ASSERT_TRUE(svc.save_workflow_state(run, Types::workflow_status::Wf_running{}, std::nullopt, lock_wait::Brief,
                                      &definition));
  EXPECT_EQ(svc.load_definition_text(definition.digest, lock_wait::Brief).value(), std::optional<std::string>("{}"));
  svc.close();
  // Shows that the close went through to the handle, as the load now fails.
  EXPECT_FALSE(svc.load_task_state(id));
}

TEST_F(Sqlite_records, TransactionCommitsOrRollsBack) {
  auto db = open();
  ASSERT_TRUE(db);
  // Runs on the handle's own connection. An insert over another connection would not belong to the
  // transaction and could not be rolled back with it.
  auto insert = [&](const char* id) {
    return sqlite3_exec(db->raw_sqlite3_db(),
                        (std::string("INSERT INTO workflow_definitions VALUES ('") + id + "', '1', 1.0)").c_str(),
                        nullptr, nullptr, nullptr);
  };
  // The body's value is passed back as it is. The transaction judges by whether the expected holds
  // a value, so an SQLite code returned as a value has to be checked by the caller, as done below.
  auto ok = db->transaction<int>([&]() -> std::expected<int, std::string> { return insert("kept"); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, SQLITE_OK);
  // The insert itself works; the returned error alone is what makes the transaction roll it back.
  auto failed = db->transaction<int>([&]() -> std::expected<int, std::string> {
    insert("dropped");
    return std::unexpected("changed my mind");
  });
  // The body's text is kept and gains the "Internal: " category in front.
  EXPECT_EQ(err(failed), "Internal: changed my mind");
  Raw_db raw(path_);
  EXPECT_EQ(raw.rows("SELECT workflow_id FROM workflow_definitions"), std::vector<std::string>{"kept"});
  // The handle stays usable after a refused body.
  EXPECT_TRUE(db->save_workflow_def("after", Json(2)));
}

TEST_F(Sqlite_records, RefusedCommitLeavesNoOpenTransaction) {
  auto db = open();
  ASSERT_TRUE(db);
  // A deferred foreign key is checked at COMMIT, which then fails and would
  // leave the transaction open.
  ASSERT_EQ(sqlite3_exec(db->raw_sqlite3_db(),
                         "PRAGMA foreign_keys = ON; CREATE TABLE parent (id TEXT PRIMARY KEY);"
                         "CREATE TABLE child (p TEXT REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The insert succeeds, because the missing parent is only looked for at COMMIT. The body
  // therefore reports success and the failure comes from the commit itself.
  auto refused = db->transaction<int>([&]() -> std::expected<int, std::string> {
    return sqlite3_exec(db->raw_sqlite3_db(), "INSERT INTO child VALUES ('missing')", nullptr, nullptr, nullptr);
  });
  EXPECT_FALSE(refused);
  // A nonzero value means autocommit is on, so no transaction is open on the connection.
  EXPECT_NE(sqlite3_get_autocommit(db->raw_sqlite3_db()), 0);
  // Later changes reach the file, and later transactions can begin.
  ASSERT_TRUE(db->save_workflow_def("after", Json(2)));
  EXPECT_TRUE(db->transaction<int>([] { return std::expected<int, std::string>(1); }));
  // Read over a second connection, since the handle would see its own uncommitted changes. Had the
  // failed transaction stayed open, "after" would be missing here.
  Raw_db raw(path_);
  EXPECT_EQ(raw.rows("SELECT workflow_id FROM workflow_definitions"), std::vector<std::string>{"after"});
  EXPECT_EQ(raw.rows("SELECT p FROM child"), std::vector<std::string>{});
}

TEST(Noop_persistence, KeepsConversationsOnly) {
  Noop_persistence noop;
  auto empty = noop.load_most_recent_conversation(std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
  ASSERT_TRUE(noop.save_conversation("scope", "s", conversation("first")));
  // Conversations are kept by session id, so this replaces the first one even though the scope
  // differs.
  ASSERT_TRUE(noop.save_conversation(std::nullopt, "s", conversation("second")));
  EXPECT_EQ(**noop.load_conversation("s"), conversation("second"));
  EXPECT_FALSE(noop.load_conversation("other")->has_value());
  // The scope plays no part in this lookup: the conversation was last saved without one and is
  // still found.
  auto recent = noop.load_most_recent_conversation("ignored");
  ASSERT_TRUE(recent && recent->has_value());
  EXPECT_EQ((*recent)->first, "s");
  EXPECT_TRUE(noop.save_events(std::nullopt, {}));
  // Event and approval loads succeed with nothing in them, so callers need no special case for
  // running without a database.
  EXPECT_TRUE(noop.load_events(Types::Task_id::create())->empty());
  EXPECT_FALSE(noop.load_pending_approval("r")->has_value());
  // The body is simply run and its value handed back.
  EXPECT_EQ(*noop.transaction([] { return 42; }), 42);
}

}  // namespace
}  // namespace vey
