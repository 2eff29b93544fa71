// Workflow runs through the runtime: events and stored states, approvals and
// their roles, deadlines, restarts on the same database, cancellation, and
// agent steps that pause for a tool approval.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <fstream>
#include <limits>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock.hpp"
#include "runtime/runtime_workflows.hpp"
#include "unit/runtime/runtime_fixture.hpp"
#include "unit/storage/failing_reads.hpp"
#include "unit/storage/failing_writes.hpp"

namespace vey::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using E = Types::event;
using S = Types::workflow_step;
using St = Types::workflow_status;
namespace W = Workflow_engine;

S step(const std::string& json) {
  auto s = Types::workflow_step_of_json(*Json::parse(json));
  EXPECT_TRUE(s.has_value()) << json;
  return *s;
}

W::registered_workflow workflow(const std::string& steps, std::string id = "wf") {
  return W::registered_workflow{Types::workflow_def{.id = id,
                                                    .name = "Flow",
                                                    .version = 1,
                                                    .steps = step(steps),
                                                    .variables = {{"who", Json("Ann")}},
                                                    .failure_policy = Types::failure_policy::Fail_fast{},
                                                    .parallel_limit = 4,
                                                    .timeout = 3600}};
}

std::string approval(double timeout, const std::string& roles = "[]") {
  return R"(["Human_approval", {"prompt_template": "approve {{who}}?", "timeout": )" + Json(timeout).dump() +
         R"(, "allowed_roles": )" + roles + "}]";
}

std::string echo(const std::string& input) {
  return R"(["Tool_call", {"tool_name": "echo", "input": ")" + input + R"("}])";
}

// A runtime with an "echo" tool known to an agent.
void add_echo(Runtime::t& rt, std::function<void()> side_effect = {}) {
  ASSERT_TRUE(Runtime::register_agent(rt, agent("holder", {tool("echo")})));
  ASSERT_TRUE(Runtime::register_tool(rt, "echo", "echoes", Json::object(),
                                     [side_effect](const Json& in, const Cancellation::token&) -> H {
                                       if (side_effect) side_effect();
                                       return H::Success{in};
                                     }));
}

// The inputs of the "echo" tool of the runtimes it is added to (as add_echo
// does), in the order they came.
class Echo_log {
 public:
  void add_to(Runtime::t& rt) {
    ASSERT_TRUE(Runtime::register_agent(rt, agent("holder", {tool("echo")})));
    ASSERT_TRUE(Runtime::register_tool(rt, "echo", "echoes", Json::object(),
                                       [this](const Json& in, const Cancellation::token&) -> H {
                                         std::lock_guard l(m_);
                                         seen_.push_back(in.as_string());
                                         return H::Success{in};
                                       }));
  }
  std::vector<std::string> seen() const {
    std::lock_guard l(m_);
    return seen_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> seen_;  // guarded by m_
};

template <class T>
bool is(const Result<St>& s) {
  return s && std::holds_alternative<T>(*s);
}

class Workflow_test : public Runtime_test {
 public:
  // A runtime on the test's state database, closed when `body` returns.
  void on_database(const std::function<void(Runtime::t&)>& body) { with_runtime({.persistence = database()}, body); }
  std::shared_ptr<const persistence_service> state_database() { return database(); }
};

TEST_F(Workflow_test, CompletedAndFailedRuns) {
  Event_log log;
  with_runtime({.events = log.service()}, [&](Runtime::t& rt) {
    add_echo(rt);
    auto run = Runtime::submit_workflow(rt, workflow("[\"Sequential\", [" + echo("a {{who}}") + ", " + echo("b") + "]]"));
    ASSERT_TRUE(run.has_value());
    auto status = Runtime::get_workflow_status(rt, *run);
    ASSERT_TRUE(is<St::Wf_completed>(status));
    EXPECT_EQ(std::get<St::Wf_completed>(*status).result.outputs.front().second.dump(), R"(["a Ann","b"])");

    auto failing = Runtime::submit_workflow(rt, workflow(R"(["Tool_call", {"tool_name": "nope", "input": null}])"));
    ASSERT_TRUE(failing.has_value());
    EXPECT_TRUE(is<St::Wf_failed>(Runtime::get_workflow_status(rt, *failing)));
    EXPECT_EQ(Runtime::get_workflow_status(rt, "other").error(),
              error_category(error_category::Invalid_input{"Workflow not found"}));
  });
  std::vector<std::string> kinds;
  for (const auto& e : log.events())
    if (std::holds_alternative<E::Workflow_started>(e) || std::holds_alternative<E::Workflow_step_completed>(e) ||
        std::holds_alternative<E::Workflow_completed>(e) || std::holds_alternative<E::Workflow_failed>(e))
      kinds.push_back(Types::event_to_json(e).as_array()[0].as_string());
  EXPECT_THAT(kinds, ElementsAre("Workflow_started", "Workflow_step_completed", "Workflow_step_completed",
                                 "Workflow_completed", "Workflow_started", "Workflow_failed"));
}

TEST_F(Workflow_test, DefinitionsThatCanNeverRunAreRefused) {
  with_runtime({}, [&](Runtime::t& rt) {
    auto in_parallel = Runtime::submit_workflow(rt, workflow("[\"Parallel\", [" + approval(10) + "]]"));
    ASSERT_FALSE(in_parallel.has_value());
    EXPECT_THAT(error_text(in_parallel.error()), HasSubstr("step_path [0]"));
    auto zero = workflow(echo("x"));
    zero.def.parallel_limit = 0;
    EXPECT_FALSE(Runtime::submit_workflow(rt, zero).has_value());
    zero.def.parallel_limit = -3;
    EXPECT_FALSE(Runtime::submit_workflow_async(rt, zero).has_value());
    auto infinite = workflow(echo("x"));
    infinite.def.variables.emplace_back("n", Json(-std::numeric_limits<double>::infinity()));
    EXPECT_EQ(error_text(Runtime::submit_workflow(rt, infinite).error()),
              "Invalid_input: non-finite number at /variables/n: a stored definition cannot hold one");
  });
}

TEST_F(Workflow_test, ApproversAndRoles) {
  Event_log log;
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    add_echo(rt);
    Runtime::register_workflow(rt, workflow("[\"Sequential\", [" + approval(600, R"(["lead", "ops"])") + ", " +
                                            echo("after") + "]]"));
    auto run = Runtime::submit_workflow(rt, *Types::htbl_get(rt.workflow_defs, std::string("wf")).value());
    ASSERT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(rt, *run)));

    auto wrong = Runtime::approve_workflow(rt, *run, "dev");
    EXPECT_EQ(error_text(wrong.error()), "Permission_denied: Approver 'dev' not in allowed_roles: [lead; ops]");
    auto plain = Runtime::resume_workflow(rt, *run);
    EXPECT_EQ(error_text(plain.error()),
              "Permission_denied: Run '" + *run + "' waits for an approver in allowed_roles: [lead; ops]; use "
                                                 "approve_workflow");
    EXPECT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(rt, *run)));
    ASSERT_TRUE(Runtime::approve_workflow(rt, *run, "ops"));
    EXPECT_TRUE(is<St::Wf_completed>(Runtime::get_workflow_status(rt, *run)));
    EXPECT_EQ(error_text(Runtime::approve_workflow(rt, *run, "ops").error()),
              "Invalid_input: Workflow is not suspended");

    // An empty list admits no approver; resume_workflow may still continue it.
    Runtime::register_workflow(rt, workflow("[\"Sequential\", [" + approval(600) + "]]", "empty"));
    auto nobody = Runtime::submit_workflow(rt, *Types::htbl_get(rt.workflow_defs, std::string("empty")).value());
    EXPECT_FALSE(Runtime::approve_workflow(rt, *nobody, "lead").has_value());
    auto resumed = Runtime::resume_workflow(rt, *nobody);
    ASSERT_TRUE(resumed.has_value());
    EXPECT_TRUE(resumed->has_value());

    // A definition unknown to this runtime resumes all the same: a run runs
    // its own.
    auto unknown = Runtime::submit_workflow(rt, workflow("[\"Sequential\", [" + approval(600) + "]]", "unregistered"));
    ASSERT_TRUE(Runtime::resume_workflow(rt, *unknown));
    EXPECT_TRUE(is<St::Wf_completed>(Runtime::get_workflow_status(rt, *unknown)));
  });
}

TEST_F(Workflow_test, GrantedIsPublishedOnlyForTheApprovalThatTakesTheRun) {
  Event_log log;
  with_runtime({.events = log.service()}, [&](Runtime::t& rt) {
    add_echo(rt);
    Runtime::register_workflow(rt, workflow("[\"Sequential\", [" + approval(600, R"(["lead"])") + "]]"));
    auto run = Runtime::submit_workflow(rt, *Types::htbl_get(rt.workflow_defs, std::string("wf")).value());
    EXPECT_FALSE(Runtime::approve_workflow(rt, *run, "dev").has_value());
    EXPECT_TRUE(events_of<E::Approval_granted>(log.events()).empty());
    ASSERT_TRUE(Runtime::approve_workflow(rt, *run, "lead"));
    auto granted = events_of<E::Approval_granted>(log.events());
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[0].approver, "lead");
    auto requested = events_of<E::Approval_requested>(log.events());
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested[0].prompt, "approve Ann?");
    EXPECT_EQ(requested[0].allowed_roles, std::vector<std::string>{"lead"});

    // A run of a definition never registered resumes into the one it runs.
    auto unregistered = Runtime::submit_workflow(
        rt, workflow("[\"Sequential\", [" + approval(600, R"(["anyone"])") + "]]", "unregistered"));
    ASSERT_TRUE(Runtime::approve_workflow(rt, *unregistered, "anyone"));
    EXPECT_EQ(events_of<E::Approval_granted>(log.events()).size(), 2u);
    EXPECT_TRUE(is<St::Wf_completed>(Runtime::get_workflow_status(rt, *unregistered)));
  });
}

TEST_F(Workflow_test, RunawayRecursionFailsTheRun) {
  with_runtime({}, [&](Runtime::t& rt) {
    std::atomic<std::uint64_t> calls{0};
    add_echo(rt, [&] { ++calls; });
    // A Parallel of a tool and two runs of itself: refused once 10,000 runs
    // of it have started below it.
    const std::string self = R"(["Sub_workflow", {"workflow_id": "Y", "variables": []}])";
    Runtime::register_workflow(rt, workflow("[\"Parallel\", [" + echo("y") + ", " + self + ", " + self + "]]", "Y"));
    auto run = Runtime::submit_workflow(rt, *Types::htbl_get(rt.workflow_defs, std::string("Y")).value());
    auto status = Runtime::get_workflow_status(rt, *run);
    ASSERT_TRUE(is<St::Wf_failed>(status));
    EXPECT_THAT(error_text(std::get<St::Wf_failed>(*status).error),
                HasSubstr("Invalid_input: Workflow run exceeded the limit of 10000 runs of a workflow already on its "
                          "own call stack"));
    EXPECT_LE(calls, W::max_recursive_runs + 1);
  });
}

TEST_F(Workflow_test, AResumedRunCountsItsStepsAfresh) {
  with_runtime({}, [&](Runtime::t& rt) {
    std::atomic<std::uint64_t> calls{0};
    add_echo(rt, [&] { ++calls; });
    // 600,002 steps before an approval and 600,001 after it: each run counts
    // its own.
    auto halves = workflow("[\"Sequential\", [" + std::string(R"(["Map_reduce", {"over": "items", "step": )") +
                               echo("{{items}}") + R"(, "reduce": ["First_success"]}], )" + approval(600) + "," +
                               R"(["Map_reduce", {"over": "items", "step": )" + echo("{{items}}") +
                               R"(, "reduce": ["First_success"]}]]])",
                           "halves");
    Json items = Json::array();
    for (int i = 0; i < 600'000; ++i) items.push_back(Json(i));
    halves.def.variables.emplace_back("items", std::move(items));
    Runtime::register_workflow(rt, halves);
    auto split = Runtime::submit_workflow(rt, halves);
    ASSERT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(rt, *split)));
    ASSERT_TRUE(Runtime::resume_workflow(rt, *split));
    EXPECT_TRUE(is<St::Wf_completed>(Runtime::get_workflow_status(rt, *split)));
    EXPECT_EQ(calls, 1'200'000u);
  });
}

// Waits up to `seconds` for the run to leave Wf_suspended: a ceiling that only
// a machine busy with other work comes near.
Result<St> settled(Runtime::t& rt, const std::string& run_id, int seconds = 30) {
  for (int i = 0; i < seconds * 100; ++i) {
    auto s = Runtime::get_workflow_status(rt, run_id);
    if (!is<St::Wf_suspended>(s)) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Runtime::get_workflow_status(rt, run_id);
}

TEST_F(Workflow_test, Deadlines) {
  Event_log log;
  with_runtime({.events = log.service()}, [&](Runtime::t& rt) {
    add_echo(rt);
    // A timeout of 0 sets no deadline: no timer, the run waits for its
    // approval.
    Runtime::register_workflow(rt, workflow("[\"Sequential\", [" + approval(0, R"(["x"])") + ", " + echo("late") + "]]", "past"));
    auto past = Runtime::submit_workflow(rt, *Types::htbl_get(rt.workflow_defs, std::string("past")).value());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(rt, *past)));
    EXPECT_TRUE(events_of<E::Approval_timeout>(log.events()).empty());
    ASSERT_TRUE(Runtime::approve_workflow(rt, *past, "x"));
    EXPECT_TRUE(is<St::Wf_completed>(Runtime::get_workflow_status(rt, *past)));

    // A short deadline fires in real time, between calls; an approval after
    // it is refused.
    Runtime::register_workflow(rt, workflow("[\"Sequential\", [" + approval(0.2) + "]]", "short"));
    auto run = Runtime::submit_workflow(rt, *Types::htbl_get(rt.workflow_defs, std::string("short")).value());
    EXPECT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(rt, *run)));
    EXPECT_TRUE(is<St::Wf_failed>(settled(rt, *run)));
    EXPECT_EQ(events_of<E::Approval_timeout>(log.events()).size(), 1u);
    EXPECT_FALSE(Runtime::approve_workflow(rt, *run, "x").has_value());

    // A huge timeout saturates; a resumed run that suspends again gets the
    // later step's own deadline, and the first one's timer stays silent.
    Runtime::register_workflow(
        rt, workflow("[\"Sequential\", [" + approval(1e300) + ", " + approval(0.2) + ", " + echo("end") + "]]", "two"));
    auto two = Runtime::submit_workflow(rt, *Types::htbl_get(rt.workflow_defs, std::string("two")).value());
    ASSERT_TRUE(Runtime::resume_workflow(rt, *two));
    auto second = Runtime::get_workflow_status(rt, *two);
    ASSERT_TRUE(is<St::Wf_suspended>(second));
    EXPECT_EQ(std::get<St::Wf_suspended>(*second).checkpoint.step_path, (std::vector<std::int64_t>{1}));
    auto failed = settled(rt, *two);
    ASSERT_TRUE(is<St::Wf_failed>(failed));
    EXPECT_EQ(std::get<St::Wf_failed>(*failed).error, error_category(error_category::Timeout{}));
  });
}

// The threads of this process, as the kernel counts them.
int process_threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST_F(Workflow_test, OneTimerServesEveryDeadlineInTimeOrder) {
  // A thread sanitizer starts a thread of its own with the first one the
  // process makes: let that happen before the threads are counted.
  std::thread([] {}).join();
  Event_log log;
  for (int round = 0; round < 3; ++round) {
    with_runtime({.events = log.service()}, [&](Runtime::t& rt) {
      add_echo(rt);
      const int idle = process_threads();
      // Deadlines armed out of order; every third run is approved before its
      // (later) deadline and so leaves the set early.
      constexpr int runs = 120;
      std::vector<std::string> ids(runs);
      std::vector<std::pair<double, std::string>> deadlines;  // of the runs left to time out
      for (int i = 0; i < runs; ++i) {
        // A deadline already past when its timer is armed arms nothing: half
        // a second leaves a busy machine time to arm each.
        const double timeout = i % 3 == 0 ? 30.0 + i : 0.5 + 0.01 * ((i * 37) % runs) / 4.0;
        const std::string id = "d" + std::to_string(i);
        Runtime::register_workflow(rt, workflow("[\"Sequential\", [" + approval(timeout, R"(["x"])") + "]]", id));
        ids[i] = *Runtime::submit_workflow(rt, *Types::htbl_get(rt.workflow_defs, id).value());
        auto entry = W::lookup(ids[i]);
        ASSERT_TRUE(entry.has_value());
        if (i % 3 == 0)
          ASSERT_TRUE(Runtime::approve_workflow(rt, ids[i], "x"));
        else
          deadlines.emplace_back(W::deadline_of(*entry), ids[i]);
      }
      EXPECT_LE(process_threads(), idle + 1);
      for (int i = 0; i < runs; i += 3) EXPECT_TRUE(is<St::Wf_completed>(Runtime::get_workflow_status(rt, ids[i])));
      // Each fails at its deadline, not before, in deadline order; runs whose
      // deadlines are equal (to the clock's last bit) in the order they were armed.
      std::stable_sort(deadlines.begin(), deadlines.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      double previous = 0;
      for (const auto& [deadline, id] : deadlines) {
        auto status = settled(rt, id);
        ASSERT_TRUE(is<St::Wf_failed>(status)) << id;
        EXPECT_EQ(std::get<St::Wf_failed>(*status).error, error_category(error_category::Timeout{}));
        const double failed_at = Types::htbl_get(rt.workflow_runs, id)->updated_at;
        EXPECT_GE(failed_at, deadline - 0.002) << id;
        EXPECT_GE(failed_at, previous) << id;
        previous = failed_at;
      }
      // Deadlines far away: still the one timer, and close does not wait for them.
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(Runtime::submit_workflow(rt, workflow(approval(3600))));
      EXPECT_LE(process_threads(), idle + 1);
    });
  }
  EXPECT_EQ(events_of<E::Approval_timeout>(log.events()).size(), 3u * 80u);
}

TEST_F(Workflow_test, SuspendedRunsSurviveARestart) {
  std::string run;
  std::optional<std::string> short_run;
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    add_echo(rt);
    Runtime::register_workflow(rt, workflow("[\"Sequential\", [" + echo("a") + ", " + approval(600, R"(["lead"])") +
                                            ", " + echo("{{result}} then b") + "]]"));
    Runtime::register_workflow(rt, workflow("[\"Sequential\", [" + approval(0.5) + "]]", "brief"));
    run = *Runtime::submit_workflow(rt, *Types::htbl_get(rt.workflow_defs, std::string("wf")).value());
    short_run = *Runtime::submit_workflow(rt, *Types::htbl_get(rt.workflow_defs, std::string("brief")).value());
  });
  // Reloaded: the definitions and both suspended runs; the brief one's timer
  // starts again from the reload.
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    add_echo(rt);
    ASSERT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(rt, run)));
    ASSERT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(rt, *short_run)));
    // While the resumed run works, its stored row still holds the checkpoint.
    std::optional<bool> stored_during_resume;
    rt.tool_registry.replace("echo", [&](const Json& in, const Cancellation::token&) -> H {
      auto row = rt.services.persistence.load_workflow_state(Types::Workflow_run_id::of_string(run));
      stored_during_resume = row && row->has_value();
      return H::Success{in};
    });
    ASSERT_TRUE(Runtime::approve_workflow(rt, run, "lead"));
    EXPECT_EQ(stored_during_resume, std::optional(true));
    auto done = Runtime::get_workflow_status(rt, run);
    ASSERT_TRUE(is<St::Wf_completed>(done));
    EXPECT_EQ(std::get<St::Wf_completed>(*done).result.outputs.front().second.dump(), R"(["a then b"])");
    EXPECT_TRUE(is<St::Wf_failed>(settled(rt, *short_run)));
  });
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    auto suspended = rt.services.persistence.load_all_suspended_workflows();
    ASSERT_TRUE(suspended.has_value());
    EXPECT_TRUE(suspended->empty());
  });
}

// A value of the run's stored row, `what` an expression of its columns, read
// through a connection of its own.
std::string stored(const std::string& path, const std::string& run_id, const std::string& what) {
  auto db = Sqlite::Connection::open(path);
  if (!db) return "(no database)";
  db->set_busy_timeout(5000);
  auto st = Sqlite::Statement::prepare(*db, "SELECT " + what + " FROM workflow_states WHERE id = ?");
  if (!st) return "(no statement)";
  st->bind_text(1, run_id);
  const int rc = st->step();
  return rc == Sqlite::kRow ? st->column_text(0) : "(step " + std::to_string(rc) + ")";
}

std::string stored_status(const std::string& path, const std::string& run_id) {
  return stored(path, run_id, "status");
}

TEST_F(Workflow_test, EachCompletedStepIsStoredWithItsCheckpoint) {
  Error_lines errors;
  const Json extra = *Json::parse(R"({"k":[1,"q\"uote"],"t":"caller's"})");
  std::vector<std::string> seen;  // the run's stored row at each probe step
  std::string run;
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    add_echo(rt);
    ASSERT_TRUE(Runtime::register_agent(rt, agent("prober", {tool("probe"), tool("infinite")})));
    ASSERT_TRUE(Runtime::register_tool(rt, "probe", "", Json::object(), [&](const Json& in, const Cancellation::token&) -> H {
      Types::htbl_iter(rt.workflow_runs, [&](const std::string& id, const Types::workflow_run&) {
        seen.push_back(stored(db_path_, id, "status || '|' || coalesce(checkpoint, 'NULL')"));
      });
      return H::Success{in};
    }));
    ASSERT_TRUE(Runtime::register_tool(rt, "infinite", "", Json::object(), [](const Json&, const Cancellation::token&) -> H {
      return H::Success{Json::array({Json(std::numeric_limits<double>::infinity())})};
    }));
    const std::string probe = R"(["Tool_call", {"tool_name": "probe", "input": {"p": "{{result}}"}}])";
    const std::string infinite = R"(["Tool_call", {"tool_name": "infinite", "input": null}])";
    auto submitted = Runtime::submit_workflow(
        rt, workflow("[\"Sequential\", [" + echo("a {{who}}") + ", " + probe + ", " + infinite + ", " + probe + "]]"),
        {.variables = {{"extra", extra}}});
    ASSERT_TRUE(submitted.has_value());
    run = *submitted;
    ASSERT_TRUE(is<St::Wf_completed>(Runtime::get_workflow_status(rt, run)));
  });
  // Each probe finds the checkpoint of the step before it: the definition's
  // id, the step's path and output, the definition's variables then the
  // caller's. A step whose output JSON cannot carry is not stored: its save
  // fails with the error of any such checkpoint, and the run goes on.
  auto row = [&](std::int64_t index, Json output) {
    return "running|" + Types::workflow_checkpoint_to_json(
                            Types::workflow_checkpoint{.workflow_id = "wf",
                                                       .step_path = {index},
                                                       .variables = {{"who", Json("Ann")}, {"extra", extra}},
                                                       .step_results = {std::move(output)}})
                            .dump();
  };
  EXPECT_THAT(seen, ElementsAre(row(0, Json("a Ann")), row(1, *Json::parse(R"({"p":"a Ann"})"))));
  EXPECT_EQ(stored(db_path_, run, "status || '|' || coalesce(checkpoint, 'NULL')"), "completed|NULL");
  EXPECT_THAT(errors.lines(), ElementsAre("workflow run " + run +
                                          ": a write of it was dropped, no later try can store it: Internal: "
                                          "Workflow state upsert: " +
                                          Json(std::numeric_limits<double>::infinity()).write().error()));
}

TEST_F(Workflow_test, TwoRuntimesOnOneDatabaseResumeARunOnce) {
  std::atomic<int> continued{0};
  with_runtime({.persistence = database()}, [&](Runtime::t& first) {
    add_echo(first, [&] { ++continued; });
    Runtime::register_workflow(first, workflow("[\"Sequential\", [" + approval(600, R"(["x"])") + ", " + echo("next") + "]]"));
    Runtime::register_workflow(first, workflow("[\"Sequential\", [" + approval(600) + ", " + echo("next") + "]]", "open"));
    Runtime::register_workflow(
        first, workflow("[\"Sequential\", [" + approval(2, R"(["x"])") + ", " + echo("next") + "]]", "brief"));
    std::vector<std::string> runs;
    for (const char* id : {"wf", "wf", "open", "brief"})
      runs.push_back(*Runtime::submit_workflow(first, *Types::htbl_get(first.workflow_defs, std::string(id)).value()));
    with_runtime({.persistence = database()}, [&](Runtime::t& second) {
      add_echo(second, [&] { ++continued; });
      // Approved in one runtime before the deadline: the other's timer, armed
      // at its reload, finds the run taken and leaves it alone.
      const auto reloaded = std::chrono::steady_clock::now();
      ASSERT_TRUE(Runtime::approve_workflow(second, runs[3], "x"));
      continued = 0;
      using Op = std::function<Result<void>(Runtime::t&, const std::string&)>;
      const Op approve = [](Runtime::t& rt, const std::string& id) { return Runtime::approve_workflow(rt, id, "x"); };
      const Op resume = [](Runtime::t& rt, const std::string& id) -> Result<void> {
        auto r = Runtime::resume_workflow(rt, id);
        if (!r) return std::unexpected(r.error());
        return {};
      };
      struct Case {
        Runtime::t& winner;
        Op win;
        Runtime::t& loser;
        Op lose;
      };
      const std::vector<Case> cases{{second, approve, first, approve}, {first, approve, second, resume},
                                    {second, resume, first, approve}};
      for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(cases[i].loser, runs[i])));
        ASSERT_TRUE(cases[i].win(cases[i].winner, runs[i])) << i;
        EXPECT_EQ(error_text(cases[i].lose(cases[i].loser, runs[i]).error()), "Invalid_input: Workflow is not suspended")
            << i;
        EXPECT_EQ(continued.load(), static_cast<int>(i) + 1);
        EXPECT_EQ(stored_status(db_path_, runs[i]), "completed");
      }
      std::this_thread::sleep_until(reloaded + std::chrono::milliseconds(2500));
      EXPECT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(first, runs[3])));
      EXPECT_EQ(stored_status(db_path_, runs[3]), "completed");
    });
  });
}

// Another runtime takes the run between the status check and the claim: the
// claim's own answer refuses the resume, and nothing runs.
TEST_F(Workflow_test, ClaimLostAfterTheCheckRefusesTheResume) {
  auto lost = std::make_shared<persistence_service>(*Runtime::noop_persistence());
  lost->claim_suspended_workflow = [](const auto&, std::int64_t, const auto&) -> Result<bool> {
    return false;
  };
  std::atomic<int> continued{0};
  with_runtime({.persistence = lost}, [&](Runtime::t& rt) {
    add_echo(rt, [&] { ++continued; });
    using Op = std::function<Result<void>(const std::string&)>;
    struct Case {
      std::string roles;
      Op take;
    };
    const std::vector<Case> cases{
        {R"(["x"])", [&](const std::string& id) { return Runtime::approve_workflow(rt, id, "x"); }},
        {"[]", [&](const std::string& id) -> Result<void> {
           auto r = Runtime::resume_workflow(rt, id);
           if (!r) return std::unexpected(r.error());
           return {};
         }}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto def = workflow("[\"Sequential\", [" + approval(600, cases[i].roles) + ", " + echo("next") + "]]",
                                "wf" + std::to_string(i));
      Runtime::register_workflow(rt, def);
      auto run = Runtime::submit_workflow(rt, def);
      EXPECT_EQ(error_text(cases[i].take(*run).error()), "Invalid_input: Workflow is not suspended") << i;
      EXPECT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(rt, *run))) << i;
    }
    EXPECT_EQ(continued.load(), 0);
  });
}

TEST_F(Workflow_test, ChangedDefinitionOfASuspendedRunIsRefused) {
  const std::string waits = "[\"Sequential\", [" + approval(600, R"(["x"])") + ", " + echo("old") + "]]";
  const std::string changed = "[\"Sequential\", [" + approval(600, R"(["x"])") + ", " + echo("new") + "]]";
  const std::string refusal =
      "Invalid_input: Workflow 'wf' has suspended runs, which resume into its registered definition; a changed "
      "definition needs another id";
  with_runtime({.persistence = database()}, [&](Runtime::t& first) {
    add_echo(first);
    // Started before the run suspends: it learns of it from the database only.
    with_runtime({.persistence = database()}, [&](Runtime::t& second) {
      EXPECT_TRUE(Runtime::check_resubmission(first, workflow(changed).def));
      Runtime::register_workflow(first, workflow(waits));
      auto run = Runtime::submit_workflow(first, workflow(waits));
      for (Runtime::t* rt : {&first, &second}) {
        EXPECT_EQ(error_text(Runtime::check_resubmission(*rt, workflow(changed).def).error()), refusal);
        EXPECT_TRUE(Runtime::check_resubmission(*rt, workflow(waits).def));
        EXPECT_TRUE(Runtime::check_resubmission(*rt, workflow(changed, "other").def));
      }
      ASSERT_TRUE(Runtime::approve_workflow(first, *run, "x"));
      auto done = Runtime::get_workflow_status(first, *run);
      ASSERT_TRUE(is<St::Wf_completed>(done));
      EXPECT_EQ(std::get<St::Wf_completed>(*done).result.outputs.front().second.dump(), R"(["old"])");
      EXPECT_TRUE(Runtime::check_resubmission(first, workflow(changed).def));
      EXPECT_TRUE(Runtime::check_resubmission(second, workflow(changed).def));
      (void)Runtime::submit_workflow(first, workflow(waits));
    });
  });
  // After a restart the reloaded run keeps its definition too.
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    EXPECT_EQ(error_text(Runtime::check_resubmission(rt, workflow(changed).def).error()), refusal);
  });
}

TEST_F(Workflow_test, CancelStopsTheRunForGood) {
  std::atomic<int> calls{0};
  with_runtime({}, [&](Runtime::t& rt) {
    add_echo(rt, [&] {
      ++calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    auto run = Runtime::submit_workflow_async(
        rt, workflow("[\"Sequential\", [" + echo("1") + ", " + echo("2") + ", " + echo("3") + "]]"));
    ASSERT_TRUE(run.has_value());
    // Cancelled while its first step runs, however late that step starts.
    for (int i = 0; i < 30'000 && calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(Runtime::cancel_workflow(rt, *run));
    // Time for the steps left to run, were the cancel ignored.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto status = Runtime::get_workflow_status(rt, *run);
    ASSERT_TRUE(is<St::Wf_failed>(status));
    EXPECT_EQ(std::get<St::Wf_failed>(*status).error, error_category(error_category::Internal{"Cancelled"}));
    EXPECT_LT(calls.load(), 3);
    EXPECT_FALSE(Runtime::cancel_workflow(rt, "missing").has_value());
  });
}

TEST_F(Workflow_test, CloseStopsBackgroundRunsAndTimers) {
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    add_echo(rt, [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });
    std::string many = "[\"Sequential\", [" + echo("0");
    for (int i = 1; i < 50; ++i) many += ", " + echo(std::to_string(i));
    ASSERT_TRUE(Runtime::submit_workflow_async(rt, workflow(many + "]]")));
    ASSERT_TRUE(Runtime::submit_workflow(rt, workflow("[\"Sequential\", [" + approval(1e9) + "]]")));
  });  // close returns promptly and the scope joins everything
}

tool_handler asks_approval() {
  return [](const Json& input, const Cancellation::token&) -> H {
    return H::Approval_required{"deploy", input, "Deploy now?", 60.0, {}};
  };
}

TEST_F(Workflow_test, AgentStepPausedForAToolApproval) {
  auto [llm, history] = Mock_provider::create(
      {Mock_provider::Tool_calls_reply{std::nullopt, {call("c1", "deploy", Json::object({{"env", "prod"}}))}},
       Mock_provider::Text_reply{"deployed"}});
  with_runtime({.persistence = database(), .llm = llm}, [&](Runtime::t& rt) {
    auto a = agent("ops", {tool("deploy")});
    a.approval_handler = Engine::approval_handler::Pending_approval{};
    ASSERT_TRUE(Runtime::register_agent(rt, a));
    ASSERT_TRUE(Runtime::register_tool(rt, "deploy", "deploys", Json::object(), asks_approval()));

    // In a sequence: the run fails, naming the step and the stored key.
    auto run = Runtime::submit_workflow(
        rt, workflow(R"(["Sequential", [["Agent_call", {"agent_id": "ops", "prompt_template": "ship"}]]])"));
    auto status = Runtime::get_workflow_status(rt, *run);
    ASSERT_TRUE(is<St::Wf_failed>(status));
    const std::string text = error_text(std::get<St::Wf_failed>(*status).error);
    EXPECT_THAT(text, HasSubstr("step_path [0]"));
    const std::string key = text.substr(text.find("stored under ") + 13, 36);
    auto stored = rt.services.persistence.load_pending_approval(key);
    ASSERT_TRUE(stored && *stored);
    ASSERT_TRUE(Runtime::resume_approval(rt, key, Approval::approval_outcome::Approved{}, "python"));

    // In a Parallel branch: the marker carries the key it was stored under.
    auto par = Runtime::invoke_workflow_sync(
        rt, workflow(R"(["Parallel", [["Agent_call", {"agent_id": "ops", "prompt_template": "ship"}]]])"));
    ASSERT_TRUE(par && par->has_value());
    const Json marker = (*par)->outputs.front().second.as_array()[0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : marker.as_object()) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("status", "agent_id", "tool_name", "run_id", "expires_at", "persist_id"));
    auto branch_stored = rt.services.persistence.load_pending_approval(marker.find("persist_id")->as_string());
    EXPECT_TRUE(branch_stored && *branch_stored);
  });
}

TEST_F(Workflow_test, ResumedRunStoresNoParallelBranchApproval) {
  auto [llm, history] = Mock_provider::create(
      {Mock_provider::Tool_calls_reply{std::nullopt, {call("c1", "deploy", Json::object({{"env", "prod"}}))}}});
  Event_log log;
  with_runtime({.events = log.service(), .llm = llm}, [&](Runtime::t& rt) {
    auto a = agent("ops", {tool("deploy")});
    a.approval_handler = Engine::approval_handler::Pending_approval{};
    ASSERT_TRUE(Runtime::register_agent(rt, a));
    ASSERT_TRUE(Runtime::register_tool(rt, "deploy", "deploys", Json::object(), asks_approval()));
    Runtime::register_workflow(rt, workflow("[\"Sequential\", [" + approval(600) +
                                            R"(, ["Parallel", [["Agent_call", {"agent_id": "ops", "prompt_template": "ship"}]]]]])"));
    auto run = Runtime::submit_workflow(rt, *Types::htbl_get(rt.workflow_defs, std::string("wf")).value());
    auto resumed = Runtime::resume_workflow(rt, *run);
    ASSERT_TRUE(resumed && resumed->has_value());
    const Json marker = (*resumed)->outputs.front().second.as_array()[0].as_array()[0];
    EXPECT_EQ(marker.find("status")->as_string(), "suspended");
    EXPECT_EQ(marker.find("persist_id"), nullptr);
    // Only the approval step asked for an approval.
    EXPECT_EQ(events_of<E::Approval_requested>(log.events()).size(), 1u);
  });
}


// ---------------------------------------------------------------------------
// Claims of suspended runs across runtimes on one database

std::string sequence(const std::vector<std::string>& steps) {
  std::string text = "[\"Sequential\", [";
  for (std::size_t i = 0; i < steps.size(); ++i) text += (i ? ", " : "") + steps[i];
  return text + "]]";
}

// The stored events of a kind, counted through a connection of its own.
std::string stored_events_of(const std::string& path, const std::string& kind) {
  auto db = Sqlite::Connection::open(path);
  if (!db) return "(no database)";
  auto st = Sqlite::Statement::prepare(*db, "SELECT count(*) FROM events WHERE payload LIKE ?");
  if (!st) return "(no statement)";
  st->bind_text(1, "[\"" + kind + "\"%");
  return st->step() == Sqlite::kRow ? st->column_text(0) : "(no row)";
}

TEST_F(Workflow_test, AnApprovalOfAnEarlierSuspensionRunsNothing) {
  std::atomic<int> calls{0};
  const auto def = workflow(sequence({approval(1.5, R"(["b"])"), echo("one"), approval(600, R"(["c"])"), echo("two")}));
  std::string run;
  with_runtime({.persistence = database()}, [&](Runtime::t& a) {
    add_echo(a, [&] { ++calls; });
    Runtime::register_workflow(a, def);
    run = *Runtime::submit_workflow(a, def);
    with_runtime({.persistence = database()}, [&](Runtime::t& b) {
      add_echo(b, [&] { ++calls; });
      // Reloaded at the first approval, with its deadline armed.
      const auto opened = std::chrono::steady_clock::now();
      ASSERT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(b, run)));
      ASSERT_TRUE(Runtime::approve_workflow(a, run, "b"));
      EXPECT_EQ(calls.load(), 1);
      // The run has moved on to the second approval: an approval or a resume
      // of the first one, from the runtime that still holds it there, runs
      // nothing.
      EXPECT_EQ(error_text(Runtime::approve_workflow(b, run, "b").error()), "Invalid_input: Workflow is not suspended");
      EXPECT_EQ(error_text(Runtime::resume_workflow(b, run).error()), "Invalid_input: Workflow is not suspended");
      EXPECT_EQ(calls.load(), 1);
      // That runtime's deadline of the first approval passes without effect.
      std::this_thread::sleep_until(opened + std::chrono::milliseconds(2500));
      EXPECT_EQ(stored_status(db_path_, run), "suspended");
      auto waiting = Runtime::get_workflow_status(a, run);
      ASSERT_TRUE(is<St::Wf_suspended>(waiting));
      EXPECT_EQ(std::get<St::Wf_suspended>(*waiting).checkpoint.step_path, (std::vector<std::int64_t>{2}));
      ASSERT_TRUE(Runtime::approve_workflow(a, run, "c"));
      EXPECT_EQ(calls.load(), 2);
      EXPECT_EQ(stored_status(db_path_, run), "completed");
    });
  });
  // One grant per approval that took the run, no timeout.
  EXPECT_EQ(stored_events_of(db_path_, "Approval_granted"), "2");
  EXPECT_EQ(stored_events_of(db_path_, "Approval_timeout"), "0");
}

// The state database as the runtime's persistence, its statements waiting
// `busy_ms` for another connection's lock.
std::shared_ptr<const persistence_service> impatient_database(const std::string& path, int busy_ms) {
  auto db = Sqlite_persistence::create(path);
  EXPECT_TRUE(db.has_value());
  if (!db) return nullptr;
  (*db)->set_busy_timeout_for_tests(busy_ms);
  return std::make_shared<const persistence_service>(Sqlite_persistence::service(*db));
}

// Another connection to the file, holding its lock until released.
class Lock_holder {
 public:
  Lock_holder(const std::string& path, const char* begin) : db_(*Sqlite::Connection::open(path)) {
    db_.set_busy_timeout(5000);  // past the runtime's own writes
    EXPECT_EQ(db_.exec(begin), Sqlite::kOk) << begin;
  }
  ~Lock_holder() { release(); }
  void release() {
    if (db_.in_transaction()) db_.exec("ROLLBACK");
  }

 private:
  Sqlite::Connection db_;
};

TEST_F(Workflow_test, ALockedDatabaseFailsTheClaimAndRunsNothing) {
  std::atomic<int> calls{0};
  with_runtime({.persistence = impatient_database(db_path_, 50)}, [&](Runtime::t& rt) {
    add_echo(rt, [&] { ++calls; });
    const auto roles = workflow(sequence({approval(600, R"(["x"])"), echo("after")}), "roles");
    const auto open = workflow(sequence({approval(600), echo("after")}), "open");
    Runtime::register_workflow(rt, roles);
    Runtime::register_workflow(rt, open);
    const std::string approved = *Runtime::submit_workflow(rt, roles);
    const std::string resumed = *Runtime::submit_workflow(rt, open);
    // resubmit: a definition new here; again: the registered one, whose
    // look at the file may fail: it is then held to land over none or an
    // identical one.
    struct Case {
      const char* lock;
      std::string approve, resume, resubmit;
      std::optional<std::string> again;
    };
    const auto stored = Types::workflow_def_to_json(roles.def).dump();
    const std::vector<Case> cases = {
        {"BEGIN IMMEDIATE", "Internal: Workflow state claim: BUSY", "Internal: Workflow state claim: BUSY", "(ok)",
         stored},
        {"BEGIN EXCLUSIVE", "Internal: Load workflow status: BUSY", "Internal: Load workflow status: BUSY",
         "Internal: Load workflow def: BUSY", std::nullopt},
    };
    auto text = [](const auto& result) { return result ? std::string("(ok)") : error_text(result.error()); };
    for (const auto& c : cases) {
      Lock_holder lock(db_path_, c.lock);
      EXPECT_EQ(text(Runtime::approve_workflow(rt, approved, "x")), c.approve) << c.lock;
      EXPECT_EQ(text(Runtime::resume_workflow(rt, resumed)), c.resume) << c.lock;
      EXPECT_EQ(text(Runtime::check_resubmission(rt, workflow(echo("x"), "never-seen").def)), c.resubmit) << c.lock;
      auto again = Runtime::check_resubmission(rt, roles.def);
      ASSERT_TRUE(again) << c.lock;
      EXPECT_EQ(again->text, c.again) << c.lock;
      lock.release();
      for (const auto& id : {approved, resumed}) {
        EXPECT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(rt, id))) << c.lock;
        EXPECT_EQ(stored_status(db_path_, id), "suspended") << c.lock;
      }
    }
    EXPECT_EQ(calls.load(), 0);
    // Once the lock is gone both go through, once.
    ASSERT_TRUE(Runtime::approve_workflow(rt, approved, "x"));
    ASSERT_TRUE(Runtime::resume_workflow(rt, resumed));
    EXPECT_EQ(calls.load(), 2);
  });
  EXPECT_EQ(stored_events_of(db_path_, "Approval_granted"), "1");
}

TEST_F(Workflow_test, ADeadlineWhoseClaimFailsIsTriedAgain) {
  // The deadline's first claim meets the file locked by another connection,
  // which keeps the lock until the test has seen the claim fail and the run
  // still suspended. No events are stored, so that nothing of the runtime's
  // competes for the lock.
  std::mutex m;
  std::condition_variable answered;
  std::optional<Lock_holder> lock;    // guarded by m
  std::optional<Result<bool>> first;  // guarded by m; the first claim's answer
  auto quiet = std::make_shared<persistence_service>(*impatient_database(db_path_, 50));
  quiet->save_events = [](const auto&, const auto&) -> Result<void> { return {}; };
  quiet->claim_suspended_workflow = [&, claim = quiet->claim_suspended_workflow](
                                        const auto& run, std::int64_t suspension, const auto& status) {
    {
      std::lock_guard l(m);
      if (!first) lock.emplace(db_path_, "BEGIN IMMEDIATE");
    }
    auto claimed = claim(run, suspension, status);
    std::lock_guard l(m);
    if (!first) first = claimed;
    answered.notify_all();
    return claimed;
  };
  Error_lines errors;
  with_runtime({.persistence = quiet}, [&](Runtime::t& rt) {
    const auto brief = workflow(sequence({approval(0.2)}), "brief");
    Runtime::register_workflow(rt, brief);
    const std::string run = *Runtime::submit_workflow(rt, brief);
    std::optional<Result<bool>> claimed;
    {
      std::unique_lock l(m);
      answered.wait_for(l, std::chrono::seconds(30), [&] { return first.has_value(); });
      claimed = first;
    }
    ASSERT_TRUE(claimed.has_value()) << "no deadline claimed the run";
    EXPECT_EQ(*claimed ? std::string("(ok)") : error_text(claimed->error()), "Internal: Workflow state claim: BUSY");
    EXPECT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(rt, run)));
    {
      std::lock_guard l(m);
      lock.reset();
    }
    // Tried again a second after each failed attempt; slow on a loaded machine.
    auto failed = settled(rt, run, 30);
    ASSERT_TRUE(is<St::Wf_failed>(failed));
    EXPECT_EQ(std::get<St::Wf_failed>(*failed).error, error_category(error_category::Timeout{}));
    EXPECT_EQ(stored_status(db_path_, run), "failed");
  });
  EXPECT_THAT(errors.lines(), ::testing::Contains("claim_suspended_workflow failed: Internal: Workflow state claim: BUSY"));
}

TEST_F(Workflow_test, ARunTakenByARuntimeClosedSinceWaitsAgain) {
  const auto def = workflow(sequence({approval(600, R"(["x"])"), echo("after")}));
  std::string run;
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    add_echo(rt);
    Runtime::register_workflow(rt, def);
    run = *Runtime::submit_workflow(rt, def);
    // Taken for a resume as the runtime's approval takes it; the runtime
    // closes before the run ends (as a stopped worker would leave it).
    ASSERT_EQ(rt.services.persistence.claim_suspended_workflow(Types::Workflow_run_id::of_string(run), 1,
                                                               St::Wf_running{}),
              true);
  });
  EXPECT_EQ(stored_status(db_path_, run), "running");
  std::atomic<int> calls{0};
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    add_echo(rt, [&] { ++calls; });
    ASSERT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(rt, run)));
    EXPECT_EQ(stored_status(db_path_, run), "suspended");
    ASSERT_TRUE(Runtime::approve_workflow(rt, run, "x"));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(stored_status(db_path_, run), "completed");
  });
}

TEST_F(Workflow_test, ARunTakenByALiveRuntimeIsLeftAlone) {
  const auto def = workflow(sequence({approval(600, R"(["x"])"), echo("after")}));
  std::string run;
  std::optional<Result<St>> seen_meanwhile;
  std::string stored_meanwhile;
  with_runtime({.persistence = database()}, [&](Runtime::t& a) {
    // While the approved run works, another runtime opens the database.
    add_echo(a, [&] {
      with_runtime({.persistence = database()}, [&](Runtime::t& b) {
        seen_meanwhile = Runtime::get_workflow_status(b, run);
        stored_meanwhile = stored_status(db_path_, run);
      });
    });
    Runtime::register_workflow(a, def);
    run = *Runtime::submit_workflow(a, def);
    ASSERT_TRUE(Runtime::approve_workflow(a, run, "x"));
  });
  ASSERT_TRUE(seen_meanwhile.has_value());
  EXPECT_EQ(error_text(seen_meanwhile->error()), "Invalid_input: Workflow not found");
  EXPECT_EQ(stored_meanwhile, "running");
  EXPECT_EQ(stored_status(db_path_, run), "completed");
}

// The state database without events, so that nothing of the runtime but the
// run's own writes competes for the test's lock.
std::shared_ptr<const persistence_service> quiet_database(const std::string& path, int busy_ms) {
  auto quiet = std::make_shared<persistence_service>(*impatient_database(path, busy_ms));
  quiet->save_events = [](const auto&, const auto&) -> Result<void> { return {}; };
  return quiet;
}

// Waits up to `seconds` for the run's stored status to become `status`.
bool stored_becomes(const std::string& path, const std::string& run_id, const std::string& status, int seconds = 30) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (stored_status(path, run_id) == status) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The end of a resumed run that another connection's lock keeps from the
// file: the approval answers as always and the claim stays held, while the
// runtime tries the write again every second and once more at close. When
// close cannot write it either, the run waits at its approval again for the
// next runtime, as after a crash.
TEST_F(Workflow_test, AResumedRunsEndIsWrittenOnceTheFileLetsIt) {
  struct Case {
    std::string name;
    int busy_ms;
    enum { While_it_lives, As_it_closes, After_it_closed } released;
    int calls_in_all;
  };
  const std::vector<Case> cases = {
      {"released while the runtime lives", 50, Case::While_it_lives, 1},
      {"released as the runtime closes", 2000, Case::As_it_closes, 1},
      {"released after the runtime closed", 50, Case::After_it_closed, 2},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string path = db_path_ + std::to_string(i);
    const auto def = workflow(sequence({approval(600, R"(["x"])"), echo("after")}));
    std::atomic<int> calls{0};
    std::unique_ptr<Lock_holder> lock;
    std::thread releasing;
    std::string run;
    Error_lines errors;
    with_runtime({.persistence = quiet_database(path, c.busy_ms)}, [&](Runtime::t& rt) {
      add_echo(rt, [&] {
        ++calls;
        lock = std::make_unique<Lock_holder>(path, "BEGIN IMMEDIATE");
      });
      Runtime::register_workflow(rt, def);
      run = *Runtime::submit_workflow(rt, def);
      ASSERT_TRUE(Runtime::approve_workflow(rt, run, "x")) << c.name;
      EXPECT_TRUE(is<St::Wf_completed>(Runtime::get_workflow_status(rt, run))) << c.name;
      EXPECT_EQ(stored(path, run, "status || ' ' || (claim_holder IS NOT NULL)"), "running 1") << c.name;
      EXPECT_EQ(error_text(Runtime::approve_workflow(rt, run, "x").error()), "Invalid_input: Workflow is not suspended");
      if (c.released == Case::While_it_lives) {
        lock->release();
        EXPECT_TRUE(stored_becomes(path, run, "completed")) << c.name;
      } else if (c.released == Case::As_it_closes) {
        releasing = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          lock->release();
        });
      }
    });
    if (releasing.joinable()) releasing.join();
    lock.reset();
    const bool lost_at_close = c.released == Case::After_it_closed;
    EXPECT_EQ(stored_status(path, run), lost_at_close ? "running" : "completed") << c.name;
    const auto logged = errors.lines();
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string& line) { return line.find("was not saved before close") != std::string::npos; }),
              lost_at_close ? 1 : 0)
        << c.name;
    with_runtime({.persistence = quiet_database(path, 5000)}, [&](Runtime::t& rt) {
      add_echo(rt, [&] { ++calls; });
      if (lost_at_close) {
        ASSERT_TRUE(Runtime::approve_workflow(rt, run, "x")) << c.name;
      }
      EXPECT_EQ(error_text(Runtime::approve_workflow(rt, run, "x").error()),
                lost_at_close ? "Invalid_input: Workflow is not suspended" : "Invalid_input: Workflow not found")
          << c.name;
    });
    EXPECT_EQ(calls.load(), c.calls_in_all) << c.name;
    EXPECT_EQ(stored_status(path, run), "completed") << c.name;
  }
}

// A suspension whose write the file refuses meanwhile: the run's deadline
// stays armed until the write lands and then fails the run; an approval
// first tries the write, and answers its error while it still fails.
TEST_F(Workflow_test, ASuspensionIsWrittenBeforeItsDeadlineOrApprovalActs) {
  std::atomic<int> calls{0};
  std::unique_ptr<Lock_holder> lock;
  with_runtime({.persistence = quiet_database(db_path_, 50)}, [&](Runtime::t& rt) {
    // The second step's side effect takes the lock: the first step's
    // checkpoint is stored ("running"), what follows is not.
    add_echo(rt, [&] {
      if (++calls == 2) lock = std::make_unique<Lock_holder>(db_path_, "BEGIN IMMEDIATE");
    });
    const auto brief = workflow(sequence({echo("a"), echo("b"), approval(1.0)}), "brief");
    const auto open = workflow(sequence({approval(600), echo("after")}), "open");
    Runtime::register_workflow(rt, brief);
    Runtime::register_workflow(rt, open);
    const auto suspended = std::chrono::steady_clock::now();
    const std::string timed = *Runtime::submit_workflow(rt, brief);
    ASSERT_TRUE(lock);
    const std::string waiting = *Runtime::submit_workflow(rt, open);
    EXPECT_EQ(stored_status(db_path_, timed), "running");
    auto resumed = Runtime::resume_workflow(rt, waiting);
    ASSERT_FALSE(resumed);
    EXPECT_EQ(error_text(resumed.error()), "Internal: Workflow state upsert: BUSY");
    std::this_thread::sleep_until(suspended + std::chrono::milliseconds(2500));
    EXPECT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(rt, timed)));
    EXPECT_EQ(calls.load(), 2);
    lock->release();
    auto failed = settled(rt, timed);
    ASSERT_TRUE(is<St::Wf_failed>(failed));
    EXPECT_EQ(std::get<St::Wf_failed>(*failed).error, error_category(error_category::Timeout{}));
    EXPECT_TRUE(stored_becomes(db_path_, timed, "failed"));
    ASSERT_TRUE(Runtime::resume_workflow(rt, waiting));
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(stored_status(db_path_, waiting), "completed");
  });
}

// The release at creation refused by a locked file is tried again while the
// runtime lives, which then takes the released run up: the run shows as
// suspended only once its definition is read (its id now stores another),
// and is approved as soon as it shows.
TEST_F(Workflow_test, AReleaseRefusedAtCreationIsTriedAgain) {
  const auto def = workflow(sequence({approval(600, R"(["x"])"), echo("after")}));
  std::string run;
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    Runtime::register_workflow(rt, def);
    run = *Runtime::submit_workflow(rt, def);
    ASSERT_EQ(rt.services.persistence.claim_suspended_workflow(Types::Workflow_run_id::of_string(run), 1,
                                                               St::Wf_running{}),
              true);
    Runtime::register_workflow(rt, workflow(sequence({approval(600, R"(["x"])"), echo("later")})));
  });
  std::atomic<int> calls{0}, reads{0};
  std::atomic<Runtime::t*> runtime{nullptr};
  std::atomic<bool> shown_while_read{false};
  auto persistence = std::make_shared<persistence_service>(*quiet_database(db_path_, 50));
  persistence->load_definition_text = [&, read = persistence->load_definition_text](const std::string& digest,
                                                                                    lock_wait wait) {
    ++reads;
    // Slowed, as a busy machine slows it, for an approval to come meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (auto* rt = runtime.load(); rt && is<St::Wf_suspended>(Runtime::get_workflow_status(*rt, run)))
      shown_while_read = true;
    return read(digest, wait);
  };
  Error_lines errors;
  auto lock = std::make_unique<Lock_holder>(db_path_, "BEGIN IMMEDIATE");
  with_runtime({.persistence = persistence}, [&](Runtime::t& rt) {
    runtime = &rt;
    add_echo(rt, [&] { ++calls; });
    EXPECT_EQ(error_text(Runtime::get_workflow_status(rt, run).error()), "Invalid_input: Workflow not found");
    lock.reset();
    for (int i = 0; i < 3000 && !is<St::Wf_suspended>(Runtime::get_workflow_status(rt, run)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto approved = Runtime::approve_workflow(rt, run, "x");
    ASSERT_TRUE(approved) << error_text(approved.error());
    EXPECT_EQ(calls.load(), 1);
    runtime = nullptr;
  });
  EXPECT_EQ(reads.load(), 1);
  EXPECT_FALSE(shown_while_read.load());
  EXPECT_THAT(errors.lines(), ::testing::Contains("reload: release_abandoned_claims failed: Internal: Release claims: BUSY"));
  EXPECT_EQ(stored_status(db_path_, run), "completed");
}

TEST_F(Workflow_test, RunsAsDeepAsSubmitsAcceptSurviveARestart) {
  const Json deep = *Json::parse(std::string(Json::kMaxDepth, '[') + std::string(Json::kMaxDepth, ']'));
  auto def = workflow(sequence({approval(600, R"(["x"])"), echo("after")}), "deep");
  def.def.variables.emplace_back("deep", deep);
  const auto orphaned = workflow(sequence({approval(600, R"(["x"])")}), "orphaned");
  std::string run, orphan;
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    Runtime::register_workflow(rt, def);
    Runtime::register_workflow(rt, orphaned);
    run = *Runtime::submit_workflow(rt, def);
    orphan = *Runtime::submit_workflow(rt, orphaned);
  });
  {
    auto db = Sqlite::Connection::open(db_path_);
    ASSERT_TRUE(db);
    // The orphan's row as an older file holds it: naming no definition text.
    ASSERT_EQ(db->exec("DELETE FROM workflow_definitions WHERE workflow_id = 'orphaned'"), Sqlite::kOk);
    ASSERT_EQ(db->exec(("UPDATE workflow_states SET definition_digest = NULL WHERE id = '" + orphan + "'").c_str()),
              Sqlite::kOk);
  }
  Error_lines errors;
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    add_echo(rt);
    auto waiting = Runtime::get_workflow_status(rt, run);
    ASSERT_TRUE(is<St::Wf_suspended>(waiting));
    const auto& variables = std::get<St::Wf_suspended>(*waiting).checkpoint.variables;
    auto found = std::find_if(variables.begin(), variables.end(), [](const auto& v) { return v.first == "deep"; });
    ASSERT_NE(found, variables.end());
    EXPECT_TRUE(found->second == deep);
    ASSERT_TRUE(Runtime::approve_workflow(rt, run, "x"));
    EXPECT_EQ(stored_status(db_path_, run), "completed");
    EXPECT_EQ(error_text(Runtime::approve_workflow(rt, orphan, "x").error()),
              "Invalid_input: Workflow definition 'orphaned' not found (needed for resume)");
    EXPECT_EQ(stored_status(db_path_, orphan), "suspended");
  });
  EXPECT_THAT(errors.lines(), ElementsAre("reload: run " + orphan +
                                          " waits for workflow definition 'orphaned', which is not stored"));
}

// A persistence whose writes of runs' states (and release of claims) answer
// as the test says, run by run, recording every attempt; everything else
// stores nothing. A run is told apart by the order of its first write.
class Scripted_writes {
 public:
  enum class answer { Land, Busy, Ioerr, Corrupt, Cantopen, Readonly, Nomem, Constraint, Toobig, Unstorable };
  struct attempt {
    std::string run_id;
    std::string what;  // the status, and the step path of a running checkpoint
    lock_wait wait;
    answer answered;
  };

  Scripted_writes() {
    auto p = std::make_shared<persistence_service>(*Runtime::noop_persistence());
    p->save_workflow_state = [this](const auto& id, const auto& status, const auto&, lock_wait wait, const auto*) {
      return write(Types::Workflow_run_id::to_string(id), status_name(status), wait);
    };
    p->save_workflow_state_text = [this](const auto& id, const auto& status, std::string_view text, lock_wait wait,
                                         const auto*) {
      const Json* path = nullptr;
      auto checkpoint = Json::parse(text);
      if (checkpoint) path = checkpoint->find("step_path");
      return write(Types::Workflow_run_id::to_string(id), status_name(status) + (path ? " " + path->dump() : ""),
                   wait);
    };
    p->save_suspended_workflow = [this](const auto& id, std::int64_t, const auto&, lock_wait wait, const auto*) {
      return write(Types::Workflow_run_id::to_string(id), "suspended", wait);
    };
    p->release_abandoned_claims = [this](lock_wait wait) -> Write_result<std::vector<Types::Workflow_run_id>> {
      auto written = write("(release)", "release", wait);
      if (!written) return std::unexpected(written.error());
      return std::vector<Types::Workflow_run_id>{};
    };
    service_ = std::move(p);
  }

  std::shared_ptr<const persistence_service> service() const { return service_; }

  // How writes of runs not seen yet answer, and of the run seen n-th (from 0).
  void answer_new_runs(answer a) {
    std::lock_guard l(m_);
    fresh_ = a;
  }
  void answer_run(const std::string& run_id, answer a) {
    std::lock_guard l(m_);
    rules_[run_id] = a;
  }
  // Called before every attempt, outside the lock of this record.
  void before_each(std::function<void(const attempt&)> hook) {
    std::lock_guard l(m_);
    hook_ = std::move(hook);
  }
  std::vector<attempt> attempts(const std::string& run_id) const {
    std::lock_guard l(m_);
    std::vector<attempt> out;
    for (const auto& a : attempts_)
      if (a.run_id == run_id) out.push_back(a);
    return out;
  }
  // Every attempt, of any run, in order.
  std::vector<attempt> attempts() const {
    std::lock_guard l(m_);
    return attempts_;
  }
  // What landed for the run, in order.
  std::vector<std::string> landed(const std::string& run_id) const {
    std::vector<std::string> out;
    for (const auto& a : attempts(run_id))
      if (a.answered == answer::Land) out.push_back(a.what);
    return out;
  }
  // Waits up to `seconds` for `done`.
  bool until(const std::function<bool()>& done, int seconds = 20) const {
    for (int i = 0; i < seconds * 100 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  }

 private:
  static std::string status_name(const St& status) {
    static const char* kNames[] = {"pending", "running", "suspended", "completed", "failed"};
    return kNames[status.index()];
  }

  Write_result<bool> write(const std::string& run_id, const std::string& what, lock_wait wait) {
    std::function<void(const attempt&)> hook;
    answer a;
    {
      std::lock_guard l(m_);
      a = rules_.try_emplace(run_id, fresh_).first->second;
      hook = hook_;
    }
    const attempt made{run_id, what, wait, a};
    if (hook) hook(made);
    {
      std::lock_guard l(m_);
      attempts_.push_back(made);
    }
    if (a == answer::Land) return true;
    // What each refusal says, and its code.
    static const std::map<answer, std::pair<std::string, int>> kRefusals = {
        {answer::Busy, {"BUSY", 5}},         {answer::Ioerr, {"IOERR", 10}},
        {answer::Corrupt, {"CORRUPT", 11}},  {answer::Cantopen, {"CANTOPEN", 14}},
        {answer::Readonly, {"READONLY", 8}}, {answer::Nomem, {"NOMEM", 7}},
        {answer::Constraint, {"CONSTRAINT", 19}}, {answer::Toobig, {"TOOBIG", 18}},
        {answer::Unstorable, {"no JSON text", 0}},
    };
    const auto& [text, code] = kRefusals.at(a);
    return std::unexpected(write_failure{error_category::Internal{"Workflow state upsert: " + text}, code});
  }

  std::shared_ptr<const persistence_service> service_;
  mutable std::mutex m_;
  answer fresh_ = answer::Land;                    // guarded by m_
  std::map<std::string, answer> rules_;            // guarded by m_
  std::function<void(const attempt&)> hook_;       // guarded by m_
  std::vector<attempt> attempts_;                  // guarded by m_
};

std::vector<lock_wait> waits_of(const std::vector<Scripted_writes::attempt>& attempts) {
  std::vector<lock_wait> out;
  for (const auto& a : attempts) out.push_back(a.wait);
  return out;
}

// Only a write that a later try may land is kept; each kept write is tried
// again on its own, briefly, whatever the others answer short of another
// connection's lock (AWriteOrReadThatMeetsALockEndsTheTimersPass), and once
// more at close; the release of claims refused at creation is tried again on
// its own too, while writes still fail.
TEST_F(Workflow_test, EveryPendingWriteIsTriedOnItsOwnAndOnlyThoseALaterTryMayLand) {
  Scripted_writes store;
  store.answer_run("(release)", Scripted_writes::answer::Busy);
  std::string first, second, unstorable;
  Error_lines errors;
  with_runtime({.persistence = store.service()}, [&](Runtime::t& rt) {
    store.answer_run("(release)", Scripted_writes::answer::Land);
    const auto def = workflow(sequence({approval(600)}), "waits");
    store.answer_new_runs(Scripted_writes::answer::Ioerr);
    first = *Runtime::submit_workflow(rt, def);
    second = *Runtime::submit_workflow(rt, def);
    store.answer_new_runs(Scripted_writes::answer::Unstorable);
    unstorable = *Runtime::submit_workflow(rt, def);
    // Retries go by run id: the run that sorts last lands while the other
    // still fails.
    const auto [failing, landing] = std::minmax(first, second);
    store.answer_run(landing, Scripted_writes::answer::Land);
    ASSERT_TRUE(store.until([&] { return !store.landed(landing).empty(); }));
    ASSERT_TRUE(store.until([&] { return store.landed("(release)").size() == 1; }));
    const auto retried = store.attempts(failing).size();
    ASSERT_TRUE(store.until([&] { return store.attempts(failing).size() > retried; }));
    EXPECT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(rt, unstorable)));
  });
  const auto [failing, landing] = std::minmax(first, second);
  auto failing_waits = waits_of(store.attempts(failing));
  ASSERT_GE(failing_waits.size(), 4u);
  EXPECT_EQ(failing_waits.front(), lock_wait::Busy_timeout);
  EXPECT_EQ(failing_waits.back(), lock_wait::Busy_timeout);  // at close
  EXPECT_EQ(std::count(failing_waits.begin(), failing_waits.end(), lock_wait::Brief), failing_waits.size() - 2);
  const auto landing_waits = waits_of(store.attempts(landing));
  EXPECT_EQ(landing_waits.front(), lock_wait::Busy_timeout);
  EXPECT_EQ(landing_waits.back(), lock_wait::Brief);
  EXPECT_EQ(store.landed(landing), std::vector<std::string>{"suspended"});
  EXPECT_EQ(store.attempts(unstorable).size(), 1u);
  EXPECT_EQ(waits_of(store.attempts("(release)")),
            (std::vector<lock_wait>{lock_wait::Busy_timeout, lock_wait::Brief}));
  const auto logged = errors.lines();
  auto lines_with = [&](const std::string& text) {
    return std::count_if(logged.begin(), logged.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(lines_with("was not saved before close"), 1);
  EXPECT_EQ(lines_with("workflow run " + failing + ": its state was not saved before close"), 1);
  EXPECT_EQ(lines_with("workflow run " + unstorable +
                       ": a write of it was dropped, no later try can store it: Internal: Workflow state upsert: "
                       "no JSON text"),
            1);
}

// A kept write whose try meets a damaged page (as a disk's failed read
// shows, and a file damaged for good) ends the writes of the timer's pass:
// the next pass starts with the write after it, so that such a file costs a
// try a second however many writes are kept; once the page reads, one pass
// lands them all.
TEST_F(Workflow_test, ADamagedPageEndsThePassesWritesAndTheNextStartsAfterIt) {
  Scripted_writes store;
  store.answer_run("(release)", Scripted_writes::answer::Land);
  store.answer_new_runs(Scripted_writes::answer::Corrupt);
  std::vector<std::string> runs;
  auto retries = [&] {
    std::vector<std::string> tried;
    for (const auto& a : store.attempts())
      if (a.wait == lock_wait::Brief) tried.push_back(a.run_id);
    return tried;
  };
  with_runtime({.persistence = store.service()}, [&](Runtime::t& rt) {
    const auto def = workflow(sequence({approval(600)}), "waits");
    for (int i = 0; i < 3; ++i) runs.push_back(*Runtime::submit_workflow(rt, def));
    std::sort(runs.begin(), runs.end());
    ASSERT_TRUE(store.until([&] { return retries().size() >= 4; }));
    auto tried = retries();
    tried.resize(4);
    EXPECT_EQ(tried, (std::vector<std::string>{runs[0], runs[1], runs[2], runs[0]}));
    for (const auto& run : runs) store.answer_run(run, Scripted_writes::answer::Land);
    ASSERT_TRUE(store.until([&] {
      return std::all_of(runs.begin(), runs.end(), [&](const auto& run) { return !store.landed(run).empty(); });
    }));
  });
  for (const auto& run : runs) EXPECT_EQ(store.landed(run), std::vector<std::string>{"suspended"}) << run;
}

// Health tells a host that writes are kept: while the file refuses a run's
// state, a definition or the release of claims (refused at creation), the
// persistence is not ok, though the probe's read answers; once it lands, it
// is ok again.
TEST_F(Workflow_test, HealthIsNotOkWhileAWriteIsKept) {
  const write_failure ioerr{error_category::Internal{"IOERR"}, SQLITE_IOERR};
  for (const std::string kept : {"state", "definition", "release"}) {
    auto failing = std::make_shared<std::atomic<bool>>(true);
    auto refused = [failing, kept](const std::string& what) { return *failing && kept == what; };
    auto p = std::make_shared<persistence_service>(*Runtime::noop_persistence());
    p->save_suspended_workflow = [=](const auto&, std::int64_t, const auto&, lock_wait,
                                     const auto*) -> Write_result<bool> {
      if (refused("state")) return std::unexpected(ioerr);
      return true;
    };
    p->save_workflow_def = [=](const auto&, lock_wait) -> Write_result<void> {
      if (refused("definition")) return std::unexpected(ioerr);
      return {};
    };
    p->release_abandoned_claims = [=](lock_wait) -> Write_result<std::vector<Types::Workflow_run_id>> {
      if (refused("release")) return std::unexpected(ioerr);
      return std::vector<Types::Workflow_run_id>{};
    };
    with_runtime({.persistence = p}, [&](Runtime::t& rt) {
      EXPECT_EQ(Runtime::health(rt).persistence_ok, kept != "release") << kept;
      const auto def = workflow(sequence({approval(600)}));
      ASSERT_TRUE(Runtime::submit_workflow(rt, *Runtime::register_workflow(rt, def)));
      EXPECT_FALSE(Runtime::health(rt).persistence_ok) << kept;
      *failing = false;
      bool ok = false;
      for (int i = 0; i < 3000 && !ok; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ok = Runtime::health(rt).persistence_ok;
      }
      EXPECT_TRUE(ok) << kept;
    });
  }
}

// Which refusals keep a run's write: every one that tells of the file, the
// disk or the process (a journal that cannot be opened, a file moved or
// read-only, memory), tried again until it lands, health not ok meanwhile.
// One that tells what the write is (a constraint, a value too big) is
// dropped, logged with the run's id, and health stays not ok, whatever else
// lands, until a later write of that run lands.
TEST_F(Workflow_test, AWriteIsKeptForEveryRefusalThatMayPassAndADroppedOneKeepsHealthNotOk) {
  using A = Scripted_writes::answer;
  struct Case {
    A answer;
    std::string code;
    bool kept;
  };
  for (const auto& c : {Case{A::Cantopen, "CANTOPEN", true}, Case{A::Readonly, "READONLY", true},
                        Case{A::Nomem, "NOMEM", true}, Case{A::Constraint, "CONSTRAINT", false},
                        Case{A::Toobig, "TOOBIG", false}}) {
    Scripted_writes store;
    store.answer_run("(release)", A::Land);
    store.answer_new_runs(c.answer);
    Error_lines errors;
    std::string run;
    with_runtime({.persistence = store.service()}, [&](Runtime::t& rt) {
      const auto def = workflow(sequence({approval(600)}), "waits");
      run = *Runtime::submit_workflow(rt, def);
      EXPECT_FALSE(Runtime::health(rt).persistence_ok) << c.code;
      if (c.kept) {
        ASSERT_TRUE(store.until([&] { return store.attempts(run).size() >= 2; })) << c.code;
        EXPECT_FALSE(Runtime::health(rt).persistence_ok) << c.code;
        store.answer_run(run, A::Land);
        EXPECT_TRUE(store.until([&] { return Runtime::health(rt).persistence_ok; })) << c.code;
        EXPECT_EQ(store.landed(run), std::vector<std::string>{"suspended"}) << c.code;
        return;
      }
      // Another run's writes land meanwhile; no retry of the dropped one.
      store.answer_new_runs(A::Land);
      ASSERT_TRUE(Runtime::submit_workflow(rt, def));
      std::this_thread::sleep_for(std::chrono::milliseconds(1300));
      EXPECT_EQ(store.attempts(run).size(), 1u) << c.code;
      EXPECT_FALSE(Runtime::health(rt).persistence_ok) << c.code;
      store.answer_run(run, A::Land);
      ASSERT_TRUE(Runtime::resume_workflow(rt, run)) << c.code;
      EXPECT_EQ(store.landed(run), std::vector<std::string>{"completed"}) << c.code;
      EXPECT_TRUE(Runtime::health(rt).persistence_ok) << c.code;
    });
    const auto logged = errors.lines();
    EXPECT_EQ(std::count(logged.begin(), logged.end(),
                         "workflow run " + run + ": a write of it was dropped, no later try can store it: Internal: "
                         "Workflow state upsert: " + c.code),
              c.kept ? 0 : 1)
        << c.code;
  }
}

// A retry in flight when a newer write of the same run is made: the newer
// waits for it, so that it lands last.
TEST_F(Workflow_test, ARetryNeverLandsAfterANewerWriteOfTheSameRun) {
  Scripted_writes store;
  std::mutex m;
  std::condition_variable cv;
  bool in_flight = false, go_on = false;
  store.answer_new_runs(Scripted_writes::answer::Busy);
  store.before_each([&](const Scripted_writes::attempt& a) {
    if (a.wait != lock_wait::Brief) return;
    std::unique_lock l(m);
    if (in_flight) return;
    in_flight = true;
    cv.notify_all();
    cv.wait(l, [&] { return go_on; });
  });
  std::string run;
  std::thread releasing;
  with_runtime({.persistence = store.service()}, [&](Runtime::t& rt) {
    int calls = 0;
    add_echo(rt, [&] {
      if (++calls != 2) return;
      // The first step's checkpoint was refused: once its retry is in
      // flight, the run goes on to write its next states, and a while
      // later the retry lands.
      Types::htbl_iter(rt.workflow_runs, [&](const std::string& id, const Types::workflow_run&) {
        store.answer_run(id, Scripted_writes::answer::Land);
      });
      std::unique_lock l(m);
      cv.wait(l, [&] { return in_flight; });
      releasing = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::lock_guard g(m);
        go_on = true;
        cv.notify_all();
      });
    });
    run = *Runtime::submit_workflow(rt, workflow(sequence({echo("a"), echo("b"), echo("c")})));
    EXPECT_TRUE(is<St::Wf_completed>(Runtime::get_workflow_status(rt, run)));
  });
  releasing.join();
  EXPECT_EQ(store.landed(run), (std::vector<std::string>{"running [0]", "running [1]", "running [2]", "completed"}));
}

// A suspension whose checkpoint holds a number JSON cannot carry fails the
// run there, naming where the number lies, rather than wait at an approval
// no restart could reload; the steps after it never run. A run that does
// not suspend completes with such a value.
TEST_F(Workflow_test, ASuspensionThatCannotBeStoredFailsTheRun) {
  const double inf = std::numeric_limits<double>::infinity();
  std::atomic<int> after{0};
  std::string suspended_run, completed_run, from_caller;
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    add_echo(rt, [&] { ++after; });
    ASSERT_TRUE(Runtime::register_agent(rt, agent("overflows", {tool("overflow")})));
    ASSERT_TRUE(Runtime::register_tool(rt, "overflow", "", Json::object(),
                                       [inf](const Json&, const Cancellation::token&) -> H { return H::Success{Json(inf)}; }));
    const std::string overflow = R"(["Tool_call", {"tool_name": "overflow", "input": null}])";
    const auto waits = workflow(sequence({overflow, approval(600), echo("after")}), "waits");
    const auto ends = workflow(sequence({overflow, echo("after")}), "ends");
    suspended_run = *Runtime::submit_workflow(rt, waits);
    completed_run = *Runtime::submit_workflow(rt, ends);
    from_caller = *Runtime::submit_workflow(rt, workflow(sequence({approval(600), echo("after")}), "given"),
                                            {.variables = {{"given", Json::array({Json(-inf)})}}});
    struct Case {
      std::string run, failure;
    };
    const std::vector<Case> cases = {
        {suspended_run, "Invalid_input: Workflow checkpoint at step_path [1] holds a non-finite number at "
                        "/variables/result, which a stored checkpoint cannot hold"},
        {from_caller, "Invalid_input: Workflow checkpoint at step_path [0] holds a non-finite number at "
                      "/variables/given/0, which a stored checkpoint cannot hold"},
    };
    for (const auto& c : cases) {
      auto status = Runtime::get_workflow_status(rt, c.run);
      ASSERT_TRUE(is<St::Wf_failed>(status));
      EXPECT_EQ(error_text(std::get<St::Wf_failed>(*status).error), c.failure);
      EXPECT_EQ(error_text(Runtime::approve_workflow(rt, c.run, "x").error()),
                "Invalid_input: Workflow is not suspended");
    }
    EXPECT_TRUE(is<St::Wf_completed>(Runtime::get_workflow_status(rt, completed_run)));
    EXPECT_EQ(after.load(), 1);
  });
  EXPECT_EQ(stored_status(db_path_, suspended_run), "failed");
  EXPECT_EQ(stored_status(db_path_, from_caller), "failed");
  EXPECT_EQ(stored_status(db_path_, completed_run), "completed");
}

// Runs submitted while every write of the file fails with an I/O error: once
// writes go through again, each run is stored with its definition (the
// latest registration of its id, never an older one), so that after a
// reopen every run is approvable once and its step runs once.
TEST_F(Workflow_test, RunsWhoseDefinitionsFailedToStoreAreStoredWithThemLater) {
  constexpr int kRuns = 3;
  std::atomic<int> calls{0};
  std::vector<std::string> runs;
  Error_lines errors;
  {
    testing::Failing_writes files;
    with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
      files.fail(true);
      auto older = workflow(sequence({approval(600, R"(["x"])"), echo("after")}), "w0");
      older.def.name = "Older";
      Runtime::register_workflow(rt, older);
      for (int i = 0; i < kRuns; ++i) {
        const auto def = workflow(sequence({approval(600, R"(["x"])"), echo("after")}), "w" + std::to_string(i));
        Runtime::register_workflow(rt, def);
        runs.push_back(*Runtime::submit_workflow(rt, def));
      }
      files.fail(false);
      for (const auto& run : runs) EXPECT_TRUE(stored_becomes(db_path_, run, "suspended"));
    });
  }
  auto logged = errors.lines();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "save_workflow_def failed for w0: Internal: workflow_def upsert: IOERR"),
            2);
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    add_echo(rt, [&] { ++calls; });
    auto def = Types::htbl_get(rt.workflow_defs, "w0");
    ASSERT_TRUE(def);
    EXPECT_EQ((*def)->definition->def.name, "Flow");
    for (const auto& run : runs) {
      EXPECT_TRUE(Runtime::approve_workflow(rt, run, "x")) << run;
      EXPECT_EQ(error_text(Runtime::approve_workflow(rt, run, "x").error()), "Invalid_input: Workflow is not suspended");
    }
  });
  EXPECT_EQ(calls.load(), kRuns);
}

// The state database whose writes of runs' states and definitions fail with
// an I/O error while `failing` is set, as if its file failed for this
// runtime only.
std::shared_ptr<const persistence_service> failing_while(std::shared_ptr<const persistence_service> db,
                                                         std::shared_ptr<std::atomic<bool>> failing) {
  auto p = std::make_shared<persistence_service>(*db);
  const write_failure ioerr{error_category::Internal{"Workflow state upsert: IOERR"}, SQLITE_IOERR};
  p->save_workflow_def = [db, failing, ioerr](const auto& definition, lock_wait wait) -> Write_result<void> {
    if (*failing) return std::unexpected(ioerr);
    return db->save_workflow_def(definition, wait);
  };
  p->save_workflow_state = [db, failing, ioerr](const auto& id, const auto& status, const auto& checkpoint,
                                                lock_wait wait, const auto* definition) -> Write_result<bool> {
    if (*failing) return std::unexpected(ioerr);
    return db->save_workflow_state(id, status, checkpoint, wait, definition);
  };
  p->save_workflow_state_text = [db, failing, ioerr](const auto& id, const auto& status, std::string_view text,
                                                     lock_wait wait, const auto* definition) -> Write_result<bool> {
    if (*failing) return std::unexpected(ioerr);
    return db->save_workflow_state_text(id, status, text, wait, definition);
  };
  p->save_suspended_workflow = [db, failing, ioerr](const auto& id, std::int64_t suspension, const auto& checkpoint,
                                                    lock_wait wait, const auto* definition) -> Write_result<bool> {
    if (*failing) return std::unexpected(ioerr);
    return db->save_suspended_workflow(id, suspension, checkpoint, wait, definition);
  };
  return p;
}

// A submission as a host makes it: checked, registered over what the
// database held for its id then, and run.
std::string submitted(Runtime::t& rt, const W::registered_workflow& def) {
  auto stored = Runtime::check_resubmission(rt, def.def);
  EXPECT_TRUE(stored) << def.def.id;
  if (!stored) return "";
  return *Runtime::submit_workflow(rt, *Runtime::register_workflow(rt, def, *stored));
}

// Runtime A keeps its definition and suspended run while its writes fail;
// runtime B, on the same file, then submits the same id. A different
// definition of B's wins the id: A's kept one never lands over it. Each run
// resumes into its own definition all the same, in its runtime and after a
// restart, and is approvable once.
TEST_F(Workflow_test, AKeptDefinitionNeverLandsOverAnotherRuntimesNewerOne) {
  struct Case {
    std::string id, ours, theirs;
  };
  const std::vector<Case> cases{{"changed", "v1", "v2"}, {"same", "same", "same"}};
  for (const auto& c : cases) {
    Echo_log echoes;
    auto record = [&](Runtime::t& rt) { echoes.add_to(rt); };
    auto failing = std::make_shared<std::atomic<bool>>(false);
    auto flow = [&](const std::string& v) { return workflow(sequence({approval(600, R"(["x"])"), echo(v)}), c.id); };
    std::string ours, theirs;
    with_runtime({.persistence = failing_while(database(), failing)}, [&](Runtime::t& a) {
      record(a);
      *failing = true;
      ours = submitted(a, flow(c.ours));
      ASSERT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(a, ours)));
      with_runtime({.persistence = database()}, [&](Runtime::t& b) {
        record(b);
        theirs = submitted(b, flow(c.theirs));
        EXPECT_EQ(stored_status(db_path_, theirs), "suspended") << c.ours;
        *failing = false;
        EXPECT_TRUE(stored_becomes(db_path_, ours, "suspended"));
        EXPECT_TRUE(Runtime::approve_workflow(b, theirs, "x"));
        EXPECT_TRUE(Runtime::approve_workflow(a, ours, "x"));
      });
    });
    with_runtime({.persistence = database()}, [&](Runtime::t& again) {
      record(again);
      EXPECT_FALSE(Runtime::approve_workflow(again, ours, "x"));
      EXPECT_FALSE(Runtime::approve_workflow(again, theirs, "x"));
    });
    EXPECT_EQ(echoes.seen(), (std::vector<std::string>{c.theirs, c.ours}));
    EXPECT_EQ(stored_status(db_path_, ours), "completed");
    auto db = Sqlite::Connection::open(db_path_);
    auto stored = Sqlite::Statement::prepare(*db, "SELECT def_json FROM workflow_definitions WHERE workflow_id = ?");
    ASSERT_TRUE(stored);
    stored->bind_text(1, c.id);
    ASSERT_EQ(stored->step(), Sqlite::kRow);
    EXPECT_THAT(stored->column_text(0), HasSubstr(c.theirs));
  }
}

// A run resumes into the definition it was submitted with, whatever its id
// holds by then: one changed while it still ran, in this runtime, or one
// another runtime stored, after a restart. A run stored before runs named
// their definition resumes into its id's registered one.
TEST_F(Workflow_test, ARunResumesIntoTheDefinitionItWasSubmittedWith) {
  std::mutex m;
  std::vector<std::string> echoed;
  std::function<void()> while_running;
  auto record = [&](Runtime::t& rt) {
    ASSERT_TRUE(Runtime::register_agent(rt, agent("holder", {tool("echo")})));
    ASSERT_TRUE(Runtime::register_tool(rt, "echo", "echoes", Json::object(),
                                       [&](const Json& in, const Cancellation::token&) -> H {
                                         if (in.as_string() == "pre" && while_running) while_running();
                                         std::lock_guard l(m);
                                         echoed.push_back(in.as_string());
                                         return H::Success{in};
                                       }));
  };
  auto flow = [&](const std::string& v, const std::string& id = "w") {
    return workflow(sequence({echo("pre"), approval(600, R"(["x"])"), echo(v)}), id);
  };
  auto taken = [&] {
    std::lock_guard l(m);
    return std::exchange(echoed, {});
  };
  std::string here, restarted, older;  // runs of v1 then v2, of v2, of "older"
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    record(rt);
    // v2 is registered while the run of v1 runs its first step.
    while_running = [&] { Runtime::register_workflow(rt, flow("v2")); };
    here = submitted(rt, flow("v1"));
    while_running = {};
    restarted = submitted(rt, flow("v2"));
    ASSERT_TRUE(Runtime::approve_workflow(rt, here, "x"));
    EXPECT_EQ(taken(), (std::vector<std::string>{"pre", "pre", "v1"}));
    here = submitted(rt, flow("v2"));
    older = submitted(rt, flow("old", "older"));
    EXPECT_EQ(taken(), (std::vector<std::string>{"pre", "pre"}));
  });
  {
    // v3 stored by another runtime; the older run's row names no text.
    auto db = Sqlite::Connection::open(db_path_);
    ASSERT_TRUE(db);
    ASSERT_EQ(db->exec(("UPDATE workflow_definitions SET def_json = '" +
                        Types::workflow_def_to_json(flow("v3").def).dump() + "' WHERE workflow_id = 'w'")
                           .c_str()),
              Sqlite::kOk);
    ASSERT_EQ(db->exec(("UPDATE workflow_states SET definition_digest = NULL WHERE id = '" + older + "'").c_str()),
              Sqlite::kOk);
  }
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    record(rt);
    ASSERT_TRUE(Runtime::approve_workflow(rt, restarted, "x"));
    ASSERT_TRUE(Runtime::approve_workflow(rt, here, "x"));
    ASSERT_TRUE(Runtime::approve_workflow(rt, older, "x"));
    EXPECT_EQ(taken(), (std::vector<std::string>{"v2", "v2", "old"}));
  });
}


// ---------------------------------------------------------------------------
// The definitions a runtime holds

// The digest of a definition's stored text.
std::string digest_of(const W::registered_workflow& w) {
  return run_definition::of_text(Types::workflow_def_to_json(w.def).dump()).digest;
}

// For each digest the runtime's runs and registrations name: how many of
// them name it, and how many copies of its text and decoded definition they
// hold between them (a pair counted once).
std::map<std::string, std::pair<int, int>> copies(Runtime::t& rt) {
  std::map<std::string, std::set<std::pair<const void*, const void*>>> held;
  std::map<std::string, std::pair<int, int>> out;
  for (const auto& h : Runtime::definition_holders_for_tests(rt)) {
    held[h.digest].insert({h.text, h.def});
    ++out[h.digest].first;
  }
  for (auto& [digest, counts] : out) counts.second = static_cast<int>(held[digest].size());
  return out;
}

// A registration and every waiting run that names one definition share one
// copy of its text and one of the definition decoded: runs submitted through
// the registration or with a copy of its definition, runs taken up after a
// restart (their text read once), one released by a runtime that is gone
// and taken up again, one resumed that waits again. The copy is let go once
// nothing the runtime holds names it.
TEST_F(Workflow_test, ARuntimeHoldsOneCopyOfEachDefinition) {
  const auto def = workflow(sequence({approval(600, R"(["x"])"), echo("between"), approval(600, R"(["x"])")}), "w");
  const auto other = workflow(sequence({approval(600, R"(["x"])"), echo("other")}), "w");
  const std::string d = digest_of(def), o = digest_of(other);
  using Copies = std::map<std::string, std::pair<int, int>>;
  std::vector<std::string> runs;
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    add_echo(rt);
    auto registered = Runtime::register_workflow(rt, def);
    for (int i = 0; i < 3; ++i) runs.push_back(*Runtime::submit_workflow(rt, *registered));
    for (int i = 0; i < 2; ++i) runs.push_back(*Runtime::submit_workflow(rt, def));
    EXPECT_EQ(copies(rt), (Copies{{d, {6, 1}}}));
    EXPECT_EQ(Runtime::held_definitions_for_tests(rt), 1u);
    // Another definition of the id: the waiting runs keep theirs.
    Runtime::register_workflow(rt, other);
    EXPECT_EQ(copies(rt), (Copies{{d, {5, 1}}, {o, {1, 1}}}));
    EXPECT_EQ(Runtime::held_definitions_for_tests(rt), 2u);
    // Taken by this runtime, gone once it closes.
    ASSERT_EQ(rt.services.persistence.claim_suspended_workflow(Types::Workflow_run_id::of_string(runs[4]), 1,
                                                               St::Wf_running{}),
              true);
  });
  std::atomic<int> reads{0};
  auto persistence = std::make_shared<persistence_service>(*database());
  persistence->load_definition_text = [&, read = persistence->load_definition_text](const std::string& digest,
                                                                                    lock_wait wait) {
    ++reads;
    return read(digest, wait);
  };
  with_runtime({.persistence = persistence}, [&](Runtime::t& rt) {
    add_echo(rt);
    EXPECT_EQ(reads.load(), 1);
    EXPECT_EQ(copies(rt), (Copies{{d, {5, 1}}, {o, {1, 1}}}));
    ASSERT_TRUE(Runtime::approve_workflow(rt, runs[0], "x"));
    EXPECT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(rt, runs[0])));
    EXPECT_EQ(copies(rt), (Copies{{d, {5, 1}}, {o, {1, 1}}}));
    // Registered again: the registration shares the runs' copy, and the
    // other definition is named by nothing.
    Runtime::register_workflow(rt, def);
    EXPECT_EQ(copies(rt), (Copies{{d, {6, 1}}}));
    EXPECT_EQ(Runtime::held_definitions_for_tests(rt), 1u);
    Runtime::register_workflow(rt, other);
    for (const auto& run : runs) ASSERT_TRUE(Runtime::cancel_workflow(rt, run));
    EXPECT_EQ(copies(rt), (Copies{{o, {1, 1}}}));
    EXPECT_EQ(Runtime::held_definitions_for_tests(rt), 1u);
    EXPECT_EQ(reads.load(), 1);
  });
}

// A run whose definition text is missing from the file, or does not read,
// cannot know its deadline: it fails as it is taken up, claimed as an
// approval would claim it, its row and its Workflow_failed event saying why.
TEST_F(Workflow_test, ARunWhoseTextIsLostFailsAsItIsTakenUp) {
  struct Case {
    std::string name, change, why;
  };
  const std::vector<Case> cases = {
      {"missing", "DELETE FROM workflow_definition_texts WHERE digest = ?", "is missing from the state database"},
      {"unreadable", "UPDATE workflow_definition_texts SET def_json = '{\"id\": 1}' WHERE digest = ?",
       "does not read: " + Types::workflow_def_of_json(*Json::parse(R"({"id": 1})")).error()},
  };
  auto flow = [](const Case& c, const std::string& v) {
    return workflow(sequence({approval(600, R"(["x"])"), echo(v)}), "lost-" + c.name);
  };
  std::map<std::string, std::string> runs;  // by case
  std::atomic<int> calls{0};
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    add_echo(rt, [&] { ++calls; });
    for (const auto& c : cases) {
      runs[c.name] = submitted(rt, flow(c, c.name));
      // The id's stored definition is another, so that only the text tells.
      Runtime::register_workflow(rt, flow(c, "other"));
    }
  });
  {
    auto db = Sqlite::Connection::open(db_path_);
    ASSERT_TRUE(db);
    for (const auto& c : cases) {
      auto change = Sqlite::Statement::prepare(*db, c.change);
      ASSERT_TRUE(change);
      change->bind_text(1, digest_of(flow(c, c.name)));
      ASSERT_EQ(change->step(), Sqlite::kDone) << c.name;
    }
  }
  auto why = [&](const Case& c) {
    return "Workflow run " + runs[c.name] + " of 'lost-" + c.name + "': the definition it was submitted with (text " +
           digest_of(flow(c, c.name)) + ") " + c.why;
  };
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    add_echo(rt, [&] { ++calls; });
    for (const auto& c : cases) {
      auto failed = Runtime::get_workflow_status(rt, runs[c.name]);
      ASSERT_TRUE(is<St::Wf_failed>(failed)) << c.name;
      EXPECT_EQ(error_text(std::get<St::Wf_failed>(*failed).error), "Internal: " + why(c));
      EXPECT_EQ(error_text(Runtime::approve_workflow(rt, runs[c.name], "x").error()),
                "Invalid_input: Workflow is not suspended");
    }
  });
  EXPECT_EQ(calls.load(), 0);
  auto db = Sqlite::Connection::open(db_path_);
  for (const auto& c : cases) {
    EXPECT_EQ(stored_status(db_path_, runs[c.name]), "failed") << c.name;
    auto failures =
        Sqlite::Statement::prepare(*db, "SELECT payload FROM events WHERE task_id = ? AND payload LIKE '[\"Workflow_failed\"%'");
    ASSERT_TRUE(failures);
    failures->bind_text(1, runs[c.name]);
    ASSERT_EQ(failures->step(), Sqlite::kRow) << c.name;
    EXPECT_EQ(Json::parse(failures->column_text(0))->dump(),
              Types::event_to_json(E::Workflow_failed{Types::Workflow_run_id::of_string(runs[c.name]),
                                                      error_category::Internal{why(c)}})
                  .dump());
    EXPECT_EQ(failures->step(), Sqlite::kDone) << c.name;
  }
  EXPECT_EQ(stored_events_of(db_path_, "Approval_timeout"), "0");
}

// A text that cannot be read as its runs are taken up (the file locked past
// the busy timeout) is read again a second later, once for all the runs that
// name it, until a read succeeds; each run's deadline then counts from when
// it was taken up, and one whose time has passed by then fires at once.
TEST_F(Workflow_test, ATextUnreadAtTakeUpIsReadAgainForItsDeadline) {
  const auto brief = workflow(sequence({approval(0.3, R"(["x"])"), echo("brief")}), "brief");
  const auto lasting = workflow(sequence({approval(600, R"(["x"])"), echo("lasting")}), "lasting");
  std::vector<std::string> lasting_runs;
  std::atomic<int> calls{0};
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    add_echo(rt, [&] { ++calls; });
    for (int i = 0; i < 2; ++i) lasting_runs.push_back(submitted(rt, lasting));
    Runtime::register_workflow(rt, workflow(sequence({approval(600, R"(["x"])"), echo("other")}), "lasting"));
  });
  // Two runs of the brief definition, stored as the lasting ones are (a
  // runtime would have timed them out before it closed).
  const std::vector<std::string> brief_runs = {"brief-1", "brief-2"};
  {
    auto db = Sqlite::Connection::open(db_path_);
    ASSERT_TRUE(db);
    auto text = Sqlite::Statement::prepare(*db, "INSERT INTO workflow_definition_texts (digest, def_json) VALUES (?, ?)");
    ASSERT_TRUE(text);
    text->bind_text(1, digest_of(brief));
    text->bind_text(2, Types::workflow_def_to_json(brief.def).dump());
    ASSERT_EQ(text->step(), Sqlite::kDone);
    for (const auto& id : brief_runs) {
      auto copy = Sqlite::Statement::prepare(
          *db,
          "INSERT INTO workflow_states (id, workflow_id, status, checkpoint, updated_at, suspension, definition_id, "
          "definition_digest) SELECT ?1, ?1, status, checkpoint, updated_at, suspension, 'brief', ?2 "
          "FROM workflow_states WHERE id = ?3");
      ASSERT_TRUE(copy);
      copy->bind_text(1, id);
      copy->bind_text(2, digest_of(brief));
      copy->bind_text(3, lasting_runs[0]);
      ASSERT_EQ(copy->step(), Sqlite::kDone);
    }
  }
  std::atomic<bool> locked{true};
  std::mutex m;
  // By digest: reads failed as the runs were taken up (on this thread), and
  // reads that landed.
  std::map<std::string, std::pair<int, int>> reads;
  const auto taking_up = std::this_thread::get_id();
  auto persistence = std::make_shared<persistence_service>(*database());
  persistence->load_definition_text = [&, read = persistence->load_definition_text](
                                          const std::string& digest,
                                          lock_wait wait) -> Write_result<std::optional<std::string>> {
    std::lock_guard l(m);
    if (locked) {
      if (std::this_thread::get_id() == taking_up) ++reads[digest].first;
      return std::unexpected(write_failure{error_category::Internal{"Load definition text: BUSY"}, Sqlite::kBusy});
    }
    ++reads[digest].second;
    return read(digest, wait);
  };
  auto read_counts = [&] {
    std::lock_guard l(m);
    return reads;
  };
  const double before = Clock::now();
  with_runtime({.persistence = persistence}, [&](Runtime::t& rt) {
    const double taken_up = Clock::now();
    add_echo(rt, [&] { ++calls; });
    // One read for all the runs: the first meets the lock, which every
    // later one would wait for too, so the other text is left to the timer.
    const auto at_take_up = read_counts();
    int failed_reads = 0;
    for (const auto& [digest, counts] : at_take_up) {
      EXPECT_TRUE(digest == digest_of(brief) || digest == digest_of(lasting));
      EXPECT_EQ(counts.second, 0);
      failed_reads += counts.first;
    }
    EXPECT_EQ(failed_reads, 1);
    // Past the brief runs' timeout, they wait on: no deadline without a text.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    for (const auto& run : brief_runs) EXPECT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(rt, run)));
    locked = false;
    for (const auto& run : brief_runs) {
      auto failed = settled(rt, run);
      ASSERT_TRUE(is<St::Wf_failed>(failed)) << run;
      EXPECT_EQ(std::get<St::Wf_failed>(*failed).error, error_category(error_category::Timeout{}));
    }
    for (const auto& run : lasting_runs) {
      // (The process's registry holds the deadline the first runtime gave it
      // until this one arms its own.)
      auto armed = [&] {
        auto entry = W::lookup(run);
        return entry && entry->deadline >= before + 600;
      };
      for (int i = 0; i < 3000 && !armed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(armed()) << run;
      EXPECT_LE(W::lookup(run)->deadline, taken_up + 600);
    }
    for (const auto& [digest, counts] : read_counts()) EXPECT_EQ(counts.second, 1) << digest;
    for (const auto& run : lasting_runs) EXPECT_TRUE(Runtime::approve_workflow(rt, run, "x"));
    EXPECT_EQ(calls.load(), 2);
  });
}

// A run resumed from its stored text completes through the registration of
// its id in the resuming runtime whose text is the run's; where there is none,
// through nothing. A run resumed where it was submitted completes through the
// registration it was submitted with.
TEST_F(Workflow_test, AResumedRunCompletesThroughTheRegistrationOfItsText) {
  std::mutex m;
  std::map<std::string, int> completed;  // by registration
  auto counting = [&](W::registered_workflow w, std::string name) {
    w.on_complete = [&, name](const Types::workflow_result& result) {
      EXPECT_EQ(result.status, Types::workflow_result_status::Success) << name;
      std::lock_guard l(m);
      ++completed[name];
    };
    return w;
  };
  auto seen = [&] {
    std::lock_guard l(m);
    return std::exchange(completed, {});
  };
  using Seen = std::map<std::string, int>;
  const auto v1 = workflow(sequence({approval(600, R"(["x"])"), echo("after")}), "w");
  const auto v2 = workflow(sequence({approval(600, R"(["x"])"), echo("changed")}), "w");
  std::vector<std::string> runs;
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    add_echo(rt);
    auto registered = Runtime::register_workflow(rt, counting(v1, "submitted"));
    for (int i = 0; i < 4; ++i) runs.push_back(*Runtime::submit_workflow(rt, *registered));
    ASSERT_TRUE(Runtime::approve_workflow(rt, runs[0], "x"));
    EXPECT_EQ(seen(), (Seen{{"submitted", 1}}));
  });
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    add_echo(rt);
    // The registration reloaded from the file has none.
    ASSERT_TRUE(Runtime::approve_workflow(rt, runs[1], "x"));
    EXPECT_EQ(seen(), Seen{});
    Runtime::register_workflow(rt, counting(v1, "registered again"));
    ASSERT_TRUE(Runtime::approve_workflow(rt, runs[2], "x"));
    EXPECT_EQ(seen(), (Seen{{"registered again", 1}}));
    Runtime::register_workflow(rt, counting(v2, "changed"));
    ASSERT_TRUE(Runtime::approve_workflow(rt, runs[3], "x"));
    EXPECT_EQ(seen(), Seen{});
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(is<St::Wf_completed>(Runtime::get_workflow_status(rt, runs[i])));
  });
}


// ---------------------------------------------------------------------------
// Texts runs wait for, the timer's pass, rows that name no text

// Waits up to `seconds` for `done`: a ceiling that only a machine busy with
// other work comes near.
bool eventually(const std::function<bool()>& done, int seconds = 30) {
  for (int i = 0; i < seconds * 100 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// Stores the text of `def` in the file and makes each of `runs` name it, as
// if they had been submitted with it (a runtime would have timed out runs of
// a brief approval before it closed).
void name_text(const std::string& path, const W::registered_workflow& def, const std::vector<std::string>& runs) {
  auto db = Sqlite::Connection::open(path);
  ASSERT_TRUE(db);
  auto text = Sqlite::Statement::prepare(*db, "INSERT OR IGNORE INTO workflow_definition_texts (digest, def_json) "
                                              "VALUES (?, ?)");
  ASSERT_TRUE(text);
  text->bind_text(1, digest_of(def));
  text->bind_text(2, Types::workflow_def_to_json(def.def).dump());
  ASSERT_EQ(text->step(), Sqlite::kDone);
  for (const auto& run : runs) {
    auto row = Sqlite::Statement::prepare(*db, "UPDATE workflow_states SET definition_digest = ? WHERE id = ?");
    ASSERT_TRUE(row);
    row->bind_text(1, digest_of(def));
    row->bind_text(2, run);
    ASSERT_EQ(row->step(), Sqlite::kDone);
  }
}

// The state database with its reads of definition texts failing as a test
// says, text by text, and counted; `before_each` runs before every read the
// database makes.
class Scripted_reads {
 public:
  explicit Scripted_reads(std::shared_ptr<const persistence_service> db) {
    auto p = std::make_shared<persistence_service>(*db);
    p->load_definition_text = [this, read = db->load_definition_text](
                                  const std::string& digest,
                                  lock_wait wait) -> Write_result<std::optional<std::string>> {
      std::function<void(const std::string&)> hook;
      int code = 0;
      std::chrono::milliseconds slow{0};
      {
        std::lock_guard l(m_);
        ++reads_[digest];
        if (auto it = failing_.find(digest); it != failing_.end()) code = it->second;
        hook = hook_;
        slow = slow_failures_;
      }
      if (code) {
        std::this_thread::sleep_for(slow);
        return std::unexpected(
            write_failure{error_category::Internal{"Load definition text: " + Sqlite::code_name(code)}, code});
      }
      if (hook) hook(digest);
      return read(digest, wait);
    };
    service_ = std::move(p);
  }
  std::shared_ptr<const persistence_service> service() const { return service_; }

  // Reads of `digest` fail with `code` from now on (0: they read).
  void fail(const std::string& digest, int code) {
    std::lock_guard l(m_);
    if (code)
      failing_[digest] = code;
    else
      failing_.erase(digest);
  }
  void fail_none() {
    std::lock_guard l(m_);
    failing_.clear();
  }
  // A failing read takes `slow` before it answers.
  void slow_failures(std::chrono::milliseconds slow) {
    std::lock_guard l(m_);
    slow_failures_ = slow;
  }
  void before_each(std::function<void(const std::string&)> hook) {
    std::lock_guard l(m_);
    hook_ = std::move(hook);
  }
  int reads(const std::string& digest) const {
    std::lock_guard l(m_);
    auto it = reads_.find(digest);
    return it == reads_.end() ? 0 : it->second;
  }
  int total() const {
    std::lock_guard l(m_);
    int n = 0;
    for (const auto& [digest, count] : reads_) n += count;
    return n;
  }

 private:
  std::shared_ptr<const persistence_service> service_;
  mutable std::mutex m_;
  std::map<std::string, int> failing_;                  // guarded by m_
  std::chrono::milliseconds slow_failures_{0};          // guarded by m_
  std::map<std::string, int> reads_;                    // guarded by m_
  std::function<void(const std::string&)> hook_;        // guarded by m_
};

// How a read of a run's text fails as it is taken up, text by text: a read
// that fails, whatever its code (the file locked, an I/O error, a page read
// as damaged or a header as no database's, and any other), is made again
// every second, logged once per text, and the run's deadline counts from
// take-up once one lands, so that no run waits with neither a deadline nor a
// read to come; a text that reads but does not decode fails its run at
// take-up.
TEST_F(Workflow_test, EachWayATextReadFailsAtTakeUp) {
  struct Case {
    std::string name;
    int code;  // 0: the text reads, but does not decode
  };
  const std::vector<Case> cases = {
      {"busy", Sqlite::kBusy},       {"ioerr", 266},  // SQLITE_IOERR_READ
      {"corrupt", Sqlite::kCorrupt}, {"notadb", Sqlite::kNotadb},
      {"error", 1},                  {"cantopen", 14},
      {"garbled", 0},
  };
  auto state_database = [](const std::string& path) {
    auto db = Sqlite_persistence::create(path);
    EXPECT_TRUE(db.has_value());
    return std::make_shared<const persistence_service>(Sqlite_persistence::service(*db));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/" + c.name + ".db";
    const auto lasting = workflow(sequence({approval(600, R"(["x"])"), echo(c.name)}), c.name);
    const auto brief = workflow(sequence({approval(0.3, R"(["x"])"), echo(c.name)}), c.name);
    const std::string digest = digest_of(brief);
    std::vector<std::string> runs;  // two runs of the text
    with_runtime({.persistence = state_database(path)}, [&](Runtime::t& rt) {
      add_echo(rt);
      for (int n = 0; n < 2; ++n) runs.push_back(submitted(rt, lasting));
    });
    name_text(path, brief, runs);
    if (!c.code) {
      auto db = Sqlite::Connection::open(path);
      ASSERT_TRUE(db);
      ASSERT_EQ(db->exec(("UPDATE workflow_definition_texts SET def_json = '{\"id\": 1}' WHERE digest = '" +
                          digest + "'").c_str()),
                Sqlite::kOk);
    }
    Scripted_reads reads(state_database(path));
    reads.fail(digest, c.code);
    Error_lines errors;
    std::atomic<int> calls{0};
    with_runtime({.persistence = reads.service()}, [&](Runtime::t& rt) {
      add_echo(rt, [&] { ++calls; });
      EXPECT_EQ(reads.reads(digest), 1);
      if (!c.code) {
        for (const auto& run : runs) EXPECT_TRUE(is<St::Wf_failed>(Runtime::get_workflow_status(rt, run)));
        return;
      }
      // Read again a second later, past the approvals' timeout: no deadline
      // without a text.
      ASSERT_TRUE(eventually([&] { return reads.reads(digest) >= 2; }));
      for (const auto& run : runs) EXPECT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(rt, run)));
      reads.fail_none();
      for (const auto& run : runs) {
        auto failed = settled(rt, run);
        ASSERT_TRUE(is<St::Wf_failed>(failed));
        EXPECT_EQ(std::get<St::Wf_failed>(*failed).error, error_category(error_category::Timeout{}));
      }
    });
    EXPECT_EQ(calls.load(), 0);
    const auto logged = errors.lines();
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [&](const std::string& line) {
                              return line.find("definition text " + digest + " cannot be read") != std::string::npos;
                            }),
              c.code ? 1 : 0);
  }
}

// The pages the tables `names` take in the file, and the file's page size.
std::pair<std::set<std::int64_t>, int> table_pages(const std::string& path, const std::vector<std::string>& names) {
  std::set<std::int64_t> pages;
  auto db = Sqlite::Connection::open(path);
  EXPECT_TRUE(db);
  if (!db) return {};
  db->set_busy_timeout(5000);  // past a runtime's commits
  for (const auto& name : names) {
    auto rows = Sqlite::Statement::prepare(*db, "SELECT pageno FROM dbstat WHERE name = ?");
    EXPECT_TRUE(rows);
    if (rows) rows->bind_text(1, name);
    while (rows && rows->step() == Sqlite::kRow) pages.insert(rows->column_int(0));
  }
  auto size = Sqlite::Statement::prepare(*db, "PRAGMA page_size");
  EXPECT_TRUE(size && size->step() == Sqlite::kRow);
  return {pages, size ? static_cast<int>(size->column_int(0)) : 0};
}

// A run taken up while the disk fails to read its text's pages (EIO, which
// SQLite reports as a damaged page) waits past its approval's timeout with
// no deadline, its text read again every second and an approval answering
// the read's error; once the disk reads again, its deadline counts from
// take-up, which has passed: it times out.
TEST_F(Workflow_test, ATextWhosePagesTheDiskFailsToReadIsReadAgain) {
  testing::Failing_reads disk;
  const auto lasting = workflow(sequence({approval(600, R"(["x"])"), echo("after")}), "w");
  const auto brief = workflow(sequence({approval(0.3, R"(["x"])"), echo("after")}), "w");
  std::string run;
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    add_echo(rt);
    run = submitted(rt, lasting);
  });
  name_text(db_path_, brief, {run});
  const auto [pages, page_size] = table_pages(db_path_, {"workflow_definition_texts"});
  ASSERT_FALSE(pages.empty());
  disk.fail(db_path_, pages, page_size, EIO);
  Scripted_reads reads(database());
  std::atomic<int> calls{0};
  with_runtime({.persistence = reads.service()}, [&](Runtime::t& rt) {
    add_echo(rt, [&] { ++calls; });
    ASSERT_TRUE(eventually([&] { return reads.reads(digest_of(brief)) >= 3; }));
    EXPECT_GT(disk.failed(), 0);
    EXPECT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(rt, run)));
    EXPECT_EQ(error_text(Runtime::approve_workflow(rt, run, "x").error()), "Internal: Load definition text: CORRUPT");
    disk.stop();
    auto failed = settled(rt, run);
    ASSERT_TRUE(is<St::Wf_failed>(failed));
    EXPECT_EQ(std::get<St::Wf_failed>(*failed).error, error_category(error_category::Timeout{}));
  });
  EXPECT_EQ(calls.load(), 0);
}

// A run submitted while the disk fails to read the pages of the runs' rows
// and of the definitions (EIO, which SQLite reports as a damaged page) is
// answered as ever, and its writes, the definition's and the run's, are kept
// like an I/O error's, each logged once however often it is tried; once the
// disk reads again they land, and a runtime opened then approves the run
// once, into its own definition.
TEST_F(Workflow_test, WritesThatMeetADisksFailedReadAreStoredOnceItReads) {
  testing::Failing_reads disk;
  const auto waits = workflow(sequence({approval(600, R"(["x"])"), echo("waits")}), "w");
  const auto fresh = workflow(sequence({approval(600, R"(["x"])"), echo("fresh")}), "fresh");
  std::string before, again, other;
  Error_lines errors;
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    add_echo(rt);
    before = submitted(rt, waits);
    const auto [pages, page_size] = table_pages(db_path_, {"workflow_states", "workflow_definitions"});
    ASSERT_FALSE(pages.empty());
    disk.fail(db_path_, pages, page_size, EIO);
    {
      // Another connection's write: the runtime reads the file again.
      auto db = Sqlite::Connection::open(db_path_);
      ASSERT_TRUE(db);
      db->set_busy_timeout(5000);
      ASSERT_EQ(db->exec("PRAGMA user_version = 1"), Sqlite::kOk);
    }
    again = *Runtime::submit_workflow(rt, *Runtime::register_workflow(rt, waits));
    other = *Runtime::submit_workflow(rt, *Runtime::register_workflow(rt, fresh));
    for (const auto& run : {again, other}) EXPECT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(rt, run)));
    // Tried again every second, with no further log line.
    const int failed = disk.failed();
    EXPECT_GT(failed, 0);
    ASSERT_TRUE(eventually([&] { return disk.failed() > failed + 2; }));
    disk.stop();
    for (const auto& run : {again, other}) EXPECT_TRUE(stored_becomes(db_path_, run, "suspended")) << run;
  });
  const auto logged = errors.lines();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "save_workflow_state failed: Internal: Workflow state upsert: CORRUPT"),
            2);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "save_workflow_def failed for fresh: Internal: workflow_def upsert: CORRUPT"),
            1);
  Echo_log echoes;
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    echoes.add_to(rt);
    ASSERT_TRUE(Types::htbl_get(rt.workflow_defs, "fresh"));
    for (const auto& run : {before, again, other}) {
      EXPECT_TRUE(Runtime::approve_workflow(rt, run, "x")) << run;
      EXPECT_FALSE(Runtime::approve_workflow(rt, run, "x")) << run;
    }
  });
  EXPECT_EQ(echoes.seen(), (std::vector<std::string>{"waits", "waits", "fresh"}));
}

// Runs taken up whose texts cannot be read until past their deadlines,
// counted from take-up: the first read that succeeds is an approval's or a
// resume's, which fails the run as its deadline would (Approval_timeout, the
// run failed with Timeout) and answers an error; the step never runs.
TEST_F(Workflow_test, AnApprovalPastTheDeadlineFromTakeUpFailsTheRun) {
  // The approved run waits for an approver "x", the resumed one for none.
  auto flow = [](const std::string& id, double timeout) {
    return workflow(sequence({approval(timeout, id == "approved" ? R"(["x"])" : "[]"), echo(id)}), id);
  };
  std::vector<std::string> runs;  // one approved, one resumed
  on_database([&](Runtime::t& rt) {
    add_echo(rt);
    for (const auto* id : {"approved", "resumed"}) runs.push_back(submitted(rt, flow(id, 600)));
  });
  name_text(db_path_, flow("approved", 0.3), {runs[0]});
  name_text(db_path_, flow("resumed", 0.3), {runs[1]});
  // Reads of texts fail but on this thread, once told.
  const auto here = std::this_thread::get_id();
  std::atomic<bool> read_here{false};
  auto persistence = std::make_shared<persistence_service>(*database());
  persistence->load_definition_text = [&, read = persistence->load_definition_text](
                                          const std::string& digest,
                                          lock_wait wait) -> Write_result<std::optional<std::string>> {
    if (!read_here || std::this_thread::get_id() != here)
      return std::unexpected(write_failure{error_category::Internal{"Load definition text: IOERR"}, Sqlite::kIoerr});
    return read(digest, wait);
  };
  std::atomic<int> calls{0};
  with_runtime({.persistence = persistence}, [&](Runtime::t& rt) {
    add_echo(rt, [&] { ++calls; });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    read_here = true;
    EXPECT_FALSE(Runtime::approve_workflow(rt, runs[0], "x"));
    EXPECT_FALSE(Runtime::resume_workflow(rt, runs[1]));
    for (const auto& run : runs) {
      auto failed = Runtime::get_workflow_status(rt, run);
      ASSERT_TRUE(is<St::Wf_failed>(failed)) << run;
      EXPECT_EQ(std::get<St::Wf_failed>(*failed).error, error_category(error_category::Timeout{})) << run;
    }
  });
  EXPECT_EQ(calls.load(), 0);
  for (const auto& run : runs) EXPECT_EQ(stored_status(db_path_, run), "failed") << run;
  EXPECT_EQ(stored_events_of(db_path_, "Approval_timeout"), "2");
  EXPECT_EQ(stored_events_of(db_path_, "Approval_granted"), "0");
}

// Runs of definitions of their own, the digests of their texts, and the
// database, whose reads of those texts meet another connection's lock until
// told otherwise.
struct unread_texts {
  std::vector<std::string> runs, digests;
  std::unique_ptr<Scripted_reads> reads;
};

// Runs of `count` definitions of their own (ids `prefix`0, ...), each
// waiting at its approval, submitted and stored by a runtime that closes
// (`claimed`: holding each run's claim for a resume, as if it closed while
// resuming them); their ids' stored definitions are others since, so that a
// runtime taking them up reads each run's text.
unread_texts runs_of_unheld_texts(Workflow_test& test, const std::string& prefix, int count, bool claimed = false) {
  std::vector<std::string> runs, digests;
  test.on_database([&](Runtime::t& rt) {
    add_echo(rt);
    for (int i = 0; i < count; ++i) {
      const std::string id = prefix + std::to_string(i);
      const auto flow = workflow(sequence({approval(600, R"(["x"])"), echo(id)}), id);
      runs.push_back(submitted(rt, flow));
      digests.push_back(digest_of(flow));
      Runtime::register_workflow(rt, workflow(sequence({approval(600, R"(["x"])"), echo("other")}), id));
      if (claimed) {
        ASSERT_EQ(rt.services.persistence.claim_suspended_workflow(Types::Workflow_run_id::of_string(runs.back()), 1,
                                                                   St::Wf_running{}),
                  true);
      }
    }
  });
  auto reads = std::make_unique<Scripted_reads>(test.state_database());
  for (const auto& digest : digests) reads->fail(digest, Sqlite::kBusy);
  return {std::move(runs), std::move(digests), std::move(reads)};
}

// Another connection's lock is the file's: a write or a text read of the
// timer's pass that meets it ends the pass, so that a pass under a lock makes
// one attempt, not one for every kept write and every text, until the next
// second; once the lock goes, every write lands and every text reads.
TEST_F(Workflow_test, AWriteOrReadThatMeetsALockEndsTheTimersPass) {
  constexpr int kTexts = 20;
  const auto [runs, digests, unread] = runs_of_unheld_texts(*this, "t", kTexts);
  auto& reads = *unread;
  auto persistence = std::make_shared<persistence_service>(*reads.service());
  std::atomic<bool> locked{true};
  std::mutex m;
  std::map<std::string, int> writes;  // attempts of the suspensions' writes, by run
  persistence->save_suspended_workflow = [&, save = persistence->save_suspended_workflow](
                                             const auto& id, std::int64_t suspension, const auto& checkpoint,
                                             lock_wait wait, const auto* definition) -> Write_result<bool> {
    {
      std::lock_guard l(m);
      ++writes[Types::Workflow_run_id::to_string(id)];
    }
    if (locked)
      return std::unexpected(write_failure{error_category::Internal{"Workflow state upsert: BUSY"}, Sqlite::kBusy});
    return save(id, suspension, checkpoint, wait, definition);
  };
  auto attempts = [&](const std::string& run) {
    std::lock_guard l(m);
    return writes[run];
  };
  with_runtime({.persistence = persistence}, [&](Runtime::t& rt) {
    add_echo(rt);
    // At take-up, the first read meets the lock: the other texts are left to
    // the timer.
    EXPECT_EQ(reads.total(), 1);
    std::map<std::string, int> at_take_up;
    for (const auto& digest : digests) at_take_up[digest] = reads.reads(digest);
    const auto kept = workflow(sequence({approval(600, R"(["x"])"), echo("kept")}), "kept");
    const std::string one = *Runtime::submit_workflow(rt, kept), two = *Runtime::submit_workflow(rt, kept);
    const auto [first, second] = std::minmax(one, two);
    // Each pass tries the first kept write, which meets the lock: nothing
    // after it is tried.
    ASSERT_TRUE(eventually([&] { return attempts(first) >= 4; }));
    EXPECT_EQ(attempts(second), 1);
    EXPECT_EQ(reads.total(), 1);
    // Writes land; each pass then reads the first text, which meets the lock.
    locked = false;
    const std::string read_first = *std::min_element(digests.begin(), digests.end());  // texts go by digest
    ASSERT_TRUE(eventually([&] { return reads.reads(read_first) >= 4; }));
    EXPECT_TRUE(stored_becomes(db_path_, first, "suspended"));
    EXPECT_TRUE(stored_becomes(db_path_, second, "suspended"));
    for (const auto& digest : digests) {
      if (digest == read_first) continue;
      EXPECT_EQ(reads.reads(digest), at_take_up[digest]) << digest;
    }
    reads.fail_none();
    for (const auto& run : runs)
      EXPECT_TRUE(eventually([&] {
        auto entry = W::lookup(run);
        return entry && entry->deadline > Clock::now() + 500;
      })) << run;
  });
}

// The timer's pass looks at close and at the deadlines come due between any
// two reads, of the texts runs taken up at start wait for as of those of runs
// whose claims it releases and takes up: a deadline that comes due while
// many texts are read is served before the pass ends, and close ends the
// pass at the read it is in.
TEST_F(Workflow_test, APassServesDueDeadlinesAndCloseBetweenItsReads) {
  constexpr int kTexts = 40;
  struct Case {
    std::string name;
    bool released;  // the runs' claims, held by a runtime gone, released by the pass
  };
  const std::vector<Case> cases = {{"awaited since start", false}, {"taken up as released", true}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    db_path_ = dir_ + "/pass" + std::to_string(i) + ".db";
    const auto [runs, digests, unread] = runs_of_unheld_texts(*this, "t", kTexts, c.released);
    auto& reads = *unread;
    std::atomic<int> slow{0};  // reads that reached the file once the texts read
    reads.before_each([&](const std::string&) {
      ++slow;
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    });
    auto persistence = std::make_shared<persistence_service>(*reads.service());
    if (c.released) {
      // Refused as the runtime opens the file: the timer's pass releases them.
      reads.fail_none();
      persistence->release_abandoned_claims = [refused = std::make_shared<std::atomic<bool>>(false),
                                               release = persistence->release_abandoned_claims](lock_wait wait)
          -> Write_result<std::vector<Types::Workflow_run_id>> {
        if (!refused->exchange(true))
          return std::unexpected(write_failure{error_category::Internal{"Release claims: BUSY"}, Sqlite::kBusy});
        return release(wait);
      };
    }
    // The reads made when each run's failure was written (its deadline
    // may fire before its submission has answered on a busy machine).
    std::mutex m;
    std::map<std::string, int> failed_at;  // guarded by m
    persistence->save_workflow_state = [&, save = persistence->save_workflow_state](
                                           const auto& id, const auto& status, const auto& checkpoint, lock_wait wait,
                                           const auto* definition) {
      if (std::holds_alternative<St::Wf_failed>(status)) {
        std::lock_guard l(m);
        failed_at.emplace(Types::Workflow_run_id::to_string(id), slow.load());
      }
      return save(id, status, checkpoint, wait, definition);
    };
    int at_close = 0;
    with_runtime({.persistence = persistence}, [&](Runtime::t& rt) {
      add_echo(rt);
      reads.fail_none();
      ASSERT_TRUE(eventually([&] { return slow.load() >= 1; }));  // a pass reads the texts, slowly
      const auto run = *Runtime::submit_workflow(rt, workflow(sequence({approval(0.5), echo("timed")}), "timed"));
      auto failed = settled(rt, run);
      ASSERT_TRUE(is<St::Wf_failed>(failed));
      EXPECT_EQ(std::get<St::Wf_failed>(*failed).error, error_category(error_category::Timeout{}));
      // Written after the run table shows it.
      ASSERT_TRUE(eventually([&] {
        std::lock_guard l(m);
        return failed_at.contains(run);
      }));
      int reads_at_timeout = 0;
      {
        std::lock_guard l(m);
        reads_at_timeout = failed_at.at(run);
      }
      EXPECT_GE(reads_at_timeout, 1);
      EXPECT_LT(reads_at_timeout, kTexts);
      at_close = slow.load();
      Runtime::close(rt);
    });
    ASSERT_LT(at_close, kTexts);
    EXPECT_LE(slow.load(), at_close + 1);
  }
}

// Runs taken up as a runtime opens the file, whose texts fail to read (an
// I/O error) and take a while to: each text is read once before the runtime
// is made, the next read left to the timer, a second after the last take-up.
TEST_F(Workflow_test, ATakeUpReadsEachTextOnce) {
  constexpr int kTexts = 10;
  const auto [runs, digests, unread] = runs_of_unheld_texts(*this, "once", kTexts);
  auto& reads = *unread;
  for (const auto& digest : digests) reads.fail(digest, 266);  // SQLITE_IOERR_READ
  reads.slow_failures(std::chrono::milliseconds(150));  // take-up outlasts the timer's first second
  with_runtime({.persistence = reads.service()}, [&](Runtime::t& rt) {
    for (const auto& digest : digests) EXPECT_EQ(reads.reads(digest), 1) << digest;
    for (const auto& run : runs) EXPECT_TRUE(is<St::Wf_suspended>(Runtime::get_workflow_status(rt, run)));
  });
}

// A row stored before runs named their definition holds none: its deadline
// comes from its id's registration when it is taken up, and it resumes into
// the definition registered under its id when it is resumed.
TEST_F(Workflow_test, ARowNamingNoTextResumesIntoTheRegistrationAtResume) {
  const auto v1 = workflow(sequence({approval(600, R"(["x"])"), echo("v1")}), "w");
  const auto v2 = workflow(sequence({approval(600, R"(["x"])"), echo("v2")}), "w");
  const auto quick = workflow(sequence({approval(600, R"(["x"])"), echo("quick")}), "quick");
  const auto brief = workflow(sequence({approval(0.3, R"(["x"])"), echo("quick")}), "quick");
  std::string run, timed;
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    add_echo(rt);
    run = submitted(rt, v1);
    timed = submitted(rt, quick);
  });
  {
    // As an older version stored them; the quick id's definition has a
    // brief approval since.
    auto db = Sqlite::Connection::open(db_path_);
    ASSERT_TRUE(db);
    ASSERT_EQ(db->exec("UPDATE workflow_states SET definition_digest = NULL"), Sqlite::kOk);
    ASSERT_EQ(db->exec(("UPDATE workflow_definitions SET def_json = '" + Types::workflow_def_to_json(brief.def).dump() +
                        "' WHERE workflow_id = 'quick'")
                           .c_str()),
              Sqlite::kOk);
  }
  Echo_log echoes;
  with_runtime({.persistence = database()}, [&](Runtime::t& rt) {
    echoes.add_to(rt);
    auto failed = settled(rt, timed);
    ASSERT_TRUE(is<St::Wf_failed>(failed));
    EXPECT_EQ(std::get<St::Wf_failed>(*failed).error, error_category(error_category::Timeout{}));
    Runtime::register_workflow(rt, v2);
    ASSERT_TRUE(Runtime::approve_workflow(rt, run, "x"));
    EXPECT_TRUE(is<St::Wf_completed>(Runtime::get_workflow_status(rt, run)));
  });
  EXPECT_EQ(echoes.seen(), std::vector<std::string>{"v2"});
}

}  // namespace
}  // namespace vey::test
