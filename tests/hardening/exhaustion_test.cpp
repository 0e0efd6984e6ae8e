// Resource exhaustion never ends the agent: with its descriptors or its
// address space held low (prlimit on the running agent), connections that
// cannot be set up or requests that cannot be served end with an Error line,
// the agent keeps running, and once the limit is lifted a new client is
// served as before.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AgentWire.h"
#include "TemporaryDirectory.h"
#include "agent_support/AgentProcess.h"

using relay::testing::AgentProcess;
using relay::testing::WireClient;
using namespace std::chrono_literals;

namespace {

// Holds one soft limit of another process low until it goes.
class LoweredLimit {
 public:
  LoweredLimit(int pid, __rlimit_resource resource, rlim_t soft) : pid_(pid), resource_(resource) {
    rlimit lowered{};
    valid_ = ::prlimit(pid, resource, nullptr, &saved_) == 0;
    lowered = saved_;
    lowered.rlim_cur = soft;
    valid_ = valid_ && ::prlimit(pid, resource, &lowered, nullptr) == 0;
  }
  ~LoweredLimit() {
    if (valid_) ::prlimit(pid_, resource_, &saved_, nullptr);
  }
  bool valid() const { return valid_; }

 private:
  int pid_;
  __rlimit_resource resource_;
  rlimit saved_{};
  bool valid_ = false;
};

struct ExhaustionRow {
  const char* name;
  __rlimit_resource resource;
  // The soft limit, from the agent's pid once it is idle.
  std::function<rlim_t(int pid)> limit;
  // Uses the agent up through new clients; what they hold stays until the
  // row ends.
  std::function<std::vector<std::unique_ptr<WireClient>>(std::uint16_t port)> exhaust;
  // What the agent's Error lines say of it.
  const char* errorFragment;
  // Causes the row does not have, which its lines must not give.
  std::vector<const char*> wrongCauses;
};

// The rows' ways of using the agent up; a sanitizer build that leaves a row
// out leaves its function unused.
[[maybe_unused]] std::vector<std::unique_ptr<WireClient>> idleConnections(std::uint16_t port,
                                                                          int count) {
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int i = 0; i < count; ++i) {
    auto client = std::make_unique<WireClient>(port);
    if (client->connected()) clients.push_back(std::move(client));
  }
  return clients;
}

// Requests sent at once whose user data is a long array of small numbers: a
// few MiB of text that parsed take many times that.
[[maybe_unused]] std::vector<std::unique_ptr<WireClient>> largeArrayRequests(std::uint16_t port,
                                                                             int count,
                                                                             std::size_t values) {
  std::string userData = "[1";
  for (std::size_t i = 1; i < values; ++i) userData += ",1";
  userData += "]";
  std::string text = relay::testing::requestText(1, "validate-paste", "PLACEHOLDER");
  text.replace(text.find("\"PLACEHOLDER\""), 13, userData);
  const auto frame = relay::testing::frameOf(text);
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int i = 0; i < count; ++i) clients.push_back(std::make_unique<WireClient>(port));
  std::vector<std::thread> senders;
  for (auto& client : clients) {
    senders.emplace_back([&client, &frame] { client->send(frame); });
  }
  for (auto& sender : senders) sender.join();
  return clients;
}

std::vector<ExhaustionRow> exhaustionRows() {
  std::vector<ExhaustionRow> rows;
#if !defined(__SANITIZE_ADDRESS__)
  // UBSan, built in with ASan here, tests memory through a pipe of its own
  // when it first checks an object's type: with no descriptor left that
  // fails, and it reports a valid object as having a bad vptr.
  // The connection that finds none left ends for that reason, whichever
  // step of setting it up (the owner check, the worker's run loop) runs out.
  rows.push_back(
      {"descriptors", RLIMIT_NOFILE,
       [](int pid) {
         return static_cast<rlim_t>(relay::testing::processFigures(pid).descriptors + 40);
       },
       [](std::uint16_t port) { return idleConnections(port, 60); },
       "Too many open files", {}});
  // Accepting takes the last descriptor, so the owner check has none for its
  // own lookup: the connection is refused for want of descriptors, not as
  // one whose owner is unknown or another user's.
  rows.push_back(
      {"one descriptor left", RLIMIT_NOFILE,
       [](int pid) {
         // Settled: the last row's client may still be closing.
         return static_cast<rlim_t>(relay::testing::descriptorLimitLeavingOneFree(pid));
       },
       [](std::uint16_t port) { return idleConnections(port, 3); },
       "cannot check the owner of its socket: Too many open files",
       {"the owner of its socket is unknown", "its socket belongs to uid"}});
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers reserve far more address space than any such limit.
  rows.push_back(
      {"address space", RLIMIT_AS,
       [](int pid) {
         return static_cast<rlim_t>(relay::testing::processFigures(pid).virtualKiB + 900 * 1024) *
                1024;
       },
       [](std::uint16_t port) { return largeArrayRequests(port, 10, 15'000'000); },
       "[**Error**]", {}});
#endif
  return rows;
}

TEST(Exhaustion, TheAgentOutlivesEachAndServesAgainOnceTheLimitIsLifted) {
  const auto rows = exhaustionRows();
  if (rows.empty()) GTEST_SKIP() << "no row can run under this sanitizer";
  relay::testing::TemporaryHome home;
  const auto port = relay::testing::freeLoopbackPort();
  AgentProcess agent({{"Port", std::to_string(port)}});
  ASSERT_TRUE(agent.waitForLine("[Info] Initialization completed")) << agent.log();
  const int pid = agent.processIdentifier();
  const auto idle = relay::testing::idleFigures(agent, port);

  std::uint64_t number = 10;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto errorsBefore = agent.countLines(row.errorFragment);
    std::vector<std::size_t> wrongBefore;
    for (const char* fragment : row.wrongCauses) wrongBefore.push_back(agent.countLines(fragment));
    {
      LoweredLimit limit(pid, row.resource, row.limit(pid));
      ASSERT_TRUE(limit.valid());
      auto clients = row.exhaust(port);
      EXPECT_TRUE(agent.waitForLine(row.errorFragment, errorsBefore + 1)) << agent.log();
      // While the clients are still there: once they go, a connection still
      // waiting to be accepted rightly has no owner any more.
      for (std::size_t i = 0; i < row.wrongCauses.size(); ++i) {
        EXPECT_EQ(agent.countLines(row.wrongCauses[i]), wrongBefore[i])
            << row.wrongCauses[i] << "\n"
            << agent.log();
      }
      ASSERT_EQ(agent.ending(), "running") << agent.log();
    }
    // Lifted, and what the row held let go of.
    EXPECT_TRUE(relay::testing::returnsToIdle(pid, idle, 60s));
    WireClient next(port);
    EXPECT_TRUE(relay::testing::answersApiVersion(next, number++)) << agent.log();
  }
  EXPECT_EQ(agent.ending(), "running");
}

}  // namespace
