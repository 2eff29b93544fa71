// Events saved per second through the persistence writer into the state
// database, beside the practical limit: the same rows inserted by a plain
// prepared-statement loop inside one transaction, in the same run, on the
// same disk.
//
// The writer run pushes envelopes as a publisher does (push never waits) into
// a writer set up as the runtime's (a buffer of 1000, a batch at most every
// 0.05 s unless the buffer is full, one save per batch); an envelope refused
// by the full buffer is pushed again once the drain thread has taken the
// pending batch, so every event is stored and the figure is the sustained
// rate. The time runs from the first push to the return of flush_sync, when
// every event is in the file. The plain loop builds each row (the payload's
// JSON text included) inside its timer, as the writer does. A third side runs
// the same loop committing after every 1000 rows, as the writer's batches do:
// the most a writer with that buffer can reach on this disk.
// Each side runs several rounds on a fresh file; the summary takes each side's
// median. Beside the wall-clock rate, each round shows the CPU time of the
// process (all threads), the figure least disturbed by other load.
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/uuid.hpp"
#include "storage/persistence_common.hpp"
#include "storage/persistence_writer.hpp"
#include "storage/sqlite_persistence.hpp"

namespace {

using namespace vey;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 10'000;
constexpr int kRounds = 5;
constexpr int kCapacity = 1000;  // the runtime's writer buffer

std::vector<Types::event_envelope> make_envelopes() {
  std::vector<Types::event_envelope> out;
  out.reserve(kEvents);
  auto session = Uuid::v4();
  for (int i = 0; i < kEvents; ++i) {
    auto task = Types::Task_id::create();
    Types::event ev = Types::event::Tool_completed{task, "read_file", 12.5 + i % 100,
                                                   std::string("first lines of the file that was read ...")};
    out.push_back(Types::event_envelope{
        Uuid::v4(), Types::event_metadata{std::nullopt, std::nullopt, 1.7e9 + i * 0.001, "event_bus", session},
        std::move(ev), Uuid::v4(), 0});
  }
  return out;
}

std::string fresh_file(const std::string& dir, int round, const char* side) {
  auto path = fmt::format("{}/{}-{}.db", dir, side, round);
  std::filesystem::remove(path);
  return path;
}

// Seconds to store every envelope through the writer.
double run_writer(const std::string& path, const std::vector<Types::event_envelope>& envelopes) {
  auto db = Sqlite_persistence::create(path, 0.0).value();
  std::mutex m;
  std::condition_variable batch_taken;
  long batches = 0;  // guarded by m
  bool refused = false;
  auto writer = Persistence_writer::create<Types::event_envelope>(
      [&](const std::vector<Types::event_envelope>& batch) {
        {
          std::lock_guard l(m);
          ++batches;
        }
        batch_taken.notify_all();
        return db->save_events(std::nullopt, batch);
      },
      kCapacity, 0.05, [&](const Types::event_envelope&) { refused = true; });
  auto start = Clock::now();
  Scope::run([&](Scope& scope) {
    writer->start_drain_fiber(scope);
    for (const auto& env : envelopes) {
      for (;;) {
        long seen;
        {
          std::lock_guard l(m);
          seen = batches;
        }
        refused = false;
        writer->push(env);
        if (!refused) break;
        std::unique_lock l(m);
        batch_taken.wait(l, [&] { return batches != seen; });
      }
    }
    writer->flush_sync();
  });
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  db->close();
  return seconds;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

struct Row {
  std::string id, task_id, payload, key, session;
  double timestamp;
};

Row row_of(const Types::event_envelope& e) {
  return Row{e.id, Persistence_common::extract_task_id(e.payload), Types::event_to_json(e.payload).dump(),
             e.idempotency_key, e.metadata.session_id, e.metadata.timestamp};
}

// Seconds for the plain loop: one prepared statement, one transaction, or a
// new one after every `commit_every` rows when that is not 0.
double run_loop(const std::string& path, const std::vector<Types::event_envelope>& envelopes, int commit_every) {
  Sqlite_persistence::create(path, 0.0).value()->close();
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  auto start = Clock::now();
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT OR IGNORE INTO events (id, task_id, payload, timestamp, idempotency_key, session_id, "
                     "actions_json, scope) VALUES (?, ?, ?, ?, ?, ?, NULL, ?)",
                     -1, &stmt, nullptr);
  int in_transaction = 0;
  for (const auto& e : envelopes) {
    const Row r = row_of(e);
    sqlite3_bind_text(stmt, 1, r.id.data(), static_cast<int>(r.id.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, r.task_id.data(), static_cast<int>(r.task_id.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, r.payload.data(), static_cast<int>(r.payload.size()), SQLITE_STATIC);
    sqlite3_bind_double(stmt, 4, r.timestamp);
    sqlite3_bind_text(stmt, 5, r.key.data(), static_cast<int>(r.key.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 6, r.session.data(), static_cast<int>(r.session.size()), SQLITE_STATIC);
    sqlite3_bind_null(stmt, 7);
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (commit_every > 0 && ++in_transaction == commit_every) {
      in_transaction = 0;
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_close(db);
  return seconds;
}

long stored_rows(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM events", -1, &stmt, nullptr);
  long n = sqlite3_step(stmt) == SQLITE_ROW ? static_cast<long>(sqlite3_column_int64(stmt, 0)) : -1;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string rate(double events_per_second) { return fmt::format("{:.0f}", events_per_second); }

}  // namespace

int main() {
  char tmpl[] = "/tmp/vey_bench_storage_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;

  auto envelopes = make_envelopes();

  std::vector<double> vey, loop, batched;
  for (int round = 0; round < kRounds; ++round) {
    auto writer_file = fresh_file(dir, round, "writer");
    double cpu = cpu_seconds();
    double w = run_writer(writer_file, envelopes);
    double w_cpu = cpu_seconds() - cpu;
    auto loop_file = fresh_file(dir, round, "loop");
    cpu = cpu_seconds();
    double l = run_loop(loop_file, envelopes, 0);
    double l_cpu = cpu_seconds() - cpu;
    auto batched_file = fresh_file(dir, round, "batched");
    cpu = cpu_seconds();
    double b = run_loop(batched_file, envelopes, kCapacity);
    double b_cpu = cpu_seconds() - cpu;
    if (stored_rows(writer_file) != kEvents || stored_rows(loop_file) != kEvents ||
        stored_rows(batched_file) != kEvents) {
      std::fprintf(stderr, "storage benchmark: not every event was stored\n");
      return 1;
    }
    vey.push_back(kEvents / w);
    loop.push_back(kEvents / l);
    batched.push_back(kEvents / b);
    fmt::print(
        "round {}: vey {} events/s ({:.1f} us CPU per event) | sqlite-loop {} events/s ({:.1f} us) | "
        "sqlite-loop committing every {} {} events/s ({:.1f} us)\n",
        round + 1, rate(vey.back()), w_cpu * 1e6 / kEvents, rate(loop.back()), l_cpu * 1e6 / kEvents, kCapacity,
        rate(batched.back()), b_cpu * 1e6 / kEvents);
  }
  std::filesystem::remove_all(dir);

  double v = median(vey), l = median(loop), b = median(batched);
  fmt::print("({} events per round, {} rounds, medians; writer capacity {})\n", kEvents, kRounds, kCapacity);
  fmt::print("sqlite-loop committing every {} rows: {} events/s, {:.2f} of the one-transaction loop; vey {:.2f} of it\n",
             kCapacity, rate(b), b / l, v / b);
  fmt::print("storage: vey {} events/s | sqlite-loop {} events/s | ratio {:.2f}\n", rate(v), rate(l), v / l);
  return 0;
}
