// Only the agent's own user is served: a connection whose socket belongs to
// another user is closed at once with an Error line naming its address and
// owner, and the check can be turned off for a listener.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AgentWire.h"
#include "KWXPC/KWXPCConnectionListener.h"
#include "TemporaryDirectory.h"
#include "agent_support/AgentProcess.h"
#include "platform/ProcessInfo.h"
#include "platform/testing/ForeignConnection.h"
#include "platform/testing/RunLoopSpinner.h"

using platform::testing::ForeignConnection;
using relay::testing::AgentProcess;
using relay::testing::WireClient;

namespace {

// Must differ from 0, the only user the tests here run as, or the foreign connection would count
// as the agent's own.
constexpr unsigned kNobody = 65534;

TEST(PeerCheck, AgentClosesConnectionsOfAnotherUserAndNamesThem) {
  if (platform::realUserIdentifier() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Row {
    const char* address;
    const char* shown;
  };
  for (const Row& row : {Row{"127.0.0.1", "127.0.0.1:"}, Row{"::1", "[::1]:"}}) {
    SCOPED_TRACE(row.address);
    // An agent each: a second refusal soon after the first is only counted.
    relay::testing::TemporaryHome home;
    const auto port = relay::testing::freeLoopbackPort();
    AgentProcess agent({{"Port", std::to_string(port)}});
    ASSERT_TRUE(agent.waitForLine("[Info] Initialization completed")) << agent.log();
    ForeignConnection foreign(row.address, port, kNobody,
                              relay::testing::frameOf(relay::testing::requestText(1, "exit")));
    ASSERT_TRUE(foreign.connected());
    EXPECT_TRUE(foreign.closedByServer()) << agent.log();
    const std::string line = "[**Error**] KWXPCConnectionListener: Refused connection from " +
                             std::string(row.shown) + std::to_string(foreign.localPort()) +
                             ": its socket belongs to uid " + std::to_string(kNobody);
    EXPECT_TRUE(agent.waitForLine(line)) << agent.log();
    // The request it sent was never read: the agent still runs and serves its own user.
    WireClient own(port, row.address);
    EXPECT_TRUE(relay::testing::answersApiVersion(own, 2)) << agent.log();
    EXPECT_EQ(agent.ending(), "running");
  }
}

class Accepted : public KWXPCConnectionListenerDelegate {
 public:
  std::vector<std::shared_ptr<KWXPCServerConnection>> connections;
  void listenerDidAcceptConnection(KWXPCConnectionListener&,
                                   const std::shared_ptr<KWXPCServerConnection>& connection) override {
    connections.push_back(connection);
  }
};

TEST(PeerCheck, ListenerWithTheCheckOffAcceptsAnyLocalUser) {
  if (platform::realUserIdentifier() != 0) GTEST_SKIP() << "needs root to act as another user";
  for (bool checked : {true, false}) {
    SCOPED_TRACE(checked ? "checked" : "not checked");
    // A new delegate and listener for each pass, so the count in the second pass cannot include
    // anything from the first.
    auto accepted = std::make_shared<Accepted>();
    KWXPCConnectionListener listener;
    listener.setDelegate(accepted);
    listener.setAcceptsOnlyOwnUser(checked);
    // Port 0 lets the system choose a free port, so the number can only be asked for after the
    // listener has started.
    ASSERT_TRUE(listener.startListeningOnPort(0));
    ForeignConnection foreign("127.0.0.1", listener.port(), kNobody);
    ASSERT_TRUE(foreign.connected());
    if (checked) {
      bool closed = false;
      // The listener lives in this process, so closure is polled in slices of 1 ms between turns
      // of the main run loop. One long blocking wait here would keep the loop from turning.
      ASSERT_TRUE(platform::testing::spinMainRunLoopUntil([&] {
        closed = foreign.closedByServer(std::chrono::milliseconds(1));
        return closed;
      }, std::chrono::seconds(20)));
      // Closing alone is not enough: the delegate must never have been given the refused
      // connection.
      EXPECT_TRUE(accepted->connections.empty());
    } else {
      EXPECT_TRUE(platform::testing::spinMainRunLoopUntil(
          [&] { return accepted->connections.size() == 1; }, std::chrono::seconds(20)));
    }
    listener.stopListening();
  }
}

}  // namespace
