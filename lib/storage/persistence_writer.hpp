// A bounded write-behind buffer: producers push items without waiting for
// storage; a daemon thread saves what is pending in batches.
//
// Thread safety: every member may be called from any thread. Producers and
// the drain thread meet only under the writer's mutex, held for a list update,
// never during a save. The drain thread sleeps on a condition variable while
// nothing is pending.
//
// Pace: a store pays for every commit, so the drain thread starts a batch at
// most once per flush_interval: the first item after a quiet spell is saved
// at once, later ones wait at most flush_interval, and a full buffer is saved
// without waiting.
//
// Life: idle after create; draining after start_drain_fiber (or
// start_drained_by_caller, where another thread drains it); stopped by
// flush_sync (which also stops accepting: later pushes go to on_overflow) or
// by the cancellation of the drain thread's scope (which saves what is
// pending, labelled "cancel ", and keeps accepting for a later flush_sync).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/error.hpp"
#include "platform/fiber.hpp"
#include "platform/text.hpp"

namespace vey::Persistence_writer {

// "Timeout", "Rate_limited", "Embedding_unsupported", "Invalid_input: %s",
// "External_failure: %s", "Permission_denied: %s", "Internal: %s".
std::string string_of_error_category(const Types::error_category& error);

// Logs "persistence_writer:<label> save failed: <error>" at error level.
void log_save_failure(std::string_view label, const Types::error_category& error);

// The writer: envelopes pending for the next batch, and the drain thread.
template <class Item>
class t : public std::enable_shared_from_this<t<Item>> {
 public:
  using Clock = std::chrono::steady_clock;
  // Saves a batch, oldest first.
  using Save = std::function<Result<void>(const std::vector<Item>&)>;
  // Receives an item that does not fit (or arrives after flush_sync).
  using Overflow = std::function<void(const Item&)>;

  t(Save save, std::size_t max_pending, double flush_interval, Overflow on_overflow)
      : max_pending_(max_pending),
        flush_interval_(flush_interval),
        pace_(pace_of(flush_interval)),
        save_(std::move(save)),
        on_overflow_(std::move(on_overflow)) {}
  t(const t&) = delete;
  t& operator=(const t&) = delete;

  // Buffers the item when fewer than max_pending are pending; otherwise hands
  // it to on_overflow (outside the writer's lock). Never waits for storage.
  // Drained by the caller: the push that fills the buffer saves it on the
  // pushing thread.
  void push(Item item) {
    bool fills = false;
    {
      std::lock_guard lock(m_);
      if (accepting_ && pending_.size() < max_pending_) {
        pending_.push_back(std::move(item));
        if (by_caller_) {
          fills = pending_.size() == max_pending_;
        } else if (pending_.size() == 1 || pending_.size() == max_pending_) {
          wake_.notify_one();
        }
        if (!fills) return;
      }
    }
    if (fills) {
      drain_pending();
    } else if (on_overflow_) {
      on_overflow_(item);
    }
  }

  // Starts the drain loop as a daemon thread of `scope` (once; later calls do
  // nothing). The thread saves every batch as it becomes pending and ends at
  // flush_sync, or, when the scope stops it, after saving what is pending.
  // Throws std::system_error when no thread can be made (the writer stays
  // idle; flush_sync still saves).
  void start_drain_fiber(Scope& scope) {
    {
      std::lock_guard lock(m_);
      if (draining_ || by_caller_ || !accepting_) return;
      draining_ = true;
      running_ = true;
    }
    try {
      scope.fork_daemon([self = this->shared_from_this()] { self->drain_loop(); });
    } catch (...) {
      std::lock_guard lock(m_);
      draining_ = false;
      running_ = false;
      throw;
    }
  }

  // Marks the writer running with no thread of its own: the caller has
  // drain_pending called whenever its thread is idle (the event bus's
  // dispatcher does). Does nothing once draining or stopped.
  void start_drained_by_caller() {
    std::lock_guard lock(m_);
    if (draining_ || !accepting_) return;
    by_caller_ = true;
    running_ = true;
  }

  // Saves what is pending on the calling thread (no label), to the end even
  // when the caller's token asks to stop meanwhile.
  void drain_pending() { save_to_the_end("", grab_pending()); }

  // drain_pending at the drain thread's pace: saves what is pending when
  // flush_interval has passed since the last batch began (or the buffer is
  // full); otherwise saves nothing and answers when it is due. Nothing when
  // nothing is left pending.
  std::optional<Clock::time_point> drain_when_due() {
    std::vector<Item> batch;
    {
      std::lock_guard lock(m_);
      if (pending_.empty()) return std::nullopt;
      auto now = Clock::now();
      if (pending_.size() < max_pending_ && now < next_batch_) return next_batch_;
      batch = take_batch(now);
    }
    save_to_the_end("", batch);
    recycle(std::move(batch));
    std::lock_guard lock(m_);
    if (pending_.empty()) return std::nullopt;
    return next_batch_;
  }

  // Stops accepting, waits for the drain thread to finish its batch and end,
  // then saves what is pending (labelled "flush_sync ") on the calling thread.
  // Every item accepted before is saved (or its failure logged) on return.
  void flush_sync() {
    std::vector<Item> batch;
    {
      std::unique_lock lock(m_);
      accepting_ = false;
      running_ = false;
      wake_.notify_all();
      drained_.wait(lock, [&] { return !draining_; });
      batch.swap(pending_);
    }
    flush_batch("flush_sync ", batch);
  }

  // What is pending, oldest first, leaving nothing pending.
  std::vector<Item> grab_pending() {
    std::vector<Item> batch;
    std::lock_guard lock(m_);
    batch.swap(pending_);
    return batch;
  }

  // Saves a non-empty batch; a failure is logged with the label and the
  // batch dropped (nothing is retried). A save that raises counts as a failed
  // save: on the drain thread it would otherwise fail the owning scope.
  void flush_batch(std::string_view label, const std::vector<Item>& batch) {
    if (batch.empty()) return;
    Result<void> saved;
    try {
      saved = save_(batch);
    } catch (const Control_exception&) {
      throw;
    } catch (...) {
      saved = std::unexpected(Types::error_category::Internal{Text::current_exception_text()});
    }
    if (!saved) log_save_failure(label, saved.error());
  }

  bool running() const { return running_; }
  std::size_t max_pending() const { return max_pending_; }
  double flush_interval() const { return flush_interval_; }

 private:
  void drain_loop() {
    struct Done {
      t& w;
      ~Done() {
        std::lock_guard lock(w.m_);
        w.draining_ = false;
        w.drained_.notify_all();
      }
    } done{*this};
    std::stop_token token = current_stop_token();
    for (;;) {
      std::vector<Item> batch;
      {
        std::unique_lock lock(m_);
        wake_.wait(lock, token, [&] { return !pending_.empty() || !running_; });
        // Paced: wait for the batch to be due unless the buffer fills first.
        wake_.wait_until(lock, token, next_batch_, [&] { return pending_.size() >= max_pending_ || !running_; });
        if (token.stop_requested()) {
          running_ = false;
          batch.swap(pending_);
          lock.unlock();
          save_to_the_end("cancel ", batch);
          return;
        }
        if (!running_) return;  // flush_sync saves the rest
        batch = take_batch(Clock::now());
      }
      save_to_the_end("", batch);
      recycle(std::move(batch));
    }
  }

  // At most an hour, so that any interval converts; nothing for a negative or NaN one.
  static Clock::duration pace_of(double seconds) {
    double s = seconds > 0 ? std::min(seconds, 3600.0) : 0.0;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  }

  // Under m_: what is pending, marking the start of a batch. The buffer goes
  // on in the storage of an earlier batch rather than growing a fresh one,
  // a dozen reallocations of up to max_pending items, for every batch.
  std::vector<Item> take_batch(Clock::time_point now) {
    next_batch_ = now + pace_;
    std::vector<Item> batch;
    batch.swap(pending_);
    pending_.swap(spare_);
    return batch;
  }

  void recycle(std::vector<Item> batch) {
    batch.clear();
    std::lock_guard lock(m_);
    if (spare_.capacity() < batch.capacity()) spare_.swap(batch);
  }

  // A batch taken from the buffer is saved even when the scope asks the
  // drain thread to stop meanwhile (a stop would otherwise end a wait for the
  // store's lock and lose the batch); the loop notices the stop afterwards.
  void save_to_the_end(std::string_view label, const std::vector<Item>& batch) {
    Scope::run(std::stop_token{}, [&](Scope&) { flush_batch(label, batch); });
  }

  const std::size_t max_pending_;
  const double flush_interval_;
  const Clock::duration pace_;  // flush_interval_
  const Save save_;
  const Overflow on_overflow_;

  std::mutex m_;
  std::condition_variable_any wake_;     // pending_ became non-empty or full, or running_ fell
  std::condition_variable_any drained_;  // draining_ fell
  std::vector<Item> pending_;            // guarded by m_; oldest first
  std::vector<Item> spare_;              // guarded by m_; empty, its storage kept for pending_
  bool accepting_ = true;                // guarded by m_; false after flush_sync
  bool draining_ = false;                // guarded by m_; the drain thread runs
  bool by_caller_ = false;               // guarded by m_; drained by another thread's drain_pending
  Clock::time_point next_batch_{};       // guarded by m_; when the drain thread's next batch may begin
  std::atomic<bool> running_ = false;
};

// A writer of at most `max_pending` pending items whose drain begins a batch
// at most once per `flush_interval` seconds. The runtime passes 1000 and 0.05.
template <class Item>
std::shared_ptr<t<Item>> create(typename t<Item>::Save save, std::size_t max_pending = 1000,
                                     double flush_interval = 0.05,
                                     typename t<Item>::Overflow on_overflow = {}) {
  return std::make_shared<t<Item>>(std::move(save), max_pending, flush_interval, std::move(on_overflow));
}

}  // namespace vey::Persistence_writer
