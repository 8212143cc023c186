/*
 * Moves receipts from callers to the journal on one worker thread. Add queues them under the
 * mutex; the worker takes the whole queue, writes it unlocked, then advances the count Flush waits
 * on. Both sides share one condition variable.
 */
#include "app/run/receipts.h"

#include <cstdio>

namespace quillmate {

ReceiptTracker::ReceiptTracker(std::shared_ptr<journal::Journal> journal, OnApplied onApplied)
    : journal_(std::move(journal)), onApplied_(std::move(onApplied)), worker_([this] { loop(); }) {}

ReceiptTracker::~ReceiptTracker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void ReceiptTracker::Add(std::vector<journal::ReceiptRecord> receipts) {
  if (receipts.empty()) return;
  {
    std::lock_guard lock(mu_);
    std::move(receipts.begin(), receipts.end(), std::back_inserter(queue_));
    // Counts calls, not receipts: two Adds of 500 raise it by 2.
    ++added_;
  }
  cv_.notify_all();
}

void ReceiptTracker::Flush() {
  std::unique_lock lock(mu_);
  const auto target = added_;
  cv_.wait(lock, [&] { return written_ >= target; });
}

void ReceiptTracker::loop() {
  for (;;) {
    std::vector<journal::ReceiptRecord> batch;
    std::uint64_t upTo = 0;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Empty here means stopping, so what was queued is written before the thread ends.
      if (queue_.empty()) return;
      batch.swap(queue_);
      upTo = added_;
    }
    auto changed = journal_->ApplyReceipts(batch);
    if (!changed) {
      // A receipt is a status, not a message: losing one batch costs a tick on the page, no
      // more. It is said, not retried.
      std::fprintf(stderr, "failed to store %zu receipts: %s\n", batch.size(),
                   changed.error().Message().c_str());
    } else if (onApplied_) {
      // Flush called from here would wait forever: written_ moves only afterwards.
      for (const auto& change : *changed) onApplied_(change);
    }
    std::lock_guard lock(mu_);
    // Advances after a failed write too, or Flush would hang. If Add raised added_ from 3 to 4
    // meanwhile, this stores 3.
    written_ = upTo;
    cv_.notify_all();
  }
}

}  // namespace quillmate
