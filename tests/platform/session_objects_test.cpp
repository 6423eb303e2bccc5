#include "platform/session_objects.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/process_id.h"

namespace velmor::platform {
namespace {

std::string uniqueName(std::string_view word) {
  return "Local\\" + std::string(word) + "." + std::to_string(CurrentProcessId());
}

TEST(NamedObjects, NamesOutsideTheSessionOrWithPathsAreRefused) {
  // Each name is refused by all three calls: a name outside Local\, one empty after it, or one
  // holding a slash, a backslash, a space or a parent-directory part.
  for (const char* name : {"Global\\OrvantisClient", "OrvantisClient", "Local\\", "Local\\a/b",
                           "Local\\..", "Local\\Velmor.UI.Exit.0123 x", "Local\\a\\b"}) {
    EXPECT_FALSE(NamedMutex::Create(name)) << name;
    EXPECT_FALSE(NamedEvent::Create(name)) << name;
    EXPECT_FALSE(NamedEvent::Open(name)) << name;
  }
}

TEST(NamedEvent, OnceSignalledItStaysSignalled) {
  const std::string name = uniqueName("Velmor.UI.Exit.stays");
  auto event = NamedEvent::Create(name);
  ASSERT_TRUE(event) << event.error().text();
  EXPECT_FALSE(event->Signalled());
  EXPECT_FALSE(NamedEvent::Create(name)) << "an existing event is not created twice";
  auto opened = NamedEvent::Open(name);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_FALSE(opened->Signal());
  EXPECT_TRUE(event->Signalled());
  EXPECT_FALSE(event->Signal()) << "signalling again changes nothing";
  EXPECT_TRUE(event->Signalled());
  EXPECT_TRUE(opened->Signalled());
}

TEST(NamedEvent, GoneOnceItsCreatorClosesIt) {
  const std::string name = uniqueName("Velmor.UI.Exit.gone");
  EXPECT_FALSE(NamedEvent::Open(name));
  {
    auto event = NamedEvent::Create(name);
    ASSERT_TRUE(event);
    auto opened = NamedEvent::Open(name);
    ASSERT_TRUE(opened);
    // An opener's Close drops only its own handle; the event ends when the creator's object leaves
    // this scope.
    opened->Close();
    EXPECT_TRUE(NamedEvent::Open(name)) << "an opener's close leaves the event";
  }
  EXPECT_FALSE(NamedEvent::Open(name));
}

TEST(NamedEvent, AClosedEventIsNeitherSignalledNorSignallable) {
  auto event = NamedEvent::Create(uniqueName("Velmor.UI.Exit.closed"));
  ASSERT_TRUE(event);
  event->Close();
  EXPECT_FALSE(event->Signalled());
  // Signal reports an error on the closed event, while Signalled just reads false.
  EXPECT_TRUE(event->Signal());
}

}  // namespace
}  // namespace velmor::platform
