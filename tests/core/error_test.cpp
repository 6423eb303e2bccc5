/*
 * Checks how errors chain and classify: Wrap puts its text before the cause's with ": " and keeps
 * the cause, is() finds a sentinel by identity anywhere down the chain, and kinds such as fatal,
 * readiness, cancelled and deadline show through wrapping. System errors carry their errno, an
 * empty Error means success, and Result holds either a value or an Error.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/result.h"

namespace velmor::core {
namespace {

TEST(Error, WrapKeepsTextAndCause) {
  const Error sentinel = Error::New("adapter missing");
  Error e = Error::Wrap("open adapter", Error::Wrap("find", sentinel));
  EXPECT_EQ(e.text(), "open adapter: find: adapter missing");
  EXPECT_TRUE(e.is(sentinel));
  EXPECT_FALSE(e.is(Error::New("adapter missing"))) << "sentinels match by identity, not text";
  EXPECT_EQ(e.cause().cause().text(), "adapter missing");
}

TEST(Error, KindsAreSeenThroughTheChain) {
  Error fatal = Error::Wrap("session", Error::Fatal("refused"));
  EXPECT_TRUE(is_fatal(fatal));
  EXPECT_FALSE(is_readiness(fatal));
  // WithCause takes its text whole, with no ": " added, yet the readiness kind of the cause still
  // shows through it.
  Error ready = Error::WithCause("configure: " + std::string("no address yet"),
                                 Error::Readiness("no address yet"));
  EXPECT_TRUE(is_readiness(ready));
  // Mark sets the kind while leaving the text as it was.
  Error marked = Error::Mark(ErrorKind::fatal, Error::New("bad key"));
  EXPECT_TRUE(is_fatal(marked));
  EXPECT_EQ(marked.text(), "bad key");
  EXPECT_TRUE(is_cancelled(Error::Wrap("dial", ErrCancelled())));
  EXPECT_TRUE(is_deadline(Error::Wrap("read", ErrDeadlineExceeded())));
}

TEST(Error, SystemErrorCarriesItsCode) {
  Error e = Error::Wrap("load", Error::System("open /x", ENOENT));
  // The C library's text for ENOENT follows the wrapped "open /x: " prefix.
  EXPECT_EQ(e.text(), "load: open /x: No such file or directory");
  EXPECT_TRUE(e.has_code(ENOENT));
  EXPECT_FALSE(e.has_code(EACCES));
}

TEST(Error, EmptyErrorMeansSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.text(), "");
  EXPECT_FALSE(is_fatal(none));
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 7;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  EXPECT_FALSE(ok.error());
  Result<int> bad = Error::New("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "nope");
}

}  // namespace
}  // namespace velmor::core
