// The paste chord follows the focused application, as a user sees it on an
// X display without a window manager: a text on the clipboard (held by
// xclip), the built agent, pindrake-client's "paste", and the text arrives
// in a GTK text field (an application the agent does not know: Control+V),
// in a terminal whose shell runs `cat > FILE` (Control+Shift+V), and in a
// terminal of a class the user named in the "PasteShortcuts" preference
// while the agent was running. Under a window manager that frames its
// windows and names the active one, the chord follows the window it
// activates, and xterm and urxvt, set up as the README says, paste the
// clipboard (not the PRIMARY selection).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <string>

#include "TemporaryDirectory.h"
#include "WaitUntil.h"
#include "agent_support/AgentProcess.h"
#include "agent_support/ChildWithOutput.h"
#include "platform/Bundle.h"
#include "platform/Process.h"
#include "platform/UserDefaults.h"
#include "platform/testing/X11TestSession.h"

namespace {

using platform::testing::XvfbServer;
using relay::testing::AgentProcess;
using relay::testing::ChildWithOutput;
using relay::testing::ClientRun;
using relay::testing::copyingShell;
using relay::testing::fileContents;

constexpr const char* kTerminal = "/usr/bin/stterm";

// Waits (up to 30 seconds) until file exists and holds expected.
bool waitForContents(const std::filesystem::path& file, const std::string& expected) {
  return relay::testing::waitUntil(
      [&] { return std::filesystem::exists(file) && fileContents(file) == expected; });
}

struct Run {
  int status = -1;
  std::string output;
};

Run run(const std::filesystem::path& executable, std::vector<std::string> arguments,
        const std::map<std::string, std::string>& environment) {
  platform::Process process;
  process.setExecutableURL(executable);
  process.setArguments(std::move(arguments));
  process.setEnvironment(relay::testing::childEnvironment(environment));
  process.setStandardOutput(platform::Process::Output::pipe);
  process.setStandardError(platform::Process::Output::nullDevice);
  if (!process.run()) return {};
  process.waitUntilExit();
  return {process.terminationStatus(), process.standardOutputData()};
}

// The one visible window whose WM_CLASS instance name is instance, once it
// is shown: its id as xdotool writes it, or empty when there is not exactly
// one.
std::string visibleWindow(const std::string& instance,
                          const std::map<std::string, std::string>& display) {
  Run search = run("/usr/bin/xdotool", {"search", "--sync", "--onlyvisible", "--classname", instance},
                   display);
  std::string& window = search.output;
  if (search.status != 0 || window.empty() || window.find('\n') != window.size() - 1) return {};
  window.pop_back();
  return window;
}

// A terminal window named instance (its WM_CLASS instance name, with class
// as class name) whose shell copies what is typed into output, byte by byte,
// and has the keyboard focus once this returns true.
bool startTerminal(std::optional<ChildWithOutput>& terminal, const std::string& instance,
                   const std::string& windowClass, const std::filesystem::path& output,
                   const std::map<std::string, std::string>& display) {
  const auto ready = output.string() + ".ready";
  std::vector<std::string> arguments{"-n", instance, "-c", windowClass, "-e"};
  std::ranges::move(copyingShell(ready, output), std::back_inserter(arguments));
  terminal.emplace(kTerminal, std::move(arguments), display);
  if (!waitForContents(ready, "")) return false;
  return run("/usr/bin/xdotool",
             {"search", "--sync", "--classname", instance, "windowfocus", "--sync"}, display)
             .status == 0;
}

// The code spans of the README (text between backquotes on one line) that
// match pattern, each as its groups (the whole span first).
std::vector<std::vector<std::string>> readmeSpans(const std::string& readme,
                                                  const std::regex& pattern) {
  std::vector<std::vector<std::string>> spans;
  static const std::regex span("`([^`\\n]+)`");
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), span);
       it != std::sregex_iterator(); ++it) {
    const std::string text = (*it)[1].str();
    std::smatch match;
    if (!std::regex_match(text, match, pattern)) continue;
    spans.emplace_back(match.begin(), match.end());
  }
  return spans;
}

}  // namespace

TEST(TerminalPaste, TheChordFollowsTheFocusedApplication) {
  relay::testing::TemporaryHome home;
  XvfbServer server;
  ASSERT_TRUE(server.isRunning());
  ASSERT_TRUE(std::filesystem::exists(kTerminal)) << "scripts/bootstrap installs stterm";
  const std::map<std::string, std::string> display{{"DISPLAY", server.display()}};

  const std::string text = "Relay Paste: into a terminal";
  const auto clipboardFile = home.path() / "clipboard.txt";
  std::ofstream(clipboardFile) << text;
  ChildWithOutput clipboard("/usr/bin/xclip",
                            {"-selection", "clipboard", "-quiet", "-i", clipboardFile.string()},
                            display);

  const std::uint16_t port = relay::testing::freeLoopbackPort();
  AgentProcess agent(
      {{"Port", std::to_string(port)}, {"DISPLAY", server.display()}, {"LogLevel", "Debug"}});
  ASSERT_TRUE(agent.waitForLine("Initialization completed")) << agent.log();
  auto paste = [&] {
    ClientRun answer = relay::testing::runClient({"--port", std::to_string(port), "paste"});
    EXPECT_EQ(answer.status, 0) << answer.errorOutput << agent.log();
  };
  // A line may still be on its way from the agent's log when the text has arrived.
  auto expectLoggedOnce = [&](const std::string& fragment) {
    EXPECT_TRUE(agent.waitForLine(fragment)) << fragment << "\n" << agent.log();
    EXPECT_EQ(agent.countLines(fragment), 1u) << fragment << "\n" << agent.log();
  };

  {
    SCOPED_TRACE("an application the agent does not know");
    auto fieldEnvironment = display;
    fieldEnvironment.insert(
        {{"GDK_BACKEND", "x11"}, {"GSK_RENDERER", "cairo"}, {"GTK_A11Y", "none"}});
    ChildWithOutput field(RELAY_TEXT_FIELD_PROGRAM, {}, fieldEnvironment);
    ASSERT_TRUE(field.waitForLine("ready")) << field.output();
    paste();
    EXPECT_TRUE(field.waitForLine("text: " + text)) << field.output() << agent.log();
    expectLoggedOnce("Paste shortcut control+v for the application \"relay_text_field\"");
  }

  {
    SCOPED_TRACE("a terminal of the built-in table");
    std::optional<ChildWithOutput> terminal;
    const auto output = home.path() / "st.txt";
    ASSERT_TRUE(startTerminal(terminal, "st-256color", "st-256color", output, display));
    paste();
    EXPECT_TRUE(waitForContents(output, text)) << fileContents(output) << agent.log();
    expectLoggedOnce("Paste shortcut control+shift+v for the application \"st-256color\"");
  }

  {
    SCOPED_TRACE("a terminal the user named while the agent runs");
    auto identifier = platform::Bundle::atURL(relay::testing::agentBundle())->bundleIdentifier();
    ASSERT_TRUE(identifier);
    auto preferences = platform::UserDefaults::forDomain(*identifier);
    ASSERT_TRUE(preferences->setObject(
        "PasteShortcuts",
        platform::PropertyList(platform::PropertyList::Dictionary{
            {"MyTerm", platform::PropertyList(std::string_view("Control+Shift+V"))},
            {"other-term", platform::PropertyList(std::string_view("Control+Insert"))}})));

    std::optional<ChildWithOutput> terminal;
    const auto output = home.path() / "myterm.txt";
    ASSERT_TRUE(startTerminal(terminal, "myterm", "MyTerm", output, display));
    paste();
    EXPECT_TRUE(waitForContents(output, text)) << fileContents(output) << agent.log();
    expectLoggedOnce("[Warning] Ignoring the paste shortcut for \"other-term\"");
  }
}

// Under openbox, which frames every window and names the one it activates in
// _NET_ACTIVE_WINDOW: four terminals and a text field are open at once, and
// each paste goes to the one the window manager activated last, with its
// chord. xterm, urxvt and st inside tabbed are set up exactly as the README
// says (its X resources merged with xrdb, its PasteShortcuts entries), and
// the PRIMARY selection holds another text, so a paste of PRIMARY (their
// Shift+Insert) or of nothing shows.
TEST(TerminalPaste, UnderAWindowManagerThePasteGoesToTheActiveTerminal) {
  relay::testing::TemporaryHome home;
  XvfbServer server;
  ASSERT_TRUE(server.isRunning());
  for (const char* program : {kTerminal, "/usr/bin/xterm", "/usr/bin/urxvt", "/usr/bin/tabbed",
                              "/usr/bin/openbox", "/usr/bin/xrdb"}) {
    ASSERT_TRUE(std::filesystem::exists(program)) << "scripts/bootstrap installs " << program;
  }
  const std::map<std::string, std::string> display{{"DISPLAY", server.display()}};

  ChildWithOutput windowManager("/usr/bin/openbox", {}, display);
  auto managed = [&] {
    return run("/bin/sh",
               {"-c", "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"}, display)
               .status == 0;
  };
  ASSERT_TRUE(relay::testing::waitUntil(managed)) << "openbox did not take the display";

  const std::string readme = fileContents(RELAY_README);
  std::string resources;
  for (const auto& span : readmeSpans(readme, std::regex(R"((XTerm|URxvt)[*.][^ :]+: .+)"))) {
    resources += span[0] + "\n";
  }
  ASSERT_NE(resources.find("XTerm"), std::string::npos) << "the README sets up xterm";
  ASSERT_NE(resources.find("URxvt.keysym"), std::string::npos) << "the README sets up urxvt";
  std::ofstream(home.path() / ".Xresources") << resources;
  ASSERT_EQ(run("/usr/bin/xrdb", {"-merge", (home.path() / ".Xresources").string()}, display)
                .status,
            0)
      << resources;

  platform::PropertyList::Dictionary shortcuts;
  for (const auto& span : readmeSpans(readme, std::regex(R"re("(xterm|urxvt|tabbed)": "([a-z+]+)")re"))) {
    shortcuts.emplace(span[1], platform::PropertyList(std::string_view(span[2])));
  }
  ASSERT_EQ(shortcuts.size(), 3u) << "the README names xterm, urxvt and tabbed in PasteShortcuts";
  auto identifier = platform::Bundle::atURL(relay::testing::agentBundle())->bundleIdentifier();
  ASSERT_TRUE(identifier);
  ASSERT_TRUE(platform::UserDefaults::forDomain(*identifier)
                  ->setObject("PasteShortcuts", platform::PropertyList(std::move(shortcuts))));

  const std::string text = "Relay Paste: the clipboard";
  const auto clipboardFile = home.path() / "clipboard.txt";
  const auto primaryFile = home.path() / "primary.txt";
  std::ofstream(clipboardFile) << text;
  std::ofstream(primaryFile) << "Relay Paste: the PRIMARY selection";
  ChildWithOutput clipboard("/usr/bin/xclip",
                            {"-selection", "clipboard", "-quiet", "-i", clipboardFile.string()},
                            display);
  ChildWithOutput primary("/usr/bin/xclip",
                          {"-selection", "primary", "-quiet", "-i", primaryFile.string()}, display);

  struct Terminal {
    std::string instance;  // WM_CLASS instance name
    std::string logged;    // the names as the agent's Debug line quotes them
    std::filesystem::path executable;
    // The arguments before the shell's command line.
    std::vector<std::string> arguments;
    std::optional<ChildWithOutput> child;
    // Its window, found while it is the only one of its instance name: the
    // st inside tabbed, started later, has the standalone st's.
    std::string window;
  };
  Terminal terminals[] = {
      {"st-256color", R"("st-256color", "st-256color")", kTerminal, {"-e"}, {}, {}},
      {"xterm", R"("xterm", "XTerm")", "/usr/bin/xterm", {"-e"}, {}, {}},
      {"urxvt", R"("urxvt", "URxvt")", "/usr/bin/urxvt", {"-e"}, {}, {}},
      // st embedded in tabbed's window, which keeps the focus and hands the
      // keys on.
      {"tabbed", R"("tabbed", "tabbed")", "/usr/bin/tabbed",
       {"-c", "-r", "2", kTerminal, "-w", "", "-e"}, {}, {}},
  };
  auto outputOf = [&](const Terminal& terminal) {
    return home.path() / (terminal.instance + ".txt");
  };
  for (Terminal& terminal : terminals) {
    const auto output = outputOf(terminal);
    std::vector<std::string> arguments = terminal.arguments;
    for (std::string& argument : copyingShell(output.string() + ".ready", output)) {
      arguments.push_back(std::move(argument));
    }
    terminal.child.emplace(terminal.executable, std::move(arguments), display);
    ASSERT_TRUE(waitForContents(output.string() + ".ready", "")) << terminal.instance;
    terminal.window = visibleWindow(terminal.instance, display);
    ASSERT_FALSE(terminal.window.empty()) << terminal.instance;
  }

  const std::uint16_t port = relay::testing::freeLoopbackPort();
  AgentProcess agent(
      {{"Port", std::to_string(port)}, {"DISPLAY", server.display()}, {"LogLevel", "Debug"}});
  ASSERT_TRUE(agent.waitForLine("Initialization completed")) << agent.log();

  // A text field of an application the agent does not know, among them.
  auto fieldEnvironment = display;
  fieldEnvironment.insert({{"GDK_BACKEND", "x11"}, {"GSK_RENDERER", "cairo"}, {"GTK_A11Y", "none"}});
  ChildWithOutput field(RELAY_TEXT_FIELD_PROGRAM, {}, fieldEnvironment);
  ASSERT_TRUE(field.waitForLine("ready")) << field.output();
  const std::string fieldWindow = visibleWindow("relay_text_field", display);
  ASSERT_FALSE(fieldWindow.empty());

  // Each window in turn, then the first again, so that every paste follows
  // a change of the active window, and the chord changes with it.
  struct Step {
    std::string instance;
    std::string window;
    std::string line;  // the agent's Debug line for the chord
    std::function<bool()> arrived;
    std::function<std::string()> seen;
  };
  std::map<std::string, std::string> expected;
  auto terminalStep = [&](Terminal& terminal) {
    return Step{terminal.instance, terminal.window,
                "Paste shortcut control+shift+v for the application " + terminal.logged,
                [&, output = outputOf(terminal), instance = terminal.instance] {
                  return waitForContents(output, expected[instance] += text);
                },
                [output = outputOf(terminal)] { return fileContents(output); }};
  };
  const Step steps[] = {
      terminalStep(terminals[0]),
      {"relay_text_field", fieldWindow,
       R"(Paste shortcut control+v for the application "relay_text_field")",
       [&] { return field.waitForLine("text: " + text); }, [&] { return field.output(); }},
      terminalStep(terminals[1]),
      terminalStep(terminals[2]),
      terminalStep(terminals[3]),
      terminalStep(terminals[0]),
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.instance);
    ASSERT_EQ(run("/usr/bin/xdotool", {"windowactivate", "--sync", step.window}, display).status, 0);
    const std::size_t before = agent.countLines(step.line);
    ClientRun answer = relay::testing::runClient({"--port", std::to_string(port), "paste"});
    EXPECT_EQ(answer.status, 0) << answer.errorOutput << agent.log();
    EXPECT_TRUE(agent.waitForLine(step.line, before + 1)) << agent.log();
    EXPECT_TRUE(step.arrived()) << step.seen() << agent.log();
  }
}
