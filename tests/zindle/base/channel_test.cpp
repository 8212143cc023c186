#include "zindle/base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace zindle {
namespace {

using namespace std::chrono_literals;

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
  std::this_thread::sleep_for(20ms);  // let them block; the assertion holds even if they had not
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

TEST(Channel, UnbufferedSendWaitsForTaker) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.Offer(1)) << "no receiver waiting";
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(42));
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(), 42);
  sender.join();
  EXPECT_TRUE(sent.load());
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
