// The built agent pasting into a focused window of the test's own on a
// private Xvfb server, through pindrake-client, as a clipboard manager would.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "TemporaryDirectory.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "platform/testing/X11TestSession.h"
#include "relay/BuildSettings.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using platform::testing::X11KeyRecorder;
using platform::testing::XvfbServer;
using Events = std::vector<X11KeyRecorder::KeyEvent>;
namespace fs = std::filesystem;

const fs::path kBuild = relay::settings::kBuildDirectory;
const fs::path kAgent = kBuild / "bundles/Pindrake Agent.app/Contents/MacOS/Pindrake Agent";
const fs::path kClient = kBuild / "tools/pindrake-client/pindrake-client";

constexpr std::uint32_t kSymV = 'v';
constexpr std::uint32_t kSymShiftL = 0xFFE1;
constexpr std::uint32_t kSymControlL = 0xFFE3;
constexpr std::uint16_t kControl = X11KeyRecorder::kControlMask;

// A port that was free a moment ago.
int freePort() {
  auto socket = platform::Socket::create(platform::SocketFamily::IPv4,
                                         platform::kCFSocketNoCallBack, nullptr, nullptr);
  if (!socket) return 0;
  socket->setReuseAddress(true);
  if (socket->setAddress(platform::SocketAddress::loopback(platform::SocketFamily::IPv4, 0)) !=
      platform::kCFSocketSuccess) {
    return 0;
  }
  int port = socket->localPort();
  socket->invalidate();
  return port;
}

struct ClientAnswer {
  int status = -1;
  std::string output;
};

class AgentOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kAgent)) << kAgent;
    ASSERT_TRUE(fs::exists(kClient)) << kClient;
    ASSERT_TRUE(server.isRunning()) << "Xvfb did not start";
    recorder = X11KeyRecorder::open(server.display());
    ASSERT_TRUE(recorder);
    port = freePort();
    ASSERT_NE(port, 0);
  }

  void TearDown() override {
    if (agent.isRunning()) {
      agent.terminate();
      agent.waitUntilExit();
    }
  }

  // Starts the agent with the display given (none: without DISPLAY) and
  // waits until it serves.
  void startAgent(std::optional<std::string> display) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      std::string text = *entry;
      auto equals = text.find('=');
      if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    environment.erase("DISPLAY");
    if (display) environment["DISPLAY"] = *display;
    environment["Port"] = std::to_string(port);
    environment["LogLevel"] = "Debug";
    agent.setExecutableURL(kAgent);
    agent.setEnvironment(environment);
    agent.setStandardError(platform::Process::Output::pipe);
    agent.setStandardErrorReadabilityHandler([this](std::span<const std::uint8_t> data) {
      std::lock_guard lock(logMutex);
      log.append(data.begin(), data.end());
      logChanged.notify_all();
    });
    ASSERT_TRUE(agent.run());
    ASSERT_TRUE(waitForLog("Initialization completed", 1)) << agentLog();
  }

  std::string agentLog() {
    std::lock_guard lock(logMutex);
    return log;
  }

  // Waits until the agent's log holds `count` lines containing text.
  bool waitForLog(const std::string& text, int count) {
    std::unique_lock lock(logMutex);
    return logChanged.wait_for(lock, 30s, [&] {
      int found = 0;
      for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++found;
      }
      return found >= count;
    });
  }

  ClientAnswer client(const std::string& operation) {
    platform::Process process;
    process.setExecutableURL(kClient);
    process.setArguments({"--port", std::to_string(port), operation});
    process.setStandardOutput(platform::Process::Output::pipe);
    process.setStandardError(platform::Process::Output::pipe);
    if (!process.run()) return {};
    process.waitUntilExit();
    return {process.terminationStatus(), process.standardOutputData() + process.standardErrorData()};
  }

  // The events of one key.
  static Events eventsOf(const Events& events, std::uint8_t keycode) {
    Events result;
    for (const auto& event : events) {
      if (event.keycode == keycode) result.push_back(event);
    }
    return result;
  }

  // Waits until the key has been pressed and released, and answers all
  // events recorded by then.
  Events waitForKeystroke(std::uint8_t keycode) {
    recorder->waitFor([&](const Events& events) {
      auto key = eventsOf(events, keycode);
      return key.size() >= 2 && !key.back().press;
    });
    return recorder->events();
  }

  XvfbServer server;
  std::unique_ptr<X11KeyRecorder> recorder;
  relay::testing::TemporaryHome home;
  int port = 0;
  platform::Process agent;
  std::mutex logMutex;
  std::condition_variable logChanged;
  std::string log;
};

TEST_F(AgentOnXvfb, PasteTypesControlVIntoTheFocusedWindow) {
  startAgent(server.display());
  const std::uint8_t v = *recorder->keycodeOf(kSymV);
  const std::uint8_t control = *recorder->keycodeOf(kSymControlL);

  ClientAnswer answer = client("paste");
  EXPECT_EQ(answer.status, 0) << answer.output;
  Events events = waitForKeystroke(v);
  Events expected{{true, control, 0}, {true, v, kControl}, {false, v, kControl},
                  {false, control, kControl}};
  EXPECT_EQ(events, expected) << agentLog();
}

TEST_F(AgentOnXvfb, PasteFollowsALayoutChangeWhileTheAgentRuns) {
  startAgent(server.display());
  const std::uint8_t usV = *recorder->keycodeOf(kSymV);
  ASSERT_TRUE(server.setxkbmap({"-layout", "us", "-variant", "dvorak"}));
  const std::uint8_t dvorakV = *recorder->keycodeOf(kSymV);
  ASSERT_NE(dvorakV, usV);
  // The provider looks the key up again when the change notice reaches it;
  // a request after that line is handled after the lookup.
  ASSERT_TRUE(waitForLog("Updating cached key codes", 2)) << agentLog();

  ClientAnswer answer = client("paste");
  EXPECT_EQ(answer.status, 0) << answer.output;
  Events events = waitForKeystroke(dvorakV);
  Events expected{{true, dvorakV, kControl}, {false, dvorakV, kControl}};
  EXPECT_EQ(eventsOf(events, dvorakV), expected);
  EXPECT_TRUE(eventsOf(events, usV).empty());
}

TEST_F(AgentOnXvfb, ShiftHeldBeforeThePasteIsNotPartOfIt) {
  startAgent(server.display());
  const std::uint8_t v = *recorder->keycodeOf(kSymV);
  const std::uint8_t shift = *recorder->keycodeOf(kSymShiftL);
  recorder->fakeKey(shift, true);
  recorder->clear();

  ClientAnswer answer = client("paste");
  EXPECT_EQ(answer.status, 0) << answer.output;
  Events events = waitForKeystroke(v);
  Events expected{{true, v, kControl}, {false, v, kControl}};
  EXPECT_EQ(eventsOf(events, v), expected);
  // Shift is down again once the chord is over.
  EXPECT_TRUE(recorder->waitFor([&](const Events& all) {
    return !all.empty() && all.back().keycode == shift && all.back().press;
  }));
  EXPECT_TRUE(recorder->isKeyDown(shift));
  recorder->fakeKey(shift, false);
}

TEST_F(AgentOnXvfb, WithoutDisplayTheAgentIsNotTrustedAndPastesNothing) {
  startAgent(std::nullopt);
  ClientAnswer trusted = client("is-accessibility-trusted");
  EXPECT_EQ(trusted.status, 0) << trusted.output;
  EXPECT_NE(trusted.output.find("false"), std::string::npos) << trusted.output;

  ClientAnswer paste = client("paste");
  EXPECT_NE(paste.status, 0) << paste.output;
  EXPECT_NE(paste.output.find("AccessibilityClientUtilities.Error"), std::string::npos)
      << paste.output;
  EXPECT_TRUE(recorder->events().empty());
  EXPECT_NE(agentLog().find("no X display (DISPLAY is not set)"), std::string::npos)
      << agentLog();
}

}  // namespace
