// The built agent pasting into a focused window of the test's own on a
// private Xvfb server, through pindrake-client, as a clipboard manager would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "AgentWire.h"
#include "TemporaryDirectory.h"
#include "agent_support/AgentProcess.h"
#include "platform/Json.h"
#include "platform/testing/X11TestSession.h"
#include "relay/BuildTree.h"

namespace {

using platform::testing::X11KeyRecorder;
using platform::testing::XvfbServer;
using relay::testing::AgentProcess;
using relay::testing::ClientRun;
using ::testing::IsEmpty;
using Events = std::vector<X11KeyRecorder::KeyEvent>;

constexpr std::uint32_t kSymV = 'v';
constexpr std::uint32_t kSymCapitalV = 'V';
constexpr std::uint32_t kSymShiftL = 0xFFE1;
constexpr std::uint32_t kSymControlL = 0xFFE3;
constexpr std::uint16_t kControl = X11KeyRecorder::kControlMask;
constexpr std::uint16_t kShift = X11KeyRecorder::kShiftMask;

// Each test gets its own X server, home and port. Members are destroyed in reverse order, so the
// agent goes first, then the recorder, and only then the server and the home that they depend on.
class AgentOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use
    // recorder and port without checking them again.
    ASSERT_TRUE(server.isRunning()) << "Xvfb did not start";
    recorder = X11KeyRecorder::open(server.display());
    ASSERT_TRUE(recorder);
    port = relay::testing::freeLoopbackPort();
    ASSERT_NE(port, 0);
  }

  // Starts the agent with the display given (none: without DISPLAY) and
  // waits until it serves.
  void startAgent(std::optional<std::string> display) {
    std::map<std::string, std::string> environment{{"Port", std::to_string(port)},
                                                   {"LogLevel", "Debug"}};
    // childEnvironment() does not pass DISPLAY on, so without this entry the agent has no display,
    // whatever the desktop running the tests offers.
    if (display) environment["DISPLAY"] = *display;
    agent = std::make_unique<AgentProcess>(environment);
    ASSERT_TRUE(agent->waitForLine("Initialization completed")) << agent->log();
  }

  ClientRun client(const std::string& operation) {
    return relay::testing::runClient({"--port", std::to_string(port), operation});
  }

  static Events eventsOf(const Events& events, std::uint8_t keycode) {
    Events result;
    for (const auto& event : events) {
      if (event.keycode == keycode) result.push_back(event);
    }
    return result;
  }

  // Waits until the key has been pressed and released; answers all events
  // recorded by then.
  Events waitForKeystroke(std::uint8_t keycode) {
    // The outcome of the wait is not returned. If the keystroke does not come, the events recorded
    // so far go back to the caller, whose comparison then fails and shows them.
    recorder->waitFor([&](const Events& events) {
      auto key = eventsOf(events, keycode);
      return key.size() >= 2 && !key.back().press;
    });
    return recorder->events();
  }

  relay::testing::TemporaryHome home;
  XvfbServer server;
  std::unique_ptr<X11KeyRecorder> recorder;
  std::uint16_t port = 0;
  std::unique_ptr<AgentProcess> agent;
};

TEST_F(AgentOnXvfb, PasteTypesControlVIntoTheFocusedWindow) {
  startAgent(server.display());
  const std::uint8_t v = *recorder->keycodeOf(kSymV);
  const std::uint8_t control = *recorder->keycodeOf(kSymControlL);

  ClientRun answer = client("paste");
  EXPECT_EQ(answer.status, 0) << answer.output << answer.errorOutput;
  Events events = waitForKeystroke(v);
  // X reports the modifiers as they were just before each event. The press of Control therefore
  // carries 0, while its release still carries kControl.
  Events expected{{true, control, 0}, {true, v, kControl}, {false, v, kControl},
                  {false, control, kControl}};
  EXPECT_EQ(events, expected) << agent->log();
}

// The agent loads only the X session's libraries: not GLib's, which only the
// portal needs, nor Wayland's.
TEST_F(AgentOnXvfb, AnX11SessionLoadsNoOtherSessionsLibraries) {
  startAgent(server.display());
  EXPECT_THAT(agent->mappedObjects(relay::testing::kPortalObjects), IsEmpty());
  ClientRun answer = client("paste");
  EXPECT_EQ(answer.status, 0) << answer.output << answer.errorOutput;
  const std::uint8_t v = *recorder->keycodeOf(kSymV);
  Events expected{{true, v, kControl}, {false, v, kControl}};
  EXPECT_EQ(eventsOf(waitForKeystroke(v), v), expected) << agent->log();
  EXPECT_THAT(agent->mappedObjects(relay::testing::kPortalObjects), IsEmpty());
  EXPECT_THAT(agent->mappedObjects(relay::testing::kWaylandObjects), IsEmpty());
}

// The port accepts before the agent has set up its keyboard: a paste sent
// the moment it does is served after that, answered with success and typed.
TEST_F(AgentOnXvfb, APasteSentAsSoonAsThePortAcceptsIsTyped) {
  agent = std::make_unique<AgentProcess>(std::map<std::string, std::string>{
      {"Port", std::to_string(port)}, {"LogLevel", "Debug"}, {"DISPLAY", server.display()}});
  std::unique_ptr<relay::testing::WireClient> wire;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    wire = std::make_unique<relay::testing::WireClient>(port);
    if (wire->connected()) break;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ASSERT_TRUE(wire->connected()) << agent->log();
  ASSERT_TRUE(wire->sendRequest(1, "paste"));
  auto answer = wire->receive();
  ASSERT_TRUE(answer) << agent->log();
  EXPECT_EQ(answer->value("MsgType", ""), "Response") << answer->dump() << agent->log();

  const std::uint8_t v = *recorder->keycodeOf(kSymV);
  Events expected{{true, v, kControl}, {false, v, kControl}};
  EXPECT_EQ(eventsOf(waitForKeystroke(v), v), expected) << agent->log();
}

TEST_F(AgentOnXvfb, PasteFollowsALayoutChangeWhileTheAgentRuns) {
  startAgent(server.display());
  const std::uint8_t usV = *recorder->keycodeOf(kSymV);
  ASSERT_TRUE(server.setxkbmap({"-layout", "us", "-variant", "dvorak"}));
  const std::uint8_t dvorakV = *recorder->keycodeOf(kSymV);
  // Makes sure the layout change really moved V to another key; otherwise the test would pass with
  // a stale keycode.
  ASSERT_NE(dvorakV, usV);
  // The provider looks the key up again when the change notice reaches it;
  // a request after that line is handled after the lookup.
  ASSERT_TRUE(agent->waitForLine("Updating cached key codes", 2)) << agent->log();

  ClientRun answer = client("paste");
  EXPECT_EQ(answer.status, 0) << answer.output << answer.errorOutput;
  Events events = waitForKeystroke(dvorakV);
  Events expected{{true, dvorakV, kControl}, {false, dvorakV, kControl}};
  EXPECT_EQ(eventsOf(events, dvorakV), expected);
  // A press on the old key would mean that the cached keycode was still in use.
  EXPECT_TRUE(eventsOf(events, usV).empty());
}

TEST_F(AgentOnXvfb, ShiftHeldBeforeThePasteIsNotPartOfIt) {
  startAgent(server.display());
  const std::uint8_t v = *recorder->keycodeOf(kSymV);
  const std::uint8_t shift = *recorder->keycodeOf(kSymShiftL);
  recorder->fakeKey(shift, true);
  // Drops the faked press of Shift, so that what is recorded from here on belongs to the paste.
  recorder->clear();

  ClientRun answer = client("paste");
  EXPECT_EQ(answer.status, 0) << answer.output << answer.errorOutput;
  Events events = waitForKeystroke(v);
  // The state has to be kControl alone. If the held Shift still counted, its bit would be set as
  // well and the window would see Control+Shift+V.
  Events expected{{true, v, kControl}, {false, v, kControl}};
  EXPECT_EQ(eventsOf(events, v), expected);
  // Shift is down again once the chord is over.
  EXPECT_TRUE(recorder->waitFor([&](const Events& all) {
    return !all.empty() && all.back().keycode == shift && all.back().press;
  }));
  EXPECT_TRUE(recorder->isKeyDown(shift));
  recorder->fakeKey(shift, false);
}

// An agent ended right after a paste on a layout without "v", while the
// spare key code its chord was typed on is still mapped, gives that key
// code back to the server once the window has had its moment to read it:
// the user's keyboard map is left as it was. A server that stopped
// answering holds the end up for a bounded time only.
TEST_F(AgentOnXvfb, AnAgentEndedRightAfterAPasteLeavesNoSpareKeyCodeMapped) {
  struct Case {
    const char* name;
    bool byExitRequest;
    bool serverFrozen;
  };
  const Case cases[] = {
      {"SIGTERM", false, false},
      {"exit request", true, false},
      {"SIGTERM, server stopped", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server.setxkbmap({"-layout", "ru"}));
    ASSERT_FALSE(recorder->keycodeOf(kSymV));
    startAgent(server.display());
    recorder->clear();
    ClientRun answer = client("paste");
    ASSERT_EQ(answer.status, 0) << answer.output << answer.errorOutput;
    std::optional<std::uint8_t> spare;
    ASSERT_TRUE(recorder->waitFor([&](const Events& events) {
      for (const auto& event : events) {
        if (event.press && event.state == kControl) spare = event.keycode;
      }
      return spare && std::ranges::any_of(events, [&](const auto& event) {
               return !event.press && event.keycode == *spare;
             });
    }));
    ASSERT_EQ(recorder->keysymOf(*spare), kSymV);
    if (c.byExitRequest) {
      EXPECT_EQ(client("exit").status, 0);
    } else {
      if (c.serverFrozen) server.freeze();
      agent->sendSignal(SIGTERM);
    }
    const auto ending = std::chrono::steady_clock::now();
    EXPECT_TRUE(agent->waitForExit()) << agent->ending();
    // The 2 s the key code is kept for after its chord, and a moment.
    EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(4));
    if (c.serverFrozen) {
      server.thaw();
    } else {
      EXPECT_EQ(recorder->keysymOf(*spare), 0u) << "key code " << int(*spare) << " stays mapped";
    }
  }
}

TEST_F(AgentOnXvfb, WithoutDisplayTheAgentIsNotTrustedAndPastesNothing) {
  startAgent(std::nullopt);
  ClientRun trusted = client("is-accessibility-trusted");
  EXPECT_EQ(trusted.status, 0) << trusted.errorOutput;
  auto answer = platform::parseJSON(trusted.output);
  ASSERT_TRUE(answer) << trusted.output;
  EXPECT_EQ(*answer, nlohmann::json({{"UserData", false}})) << trusted.output;

  for (int attempt = 0; attempt < 2; ++attempt) {
    ClientRun paste = client("paste");
    EXPECT_NE(paste.status, 0) << paste.output;
    EXPECT_NE(paste.errorOutput.find("AccessibilityClientUtilities.Error"), std::string::npos)
        << paste.errorOutput;
    EXPECT_NE(paste.errorOutput.find("the agent cannot type into the desktop"), std::string::npos)
        << paste.errorOutput;
  }
  EXPECT_TRUE(recorder->events().empty());
  // What is missing is said once, however often the prompt is tried.
  const std::string explanation = "Accessibility: this process cannot post keystrokes";
  EXPECT_EQ(agent->countLines(explanation), 1u) << agent->log();
  for (const auto& line : agent->lines()) {
    if (line.find(explanation) != std::string::npos) {
      EXPECT_NE(line.find("no X display (DISPLAY is not set)"), std::string::npos) << line;
    }
  }
  // With no session to type into, no desktop backend's library is loaded.
  for (const auto* objects : {&relay::testing::kPortalObjects, &relay::testing::kX11Objects,
                              &relay::testing::kWaylandObjects}) {
    EXPECT_THAT(agent->mappedObjects(*objects), IsEmpty());
  }
}

// A libPlatform without its X11 module beside it, as in a broken
// installation: the agent stays up, is not trusted, and says why.
TEST_F(AgentOnXvfb, WithoutItsX11ModuleTheAgentStaysUpUntrustedAndSaysWhy) {
  relay::testing::TemporaryDirectory libraries;
  std::filesystem::copy_file(
      std::filesystem::path(relay::build_tree::kBuildDirectory) / "platform" / "libPlatform.so.1",
      libraries.path() / "libPlatform.so.1");
  agent = std::make_unique<AgentProcess>(
      std::map<std::string, std::string>{{"Port", std::to_string(port)},
                                         {"LogLevel", "Debug"},
                                         {"DISPLAY", server.display()},
                                         {"LD_LIBRARY_PATH", libraries.path()}});
  ASSERT_TRUE(agent->waitForLine("Initialization completed")) << agent->log();
  ASSERT_TRUE(agent->waitForLine("Desktop: the X11 backends cannot be loaded: ")) << agent->log();
  EXPECT_TRUE(agent->waitForLine("libPlatformX11.so.1: cannot open shared object file"))
      << agent->log();

  ClientRun trusted = client("is-accessibility-trusted");
  EXPECT_EQ(platform::parseJSON(trusted.output), nlohmann::json({{"UserData", false}}))
      << trusted.output << trusted.errorOutput;
  ClientRun paste = client("paste");
  EXPECT_NE(paste.status, 0) << paste.output;
  EXPECT_NE(paste.errorOutput.find("the agent cannot type into the desktop"), std::string::npos)
      << paste.errorOutput;
  EXPECT_TRUE(agent->waitForLine("not trusted: the X11 backends cannot be loaded")) << agent->log();
  EXPECT_TRUE(recorder->events().empty());
  EXPECT_EQ(agent->ending(), "running");
}

}  // namespace

namespace {

// An agent whose display number is chosen before any server runs there.
class AgentAndLateServer : public ::testing::Test {
 protected:
  void SetUp() override {
    port = relay::testing::freeLoopbackPort();
    ASSERT_NE(port, 0);
    display = ":" + std::to_string(displayNumber);
    agent = std::make_unique<AgentProcess>(std::map<std::string, std::string>{
        {"Port", std::to_string(port)}, {"LogLevel", "Debug"}, {"DISPLAY", display}});
    ASSERT_TRUE(agent->waitForLine("Initialization completed")) << agent->log();
  }

  ClientRun client(const std::string& operation) {
    return relay::testing::runClient({"--port", std::to_string(port), operation});
  }

  bool trusted() {
    auto answer = platform::parseJSON(client("is-accessibility-trusted").output);
    return answer && *answer == nlohmann::json({{"UserData", true}});
  }

  // Starts the server on the agent's display, with a focused window.
  void startServer(const std::vector<std::string>& layout) {
    recorder.reset();
    server = std::make_unique<XvfbServer>(std::vector<std::string>{}, displayNumber);
    ASSERT_TRUE(server->isRunning());
    ASSERT_TRUE(server->setxkbmap(layout));
    recorder = X11KeyRecorder::open(display);
    ASSERT_TRUE(recorder);
  }

  // A paste is answered with success and arrives as Control + "v" (with
  // Shift too: Control + "V").
  void expectPasteArrives(std::uint16_t modifiers = kControl) {
    ClientRun answer = client("paste");
    ASSERT_EQ(answer.status, 0) << answer.errorOutput << agent->log();
    // Until every key pressed is up again.
    ASSERT_TRUE(recorder->waitFor([](const Events& events) {
      const auto releases = std::ranges::count_if(events, [](const auto& e) { return !e.press; });
      return releases >= 2 && 2 * releases == std::ssize(events);
    }));
    const auto presses = recorder->resolvedPresses();
    ASSERT_FALSE(presses.empty());
    EXPECT_EQ(presses.back().keysym, modifiers & kShift ? kSymCapitalV : kSymV);
    EXPECT_EQ(presses.back().modifiers, modifiers) << agent->log();
    recorder->clear();
  }

  void expectPasteAnswersTheError() {
    ClientRun paste = client("paste");
    EXPECT_EQ(paste.status, 1) << paste.output;
    EXPECT_NE(paste.errorOutput.find("AccessibilityClientUtilities.Error"), std::string::npos)
        << paste.errorOutput;
  }

  relay::testing::TemporaryHome home;
  const int displayNumber = XvfbServer::unusedDisplayNumber();
  std::string display;
  std::uint16_t port = 0;
  std::unique_ptr<AgentProcess> agent;
  std::unique_ptr<XvfbServer> server;
  std::unique_ptr<X11KeyRecorder> recorder;
};

}  // namespace

TEST_F(AgentAndLateServer, AnAgentStartedBeforeItsServerPastesOnceTheServerIsThere) {
  EXPECT_FALSE(trusted());
  expectPasteAnswersTheError();
  EXPECT_EQ(agent->countLines("Input source: keyboard layout changes are not watched"), 1u)
      << agent->log();

  startServer({"-layout", "us", "-variant", "dvorak"});
  ASSERT_TRUE(agent->waitForLine("keyboard layout changes are watched again")) << agent->log();
  EXPECT_TRUE(trusted());
  expectPasteArrives();
}

TEST_F(AgentAndLateServer, ARestartedServerWithAnotherLayoutIsFollowed) {
  startServer({"-layout", "us"});
  expectPasteArrives();

  recorder.reset();
  server->kill();
  // While it is gone: not trusted, and "paste" is the error, not a success.
  EXPECT_FALSE(trusted());
  expectPasteAnswersTheError();

  // Back with a layout whose "v" key types "k" (and whose first group has no "v" at all).
  startServer({"-layout", "ru,us", "-variant", ",dvorak"});
  ASSERT_TRUE(agent->waitForLine("keyboard layout changes are watched again")) << agent->log();
  expectPasteArrives();

  // Layout changes are followed again.
  const std::size_t notices = agent->countLines("Keyboard input source changed");
  ASSERT_TRUE(server->setxkbmap({"-layout", "fr"}));
  EXPECT_TRUE(agent->waitForLine("Keyboard input source changed", notices + 1)) << agent->log();
  expectPasteArrives();
}

// A terminal, whose paste chord is Control+Shift+V, focused on a server that
// replaced the one of the last paste: the first paste after the restart gets
// the terminal's chord, not the default one.
TEST_F(AgentAndLateServer, ATerminalOnARestartedServerGetsItsChordAtTheFirstPaste) {
  // The agent started before the server: it watches the server from the
  // first "watched again" on, and sees the restart by the second.
  for (std::size_t start = 1; start <= 2; ++start) {
    if (server) {
      recorder.reset();
      server->kill();
    }
    startServer({"-layout", "us"});
    recorder->nameApplication("stterm", "St");
    ASSERT_TRUE(agent->waitForLine("keyboard layout changes are watched again", start))
        << agent->log();
    expectPasteArrives(kControl | kShift);
  }
}
