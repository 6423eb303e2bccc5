#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/task_group.h"

namespace velmor::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(ctx.Deadline());
}

TEST(Context, CancelRunsCallbacksOnceAndReachesChildren) {
  Context parent = Context().WithCancel();
  Context child = parent.WithCancel();
  int calls = 0;
  auto reg = child.OnCancel([&] { ++calls; });
  parent.Cancel();
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().is(ErrCancelled()));
  EXPECT_EQ(calls, 1);
  // A callback registered after the fact runs at once.
  auto late = child.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, ChildCancelDoesNotReachParent) {
  Context parent = Context().WithCancel();
  Context child = parent.WithCancel();
  child.Cancel();
  EXPECT_FALSE(parent.Done());
}

TEST(Context, ReleasedCallbackNeverRuns) {
  Context ctx = Context().WithCancel();
  bool ran = false;
  {
    auto reg = ctx.OnCancel([&] { ran = true; });
  }
  ctx.Cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, DeadlineCancelsWithDeadlineError) {
  Context ctx = Context().WithTimeout(20ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnCancel([&] { fired = true; });
  EXPECT_FALSE(ctx.SleepFor(10s)) << "the sleep ends when the deadline passes";
  EXPECT_TRUE(ctx.Err().is(ErrContextDeadline()));
  // Waiters wake as the context ends; its callbacks run right after, on the timer's task.
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  Context parent = Context().WithTimeout(1h);
  Context child = parent.WithTimeout(2h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  Context past = Context().WithDeadline(Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
}

TEST(Context, SleepEndsEarlyOnCancel) {
  Context ctx = Context().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_FALSE(ctx.SleepFor(10s));
  t.join();
  EXPECT_TRUE(Context().SleepFor(1ms));
}

// Wait returns once the context ends, whichever way it ends: cancelled itself, through its
// parent, or by its deadline.
TEST(Context, WaitReturnsWhenTheContextEnds) {
  struct Case {
    const char* name;
    std::function<Context(const Context& parent)> make;
    std::function<void(const Context& parent, const Context& ctx)> end;
    const Error& err;
  };
  const Case cases[] = {
      {"cancelled", [](const Context& p) { return p.WithCancel(); },
       [](const Context&, const Context& c) { c.Cancel(); }, ErrCancelled()},
      {"parent cancelled", [](const Context& p) { return p.WithCancel(); },
       [](const Context& p, const Context&) { p.Cancel(); }, ErrCancelled()},
      {"deadline", [](const Context& p) { return p.WithTimeout(20ms); },
       [](const Context&, const Context&) {}, ErrContextDeadline()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Context parent = Context().WithCancel();
    const Context ctx = c.make(parent);
    std::thread ender([&] { c.end(parent, ctx); });
    ctx.Wait();
    ender.join();
    EXPECT_TRUE(ctx.Err().is(c.err));
  }
}

TEST(TaskGroup, WaitsForAllTasksIncludingNestedOnes) {
  std::atomic<int> done{0};
  TaskGroup group;
  for (int i = 0; i < 4; ++i)
    group.Go([&] {
      group.Go([&] { ++done; });
      ++done;
    });
  group.Wait();
  EXPECT_EQ(done, 8);
}

// Cancelled on one thread while the owner lets go of its callback on another: the release
// returns only once the running callback has, so what the callback touches may go right after.
TEST(Context, ReleasingARunningCallbackWaitsForIt) {
  Context ctx = Context().WithCancel();
  std::atomic<bool> started{false}, finished{false};
  auto cb = std::make_unique<Context::Callback>(ctx.OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
  }));
  std::thread canceller([&] { ctx.Cancel(); });
  while (!started) std::this_thread::yield();
  cb.reset();
  EXPECT_TRUE(finished) << "the release returned while its callback was still running";
  canceller.join();
}

// A callback that releases itself does not wait for itself.
TEST(Context, ACallbackMayReleaseItself) {
  Context ctx = Context().WithCancel();
  Context::Callback cb;
  bool ran = false;
  cb = ctx.OnCancel([&] {
    ran = true;
    cb.release();
  });
  ctx.Cancel();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace velmor::core
