/*
 * Runs the desktop a test drives: startX starts Xvfb and learns its display number, and
 * startTrayHost, runClient and every X tool call through x() then put that display into the
 * program's environment, so startX must succeed before any of them. The client is launched through
 * env with its data folders in the scratch folder, and the UI log it writes there is the state the
 * waits read: countLog, waitLog, lastWindowPid and killClients each read the whole file afresh.
 * Every wait polls a condition every 100 ms until its guard runs out. The destructor kills the
 * clients named in the log, then stops the tray host, then the X server.
 */
#include "desktop_session.h"

#include <signal.h>
#include <sys/stat.h>

#include <QColor>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "coordinator_server.h"
#include "netns.h"
#include "virtual_lan.h"

namespace velmor::integration {
namespace {

namespace fs = std::filesystem;

// The one interval of every wait: a 60 s guard gives about 600 checks.
constexpr auto kPoll = 100ms;

// Sanitizer builds: what the toolkit's libraries keep until exit is no leak of ours.
std::string lsanOptions() {
  // Passed as a NAME=value argument to env, so the client and each X tool run by x() load the
  // suppressions.
  return "LSAN_OPTIONS=suppressions=" + std::string(VELMOR_SOURCE_DIR) + "/tests/client/lsan.supp";
}

std::string grabTool() { return std::string(VELMOR_BINARY_DIR) + "/tests/client/client_grab"; }

// Calls pred every kPoll until it is true or the guard has passed; the call after the loop checks
// once more at the deadline, so even a zero guard evaluates the condition once.
template <class Pred>
bool pollUntil(Pred pred, std::chrono::seconds guard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return pred();
}

// Returns, in log order, each number after marker followed by " pid=": for "interface launched
// pid=10" then "interface launched pid=42" it gives {10, 42}. The marker is read as regex syntax.
std::vector<pid_t> pidsAfter(const std::string& log, const std::string& marker) {
  std::vector<pid_t> out;
  std::regex pattern(marker + " pid=([0-9]+)");
  for (std::sregex_iterator it(log.begin(), log.end(), pattern), end; it != end; ++it)
    out.push_back(static_cast<pid_t>(std::stol((*it)[1])));
  return out;
}

}  // namespace

std::string missingDesktopPrerequisite() {
  // The fixture's own reason wins; then the first of the four tools that systemTool gives an empty
  // path for.
  if (std::string why = missingPrerequisite(); !why.empty()) return why;
  for (const char* tool : {"Xvfb", "xdotool", "xwininfo", "trayer"}) {
    if (systemTool(tool).empty())
      return std::string(tool) + " is not installed (scripts/setup-deps.sh installs it)";
  }
  return {};
}

Desktop::Desktop(std::string scratch) : scratch_(std::move(scratch)) {
  fs::create_directories(scratch_ + "/run");
  // XDG_RUNTIME_DIR, which the client is given, must be accessible to its owner only.
  fs::permissions(scratch_ + "/run", fs::perms::owner_all);
  fs::create_directories(scratch_ + "/local");
}

Desktop::~Desktop() {
  // Clients go first, while the log still names them, then the tray host and the X server, each
  // stopped by SIGTERM with 5 s allowed.
  killClients();
  trayHost_.stop(SIGTERM, 5s);
  xserver_.stop(SIGTERM, 5s);
}

core::Error Desktop::startX(const std::string& screen) {
  const std::string out = scratch_ + "/xvfb.out";
  // With -displayfd 1, Xvfb picks a free display itself and writes its number and a newline to
  // standard output, which goes to the out file.
  if (auto e = xserver_.start(
          {systemTool("Xvfb"), "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"}, out,
          scratch_ + "/xvfb.err"))
    return e;
  // The newline shows that the number is complete; reading before it could yield a partial number.
  if (!pollUntil([&] { return readText(out).find('\n') != std::string::npos; }, 30s))
    return core::Error::New("Xvfb gave no display: " + tail(readText(scratch_ + "/xvfb.err")));
  std::string number = readText(out);
  // Trims trailing spaces and newlines: "3\n" becomes the display ":3".
  number.erase(number.find_last_not_of(" \n") + 1);
  display_ = ":" + number;
  return {};
}

core::Error Desktop::startTrayHost() {
  // A fixed 120×24 panel at the top right; it uses display_, so startX must have run.
  return trayHost_.start(
      {"/usr/bin/env", "DISPLAY=" + display_, systemTool("trayer"), "--edge", "top", "--align",
       "right", "--widthtype", "pixel", "--width", "120", "--height", "24"},
      scratch_ + "/trayer.out", scratch_ + "/trayer.err");
}

void Desktop::stopTrayHost() { trayHost_.stop(SIGTERM, 10s); }

ProgramResult Desktop::runClient(const AgentNode& node,
                                 const std::vector<std::string>& args) const {
  // The client's local data, including ui.log and ui-crash.log read below, lands under
  // scratch/local, and its runtime files under scratch/run.
  std::vector<std::string> argv = {"/usr/bin/env",
                                   "DISPLAY=" + display_,
                                   "ProgramData=" + node.dataRoot(),
                                   "LOCALAPPDATA=" + scratch_ + "/local",
                                   "XDG_RUNTIME_DIR=" + scratch_ + "/run",
                                   "LANG=en_US.UTF-8",
                                   lsanOptions(),
                                   programPath("client")};
  argv.insert(argv.end(), args.begin(), args.end());
  return node.run(argv);
}

ProgramResult Desktop::x(const std::vector<std::string>& argv) const {
  // Each X tool gets the desktop's display and the sanitizer suppressions.
  std::vector<std::string> full = {"/usr/bin/env", "DISPLAY=" + display_, lsanOptions()};
  full.insert(full.end(), argv.begin(), argv.end());
  return runProgram(full, {}, 30s);
}

std::string Desktop::uiLog() const { return readText(scratch_ + "/local/Velmor/ui.log"); }

std::string Desktop::crashLog() const { return readText(scratch_ + "/local/Velmor/ui-crash.log"); }

std::size_t Desktop::countLog(const std::string& text) const {
  std::istringstream lines(uiLog());
  std::size_t n = 0;
  // Counts lines, not occurrences: a line holding the text twice adds one.
  for (std::string line; std::getline(lines, line);) n += line.find(text) != std::string::npos;
  return n;
}

core::Error Desktop::waitLog(const std::string& text, std::size_t count,
                             std::chrono::seconds guard) const {
  // The error carries the log's tail, so a failed wait shows what the client wrote.
  if (pollUntil([&] { return countLog(text) >= count; }, guard)) return {};
  return core::Error::New("the UI log has not " + std::to_string(count) + " line(s) with \"" +
                          text + "\":\n" + tail(uiLog()));
}

pid_t Desktop::lastWindowPid() const {
  auto pids = pidsAfter(uiLog(), "interface launched");
  // -1 when no window launch is logged yet; alive() in the tests treats -1 as not running.
  return pids.empty() ? -1 : pids.back();
}

void Desktop::killClients() const {
  // The log is read once; supervisor and window pids are both taken from it.
  const std::string log = uiLog();
  for (const char* marker : {"supervisor launched", "interface launched"}) {
    for (pid_t pid : pidsAfter(log, marker)) {
      // Only a client of this test: its command line names the client program.
      const std::string cmd = readText("/proc/" + std::to_string(pid) + "/cmdline");
      // A logged pid may since belong to another process, so only those whose command line holds
      // the client's path are killed.
      if (cmd.find(programPath("client")) != std::string::npos) ::kill(pid, SIGKILL);
    }
  }
}

core::Result<std::string> Desktop::waitWindow() const {
  std::string id;
  pollUntil(
      [&] {
        // The anchored pattern matches the exact title only, shown or hidden; the first id listed
        // is taken.
        auto r = x({systemTool("xdotool"), "search", "--name", "^Velmor VPN$"});
        std::istringstream ids(r.out);
        return static_cast<bool>(ids >> id);
      },
      60s);
  if (id.empty()) return core::Error::New("no window \"Velmor VPN\":\n" + tail(uiLog()));
  return id;
}

core::Result<std::string> Desktop::waitShown(const std::string& namePattern) const {
  std::string id;
  pollUntil(
      [&] {
        // Unlike waitWindow, only mapped windows count, and the guard is 30 s.
        auto r = x({systemTool("xdotool"), "search", "--onlyvisible", "--name", namePattern});
        std::istringstream ids(r.out);
        return static_cast<bool>(ids >> id);
      },
      30s);
  if (id.empty()) return core::Error::New("no window named " + namePattern + " is shown");
  return id;
}

core::Error Desktop::waitNoneShown(const std::string& namePattern) const {
  if (pollUntil(
          [&] {
            // No output from the search means no shown window matches.
            return x({systemTool("xdotool"), "search", "--onlyvisible", "--name", namePattern})
                .out.empty();
          },
          30s))
    return {};
  return core::Error::New("a window named " + namePattern + " is still shown");
}

std::size_t Desktop::visibleWindows() const {
  auto r = x({systemTool("xdotool"), "search", "--onlyvisible", "--name", "^Velmor VPN$"});
  std::istringstream ids(r.out);
  std::size_t n = 0;
  for (std::string id; ids >> id;) ++n;
  return n;
}

bool Desktop::viewable(const std::string& window) const {
  // xwininfo reports "IsViewable" only for a mapped window whose ancestors are mapped too, so a
  // window hidden to the tray reads as not viewable.
  return x({systemTool("xwininfo"), "-id", window}).out.find("IsViewable") != std::string::npos;
}

core::Error Desktop::waitViewable(const std::string& window, bool shown) const {
  if (pollUntil([&] { return viewable(window) == shown; }, 30s)) return {};
  return core::Error::New(std::string("the window is still ") + (shown ? "hidden" : "shown"));
}

core::Result<QPoint> Desktop::position(const std::string& window) const {
  const std::string info = x({systemTool("xwininfo"), "-id", window}).out;
  std::smatch left, top;
  // The sign allows windows partly off the screen's left or top edge.
  static const std::regex kX("Absolute upper-left X: +(-?[0-9]+)");
  static const std::regex kY("Absolute upper-left Y: +(-?[0-9]+)");
  if (!std::regex_search(info, left, kX) || !std::regex_search(info, top, kY))
    return core::Error::New("no position of window " + window + " in:\n" + info);
  return QPoint(std::stoi(left[1]), std::stoi(top[1]));
}

core::Result<QImage> Desktop::grab(const std::string& window) const {
  // One file, overwritten by each grab, so images are not kept between calls.
  const std::string file = scratch_ + "/grab.png";
  auto r = x({grabTool(), window, file});
  if (!r.ok()) return core::Error::New(r.describe());
  QImage image(QString::fromStdString(file));
  if (image.isNull()) return core::Error::New("cannot read " + file);
  return image;
}

core::Error Desktop::waitPixel(const std::string& window, int px, int py, QColor colour,
                               std::chrono::seconds guard) const {
  // The colour of the latest successful grab, kept for the error message.
  QColor last;
  if (pollUntil(
          [&] {
            auto image = grab(window);
            if (!image) return false;
            last = image->pixelColor(px, py);
            return last == colour;
          },
          guard))
    return {};
  return core::Error::New("pixel (" + std::to_string(px) + ", " + std::to_string(py) + ") is " +
                          last.name().toStdString() + ", not " + colour.name().toStdString() +
                          "\n" + tail(uiLog()));
}

core::Error Desktop::click(const std::string& window, int px, int py, int button) const {
  std::vector<std::string> argv = {systemTool("xdotool"), "mousemove"};
  // With --window the coordinates are relative to that window; without it, to the screen.
  if (!window.empty()) argv.insert(argv.end(), {"--window", window});
  argv.insert(argv.end(),
              {std::to_string(px), std::to_string(py), "click", std::to_string(button)});
  auto r = x(argv);
  return r.ok() ? core::Error{} : core::Error::New(r.describe());
}

core::Error Desktop::focus(const std::string& window) const {
  auto r = x({systemTool("xdotool"), "windowfocus", "--sync", window});
  return r.ok() ? core::Error{} : core::Error::New(r.describe());
}

core::Error Desktop::keys(const std::vector<std::string>& names) const {
  // Keys are sent 60 ms apart, text characters 30 ms apart, so the client handles each one.
  std::vector<std::string> argv = {systemTool("xdotool"), "key", "--delay", "60"};
  argv.insert(argv.end(), names.begin(), names.end());
  auto r = x(argv);
  return r.ok() ? core::Error{} : core::Error::New(r.describe());
}

core::Error Desktop::type(const std::string& text) const {
  auto r = x({systemTool("xdotool"), "type", "--delay", "30", text});
  return r.ok() ? core::Error{} : core::Error::New(r.describe());
}

core::Error Desktop::screenshot(const std::string& file) const {
  // Window 0 is the whole screen.
  auto r = x({grabTool(), "0", file});
  return r.ok() ? core::Error{} : core::Error::New(r.describe());
}

core::Result<std::string> Desktop::waitTrayIcon() const {
  // The tray host embeds the icon's window into a socket window of its panel, named "client"
  // after the program.
  std::string id;
  // Lines of xwininfo's tree are indented by depth, so the column of "0x" gives a window's depth.
  // After the trayer panel's line, lines deeper than it lie inside the panel until one at its
  // depth or shallower ends that subtree: with the panel at column 5, an icon at column 11 is
  // inside, and a later line at column 5 closes the panel. The first "client" window found inside
  // gives the id, the first word of its line.
  pollUntil(
      [&] {
        auto r = x({systemTool("xwininfo"), "-root", "-tree"});
        std::istringstream lines(r.out);
        std::size_t panelDepth = std::string::npos;  // indentation of the panel's line
        for (std::string line; std::getline(lines, line);) {
          const std::size_t depth = line.find("0x");
          if (depth == std::string::npos) continue;
          if (line.find("(\"panel\" \"trayer\")") != std::string::npos) {
            panelDepth = depth;
            continue;
          }
          if (panelDepth != std::string::npos && depth <= panelDepth)
            panelDepth = std::string::npos;
          if (panelDepth != std::string::npos &&
              line.find("\"client\": (\"client\" \"client\")") != std::string::npos) {
            std::istringstream words(line);
            words >> id;
            return true;
          }
        }
        return false;
      },
      30s);
  if (id.empty()) return core::Error::New("no tray icon in the tray host:\n" + tail(uiLog()));
  return id;
}

}  // namespace velmor::integration
