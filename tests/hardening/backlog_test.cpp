// What a peer may leave waiting is bounded: received messages waiting for
// the main queue or for their answers (past the bound the connection stops
// reading), and answers the peer does not read (past the bound the
// connection closes). Against the built agent, flooding clients leave it
// answering newcomers, obeying "exit" and within bounded memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AgentWire.h"
#include "KWXPC/KWXPCServerConnection.h"
#include "KWXPC/KWXPCServiceMessage.h"
#include "KWXPC/KWXPCLog.h"
#include "TemporaryDirectory.h"
#include "agent_support/AgentProcess.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/RawSocket.h"
#include "platform/testing/RunLoopSpinner.h"

using namespace std::chrono_literals;
using platform::testing::RawSocket;

namespace {

bool spinUntil(const std::function<bool()>& condition) {
  return platform::testing::spinMainRunLoopUntil(condition, std::chrono::seconds(30));
}

// Keeps every request it hears and answers only when told.
struct HoldingDelegate : KWXPCDataConnectionDelegate {
  std::vector<std::shared_ptr<KWXPCServiceMessage>> requests;
  bool started = false, stopped = false;
  std::vector<platform::Error> failures;
  void connectionDidStart(const std::shared_ptr<KWXPCDataConnection>&) override { started = true; }
  void connectionDidStop(const std::shared_ptr<KWXPCDataConnection>&) override { stopped = true; }
  void connectionDidFail(const std::shared_ptr<KWXPCDataConnection>&,
                         const platform::Error& error) override {
    failures.push_back(error);
  }
  void connectionDidReceiveMessage(const std::shared_ptr<KWXPCDataConnection>&,
                                   const std::shared_ptr<KWXPCServiceMessage>& message) override {
    requests.push_back(message);
  }
};

struct ServerUnderTest {
  RawSocket peer;
  std::shared_ptr<KWXPCServerConnection> connection;
  std::shared_ptr<HoldingDelegate> delegate = std::make_shared<HoldingDelegate>();

  ServerUnderTest() {
    auto [end, streams] = RawSocket::makeStreamPair();
    peer = std::move(end);
    connection = std::make_shared<KWXPCServerConnection>(
        std::make_shared<KWXPCStream>(streams.inputStream, streams.outputStream));
    connection->setDelegate(delegate);
  }
  void start() {
    connection->start();
    ASSERT_TRUE(spinUntil([&] { return delegate->started; }));
  }
  void answer(const KWXPCServiceMessage& request) {
    auto response = std::make_shared<KWXPCServiceMessage>();
    response->setMessageType(KWXPCMessageTypeResponse);
    response->setOriginalMessageIdentifier(request.messageIdentifier());
    connection->sendMessage(response);
  }
  ~ServerUnderTest() {
    connection->stop();
    EXPECT_TRUE(spinUntil([&] { return !connection->hasThread() && connection.use_count() == 1; }));
  }
};

TEST(Backlog, DefaultsAre64RequestsAnd16MiBUnsent) {
  EXPECT_EQ(KWXPCDefaultMaximumWaitingRequests, 64u);
  EXPECT_EQ(KWXPCDefaultMaximumUnsentBytes, 16u * 1024 * 1024);
}

std::size_t countFragment(const platform::testing::LogCapture& log, const std::string& fragment) {
  std::size_t count = 0;
  for (const auto& line : log.lines()) count += line.find(fragment) != std::string::npos;
  return count;
}

TEST(Backlog, AtTheRequestBoundReadingPausesUntilAnAnswerIsWritten) {
  const std::int64_t previous = KWXPCLogLoggingLevel();
  KWXPCLogSetLoggingLevel(KWXPCLogLevelDebug);
  platform::testing::LogCapture log;
  {
    ServerUnderTest server;
    server.connection->setMaximumWaitingRequests(4);
    server.start();
    // Ten requests in one write: they reach the connection's buffer
    // together, so only the bound can hold them back.
    platform::testing::Bytes all;
    for (int i = 1; i <= 10; ++i) {
      auto frame = relay::testing::frameOf(R"({"MsgVersion":"1.0","MsgId":)" + std::to_string(i) +
                                           R"(,"MsgType":"Request"})");
      all.insert(all.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(server.peer.writeAll(all));
    const std::string paused = "Reading paused: 4 messages waiting";
    ASSERT_TRUE(spinUntil([&] { return countFragment(log, paused) == 1; }))
        << ::testing::PrintToString(log.lines());
    ASSERT_TRUE(spinUntil([&] { return server.delegate->requests.size() == 4; }));

    // One answer written lets exactly one more request in.
    server.answer(*server.delegate->requests[0]);
    ASSERT_TRUE(spinUntil([&] { return countFragment(log, paused) == 2; }));
    ASSERT_TRUE(spinUntil([&] { return server.delegate->requests.size() == 5; }));

    // Answering as they come lets the rest through, in order.
    for (std::size_t answered = 1; answered < 10;) {
      ASSERT_TRUE(spinUntil([&] { return server.delegate->requests.size() > answered; }));
      while (answered < server.delegate->requests.size()) {
        server.answer(*server.delegate->requests[answered++]);
      }
    }
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(server.delegate->requests[i]->messageIdentifier(), i + 1u);
    }
  }
  KWXPCLogSetLoggingLevel(previous);
}

// Requests without an identifier (none given, or 0) are counted out by
// their answers like any other: each answer written lets the next one in.
TEST(Backlog, RequestsWithoutAnIdentifierAreCountedOutByTheirAnswers) {
  for (const std::string identifier : {"", R"("MsgId":0,)"}) {
    SCOPED_TRACE(identifier.empty() ? "no MsgId" : "MsgId 0");
    ServerUnderTest server;
    server.connection->setMaximumWaitingRequests(4);
    server.start();
    platform::testing::Bytes all;
    for (int i = 0; i < 10; ++i) {
      auto frame = relay::testing::frameOf(R"({"MsgVersion":"1.0",)" + identifier +
                                           R"("MsgType":"Request"})");
      all.insert(all.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(server.peer.writeAll(all));
    for (std::size_t answered = 0; answered < 10;) {
      ASSERT_TRUE(spinUntil([&] { return server.delegate->requests.size() > answered; }))
          << answered << " answered";
      while (answered < server.delegate->requests.size()) {
        server.answer(*server.delegate->requests[answered++]);
      }
    }
  }
}

TEST(Backlog, APeerThatReadsNothingIsClosedOnceUnsentDataPassesTheBound) {
  platform::testing::LogCapture log;
  std::vector<std::string> outcomes;  // outlives the connection's posted completions
  ServerUnderTest server;
  server.peer.setReceiveBufferSize(4096);
  server.connection->setMaximumUnsentBytes(256 * 1024);
  server.start();
  // Far more than the socket holds; the peer reads none of it.
  const KWXPCData chunk(16 * 1024, 'n');
  for (int i = 0; i < 200; ++i) {
    server.connection->sendData(chunk, [&outcomes](std::optional<platform::Error> error) {
      outcomes.push_back(error ? std::to_string(error->code()) : "ok");
    });
  }
  ASSERT_TRUE(spinUntil([&] { return server.delegate->stopped && outcomes.size() == 200; }));
  ASSERT_EQ(server.delegate->failures.size(), 1u);
  EXPECT_EQ(server.delegate->failures[0], platform::Error::posix(ENOBUFS));
  EXPECT_TRUE(log.containsFragment(
      "[**Error**] KWXPCServerConnection: Unsent data passed 262144 bytes, the peer does not read: "
      "closing connection"));
  // What was queued when the connection closed ends with the closing error,
  // what came after it is refused as not open.
  for (const auto& outcome : outcomes) EXPECT_TRUE(outcome == "ok" || outcome == "101" || outcome == "102");
  EXPECT_NE(std::count(outcomes.begin(), outcomes.end(), "101"), 0);
  EXPECT_TRUE(server.peer.waitForEnd(30s));
}

// Clients that pipeline requests and never read an answer.
class Flood {
 public:
  Flood(std::uint16_t port, int clients) {
    for (int i = 0; i < clients; ++i) {
      threads_.emplace_back([this, port] {
        relay::testing::WireClient client(port);
        auto request = relay::testing::frameOf(relay::testing::requestText(1, "api_version"));
        platform::testing::Bytes burst;
        for (int n = 0; n < 256; ++n) burst.insert(burst.end(), request.begin(), request.end());
        ++connected_;
        while (!stop_ && client.send(burst)) sent_ += burst.size();
      });
    }
  }
  ~Flood() { stopAndJoin(); }
  long long sentBytes() const { return sent_.load(); }
  int connected() const { return connected_.load(); }
  // The clients end once the agent has gone, which fails their sends.
  void stopAndJoin() {
    stop_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> sent_{0};
  std::atomic<int> connected_{0};
};

TEST(Backlog, UnderAFloodTheAgentAnswersANewClientObeysExitAndStaysBounded) {
  relay::testing::TemporaryHome home;
  const auto port = relay::testing::freeLoopbackPort();
  relay::testing::AgentProcess agent({{"Port", std::to_string(port)}});
  ASSERT_TRUE(agent.waitForLine("[Info] Initialization completed")) << agent.log();
  const int pid = agent.processIdentifier();
  const long idleResident = relay::testing::idleFigures(agent, port).residentKiB;

  Flood flood(port, 30);
  std::atomic<bool> sampling{true};
  std::atomic<long> peakResident{0};
  std::thread sampler([&] {
    while (sampling) {
      peakResident = std::max(peakResident.load(), relay::testing::processFigures(pid).residentKiB);
      std::this_thread::sleep_for(50ms);
    }
  });
  // Enough flooding that an unbounded queue would have taken in far more
  // than the bound lets through: 30 clients times several socket buffers.
  platform::testing::spinMainRunLoopUntil(
      [&] { return flood.connected() == 30 && flood.sentBytes() > 200ll * 1024 * 1024; }, 15s);
  ASSERT_EQ(flood.connected(), 30);

  relay::testing::WireClient newcomer(port);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(relay::testing::answersApiVersion(newcomer, 1, 60s));
  const auto answeredAfter = std::chrono::steady_clock::now() - asked;

  relay::testing::WireClient ending(port);
  const auto exitAsked = std::chrono::steady_clock::now();
  ASSERT_TRUE(ending.sendFrame(relay::testing::requestText(1, "exit", 5)));
  auto status = agent.waitForExit(60s);
  const auto exitedAfter = std::chrono::steady_clock::now() - exitAsked;
  sampling = false;
  sampler.join();
  flood.stopAndJoin();
  EXPECT_EQ(status, std::optional<int>(5)) << agent.log();

  const long grownKiB = peakResident.load() - idleResident;
  std::cout << "flood: " << flood.sentBytes() / (1024 * 1024) << " MiB of requests sent; newcomer answered after "
            << std::chrono::duration<double>(answeredAfter).count() << " s, exit after "
            << std::chrono::duration<double>(exitedAfter).count() << " s; resident memory grew by "
            << grownKiB / 1024 << " MiB\n";
  // 30 connections with 64 messages each and their buffers need a few MiB;
  // the sanitizers' shadow memory multiplies what any allocation costs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr long kGrowthLimitKiB = 1024 * 1024;
#else
  constexpr long kGrowthLimitKiB = 128 * 1024;
#endif
  EXPECT_LT(grownKiB, kGrowthLimitKiB);
}

}  // namespace
