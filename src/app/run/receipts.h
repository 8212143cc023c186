#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/run/journal.h"

namespace quillmate {

// Receipts for sent WhatsApp rows, written to the journal off the client's event thread. They
// can come by the thousand at once (a phone back online, or the service handing over what came
// while the program was closed): whatever waits is written in one transaction.
class ReceiptTracker {
 public:
  // Called on the tracker's thread after each batch, once for each run it changed.
  using OnApplied = std::function<void(const journal::ReceiptChange& change)>;

  ReceiptTracker(std::shared_ptr<journal::Journal> journal, OnApplied onApplied = nullptr);
  // Writes what is still queued, then stops.
  ~ReceiptTracker();
  ReceiptTracker(const ReceiptTracker&) = delete;
  ReceiptTracker& operator=(const ReceiptTracker&) = delete;

  void Add(std::vector<journal::ReceiptRecord> receipts);
  // Blocks until everything added so far is written.
  void Flush();

 private:
  void loop();

  std::shared_ptr<journal::Journal> journal_;
  OnApplied onApplied_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<journal::ReceiptRecord> queue_;
  std::uint64_t added_ = 0, written_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace quillmate
