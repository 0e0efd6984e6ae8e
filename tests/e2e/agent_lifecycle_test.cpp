// The built agent as launchd would run it: its port rule, its answers to
// pindrake-client, its retry while the port is taken, and its endings.
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <string>

#include "TemporaryDirectory.h"
#include "TestRerun.h"
#include "agent_support/AgentProcess.h"
#include "platform/PropertyList.h"
#include "platform/Socket.h"
#include "platform/testing/RawSocket.h"
#include "relay/BuildSettings.h"

using relay::testing::AgentProcess;
using relay::testing::runClient;

namespace {

// Takes the expected version from the Info.plist inside the built bundle, so the test needs no
// edit when the version changes. An unreadable file, a missing key and a value that is not a
// string all give an empty string, which the caller must refuse before comparing.
std::string bundleVersion() {
  auto info = platform::readPropertyList(relay::testing::agentBundle() / "Contents" / "Info.plist");
  if (!info) return {};
  auto value = info->find("CFBundleShortVersionString");
  return value && value->isString() ? *value->stringValue() : std::string();
}

std::string portText(std::uint16_t port) { return std::to_string(port); }

}  // namespace

// Home is declared before the agent, so it is destroyed after it: the AgentProcess destructor ends
// the child while its home still exists. The log line has to come before the first client run,
// since until then the port may have no listener.
TEST(AgentLifecycleTest, AnswersItsBundleVersionAndExitsWithTheRequestedStatus) {
  relay::testing::TemporaryHome home;
  const auto port = relay::testing::freeLoopbackPort();
  AgentProcess agent({{"Port", portText(port)}});
  ASSERT_TRUE(agent.waitForLine("[Info] Initialization completed")) << agent.log();

  const auto version = bundleVersion();
  ASSERT_FALSE(version.empty());
  auto answer = runClient({"--port", portText(port), "api_version"});
  EXPECT_EQ(answer.status, 0) << answer.errorOutput;
  // The whole output is compared, closing newline included: version 1.2 must print
  // {"UserData":"1.2"} and a line end.
  EXPECT_EQ(answer.output, "{\"UserData\":\"" + version + "\"}\n");

  // Two statuses are at play. The client ends with 0 because its request was answered, while 3 is
  // what the agent itself must end with. A timeout or a death by signal makes waitForExit return
  // none, which never equals 3, and ending() then tells the two apart.
  auto exit = runClient({"--port", portText(port), "exit", "3"});
  EXPECT_EQ(exit.status, 0) << exit.errorOutput;
  EXPECT_EQ(agent.waitForExit(), 3) << agent.ending() << "\n" << agent.log();
}

TEST(AgentLifecycleTest, ListensOnTheConfiguredPortOnlyWhenItIsADecimalFrom1001To65534) {
  // Most rows listen on the default port: in a network of the test's own,
  // where no user's agent or other run holds it or is refused it.
  RELAY_RUN_IN_PRIVATE_NETWORK();
  struct Case {
    const char* value;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {"1000", 51879},  {"1001", 1001},   {"65534", 65534},
      {"65535", 51879}, {" 2000", 51879}, {"+2000", 2000},
  };
  int checked = 0;
  for (const auto& testCase : cases) {
    SCOPED_TRACE(std::string("Port=\"") + testCase.value + "\"");
    if (!relay::testing::canBindLoopbackPort(testCase.expected)) {
      // 1001 needs the right to bind a low port; any port may be in use here.
      std::cout << "[ SKIPPED  ] Port=\"" << testCase.value << "\": cannot bind port "
                << testCase.expected
                << (testCase.expected < 1024 ? " (no right to bind a low port)" : " (in use)")
                << "\n";
      continue;
    }
    relay::testing::TemporaryHome home;
    AgentProcess agent({{"Port", std::string(testCase.value)}});
    ASSERT_TRUE(agent.waitForLine("[Info] Initialization completed")) << agent.log();
    EXPECT_EQ(agent.countLines("Start listening on port: " + portText(testCase.expected)), 1u)
        << agent.log();
    // A value set but ignored is named, once.
    const bool ignored = testCase.expected == 51879;
    EXPECT_EQ(agent.countLines("[Warning] Ignoring the \"Port\" value \"" +
                               std::string(testCase.value) + "\""),
              ignored ? 1u : 0u)
        << agent.log();
    // Only this agent can end with this status.
    auto exit = runClient({"--port", portText(testCase.expected), "exit", "7"});
    EXPECT_EQ(exit.status, 0) << exit.errorOutput;
    EXPECT_EQ(agent.waitForExit(), 7) << agent.ending() << "\n" << agent.log();
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "no row's port could be bound here";
}

TEST(AgentLifecycleTest, RetriesEveryTenSecondsWhileThePortIsTakenAndTerminatesOnSigterm) {
  relay::testing::TemporaryHome home;
  const auto port = relay::testing::freeLoopbackPort();
  // Holds the port from the test's own process before the agent starts, so that its first attempt
  // must fail. The callback is empty because the socket only has to occupy the address.
  auto blocker = platform::Socket::create(
      platform::SocketFamily::IPv4, platform::kCFSocketAcceptCallBack,
      [](platform::Socket&, platform::SocketCallBackType, const platform::SocketAddress*,
         const void*, void*) {},
      nullptr);
  ASSERT_TRUE(blocker);
  ASSERT_EQ(
      blocker->setAddress(platform::SocketAddress::loopback(platform::SocketFamily::IPv4, port)),
      platform::kCFSocketSuccess);

  AgentProcess agent({{"Port", portText(port)}});
  ASSERT_TRUE(agent.waitForLine("[Error] Initialization failed: ")) << agent.log();
  ASSERT_TRUE(agent.waitForLine("[Info] Retrying in 10 sec")) << agent.log();
  EXPECT_EQ(agent.countLines("Initialization completed"), 0u);
  blocker->invalidate();
  // Counted after the port is released. An attempt already under way may still log one more
  // failure, hence the allowance of one below: with 1 failure here, 2 may stand in the log at the
  // end.
  const auto failures = agent.countLines("[Error] Initialization failed: ");

  // The next attempt, at most ten seconds on, finds the port free.
  ASSERT_TRUE(agent.waitForLine("[Info] Initialization completed", 1, std::chrono::seconds(25)))
      << agent.log();
  EXPECT_LE(agent.countLines("[Error] Initialization failed: "), failures + 1);
  auto answer = runClient({"--port", portText(port), "api_version"});
  EXPECT_EQ(answer.status, 0) << answer.errorOutput;

  agent.sendSignal(SIGTERM);
  // Status 0 shows that the agent handled SIGTERM and exited by itself. Had the signal killed it,
  // waitForExit would return none.
  EXPECT_EQ(agent.waitForExit(), 0) << agent.ending() << "\n" << agent.log();
  EXPECT_EQ(agent.countLines("[Info] Terminating..."), 1u) << agent.log();
  EXPECT_EQ(agent.countLines("KWXPCConnectionManager: Stop"), 1u) << agent.log();
}

// No agent is started, so nothing listens on the port. On Linux, 111 is ECONNREFUSED. Standard
// output must stay empty, so a script reading it cannot take the error for an answer.
TEST(AgentLifecycleTest, ClientReportsAnUnreachableAgentWithTheErrorsDomainAndCode) {
  const auto port = relay::testing::freeLoopbackPort();
  auto answer = runClient({"--port", portText(port), "api_version"});
  EXPECT_EQ(answer.status, 2);
  EXPECT_NE(answer.errorOutput.find("domain NSPOSIXErrorDomain, code 111"), std::string::npos)
      << answer.errorOutput;
  EXPECT_TRUE(answer.output.empty());
}

// A peer that takes the request and hangs up is no connection, not an answer.
TEST(AgentLifecycleTest, ClientReportsAConnectionClosedBeforeTheAnswerAsNoConnection) {
  platform::testing::RawListener listener;
  std::future<relay::testing::ClientRun> run = std::async(std::launch::async, [&] {
    return runClient({"--port", std::to_string(listener.port()), "--timeout", "20", "api_version"});
  });
  auto peer = listener.accept();
  ASSERT_TRUE(peer.has_value());
  EXPECT_FALSE(peer->readExactly(16).empty()) << "the request's header";
  peer->close();
  const auto answer = run.get();
  EXPECT_EQ(answer.status, 2) << answer.errorOutput;
  EXPECT_NE(answer.errorOutput.find("the connection closed before an answer came"),
            std::string::npos)
      << answer.errorOutput;
  EXPECT_EQ(answer.errorOutput.find("error answer"), std::string::npos) << answer.errorOutput;
}

// No agent runs here either, so each row has to be settled from the arguments alone. Rows with a
// bad command line end with 64, distinct from the 2 of an unreachable agent. 70000 fails because a
// port number ends at 65535.
TEST(AgentLifecycleTest, ClientCommandLine) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string fragment;  // expected in standard output (status 0) or standard error
  };
  const Case cases[] = {
      {{"--version"}, 0, std::string("pindrake-client ") + relay::settings::kProjectVersion + "\n"},
      {{"--help"}, 0, "usage: pindrake-client"},
      {{}, 64, "usage: pindrake-client"},
      {{"launch"}, 64, "unknown operation launch"},
      {{"exit", "three"}, 64, "must be an integer"},
      {{"paste", "3"}, 64, "only \"exit\" takes an argument"},
      {{"--port", "70000", "api_version"}, 64, "--port needs a port number"},
  };
  for (const auto& testCase : cases) {
    // The row without arguments needs its own text, as front() on an empty vector is undefined.
    SCOPED_TRACE(testCase.arguments.empty() ? std::string("no arguments")
                                            : testCase.arguments.front());
    auto run = runClient(testCase.arguments);
    EXPECT_EQ(run.status, testCase.status);
    const auto& stream = testCase.status == 0 ? run.output : run.errorOutput;
    EXPECT_NE(stream.find(testCase.fragment), std::string::npos) << stream;
  }
}
