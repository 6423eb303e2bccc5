/*
 * Checks Windows named objects across processes by running the helper in its mutex and signal
 * modes and reading its exit code. A held mutex is seen as held from the other process and as free
 * once released. An event signalled there is seen here, and a closed event cannot be opened there.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/process_id.h"
#include "platform/session_objects.h"
#include "platform/system.h"
#include "support/test_helper_windows.h"

namespace velmor::platform {
namespace {

using testing::HelperPath;

std::string uniqueName(std::string_view word) {
  return "Local\\" + std::string(word) + "." + std::to_string(CurrentProcessId());
}

// The helper exits 0 when it finds the mutex held, 1 when it could take it.
bool heldElsewhere(const std::string& name) {
  // Run returns no error only when the helper exits 0, so the negation is true exactly when the
  // mutex is held.
  return !platform::Run(HelperPath(), {"mutex", name});
}

TEST(NamedMutex, OneHolderAtATime) {
  const std::string name = uniqueName("VelmorInterfaceSupervisor");
  std::optional<NamedMutex> first;
  {
    auto m = NamedMutex::Create(name);
    ASSERT_TRUE(m) << m.error().text();
    // Moving it into an optional lets first.reset() release the mutex at a chosen point later in
    // the test.
    first.emplace(std::move(*m));
  }
  auto second = NamedMutex::Create(name);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(ErrAlreadyExists()));
  EXPECT_TRUE(NamedMutex::Create(uniqueName("OrvantisClient"))) << "another name, another mutex";
  EXPECT_TRUE(heldElsewhere(name)) << "another process sees it held too";
  first.reset();
  EXPECT_FALSE(heldElsewhere(name));
  EXPECT_TRUE(NamedMutex::Create(name));
}

TEST(NamedEvent, SignalledInAnotherProcessSeenHere) {
  const std::string name = uniqueName("Velmor.UI.Exit.test");
  auto event = NamedEvent::Create(name);
  ASSERT_TRUE(event) << event.error().text();
  EXPECT_FALSE(event->Signalled());
  auto err = platform::Run(HelperPath(), {"signal", name});
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(event->Signalled());
}

TEST(NamedEvent, AnotherProcessCannotOpenAClosedOne) {
  const std::string name = uniqueName("Velmor.UI.Exit.closed");
  {
    auto event = NamedEvent::Create(name);
    ASSERT_TRUE(event);
  }
  auto err = platform::Run(HelperPath(), {"signal", name});
  ASSERT_TRUE(err);
  // Exit 1 is the helper's answer when Open fails, which tells it apart from a failed signal,
  // which exits 2.
  EXPECT_EQ(err.cause().text(), "exit status 1");
}

}  // namespace
}  // namespace velmor::platform
