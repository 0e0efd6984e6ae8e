// Faults around the real agent: clients that die or go silent, and the agent
// ending while clients wait for answers.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AgentWire.h"
#include "KWXPC/KWXPCClientServiceConnection.h"
#include "KWXPC/KWXPCServiceRequest.h"
#include "TemporaryDirectory.h"
#include "agent_support/AgentProcess.h"
#include "platform/PeerOwner.h"
#include "platform/ProcessInfo.h"
#include "platform/testing/ForeignConnection.h"
#include "platform/testing/RunLoopSpinner.h"

using relay::testing::AgentProcess;
using relay::testing::WireClient;
using namespace std::chrono_literals;

namespace {

// The fault returns whatever must stay open as a type-erased pointer, which still destroys the
// real object when released. Null means that nothing is held.
struct FaultRow {
  std::string name;
  // Does the fault; may leave something open until the row ends.
  std::function<std::shared_ptr<void>(std::uint16_t port)> fault;
};

std::vector<FaultRow> faultRows() {
  return {
      {"a client process dies mid-frame",
       [](std::uint16_t port) -> std::shared_ptr<void> {
         auto frame = relay::testing::frameOf(relay::testing::requestText(5, "api_version"));
         frame.resize(frame.size() / 2);
         // The child ends when this goes; its half frame stays unfinished.
         platform::testing::ForeignConnection child("127.0.0.1", port, platform::realUserIdentifier(), frame);
         EXPECT_TRUE(child.connected());
         return nullptr;
       }},
      {"a client stops after half a header",
       [](std::uint16_t port) -> std::shared_ptr<void> {
         WireClient client(port);
         auto header = relay::testing::frameHeader(100);
         header.resize(7);
         EXPECT_TRUE(client.send(header));
         return nullptr;
       }},
      {"a client connects, sends nothing and leaves",
       [](std::uint16_t port) -> std::shared_ptr<void> {
         WireClient client(port);
         EXPECT_TRUE(client.connected());
         return nullptr;
       }},
      {"a client connects and stays silent while others are served",
       [](std::uint16_t port) -> std::shared_ptr<void> {
         auto client = std::make_shared<WireClient>(port);
         EXPECT_TRUE(client->connected());
         return client;
       }},
  };
}

TEST(AgentFaults, ClientsThatDieOrGoSilentLeaveTheAgentServingAndCleanedUp) {
  relay::testing::TemporaryHome home;
  const auto port = relay::testing::freeLoopbackPort();
  AgentProcess agent({{"Port", std::to_string(port)}});
  ASSERT_TRUE(agent.waitForLine("[Info] Initialization completed")) << agent.log();
  const auto idle = relay::testing::idleFigures(agent, port);

  std::uint64_t next = 100;
  for (const auto& row : faultRows()) {
    SCOPED_TRACE(row.name);
    auto kept = row.fault(port);
    WireClient other(port);
    EXPECT_TRUE(relay::testing::answersApiVersion(other, next++)) << agent.log();
    kept.reset();
    other.close();
    EXPECT_TRUE(relay::testing::returnsToIdle(agent.processIdentifier(), idle, 30s));
  }
  EXPECT_EQ(agent.ending(), "running");
}

// Every request handler hears exactly once, with an answer or an error, when
// the agent ends while requests are on their way.
TEST(AgentFaults, AgentEndingWithRequestsInFlightCompletesEveryHandler) {
  relay::testing::TemporaryHome home;
  const auto port = relay::testing::freeLoopbackPort();
  AgentProcess agent({{"Port", std::to_string(port)}});
  ASSERT_TRUE(agent.waitForLine("[Info] Initialization completed")) << agent.log();

  constexpr int kConnections = 8;
  constexpr int kRequestsEach = 300;
  std::vector<std::shared_ptr<KWXPCClientServiceConnection>> connections;
  for (int i = 0; i < kConnections; ++i) {
    auto connection = KWXPCClientServiceConnection::connectionWithHostname("127.0.0.1", port);
    connection->start();
    connections.push_back(connection);
  }
  // Requests start once all eight connections are open, so a later error comes from the agent's
  // end and not from a failed connect.
  ASSERT_TRUE(platform::testing::spinMainRunLoopUntil(
      [&] {
        for (auto& c : connections)
          if (!c->isConnectionOpen()) return false;
        return true;
      },
      30s));

  // These counters have no lock, so the handlers must run on the thread that spins the main run
  // loop.
  std::map<int, int> calls;  // request number -> handler calls
  int answered = 0, failed = 0;
  int number = 0;
  for (auto& connection : connections) {
    for (int i = 0; i < kRequestsEach; ++i) {
      auto request = std::make_shared<KWXPCServiceRequest>();
      request->setProviderIdentifier("helper_service");
      request->setOperationIdentifier("api_version");
      const int mine = number++;
      calls[mine] = 0;
      // The number is captured by value because it moves on with each request; the counters are
      // captured by reference and must outlive the handlers.
      connection->performRequest(request, [&, mine](auto response, auto error) {
        ++calls[mine];
        if (error) {
          ++failed;
        } else if (response) {
          ++answered;
        }
      });
    }
  }
  // Ended as launchd ends it, while most requests are still queued.
  agent.sendSignal(SIGTERM);
  // 8 connections with 300 requests each make 2400. A handler called with neither response nor
  // error adds to neither counter, so the wait below would then time out.
  const int total = kConnections * kRequestsEach;
  EXPECT_TRUE(platform::testing::spinMainRunLoopUntil([&] { return answered + failed == total; }, 60s))
      << answered << " answered, " << failed << " failed of " << total;
  // Exit code 0 means that the agent handled the signal and ended in an orderly way.
  EXPECT_EQ(agent.waitForExit(), 0) << agent.ending();
  // The wait above stops as soon as the sum is reached, so this extra time lets a surplus second
  // call show up in the counts.
  platform::testing::spinMainRunLoopFor(200ms);
  for (const auto& [request, count] : calls) EXPECT_EQ(count, 1) << "request " << request;
  // Guards the test itself: without a failed request, the case it is about did not occur.
  EXPECT_GT(failed, 0) << "the agent ended only after answering everything; nothing was in flight";
  for (auto& connection : connections) connection->stop();
  // The threads end some time after stop, so this polls until no connection has one.
  EXPECT_TRUE(platform::testing::spinMainRunLoopUntil(
      [&] {
        for (auto& c : connections)
          if (c->dataConnection()->hasThread()) return false;
        return true;
      },
      30s));
  std::cout << "in flight at the end: " << answered << " answered, " << failed << " ended with an error\n";
}

}  // namespace
