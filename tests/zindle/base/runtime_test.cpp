/*
 * Exercises the handover of work between threads: coroutines run on an IoThread while the caller
 * blocks in RunAndWait, jobs run in order on a Dispatcher, callables go to a WorkPool and back,
 * and sleeps end on a clock the test advances by hand. Tests that depend on timing first wait for
 * a promise or a registered sleeper, then act. The test thread's waits on futures carry timeouts,
 * so a lost wake-up fails instead of hanging.
 */
#include "zindle/base/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "zindle/base/clock.h"
#include "zindle/base/dispatcher.h"
#include "zindle/base/pool.h"

namespace zindle {
namespace {

using namespace std::chrono_literals;

TEST(IoThread, RunAndWaitReturnsResultFromItsThread) {
  IoThread io("client");
  auto r = io.RunAndWait<int>(
      [&io]() -> Task<Result<int>> {
        EXPECT_TRUE(io.InThisThread());
        co_return 5;
      },
      5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5);
}

TEST(IoThread, DeadlineFiresAndCancelsNeverEndingCoroutine) {
  IoThread io("client");
  // Held by shared_ptr because RunAndWait may return at its deadline while the coroutine has yet
  // to set the value.
  auto cancelled = std::make_shared<std::promise<bool>>();
  auto fut = cancelled->get_future();
  auto r = io.RunAndWait<int>(
      [cancelled]() -> Task<Result<int>> {
        // This timer never expires by itself, so the wait can end only by cancellation.
        // redirect_error stores operation_aborted in ec instead of throwing, which lets the lines
        // after it report the outcome.
        asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        cancelled->set_value(ec == asio::error::operation_aborted);
        co_return Error("cancelled");
      },
      30ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded));
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready) << "the coroutine was not cancelled";
  EXPECT_TRUE(fut.get());
}

TEST(IoThread, ExceptionBecomesError) {
  IoThread io;
  auto r = io.RunAndWait<int>(
      []() -> Task<Result<int>> {
        throw std::runtime_error("boom");
        // Never reached, but it makes the lambda a coroutine; without it the throw would come from
        // the plain call and not from the running task.
        co_return 1;
      },
      5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unexpected exception: boom");
}

TEST(Dispatcher, RunsInOrderAndSurvivesThrowingHandler) {
  std::vector<std::string> reported;
  std::vector<int> order;
  std::promise<void> done;
  {
    // The inner block destroys the dispatcher before the vectors, which its jobs and reporter fill
    // without a lock, are read.
    Dispatcher d([&](std::string_view what) { reported.emplace_back(what); });
    ASSERT_TRUE(d.Post([&] { order.push_back(1); }));
    ASSERT_TRUE(d.Post([] { throw std::runtime_error("handler failed"); }));
    ASSERT_TRUE(d.Post([&] { order.push_back(2); }));
    // Posted last, so with jobs run in order its signal means the three before it are over, the
    // throwing one included.
    ASSERT_TRUE(d.Post([&] { done.set_value(); }));
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    d.Stop();
    EXPECT_FALSE(d.Post([] {}));
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(reported, (std::vector<std::string>{"handler failed"}));
}

// A job that never returns (until the test lets it) must not block the thread that posts: the
// backlog grows past the capacity and is reported instead, and the producer hears once when the
// backlog falls below it again.
TEST(Dispatcher, ABlockedJobNeitherBlocksPostingNorLosesJobs) {
  constexpr std::size_t capacity = 8;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> rooms{0};
  std::vector<int> order;
  std::promise<void> done;
  // Declared after rooms, order and done, so it is destroyed before the objects its jobs and
  // callback use.
  Dispatcher d({}, capacity, [&] { ++rooms; });
  std::promise<void> started;
  ASSERT_TRUE(d.Post([&, released] {
    started.set_value();
    released.wait();
  }));
  // Once the blocking job has started it no longer counts as backlog, so the 24 posts below give
  // exactly 24 and not 25.
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  for (int i = 0; i < static_cast<int>(capacity) * 3; ++i)
    ASSERT_TRUE(d.Post([&order, i] { order.push_back(i); }));
  EXPECT_EQ(d.Backlog(), capacity * 3);
  EXPECT_TRUE(d.Full());
  EXPECT_EQ(rooms.load(), 0);
  ASSERT_TRUE(d.Post([&] { done.set_value(); }));
  release.set_value();
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(d.Full());
  // The backlog falls from 25 to 0 and passes the capacity of 8 once, so the callback comes once
  // and not for each job finished below it.
  EXPECT_EQ(rooms.load(), 1);
  ASSERT_EQ(order.size(), capacity * 3);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<int>(i));
}

TEST(WorkPool, OffloadReturnsToCallerThread) {
  IoThread io;
  WorkPool pool(2);
  auto r = io.RunAndWait<bool>(
      [&io, &pool]() -> Task<Result<bool>> {
        auto caller = std::this_thread::get_id();
        // The callable's captures are released exactly once, whatever the compiler does with
        // the coroutine frames in between.
        auto held = std::make_shared<int>(0);
        auto fn = [held] { return std::this_thread::get_id(); };
        auto worker = co_await Offload(pool, std::move(fn));
        // The count is 2 while fn holds its copy; back at 1, the moved callable and its captures
        // are gone by the time the caller resumes.
        co_return worker != caller&& io.InThisThread() && held.use_count() == 1;
      },
      5s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST(IoThread, StopFailsWaitingCallsAtOnceAndRefusesNewOnes) {
  IoThread io;
  std::promise<void> started;
  auto running = started.get_future();
  // Waits until the coroutine is running, so that Stop meets a call in progress and not one that
  // has yet to begin.
  std::thread stopper([&] {
    running.wait();
    io.Stop();
  });
  // Neither the work nor the deadline ever ends: only Stop can answer this call.
  Status st = io.RunAndWait(
      [&started]() -> Task<Status> {
        asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        started.set_value();
        boost::system::error_code ec;
        co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return Ok();
      },
      std::chrono::hours(24));
  // Joined before the assertions, since a failed ASSERT returns from the test and destroying a
  // joinable thread terminates the program.
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrIoThreadStopped)) << st.error().Message();

  // The work would finish at once if it ran, so the error shows that a stopped thread refuses it.
  auto later = io.RunAndWait<int>([]() -> Task<Result<int>> { co_return 1; }, std::chrono::hours(24));
  ASSERT_FALSE(later);
  EXPECT_TRUE(is(later.error(), ErrIoThreadStopped));
}

TEST(IoThread, StatusFormCarriesSuccessAndError) {
  IoThread io;
  EXPECT_TRUE(io.RunAndWait([]() -> Task<Status> { co_return Ok(); }, 5s));
  const Error boom{"boom"};
  auto st = io.RunAndWait([boom]() -> Task<Status> { co_return boom; }, 5s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), boom));
}

TEST(ManualClock, SleepEndsOnlyWhenAdvancedPastDeadline) {
  IoThread io;
  auto clock = std::make_shared<ManualClock>();
  std::promise<bool> woke;
  auto fut = woke.get_future();
  asio::co_spawn(
      io.Context(), [clock, &woke]() -> Task<> { woke.set_value(co_await clock->Sleep(75s)); },
      asio::detached);
  // Without this wait the first Advance could run before the sleep registers; its deadline would
  // then be 74s + 75s, and the later 1s would not reach it.
  ASSERT_TRUE(clock->WaitForSleepers(1, 5s));
  clock->Advance(74s);
  // 74s is one short of the deadline, so a short real wait must see nothing; the next second makes
  // 75s and ends the sleep.
  EXPECT_EQ(fut.wait_for(30ms), std::future_status::timeout);
  clock->Advance(1s);
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  EXPECT_EQ(clock->Sleepers(), 0u);
}

TEST(ManualClock, BlockingSleepWakesOnTheClocksTimeOnly) {
  ManualClock clock;
  auto slept = std::async(std::launch::async, [&] { return SleepFor(clock, 3s); });
  // The sleeper must be registered before time moves, or the 2999ms and 1ms steps would pass
  // before its 3s began.
  ASSERT_TRUE(clock.WaitForSleeper(3s, 3s + 1ms, 5s));
  clock.Advance(2999ms);
  EXPECT_EQ(clock.Sleepers(), 1u) << "woke before its time";
  clock.Advance(1ms);
  ASSERT_EQ(slept.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(slept.get());
  // Nobody advances the clock here, so a zero sleep that registered as a sleeper would block
  // forever.
  EXPECT_TRUE(SleepFor(clock, 0s)) << "no time to wait is no wait";
}

TEST(ManualClock, OrCancelsTheSleep) {
  IoThread io;
  auto clock = std::make_shared<ManualClock>();
  auto r = io.RunAndWait<int>(
      [clock]() -> Task<Result<int>> {
        // The first side to finish cancels the other. The clock is never advanced, so the posted
        // step wins and the index is 1.
        auto which = co_await (clock->Sleep(10s) ||
                               asio::post(co_await asio::this_coro::executor, asio::use_awaitable));
        co_return static_cast<int>(which.index());
      },
      5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(clock->Sleepers(), 0u) << "a cancelled sleeper must deregister";
}

}  // namespace
}  // namespace zindle
