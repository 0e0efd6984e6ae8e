// The paste chord follows the focused application, as a user sees it on an
// X display without a window manager: a text on the clipboard (held by
// xclip), the built agent, pindrake-client's "paste", and the text arrives
// in a GTK text field (an application the agent does not know: Control+V),
// in a terminal whose shell runs `cat > FILE` (Control+Shift+V), and in a
// terminal of a class the user named in the "PasteShortcuts" preference
// while the agent was running.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include "TemporaryDirectory.h"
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

constexpr const char* kTerminal = "/usr/bin/stterm";

std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits (up to 30 seconds) until file exists and holds expected.
bool waitForContents(const std::filesystem::path& file, const std::string& expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(file) && contents(file) == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int run(const std::filesystem::path& executable, std::vector<std::string> arguments,
        const std::map<std::string, std::string>& environment) {
  platform::Process process;
  process.setExecutableURL(executable);
  process.setArguments(std::move(arguments));
  process.setEnvironment(relay::testing::childEnvironment(environment));
  process.setStandardOutput(platform::Process::Output::nullDevice);
  process.setStandardError(platform::Process::Output::nullDevice);
  if (!process.run()) return -1;
  process.waitUntilExit();
  return process.terminationStatus();
}

// A terminal window named instance (its WM_CLASS instance name, with class
// as class name) whose shell copies what is typed into output, byte by byte,
// and has the keyboard focus once this returns true.
bool startTerminal(std::optional<ChildWithOutput>& terminal, const std::string& instance,
                   const std::string& windowClass, const std::filesystem::path& output,
                   const std::map<std::string, std::string>& display) {
  const auto ready = output.string() + ".ready";
  terminal.emplace(kTerminal,
                   std::vector<std::string>{"-n", instance, "-c", windowClass, "-e", "/bin/sh",
                                            "-c",
                                            "stty -icanon -echo && : > \"$1\" && exec cat > \"$2\"",
                                            "sh", ready, output.string()},
                   display);
  if (!waitForContents(ready, "")) return false;
  return run("/usr/bin/xdotool",
             {"search", "--sync", "--classname", instance, "windowfocus", "--sync"}, display) == 0;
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

  {
    SCOPED_TRACE("an application the agent does not know");
    auto fieldEnvironment = display;
    fieldEnvironment.insert(
        {{"GDK_BACKEND", "x11"}, {"GSK_RENDERER", "cairo"}, {"GTK_A11Y", "none"}});
    ChildWithOutput field(RELAY_TEXT_FIELD_PROGRAM, {}, fieldEnvironment);
    ASSERT_TRUE(field.waitForLine("ready")) << field.output();
    paste();
    EXPECT_TRUE(field.waitForLine("text: " + text)) << field.output() << agent.log();
    EXPECT_EQ(agent.countLines("Paste shortcut control+v for the application \"relay_text_field\""),
              1u)
        << agent.log();
  }

  {
    SCOPED_TRACE("a terminal of the built-in table");
    std::optional<ChildWithOutput> terminal;
    const auto output = home.path() / "st.txt";
    ASSERT_TRUE(startTerminal(terminal, "st-256color", "st-256color", output, display));
    paste();
    EXPECT_TRUE(waitForContents(output, text)) << contents(output) << agent.log();
    EXPECT_EQ(agent.countLines("Paste shortcut control+shift+v for the application \"st-256color\""),
              1u)
        << agent.log();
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
    EXPECT_TRUE(waitForContents(output, text)) << contents(output) << agent.log();
    EXPECT_EQ(agent.countLines("[Warning] Ignoring the paste shortcut for \"other-term\""), 1u)
        << agent.log();
  }
}
