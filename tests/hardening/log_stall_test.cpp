// The agent's standard error as a hostile reader leaves it: a pipe whose
// reader went away, and a pipe nobody reads that fills up. Neither may end or
// stall the agent; lines that could not be written are counted and the count
// is written once the pipe takes lines again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "AgentWire.h"
#include "TemporaryDirectory.h"
#include "agent_support/AgentProcess.h"

using relay::testing::WireClient;
using namespace std::chrono_literals;

namespace {

// The built agent with its standard error on a pipe the test holds.
class AgentOnPipe {
 public:
  explicit AgentOnPipe(std::uint16_t port) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    readEnd_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<std::string> environment;
    for (const auto& [name, value] :
         relay::testing::childEnvironment({{"Port", std::to_string(port)}, {"LogLevel", "Debug"}})) {
      environment.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string program = relay::testing::agentExecutable().string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    // The test program ignores SIGPIPE; the agent starts with the default, as launchd gives it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, envp.data()), 0);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
  }
  ~AgentOnPipe() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    closeReader();
  }
  void closeReader() {
    if (readEnd_ >= 0) ::close(readEnd_);
    readEnd_ = -1;
  }
  // Everything the pipe holds now.
  std::string drain() {
    std::string text;
    ::fcntl(readEnd_, F_SETFL, O_NONBLOCK);
    char buffer[65536];
    for (ssize_t n; (n = ::read(readEnd_, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }
  // "running", or how it ended.
  std::string ending() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return "running";
    pid_ = -1;
    return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                               : "exit status " + std::to_string(WEXITSTATUS(status));
  }

 private:
  pid_t pid_ = -1;
  int readEnd_ = -1;
};

bool answersWithin(std::uint16_t port, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    WireClient client(port);
    if (client.connected() && relay::testing::answersApiVersion(client, 1, 5s)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(LogStall, StandardErrorThatCannotTakeLinesNeverStopsTheAgent) {
  struct Row {
    const char* name;
    bool readerLeaves;
  };
  constexpr int kRequests = 400;  // at Debug, many times what a pipe holds
  for (const Row& row : {Row{"the reader went away", true}, Row{"nobody reads", false}}) {
    SCOPED_TRACE(row.name);
    relay::testing::TemporaryHome home;
    const auto port = relay::testing::freeLoopbackPort();
    AgentOnPipe agent(port);
    if (row.readerLeaves) agent.closeReader();
    ASSERT_TRUE(answersWithin(port, 20s)) << agent.ending();
    WireClient client(port);
    int answered = 0;
    while (answered < kRequests && relay::testing::answersApiVersion(client, 100 + answered, 10s)) {
      ++answered;
    }
    EXPECT_EQ(answered, kRequests) << agent.ending();
    if (!row.readerLeaves) {
      // With room again, the next line says how many went missing. Draining makes that
      // room, so the count may already arrive while the pipe is being read.
      std::string text = agent.drain();
      EXPECT_TRUE(relay::testing::answersApiVersion(client, 1, 10s));
      text += agent.drain();
      const auto count =
          text.find(" lines could not be written to standard error and were dropped\n");
      ASSERT_NE(count, std::string::npos)
          << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
      const auto lineStart = text.rfind('\n', count);
      EXPECT_NE(text.find("] [log] ", lineStart == std::string::npos ? 0 : lineStart),
                std::string::npos);
    }
    EXPECT_EQ(agent.ending(), "running");
  }
}

}  // namespace
