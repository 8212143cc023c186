#include "zindle/base/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace zindle {
namespace {

using namespace std::chrono_literals;

// Spins (yielding, never sleeping) until another thread has brought the channel to the state
// `reached` checks; false after a deadline that only a hang reaches.
template <class Pred>
bool waitUntil(Pred reached) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!reached()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Channel, BufferedKeepsOrderAndDrainsAfterClose) {
  Channel<int> ch(3);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Offer(2));
  EXPECT_TRUE(ch.Send(3));
  EXPECT_FALSE(ch.Offer(4)) << "full";
  ch.Close();
  EXPECT_FALSE(ch.Send(5));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), 3);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(Channel, CloseWakesEveryReceiver) {
  Channel<int> ch(0);
  std::vector<std::future<std::optional<int>>> waiters;
  for (int i = 0; i < 4; ++i) waiters.push_back(std::async(std::launch::async, [&] { return ch.Receive(); }));
  // Closing before they block would pass even if Close woke only one waiter.
  ASSERT_TRUE(waitUntil([&] { return ch.WaitingReceivers() == 4; }));
  ch.Close();
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(w.get(), std::nullopt);
  }
}

TEST(Channel, CloseReleasesBlockedSenders) {
  for (std::size_t cap : {0u, 1u}) {
    Channel<int> ch(cap);
    if (cap == 1) {
      ASSERT_TRUE(ch.Send(0));
    }
    auto sender = std::async(std::launch::async, [&] { return ch.Send(7); });
    EXPECT_EQ(sender.wait_for(50ms), std::future_status::timeout) << "send must block, capacity " << cap;
    ch.Close();
    ASSERT_EQ(sender.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(sender.get());
    // The refused item is never delivered.
    if (cap == 1) {
      EXPECT_EQ(ch.Receive(), 0);
    }
    EXPECT_EQ(ch.Receive(), std::nullopt);
  }
}

// Once the item is queued the sender is blocked in Send, and only the other side decides what Send
// returns: a Send that returned on queueing would report true whatever follows.
TEST(Channel, UnbufferedSendWaitsForTaker) {
  for (bool take : {true, false}) {
    Channel<int> ch(0);
    EXPECT_FALSE(ch.Offer(1)) << "no receiver waiting";
    auto sender = std::async(std::launch::async, [&] { return ch.Send(42); });
    ASSERT_TRUE(waitUntil([&] { return ch.Size() == 1; }));
    if (take) {
      EXPECT_EQ(ch.Receive(), 42);
      ASSERT_EQ(sender.wait_for(5s), std::future_status::ready);
      EXPECT_TRUE(sender.get());
    } else {
      ch.Close();
      ASSERT_EQ(sender.wait_for(5s), std::future_status::ready);
      EXPECT_FALSE(sender.get()) << "closed before any receiver took it";
      EXPECT_EQ(ch.Receive(), std::nullopt);
    }
  }
}

TEST(Channel, TimedReceive) {
  Channel<int> ch(1);
  int out = 0;
  EXPECT_EQ(ch.ReceiveFor(20ms, out), RecvStatus::TimedOut);
  ASSERT_TRUE(ch.Send(9));
  EXPECT_EQ(ch.ReceiveFor(1s, out), RecvStatus::Ok);
  EXPECT_EQ(out, 9);
  ch.Close();
  EXPECT_EQ(ch.ReceiveFor(1s, out), RecvStatus::Closed);
}

TEST(Channel, ManyProducersNothingLost) {
  Channel<int> ch(4);
  constexpr int kPer = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPer; ++i) ASSERT_TRUE(ch.Send(p * kPer + i));
    });
  }
  std::vector<int> seen(4 * kPer, 0);
  for (int i = 0; i < 4 * kPer; ++i) {
    auto v = ch.Receive();
    ASSERT_TRUE(v);
    ++seen[static_cast<std::size_t>(*v)];
  }
  for (auto& t : producers) t.join();
  for (int n : seen) EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace zindle
