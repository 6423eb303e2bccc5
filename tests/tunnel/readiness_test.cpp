/*
 * Tests the readiness error helpers and the waitForReady retry loop. readinessError marks an error
 * as not ready yet while keeping its text and identity, and the mark survives wrapping. isPending
 * treats ENODEV, ENOENT and ENXIO as pending. waitForReady calls its function again while it
 * returns a readiness error, and returns the first success or non-readiness error unchanged. When
 * its time runs out it returns the last readiness error, and it ends with cancellation when the
 * context is cancelled.
 */
#include "tunnel/readiness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace velmor::tunnel {
namespace {

using core::Error;
using namespace std::chrono_literals;

TEST(Readiness, KeepsTextAndCause) {
  auto cause = Error::System("open", ENOENT);
  auto e = readinessError(cause);
  EXPECT_EQ(e.text(), cause.text());
  EXPECT_TRUE(e.is(cause));
  EXPECT_TRUE(core::is_readiness(e));
  EXPECT_TRUE(core::is_readiness(Error::Wrap("outer", e)));
}

TEST(Readiness, PendingMeansNotThereYet) {
  EXPECT_TRUE(isPending(Error::Wrap("x", Error::System("y", ENODEV))));
  EXPECT_TRUE(isPending(Error::System("y", ENOENT)));
  EXPECT_TRUE(isPending(Error::System("y", ENXIO)));
  EXPECT_FALSE(isPending(Error::System("y", EPERM)));
  EXPECT_FALSE(isPending(Error::New("plain")));
  // Only a pending cause is turned into a readiness error; EPERM comes back unmarked.
  EXPECT_TRUE(core::is_readiness(readinessWhenPending(Error::System("y", ENODEV))));
  EXPECT_FALSE(core::is_readiness(readinessWhenPending(Error::System("y", EPERM))));
}

TEST(WaitForReady, ReturnsSuccessAfterRetries) {
  int calls = 0;
  auto r = waitForReady(core::Context(), 5s, [&]() -> core::Result<int> {
    // Two readiness errors, then a value: three calls in all.
    if (++calls < 3) return readinessError(Error::New("not yet"));
    return 42;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(calls, 3);
}

TEST(WaitForReady, StopsAtOnceOnAFinalError) {
  int calls = 0;
  auto err = waitForReady(core::Context(), 5s, [&] {
    ++calls;
    return Error::New("duplicate VPN address");
  });
  EXPECT_EQ(err.text(), "duplicate VPN address");
  EXPECT_EQ(calls, 1);
}

TEST(WaitForReady, GivesUpWithTheLastReadinessError) {
  int calls = 0;
  // Each call numbers its error, so the check below can tell that the last one is returned. The
  // 350 ms budget leaves room for at least two tries.
  auto err = waitForReady(core::Context(), 350ms, [&] {
    return readinessError(
        Error::New("VPN address not ready (state " + std::to_string(++calls) + ")"));
  });
  EXPECT_TRUE(core::is_readiness(err));
  EXPECT_EQ(err.text(), "VPN address not ready (state " + std::to_string(calls) + ")");
  EXPECT_GE(calls, 2);
}

TEST(WaitForReady, EndsWithTheContext) {
  auto ctx = core::Context().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    ctx.Cancel();
  });
  // The budget is 60 s and the cancel comes at 150 ms, so only the context can end this wait.
  auto err = waitForReady(ctx, 60s, [] { return readinessError(Error::New("not yet")); });
  canceller.join();
  EXPECT_TRUE(err.is(core::ErrCancelled())) << err.text();

  int calls = 0;
  auto done = core::Context().WithCancel();
  done.Cancel();
  // An already-cancelled context returns before the first call, even though the function would
  // report no error.
  err = waitForReady(done, 60s, [&] {
    ++calls;
    return Error();
  });
  EXPECT_TRUE(err.is(core::ErrCancelled()));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace velmor::tunnel
