// Many clients at once against the real agent: every request is answered,
// matched to it and answered once, and afterwards the agent's threads and
// descriptors are back at their idle values.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AgentWire.h"
#include "TemporaryDirectory.h"
#include "agent_support/AgentProcess.h"
#include "platform/ProcessInfo.h"

using relay::testing::AgentProcess;
using relay::testing::WireClient;
using namespace std::chrono_literals;

namespace {

constexpr int kClients = 200;
// The agent's main thread serves every request; under the sanitizers it is
// several times slower, so those runs send a tenth of the requests (from as
// many clients at once) to stay within the time the whole suite has. A
// machine with few cores sets fewer through RELAY_LOAD_REQUESTS_PER_CLIENT
// (scripts/test does); the clients and their windows stay as they are.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDefaultRequestsPerClient = 200;
#else
constexpr int kDefaultRequestsPerClient = 2000;
#endif
const int kRequestsPerClient = [] {
  const auto value = platform::environmentValue("RELAY_LOAD_REQUESTS_PER_CLIENT");
  const int requests = value ? std::atoi(value->c_str()) : 0;
  return requests > 0 ? requests : kDefaultRequestsPerClient;
}();
// Requests a client has on the wire before it reads answers.
constexpr int kWindow = 32;

enum class Kind { version, trust, unknown };

Kind kindOf(std::uint64_t identifier) { return static_cast<Kind>(identifier % 3); }

std::string operationOf(std::uint64_t identifier) {
  switch (kindOf(identifier)) {
    case Kind::version: return "api_version";
    case Kind::trust: return "is-accessibility-trusted";
    case Kind::unknown: return "no-such-operation-" + std::to_string(identifier % 7);
  }
  return {};
}

// What is wrong with the answer to a request of this number, or "".
std::string checkAnswer(std::uint64_t identifier, const nlohmann::json& answer) {
  const auto type = answer.value("MsgType", "");
  const auto& content = answer.contains("Content") ? answer["Content"] : nlohmann::json();
  switch (kindOf(identifier)) {
    case Kind::version:
      if (type == "Response" && content.contains("UserData") && content["UserData"].is_string()) return "";
      break;
    case Kind::trust:
      if (type == "Response" && content.contains("UserData") && content["UserData"].is_boolean()) return "";
      break;
    case Kind::unknown:
      if (type == "ResponseError" && answer.value("ErrorCode", 0) == 1101) return "";
      break;
  }
  return "unexpected answer to " + std::to_string(identifier) + ": " + answer.dump();
}

struct ClientResult {
  int answered = 0;
  std::string failure;
};

ClientResult runClient(std::uint16_t port, std::barrier<>& start) {
  ClientResult result;
  WireClient client(port);
  start.arrive_and_wait();
  if (!client.connected()) {
    result.failure = "cannot connect";
    return result;
  }
  std::map<std::uint64_t, bool> outstanding;
  std::uint64_t next = 1;
  while (result.answered < kRequestsPerClient) {
    while (next <= static_cast<std::uint64_t>(kRequestsPerClient) &&
           outstanding.size() < kWindow) {
      if (!client.sendRequest(next, operationOf(next))) {
        result.failure = "send failed at " + std::to_string(next);
        return result;
      }
      outstanding[next] = true;
      ++next;
    }
    auto answer = client.receive(60s);
    if (!answer) {
      result.failure = "no answer after " + std::to_string(result.answered) + " answers";
      return result;
    }
    auto to = answer->value("ResponseToMsgId", std::uint64_t(0));
    if (outstanding.erase(to) != 1) {
      result.failure = "answer to " + std::to_string(to) + " not asked for or twice";
      return result;
    }
    if (auto wrong = checkAnswer(to, *answer); !wrong.empty()) {
      result.failure = wrong;
      return result;
    }
    ++result.answered;
  }
  // Nothing more may come: every request had exactly one answer.
  if (!client.socket().staysSilent(200ms)) result.failure = "an answer came after the last one";
  return result;
}

TEST(AgentLoad, TwoHundredClientsGetEveryAnswerOnceAndTheAgentReturnsToIdle) {
  relay::testing::TemporaryHome home;
  const auto port = relay::testing::freeLoopbackPort();
  AgentProcess agent({{"Port", std::to_string(port)}});
  ASSERT_TRUE(agent.waitForLine("[Info] Initialization completed")) << agent.log();
  const int pid = agent.processIdentifier();

  const auto idle = relay::testing::idleFigures(agent, port);
  ASSERT_GT(idle.threads, 0);
  ASSERT_GT(idle.descriptors, 0);

  std::barrier<> start(kClients + 1);
  std::vector<ClientResult> results(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] { results[i] = runClient(port, start); });
  }
  const auto began = std::chrono::steady_clock::now();
  start.arrive_and_wait();

  std::atomic<bool> done{false};
  long peakThreads = 0, peakResident = 0;
  std::thread sampler([&] {
    while (!done) {
      auto now = relay::testing::processFigures(pid);
      peakThreads = std::max(peakThreads, now.threads);
      peakResident = std::max(peakResident, now.residentKiB);
      std::this_thread::sleep_for(100ms);
    }
  });
  for (auto& client : clients) client.join();
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  done = true;
  sampler.join();

  long answered = 0;
  for (int i = 0; i < kClients; ++i) {
    answered += results[i].answered;
    EXPECT_EQ(results[i].failure, "") << "client " << i;
  }
  EXPECT_EQ(answered, long(kClients) * kRequestsPerClient);
  EXPECT_EQ(agent.ending(), "running");

  EXPECT_TRUE(relay::testing::returnsToIdle(pid, idle, 60s));

  const auto peakHWM = relay::testing::processFigures(pid).peakResidentKiB;
  std::cout << "load: " << answered << " requests answered in " << seconds << " s ("
            << answered / seconds << " per second); agent peak threads " << peakThreads
            << ", resident memory peak " << peakResident / 1024 << " MiB sampled, " << peakHWM / 1024
            << " MiB high-water mark; idle " << idle.threads << " threads, " << idle.descriptors
            << " descriptors\n";
  RecordProperty("requests_answered", std::to_string(answered));
  RecordProperty("agent_peak_resident_kib", std::to_string(peakHWM));
}

}  // namespace
