#include "util/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace flowsieve {
namespace {

using namespace std::chrono_literals;

// Waits up to a few seconds for cond; these tests check that something
// happens, not how fast.
template <class Cond>
bool eventually(Cond cond) {
  for (int i = 0; i < 5000 && !cond(); ++i) std::this_thread::sleep_for(1ms);
  return cond();
}

TEST(Worker, WorkStartedIsCalledEvenWhenStoppedAtOnce) {
  // A builder hands the index to a worker and stops it when it needs the
  // result: a stop that came before the thread ran must not skip the work.
  for (int round = 0; round < 200; ++round) {
    int calls = 0;
    Worker worker;
    ASSERT_EQ(worker.start([&] { ++calls; }), 0);
    worker.stop();
    EXPECT_EQ(calls, 1) << "round " << round;
  }
}

TEST(Worker, EachWakeGivesAtLeastOneMoreCallAndWakesWhileBusyMerge) {
  std::atomic<int> calls = 0;
  std::atomic<bool> hold = true;
  Worker worker;
  ASSERT_EQ(worker.start([&] {
              ++calls;
              while (hold) std::this_thread::sleep_for(1ms);
            }),
            0);
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  for (int i = 0; i < 10; ++i) worker.wake();  // all while the first call runs
  hold = false;
  ASSERT_TRUE(eventually([&] { return calls == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls, 2);  // merged into one, and no call without a wake
  worker.wake();
  EXPECT_TRUE(eventually([&] { return calls == 3; }));
}

TEST(Worker, APeriodCallsAgainWithoutWakes) {
  std::atomic<int> calls = 0;
  Worker worker;
  ASSERT_EQ(worker.start([&] { ++calls; }, 1ms), 0);
  EXPECT_TRUE(eventually([&] { return calls >= 5; }));
}

TEST(Worker, StopLetsALoopingCallReturnAndJoins) {
  std::atomic<bool> returned = false;
  Worker worker;
  ASSERT_EQ(worker.start([&] {
              while (!worker.stopping()) std::this_thread::sleep_for(1ms);
              returned = true;
            }),
            0);
  EXPECT_TRUE(worker.running());
  worker.stop();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(worker.running());
  worker.stop();  // a second stop does nothing
}

// Work that ends its thread is called no more, wakes or not; stop() then
// only joins, and the worker can be started again.
TEST(Worker, WorkThatEndsItsThreadIsNotCalledAgain) {
  std::atomic<int> calls = 0;
  Worker worker;
  ASSERT_EQ(worker.start([&] {
              if (++calls == 2) worker.end_after_this_call();
            }),
            0);
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  worker.wake();
  ASSERT_TRUE(eventually([&] { return calls == 2; }));
  for (int i = 0; i < 5; ++i) worker.wake();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls, 2);
  worker.stop();
  EXPECT_FALSE(worker.running());
  ASSERT_EQ(worker.start([&] { ++calls; }), 0);
  ASSERT_TRUE(eventually([&] { return calls == 3; }));
  worker.wake();
  ASSERT_TRUE(eventually([&] { return calls == 4; }));
}

TEST(Worker, CanBeStartedAgainAfterAStop) {
  int calls = 0;
  Worker worker;
  ASSERT_EQ(worker.start([&] { ++calls; }), 0);
  worker.stop();
  ASSERT_EQ(worker.start([&] { calls += 10; }), 0);
  worker.stop();
  EXPECT_EQ(calls, 11);
}

}  // namespace
}  // namespace flowsieve
