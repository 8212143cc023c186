#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace zindle {

enum class RecvStatus { Ok, Closed, TimedOut };

// A queue between threads, like a Go channel: bounded (capacity > 0) or a rendezvous
// (capacity 0, where a send returns only once a receiver has taken the item). Closing wakes
// every waiter: blocked senders give up (their items are not delivered), receivers drain what
// is buffered and then see Closed.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until the item is buffered (or, unbuffered, taken). False when the channel is closed.
  bool Send(T item) {
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.emplace_back(nextSeq_++, std::move(item));
      notEmpty_.notify_one();
      return true;
    }
    if (closed_) return false;
    std::uint64_t seq = nextSeq_++;
    items_.emplace_back(seq, std::move(item));
    notEmpty_.notify_one();
    taken_.wait(lock, [&] { return closed_ || takenUpTo_ > seq; });
    if (takenUpTo_ > seq) return true;
    std::erase_if(items_, [&](const auto& e) { return e.first == seq; });
    return false;
  }

  // Never blocks: true when the item was buffered or handed to a waiting receiver.
  bool Offer(T item) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (capacity_ > 0 ? items_.size() >= capacity_ : waitingReceivers_ <= items_.size()) {
      return false;
    }
    items_.emplace_back(nextSeq_++, std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // Blocks until an item arrives; nullopt once the channel is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    ++waitingReceivers_;
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --waitingReceivers_;
    return takeLocked();
  }

  // As Receive, giving up after `timeout`.
  RecvStatus ReceiveFor(std::chrono::steady_clock::duration timeout, T& out) {
    std::unique_lock lock(mu_);
    ++waitingReceivers_;
    bool ready = notEmpty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    --waitingReceivers_;
    if (!ready) return RecvStatus::TimedOut;
    auto item = takeLocked();
    if (!item) return RecvStatus::Closed;
    out = std::move(*item);
    return RecvStatus::Ok;
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return takeLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // A blocked unbuffered sender removes its own item when it wakes, unless a receiver took it
    // first (then its Send reports true, so nothing is lost or delivered twice).
    notEmpty_.notify_all();
    notFull_.notify_all();
    taken_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // Receivers blocked in Receive or ReceiveFor right now.
  std::size_t WaitingReceivers() const {
    std::lock_guard lock(mu_);
    return waitingReceivers_;
  }

 private:
  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    auto [seq, item] = std::move(items_.front());
    items_.pop_front();
    takenUpTo_ = seq + 1;
    taken_.notify_all();
    notFull_.notify_one();
    return std::move(item);
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_, taken_;
  std::deque<std::pair<std::uint64_t, T>> items_;
  std::uint64_t nextSeq_ = 0;
  std::uint64_t takenUpTo_ = 0;
  std::size_t waitingReceivers_ = 0;
  bool closed_ = false;
};

}  // namespace zindle
