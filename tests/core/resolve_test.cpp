/*
 * Tests name lookup and cancellation. Numeric addresses come back from LookupHost unchanged, and
 * an address family argument filters the answers. A context cancelled beforehand makes the lookup
 * fail with the cancellation error. A counting connection then checks that a CloseOnCancel guard
 * closes its connection on cancel while armed, and not once disarmed.
 */
#include "core/resolve.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/close_on_cancel.h"

namespace velmor::core {
namespace {

TEST(LookupHost, NumericAddressesComeBackAsTheyAre) {
  auto v4 = LookupHost(Context(), "127.0.0.1");
  ASSERT_TRUE(v4) << v4.error().text();
  EXPECT_EQ(*v4, std::vector<std::string>{"127.0.0.1"});
  auto v6 = LookupHost(Context(), "::1", AF_INET6);
  ASSERT_TRUE(v6) << v6.error().text();
  EXPECT_EQ(*v6, std::vector<std::string>{"::1"});
}

TEST(LookupHost, FamilyRestrictsTheAnswer) {
  auto v4 = LookupHost(Context(), "localhost", AF_INET);
  ASSERT_TRUE(v4) << v4.error().text();
  // Any colon would mark an IPv6 address getting past the AF_INET filter.
  for (auto& a : *v4) EXPECT_EQ(a.find(':'), std::string::npos) << a;
  // An IPv6 literal asked for as AF_INET has no answer in that family, so the result must be an
  // error.
  EXPECT_FALSE(LookupHost(Context(), "::1", AF_INET));
}

TEST(LookupHost, AnEndedContextFailsAtOnce) {
  auto ctx = Context().WithCancel();
  ctx.Cancel();
  auto r = LookupHost(ctx, "localhost");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCancelled()));
}

// Stub connection whose only visible effect is the atomic count of Close calls; reads report end
// of stream and writes claim the whole buffer.
class CountingConn : public Conn {
 public:
  Result<std::size_t> Read(std::span<std::uint8_t>) override { return ErrEOF(); }
  Result<std::size_t> Write(ByteView b) override { return b.size(); }
  Error Close() override {
    ++closes;
    return {};
  }
  Error SetReadDeadline(Clock::time_point) override { return {}; }
  Error SetWriteDeadline(Clock::time_point) override { return {}; }
  std::string LocalAddress() const override { return {}; }
  std::string RemoteAddress() const override { return {}; }
  std::atomic<int> closes{0};
};

TEST(CloseOnCancel, ClosesWhileArmedOnly) {
  CountingConn c;
  auto ctx = Context().WithCancel();
  {
    CloseOnCancel guard(ctx, &c);
    // The cancel comes while the guard is still in scope, so it falls within the guard's lifetime.
    ctx.Cancel();
  }
  EXPECT_EQ(c.closes.load(), 1);

  CountingConn d;
  auto ctx2 = Context().WithCancel();
  {
    CloseOnCancel guard(ctx2, &d);
    // Disarming before the cancel must leave the connection untouched even though the guard is
    // still alive.
    guard.Disarm();
    ctx2.Cancel();
  }
  EXPECT_EQ(d.closes.load(), 0);
}

}  // namespace
}  // namespace velmor::core
