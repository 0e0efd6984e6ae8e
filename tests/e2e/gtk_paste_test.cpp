// The whole paste, as a user sees it: a text on the clipboard (held by
// xclip), a GTK window whose text field has the focus, the built agent and
// pindrake-client's "paste" — and the field holds the text afterwards, in
// layouts with and without a "v" in the active group.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "TemporaryDirectory.h"
#include "agent_support/AgentProcess.h"
#include "agent_support/ChildWithOutput.h"
#include "platform/Process.h"
#include "platform/testing/X11TestSession.h"

namespace {

using platform::testing::XvfbServer;
using relay::testing::AgentProcess;
using relay::testing::ChildWithOutput;
using relay::testing::ClientRun;

}  // namespace

TEST(GtkPaste, TheClipboardTextArrivesInTheFocusedTextField) {
  relay::testing::TemporaryHome home;
  XvfbServer server;
  ASSERT_TRUE(server.isRunning());
  const std::map<std::string, std::string> display{{"DISPLAY", server.display()}};

  const std::string text = "Relay Paste: clipboard text";
  const auto file = home.path() / "clipboard.txt";
  std::ofstream(file) << text;
  ChildWithOutput clipboard("/usr/bin/xclip",
                            {"-selection", "clipboard", "-quiet", "-i", file.string()}, display);

  auto fieldEnvironment = display;
  fieldEnvironment.insert(
      {{"GDK_BACKEND", "x11"}, {"GSK_RENDERER", "cairo"}, {"GTK_A11Y", "none"}});
  ChildWithOutput field(RELAY_TEXT_FIELD_PROGRAM, {}, fieldEnvironment);
  ASSERT_TRUE(field.waitForLine("ready")) << field.output();

  const std::uint16_t port = relay::testing::freeLoopbackPort();
  AgentProcess agent({{"Port", std::to_string(port)}, {"DISPLAY", server.display()}});
  ASSERT_TRUE(agent.waitForLine("Initialization completed")) << agent.log();

  struct Case {
    std::vector<std::string> layout;
    const char* what;
  };
  const Case cases[] = {
      {{"-layout", "us"}, "v in the active group"},
      {{"-layout", "ru,us", "-variant", ",dvorak"}, "v only in the second group"},
      {{"-layout", "ru"}, "no v at all"},
  };
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(server.setxkbmap(c.layout));
    ClientRun answer = relay::testing::runClient({"--port", std::to_string(port), "paste"});
    ASSERT_EQ(answer.status, 0) << answer.errorOutput << agent.log();
    expected += text;
    EXPECT_TRUE(field.waitForLine("text: " + expected)) << field.output() << agent.log();
  }
}
