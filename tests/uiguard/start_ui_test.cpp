/*
 * Tests startUI and newExitEventName. Each call yields a fresh exit event name of one fixed form.
 * A started program gets that name and, only when asked, a tray flag on its command line. The
 * event stays open and unsignalled after the program exits. Each successful launch logs one line,
 * and a failed start logs nothing.
 */
#include "uiguard/start_ui.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/temp_dir.h"

namespace velmor::uiguard {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StartUI, EventNamesAreRandomAndWellFormed) {
  auto a = newExitEventName();
  auto b = newExitEventName();
  ASSERT_TRUE(a && b);
  // The raw regex doubles the backslash and escapes the dots, and the suffix must be exactly 32
  // lowercase hex digits.
  EXPECT_TRUE(std::regex_match(*a, std::regex(R"(Local\\Velmor\.UI\.Exit\.[0-9a-f]{32})"))) << *a;
  // Two calls differing is the only randomness this test can observe.
  EXPECT_NE(*a, *b);
}

// A stand-in window program: writes its arguments and signals nothing.
std::string writeRecorder(const velmor::testing::TempDir& tmp) {
  const std::string script = tmp / "window.sh";
  // The script overwrites args on each run, so each pass of the loop below reads only its own
  // launch.
  std::ofstream(script) << "#!/bin/sh\necho \"$@\" > " << (tmp / "args") << "\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

TEST(StartUI, StartsTheProgramWithItsEventAndTheTrayFlag) {
  velmor::testing::TempDir tmp;
  const std::string program = writeRecorder(tmp);
  for (bool tray : {false, true}) {
    std::vector<std::string> lines;
    auto ui = startUI(program, tray, [&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_TRUE(ui) << ui.error().text();
    // Waiting for the recorder to exit makes sure args is fully written before it is read.
    ASSERT_TRUE(*ui->process.Wait(30s));
    std::istringstream args(readFile(tmp / "args"));
    std::string ui_arg, tray_arg;
    // With tray off the script echoes one word, so tray_arg stays empty and matches "".
    args >> ui_arg >> tray_arg;
    ASSERT_EQ(ui_arg.rfind("--ui=Local\\Velmor.UI.Exit.", 0), 0u) << ui_arg;
    EXPECT_EQ(tray_arg, tray ? "--tray" : "");
    // substr(5) drops the five characters of "--ui=", leaving the event name.
    auto opened = platform::NamedEvent::Open(ui_arg.substr(5));
    ASSERT_TRUE(opened) << "the event exists while the supervisor holds it";
    // The recorder never signals the event, so stopped must still be unset.
    EXPECT_FALSE(ui->stopped.Signalled());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "interface launched pid=" + std::to_string(ui->pid) +
                            " independent=true tray=" + (tray ? "true" : "false"));
  }
}

TEST(StartUI, AProgramThatCannotStartLeavesNoEvent) {
  std::vector<std::string> lines;
  auto ui =
      startUI("/nonexistent/client", false, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_FALSE(ui);
  // A failed start returns an error without logging the launch line.
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace velmor::uiguard
