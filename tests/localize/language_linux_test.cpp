// The Linux form of the language choice: the process's locale variables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "localize/language.h"

namespace velmor::localize {
namespace {

TEST(LocalizeLanguage, ReadsTheProcessEnvironment) {
  // The process's own variables; restored afterwards so other tests see what they saw.
  const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::map<std::string, std::string> saved;
  for (const char* n : names) {
    if (const char* v = std::getenv(n)) saved[n] = v;
    ::unsetenv(n);
  }
  ::setenv("LANG", "hy_AM.UTF-8", 1);
  EXPECT_EQ(Language(""), "hy");
  EXPECT_EQ(Language("ru"), "ru");
  EXPECT_EQ(Language("EN"), "hy");
  ::setenv("LC_ALL", "ru_RU.UTF-8", 1);
  EXPECT_EQ(Language(""), "ru");
  for (const char* n : names) {
    ::unsetenv(n);
    if (auto it = saved.find(n); it != saved.end()) ::setenv(n, it->second.c_str(), 1);
  }
}

}  // namespace
}  // namespace velmor::localize
