// Hostile bytes against the real agent over real connections: each row is
// followed by a valid request that must be answered, on the same connection
// where the agent keeps it open and on a new one where it ends it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "AgentWire.h"
#include "TemporaryDirectory.h"
#include "agent_support/AgentProcess.h"

using relay::testing::AgentProcess;
using relay::testing::Bytes;
using relay::testing::WireClient;

namespace {

// The same value as the stream's default limit, which frame_limit_test.cpp pins; the two must
// change together.
constexpr std::uint64_t kMaximumPayload = 64ull * 1024 * 1024;

// Tells runRows what to wait for after the bytes are sent, and whether the follow-up request goes
// over the same connection or a new one.
enum class Outcome {
  keptSilent,      // nothing comes back; the connection stays open
  answered,        // the answer below comes back; the connection stays open
  endedByAgent,    // the agent closes the connection
  leftByClient,    // the client goes away itself
};

struct Row {
  std::string name;
  std::function<bool(WireClient&)> send;
  Outcome outcome;
  // For Outcome::answered: the answer's type, error code and whether it
  // names the request (by MsgId 77).
  std::string answerType = "Response";
  std::optional<std::int64_t> errorCode = std::nullopt;
  bool answersMessage77 = false;
};

// The depth must be at least 2, or the unsigned subtraction wraps. A depth of 511 gives 509 nested
// arrays. The text is put together by hand, so no JSON library has to build the nesting.
std::string nestedRequest(std::size_t documentDepth) {
  // The message object and its "Content" are two levels; the rest are arrays.
  std::size_t arrays = documentDepth - 2;
  std::string userData = std::string(arrays, '[') + std::string(arrays, ']');
  return R"({"MsgVersion":"1.0","MsgType":"Request","MsgId":77,"Content":{"ProviderId":"helper_service",)"
         R"("KWXPCOperationIdentifier":"api_version","UserData":)" +
         userData + "}}";
}

bool sendInSlices(WireClient& client, const Bytes& bytes, std::size_t slice) {
  for (std::size_t offset = 0; offset < bytes.size(); offset += slice) {
    // The last slice is cut to what is left, so the bytes sent add up to exactly the input.
    Bytes part(bytes.begin() + offset, bytes.begin() + std::min(bytes.size(), offset + slice));
    if (!client.send(part)) return false;
  }
  return true;
}

std::vector<Row> oversizedRows() {
  using relay::testing::frameHeader;
  std::vector<Row> rows;
  rows.push_back({"length over the maximum",
                  [](WireClient& c) {
                    // Announces 67,108,865 bytes but sends 100, so the agent has to act on the
                    // header alone.
                    Bytes bytes = frameHeader(kMaximumPayload + 1);
                    bytes.insert(bytes.end(), 100, '{');
                    return c.send(bytes);
                  },
                  Outcome::endedByAgent});
  rows.push_back({"length 2^64 - 1",
                  [](WireClient& c) { return c.send(frameHeader(~std::uint64_t(0))); },
                  Outcome::endedByAgent});
  return rows;
}

std::vector<Row> rows() {
  using relay::testing::frameHeader;
  using relay::testing::frameOf;
  using relay::testing::requestText;
  std::vector<Row> rows;
  rows.push_back({"bad magic",
                  [](WireClient& c) {
                    // The length matches the five bytes that follow, which leaves the magic as the
                    // one thing wrong.
                    Bytes bytes = frameHeader(5, 0x1234);
                    bytes.insert(bytes.end(), {'h', 'e', 'l', 'l', 'o'});
                    return c.send(bytes);
                  },
                  Outcome::keptSilent});
  rows.push_back({"truncated header then close",
                  [](WireClient& c) {
                    Bytes header = frameHeader(40);
                    // Ten of 16 bytes end the header two bytes into its length field.
                    header.resize(10);
                    bool sent = c.send(header);
                    c.close();
                    return sent;
                  },
                  Outcome::leftByClient});
  // The frame itself is whole, so the agent knows where the next one starts and can keep the
  // connection. The answer names no request, as the text breaks off before a MsgId.
  rows.push_back({"invalid JSON", [](WireClient& c) { return c.sendFrame("{\"MsgVersion\": \"1.0\", "); },
                  Outcome::answered, "ResponseError", 3840});
  rows.push_back({"invalid UTF-8",
                  [](WireClient& c) {
                    // The bad bytes go in after the text is built, because the JSON library's dump
                    // throws on invalid UTF-8. The first "ok" in the text must be the user data.
                    // The text grows by one byte, which sendFrame counts in the header.
                    std::string text = requestText(77, "api_version", "ok");
                    text.replace(text.find("ok"), 2, "o\xff\xfe");
                    return c.sendFrame(text);
                  },
                  Outcome::answered, "ResponseError", 3840});
  // This row and the next lie on either side of a depth of 512, which itself is not tried.
  rows.push_back({"depth 511", [](WireClient& c) { return c.sendFrame(nestedRequest(511)); },
                  Outcome::answered, "Response", std::nullopt, true});
  rows.push_back({"depth 513", [](WireClient& c) { return c.sendFrame(nestedRequest(513)); },
                  Outcome::answered, "ResponseError", 3840});
  // One more than the largest 64-bit number, so it has to be written as text; requestText could
  // not carry it.
  rows.push_back({"MsgId 2^64",
                  [](WireClient& c) {
                    return c.sendFrame(
                        R"({"MsgVersion":"1.0","MsgType":"Request","MsgId":18446744073709551616,)"
                        R"("Content":{"ProviderId":"helper_service","KWXPCOperationIdentifier":"api_version"}})");
                  },
                  Outcome::endedByAgent});
  // There is no Content either, so the version has to be refused before that is missed. The MsgId
  // is readable, and the answer must name it.
  rows.push_back({"MsgVersion 2.0",
                  [](WireClient& c) {
                    return c.sendFrame(R"({"MsgVersion":"2.0","MsgType":"Request","MsgId":77})");
                  },
                  Outcome::answered, "ResponseError", 1000, true});
  // Large but well below the 64 MiB limit, so it must be accepted.
  rows.push_back({"10 MiB valid request",
                  [](WireClient& c) {
                    return c.sendRequest(77, "api_version", std::string(10 * 1024 * 1024, 'x'));
                  },
                  Outcome::answered, "Response", std::nullopt, true});
  // The frame takes more than twenty writes. The first holds the whole header, and the payload may
  // reach the agent in many reads.
  rows.push_back({"valid request in 143-byte slices",
                  [](WireClient& c) {
                    return sendInSlices(c, frameOf(requestText(77, "api_version", std::string(3000, 'y'))),
                                        143);
                  },
                  Outcome::answered, "Response", std::nullopt, true});
  return rows;
}

// One agent serves the whole table, so harm done by one row can also show in the rows after it. A
// failed ASSERT leaves this function and skips the remaining rows.
void runRows(const std::vector<Row>& table, const std::string& expectedLogLine = {}) {
  relay::testing::TemporaryHome home;
  const auto port = relay::testing::freeLoopbackPort();
  AgentProcess agent({{"Port", std::to_string(port)}});
  ASSERT_TRUE(agent.waitForLine("[Info] Initialization completed")) << agent.log();

  // Starts far above 77, so an answer to a row's own request cannot pass for the answer to a
  // follow-up.
  std::uint64_t nextIdentifier = 1000;
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    WireClient client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(row.send(client));

    bool sameConnection = false;
    switch (row.outcome) {
      case Outcome::keptSilent: {
        // The bytes are dropped whole, so a request that lands in the same
        // read goes with them; the next one is framed afresh.
        bool answered = false;
        // Up to 20 tries of 2 seconds each, about 40 seconds at most. A fresh number per try keeps
        // a late answer to an earlier one from matching.
        for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
          answered = relay::testing::answersApiVersion(client, nextIdentifier++,
                                                       std::chrono::seconds(2));
        }
        EXPECT_TRUE(answered) << agent.log();
        // Goes on to the next row, since the tries above already were the follow-up request.
        continue;
      }
      case Outcome::answered: {
        auto answer = client.receive();
        ASSERT_TRUE(answer.has_value()) << agent.ending() << "\n" << agent.log();
        EXPECT_EQ(answer->value("MsgType", ""), row.answerType) << answer->dump();
        if (row.errorCode) {
          // A missing code reads as 0 and so fails the comparison.
          EXPECT_EQ(answer->value("ErrorCode", std::int64_t(0)), *row.errorCode);
        }
        // Checked both ways: a row whose MsgId could not be read must get an answer without a
        // number.
        EXPECT_EQ(answer->contains("ResponseToMsgId"), row.answersMessage77) << answer->dump();
        if (row.answersMessage77) {
          EXPECT_EQ(answer->value("ResponseToMsgId", 0), 77);
        }
        sameConnection = true;
        break;
      }
      case Outcome::endedByAgent:
        EXPECT_TRUE(client.closedByAgent()) << agent.log();
        break;
      case Outcome::leftByClient:
        break;
    }
    if (sameConnection) {
      EXPECT_TRUE(relay::testing::answersApiVersion(client, nextIdentifier++)) << agent.log();
    } else {
      // A new connection shows that the agent still accepts clients after the earlier one ended.
      WireClient next(port);
      ASSERT_TRUE(next.connected()) << agent.ending();
      EXPECT_TRUE(relay::testing::answersApiVersion(next, nextIdentifier++)) << agent.log();
    }
  }
  // Asks for at least one such line per row, so a table passed with a log line must hold only rows
  // that cause it.
  if (!expectedLogLine.empty()) {
    EXPECT_GE(agent.countLines(expectedLogLine), table.size()) << agent.log();
  }
  // Shows that the agent process itself lived through the table, without a crash or an exit.
  EXPECT_EQ(agent.ending(), "running");
}

TEST(HostileInput, EveryRowLeavesTheAgentAnswering) { runRows(rows()); }

TEST(HostileInput, OversizedFramesEndTheConnectionBeforeTheyAreBuffered) {
  // The text stops just before the announced length, so the same fragment fits both rows.
  runRows(oversizedRows(), "[**Error**] KWXPCStream: Frame payload of ");
}

}  // namespace
