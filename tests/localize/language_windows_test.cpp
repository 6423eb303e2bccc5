// The Windows form of the language choice: the user's interface language as the system reports
// it, which a test process cannot change for itself.
#include <gtest/gtest.h>

#include "core/win32.h"
#include "localize/language.h"

namespace velmor::localize {
namespace {

TEST(LocalizeLanguage, FollowsTheUsersInterfaceLanguage) {
  const std::string system = LanguageOfLangId(::GetUserDefaultUILanguage());
  EXPECT_EQ(SystemLanguage(), system);
  EXPECT_EQ(Language(""), system);
  EXPECT_EQ(Language("RU"), system);
  EXPECT_EQ(Language("ru"), "ru");
  EXPECT_EQ(Language("hy"), "hy");
  EXPECT_EQ(Language("en"), "en");
}

}  // namespace
}  // namespace velmor::localize
