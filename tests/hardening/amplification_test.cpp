// No input is amplified: answers and log lines quote a peer's text once and
// bounded, one request is at most one line of log however hostile its bytes,
// and a flood of refused connections is a few lines with a count.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "AgentWire.h"
#include "TemporaryDirectory.h"
#include "agent_support/AgentProcess.h"
#include "platform/ProcessInfo.h"
#include "platform/testing/ForeignConnection.h"

using relay::testing::AgentProcess;
using relay::testing::WireClient;

namespace {

constexpr std::size_t kHuge = 1024 * 1024;
// Room for the answer's own keys and texts around a 256-byte quote.
constexpr std::size_t kAnswerBound = 2048;
constexpr std::size_t kLogBound = 4096;

// Raw bytes that no UTF-8 sequence holds (a lone 0x9b is a CSI to an 8-bit
// terminal) never reach a log line as they are.
bool isUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

std::size_t logBytes(const AgentProcess& agent) {
  std::size_t total = 0;
  for (const auto& line : agent.lines()) total += line.size() + 1;
  return total;
}

TEST(Amplification, HostileTextIsQuotedOnceBoundedAndOnOneLine) {
  struct Row {
    std::string name;
    std::string payload;
    std::int64_t errorCode;
  };
  const std::string forged = "2020-01-01 00:00:00.000 Pindrake Agent[1:1] [Error] forged";
  const std::vector<Row> rows = {
      {"unknown operation of 1 MiB", relay::testing::requestText(77, std::string(kHuge, 'A')), 1101},
      {"invalid string of 1 MiB",
       R"({"MsgVersion":"1.0","MsgType":"Request","MsgId":77,"Content":{"ProviderId":"helper_service","KWXPCOperationIdentifier":")" +
           std::string(kHuge, 'Z') + "\xff\"}}",
       3840},
      {"message version of 1 MiB",
       R"({"MsgVersion":")" + std::string(kHuge, 'V') + R"(","MsgType":"Request","MsgId":77})", 1000},
      {"operation with a newline and escape bytes",
       relay::testing::requestText(77, "copy\n" + forged + "\x1b[2J\r\xc2\x9b" "2J\xc2\x85"), 1101},
      {"unreadable text with raw C1 bytes", "{\"MsgVersion\":\"1.0\",\"x\":\"\x9b" "2J\x85\"}", 3840},
  };
  relay::testing::TemporaryHome home;
  const auto port = relay::testing::freeLoopbackPort();
  AgentProcess agent({{"Port", std::to_string(port)}});
  ASSERT_TRUE(agent.waitForLine("[Info] Initialization completed")) << agent.log();
  std::uint64_t next = 1000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto errorLines = agent.countLines("[**Error**]");
    const auto before = logBytes(agent);
    WireClient client(port);
    ASSERT_TRUE(client.sendFrame(row.payload));
    auto answer = client.receive();
    ASSERT_TRUE(answer.has_value()) << agent.ending();
    EXPECT_EQ(answer->value("MsgType", ""), "ResponseError");
    EXPECT_EQ(answer->value("ErrorCode", std::int64_t(0)), row.errorCode);
    EXPECT_LT(answer->dump().size(), kAnswerBound) << answer->dump().substr(0, 600);
    ASSERT_TRUE(agent.waitForLine("[**Error**]", errorLines + 1));
    EXPECT_TRUE(relay::testing::answersApiVersion(client, next++)) << agent.log().substr(0, 2000);
    EXPECT_LT(logBytes(agent) - before, kLogBound) << agent.log().substr(before, 2000);
  }
  for (const auto& line : agent.lines()) {
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << "a C1 escape: " << line;
    EXPECT_EQ(line.find("\xc2\x85"), std::string::npos) << "a C1 line break: " << line;
    EXPECT_NE(line.rfind("2020-01-01", 0), 0u) << "a forged line: " << line;
    EXPECT_TRUE(isUtf8(line)) << "not UTF-8: " << line;
  }
  EXPECT_EQ(agent.ending(), "running");
}

TEST(Amplification, AFloodOfRefusedConnectionsIsAFewLinesWithACount) {
  if (platform::realUserIdentifier() != 0) GTEST_SKIP() << "needs root to act as another user";
  relay::testing::TemporaryHome home;
  const auto port = relay::testing::freeLoopbackPort();
  AgentProcess agent({{"Port", std::to_string(port)}});
  ASSERT_TRUE(agent.waitForLine("[Info] Initialization completed")) << agent.log();
  constexpr int kRefusals = 100;
  for (int i = 0; i < kRefusals; ++i) {
    platform::testing::ForeignConnection foreign("127.0.0.1", port, 65534);
    ASSERT_TRUE(foreign.connected());
    ASSERT_TRUE(foreign.closedByServer());
  }
  // Each refusal is either a line of its own or counted in a summary line.
  const std::regex summary("Refused ([0-9]+) more connections of other users in [0-9]+ seconds");
  auto accounted = [&](std::size_t& lines) {
    std::size_t refusals = 0;
    lines = 0;
    for (const auto& line : agent.lines()) {
      std::smatch match;
      if (line.find("Refused connection from 127.0.0.1:") != std::string::npos) {
        ++refusals;
        ++lines;
      } else if (std::regex_search(line, match, summary)) {
        refusals += std::stoul(match[1]);
        ++lines;
      }
    }
    return refusals;
  };
  std::size_t lines = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (accounted(lines) < kRefusals && std::chrono::steady_clock::now() < deadline) {
    agent.waitForLine("more connections of other users", lines + 1, std::chrono::seconds(1));
  }
  EXPECT_EQ(accounted(lines), std::size_t(kRefusals)) << agent.log();
  EXPECT_LE(lines, 10u) << agent.log();
  WireClient own(port);
  EXPECT_TRUE(relay::testing::answersApiVersion(own, 1));
  EXPECT_EQ(agent.ending(), "running");
}

}  // namespace
