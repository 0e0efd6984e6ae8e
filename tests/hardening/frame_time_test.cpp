// Partial frames have a time limit: a peer that stops inside a frame (in its
// header or its payload) cannot keep the agent holding what it sent, while a
// silent peer and one whose frames each complete in time keep their
// connections. The agent runs with a short "FrameTimeLimit".
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AgentWire.h"
#include "TemporaryDirectory.h"
#include "agent_support/AgentProcess.h"

using relay::testing::AgentProcess;
using relay::testing::Bytes;
using relay::testing::WireClient;
using namespace std::chrono_literals;

namespace {

constexpr int kLimitSeconds = 3;

Bytes apiVersionFrame(std::uint64_t messageIdentifier) {
  return relay::testing::frameOf(relay::testing::requestText(messageIdentifier, "api_version"));
}

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

TEST(FrameTime, AFrameNotCompletedInTimeClosesItsConnection) {
  relay::testing::TemporaryHome home;
  const auto port = relay::testing::freeLoopbackPort();
  AgentProcess agent(
      {{"Port", std::to_string(port)}, {"FrameTimeLimit", std::to_string(kLimitSeconds)}});
  ASSERT_TRUE(agent.waitForLine("[Info] Initialization completed")) << agent.log();
  const auto idle = relay::testing::idleFigures(agent, port);

  const Bytes frame = apiVersionFrame(2);
  struct Row {
    const char* name;
    std::size_t bytes;  // sent of the frame
    bool closed;
  };
  const Row rows[] = {
      {"half a header", 7, true},
      {"a header alone", 16, true},
      {"one byte short", frame.size() - 1, true},
      {"nothing sent", 0, false},
  };
  // All at once: the limit is the same for every connection.
  std::vector<std::unique_ptr<WireClient>> clients;
  for (const Row& row : rows) {
    auto client = std::make_unique<WireClient>(port);
    ASSERT_TRUE(client->connected());
    if (row.bytes > 0) {
      ASSERT_TRUE(client->send(slice(frame, 0, row.bytes))) << row.name;
    }
    clients.push_back(std::move(client));
  }

  // A pipelining client whose connection always holds part of a frame, for
  // twice the limit, though each frame completes well within it.
  WireClient pipelining(port);
  constexpr std::uint64_t kFrames = 4 * kLimitSeconds;
  Bytes previous = apiVersionFrame(100);
  ASSERT_TRUE(pipelining.send(slice(previous, 0, previous.size() / 2)));
  for (std::uint64_t number = 101; number <= 100 + kFrames; ++number) {
    std::this_thread::sleep_for(500ms);
    Bytes next = apiVersionFrame(number);
    Bytes bytes = slice(previous, previous.size() / 2, previous.size());
    bytes.insert(bytes.end(), next.begin(),
                 next.begin() + static_cast<std::ptrdiff_t>(next.size() / 2));
    ASSERT_TRUE(pipelining.send(bytes)) << "frame " << number;
    previous = std::move(next);
  }
  ASSERT_TRUE(pipelining.send(slice(previous, previous.size() / 2, previous.size())));
  for (std::uint64_t number = 100; number <= 100 + kFrames; ++number) {
    auto answer = pipelining.receive();
    ASSERT_TRUE(answer.has_value()) << "frame " << number << "\n" << agent.log();
    EXPECT_EQ(answer->value("ResponseToMsgId", std::uint64_t(0)), number);
  }

  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    if (rows[i].closed) {
      EXPECT_TRUE(clients[i]->closedByAgent(30s)) << agent.log();
    } else {
      EXPECT_TRUE(relay::testing::answersApiVersion(*clients[i], 3)) << agent.log();
    }
  }
  const std::string line = "Frame not completed within " + std::to_string(kLimitSeconds) +
                           " seconds: closing connection";
  EXPECT_EQ(agent.countLines(line), 3u) << agent.log();

  clients.clear();
  pipelining.close();
  EXPECT_TRUE(relay::testing::returnsToIdle(agent.processIdentifier(), idle, 30s));
  WireClient next(port);
  EXPECT_TRUE(relay::testing::answersApiVersion(next, 4));
  EXPECT_EQ(agent.ending(), "running");
}

}  // namespace
