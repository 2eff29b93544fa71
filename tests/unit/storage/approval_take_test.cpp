// Taking a pending approval: one delete of its row, which exactly one of
// several connections wins; a delete the file's locks refuse, at the
// statement or at its commit, takes nothing.
#include <atomic>
#include <thread>

#include "storage_fixture.hpp"

namespace vey {
namespace {

using testing::Raw_db;
using Approval_take = testing::Storage_dir;

std::string take_answer(const Result<bool>& r) {
  if (!r) return error_text(r.error());
  return *r ? "taken" : "not there";
}

TEST_F(Approval_take, TheFirstDeleteTakesItAndLaterOnesFindNothing) {
  auto db = open();
  auto other = open();
  ASSERT_TRUE(db && other);
  ASSERT_TRUE(db->save_pending_approval("k", "agent", Json::object(), 1e12));
  EXPECT_EQ(take_answer(other->delete_pending_approval("k")), "taken");
  EXPECT_EQ(take_answer(db->delete_pending_approval("k")), "not there");
  EXPECT_EQ(take_answer(other->delete_pending_approval("k")), "not there");
  EXPECT_FALSE(db->load_pending_approval("k")->has_value());
}

// Connections on one file delete the same rows at once, each from its own
// thread: every row is taken by exactly one of them.
TEST_F(Approval_take, ConnectionsRacingForEachRowTakeItOnce) {
  constexpr int kConnections = 4;
  constexpr int kKeys = 40;
  std::vector<std::shared_ptr<Sqlite_persistence>> handles;
  for (int i = 0; i < kConnections; ++i) {
    handles.push_back(open());
    ASSERT_TRUE(handles.back());
  }
  for (int k = 0; k < kKeys; ++k)
    ASSERT_TRUE(handles[0]->save_pending_approval("k" + std::to_string(k), "a", Json(k), 1e12));
  std::vector<std::vector<std::string>> answers(kConnections);
  std::atomic<int> ready{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < kConnections; ++i) {
    racers.emplace_back([&, i] {
      ++ready;
      while (ready < kConnections) std::this_thread::yield();
      for (int k = 0; k < kKeys; ++k)
        answers[i].push_back(take_answer(handles[i]->delete_pending_approval("k" + std::to_string(k))));
    });
  }
  for (auto& r : racers) r.join();
  for (int k = 0; k < kKeys; ++k) {
    int taken = 0;
    for (int i = 0; i < kConnections; ++i) {
      EXPECT_TRUE(answers[i][k] == "taken" || answers[i][k] == "not there") << answers[i][k];
      taken += answers[i][k] == "taken";
    }
    EXPECT_EQ(taken, 1) << "key " << k;
  }
  EXPECT_EQ(Raw_db(path_).one("SELECT count(*) FROM approvals"), "0");
}

// Another connection holds a lock past the busy timeout: one that keeps the
// delete from starting, and a reader whose shared lock lets the delete run
// and then refuses its commit. Either way the delete is an error and the row
// stays for a later take, which waits for a lock released in time.
TEST_F(Approval_take, ADeleteTheLocksRefuseTakesNothing) {
  auto db = open();
  ASSERT_TRUE(db);
  db->set_busy_timeout_for_tests(50);
  ASSERT_TRUE(db->save_pending_approval("k", "agent", Json::object({{"n", Json(1)}}), 1e12));
  for (const char* lock : {"BEGIN IMMEDIATE", "BEGIN EXCLUSIVE", "BEGIN; SELECT count(*) FROM approvals"}) {
    SCOPED_TRACE(lock);
    Raw_db other(path_);
    other.exec(lock);
    EXPECT_EQ(take_answer(db->delete_pending_approval("k")), "Internal: delete_pending_approval: BUSY");
    EXPECT_EQ(other.one("SELECT count(*) FROM approvals WHERE run_id = 'k'"), "1");
    other.exec("ROLLBACK");
    auto still = db->load_pending_approval("k");
    ASSERT_TRUE(still && still->has_value());
  }
  db->set_busy_timeout_for_tests(5000);
  {
    testing::Lock_released_later held(path_, "BEGIN IMMEDIATE", 100);
    EXPECT_EQ(take_answer(db->delete_pending_approval("k")), "taken");
  }
  EXPECT_EQ(Raw_db(path_).one("SELECT count(*) FROM approvals"), "0");
}

}  // namespace
}  // namespace vey
