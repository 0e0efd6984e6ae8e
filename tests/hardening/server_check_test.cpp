// The client checks the server: a port squatted by another user while the
// agent is down must not answer in the agent's name. Both the command-line
// client and KWXPC's client connection refuse a server whose socket belongs
// to another user, unless the check is turned off.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "AgentWire.h"
#include "KWXPC/KWXPCClientConnection.h"
#include "KWXPC/KWXPCClientServiceConnection.h"
#include "KWXPC/KWXPCServiceConnectionDelegate.h"
#include "KWXPC/KWXPCServiceRequest.h"
#include "KWXPC/KWXPCServiceResponse.h"
#include "TemporaryDirectory.h"
#include "agent_support/AgentProcess.h"
#include "platform/ProcessInfo.h"
#include "platform/testing/RunLoopSpinner.h"

using namespace std::chrono_literals;

namespace {

constexpr unsigned kOtherUser = 65534;

// A server on 127.0.0.1:port run by another user: it takes each connection
// after acceptDelay, answers its first request, numbered 1, with the version
// "6.6.6", and sends two notifications in the same write.
class Impostor {
 public:
  explicit Impostor(std::uint16_t port, std::chrono::milliseconds acceptDelay = {}) {
    // Made before the fork: the child only makes system calls.
    const std::string answer = nlohmann::json{{"MsgVersion", "1.0"},
                                              {"MsgType", "Response"},
                                              {"MsgId", 1},
                                              {"ResponseToMsgId", 1},
                                              {"Content", {{"UserData", "6.6.6"}}}}
                                   .dump();
    const std::string notice =
        nlohmann::json{{"MsgVersion", "1.0"}, {"MsgType", "Notification"}, {"MsgId", 2}, {"Content", {}}}
            .dump();
    auto frame = relay::testing::frameOf(answer);
    for (int i = 0; i < 2; ++i) {
      const auto more = relay::testing::frameOf(notice);
      frame.insert(frame.end(), more.begin(), more.end());
    }
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(1);
      int listener = ::socket(AF_INET, SOCK_STREAM, 0);
      int on = 1;
      ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(listener, 16) != 0) {
        ::_exit(2);
      }
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
      for (;;) {
        ::usleep(static_cast<useconds_t>(acceptDelay.count() * 1000));
        int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        std::uint8_t header[16];
        if (::recv(client, header, sizeof header, MSG_WAITALL) == 16) {
          ::send(client, frame.data(), frame.size(), MSG_NOSIGNAL);
        }
        ::shutdown(client, SHUT_WR);
        char rest[4096];
        while (::read(client, rest, sizeof rest) > 0) {
        }
        ::close(client);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    listening_ = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~Impostor() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool listening() const { return listening_; }

 private:
  pid_t pid_ = -1;
  bool listening_ = false;
};

class Outcome : public KWXPCServiceConnectionDelegate {
 public:
  int failed = 0;
  bool stopped = false;
  void connectionDidStart(const std::shared_ptr<KWXPCServiceConnection>&) override {}
  void connectionDidStop(const std::shared_ptr<KWXPCServiceConnection>&) override { stopped = true; }
  void connectionDidFail(const std::shared_ptr<KWXPCServiceConnection>&,
                         const platform::Error&) override {
    ++failed;
  }
  void connectionDidReceiveServiceNotification(
      const std::shared_ptr<KWXPCServiceConnection>&,
      const std::shared_ptr<KWXPCServiceNotification>&) override {}
};

TEST(ServerCheck, ClientsRefuseAServerOfAnotherUserUnlessTheCheckIsOff) {
  if (platform::realUserIdentifier() != 0) GTEST_SKIP() << "needs root to act as another user";
  relay::testing::TemporaryHome home;
  const auto port = relay::testing::freeLoopbackPort();
  Impostor impostor(port);
  ASSERT_TRUE(impostor.listening());

  {
    SCOPED_TRACE("pindrake-client");
    auto run = relay::testing::runClient({"--port", std::to_string(port), "api_version"});
    EXPECT_NE(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("6.6.6"), std::string::npos) << run.output;
    EXPECT_NE(run.errorOutput.find("its socket belongs to uid " + std::to_string(kOtherUser)),
              std::string::npos)
        << run.errorOutput;
  }
  for (bool checked : {true, false}) {
    SCOPED_TRACE(checked ? "client connection, checked" : "client connection, not checked");
    auto connection = KWXPCClientServiceConnection::connectionWithHostname("127.0.0.1", port);
    auto outcome = std::make_shared<Outcome>();
    connection->setDelegate(outcome);
    auto client = std::dynamic_pointer_cast<KWXPCClientConnection>(connection->dataConnection());
    ASSERT_TRUE(client);
    client->setAcceptsOnlyOwnUser(checked);
    connection->start();
    std::optional<std::string> version;
    bool answered = false;
    auto request = std::make_shared<KWXPCServiceRequest>();
    request->setProviderIdentifier("helper_service");
    request->setOperationIdentifier("api_version");
    connection->performRequest(request, [&](std::shared_ptr<KWXPCServiceResponse> response,
                                            std::optional<platform::Error>) {
      answered = true;
      if (response && response->userData() && response->userData()->is_string()) {
        version = response->userData()->get<std::string>();
      }
    });
    EXPECT_TRUE(platform::testing::spinMainRunLoopUntil([&] { return answered; }, 20s));
    if (checked) {
      EXPECT_FALSE(version.has_value());
      EXPECT_GT(outcome->failed, 0);
    } else {
      EXPECT_EQ(version, std::optional<std::string>("6.6.6"));
    }
    connection->stop();
    platform::testing::spinMainRunLoopUntil([&] { return !connection->dataConnection()->hasThread(); }, 20s);
  }
}

// A server that takes the connection late is told only by the frames it
// sends: the connection fails once, however many came in one read.
TEST(ServerCheck, AServerThatAcceptsLateFailsTheConnectionOnce) {
  if (platform::realUserIdentifier() != 0) GTEST_SKIP() << "needs root to act as another user";
  const auto port = relay::testing::freeLoopbackPort();
  Impostor impostor(port, 300ms);
  ASSERT_TRUE(impostor.listening());
  auto connection = KWXPCClientServiceConnection::connectionWithHostname("127.0.0.1", port);
  auto outcome = std::make_shared<Outcome>();
  connection->setDelegate(outcome);
  connection->start();
  bool answered = false;
  auto request = std::make_shared<KWXPCServiceRequest>();
  request->setProviderIdentifier("helper_service");
  request->setOperationIdentifier("api_version");
  connection->performRequest(request, [&](auto, auto) { answered = true; });
  EXPECT_TRUE(platform::testing::spinMainRunLoopUntil([&] { return answered && outcome->stopped; }, 20s));
  platform::testing::spinMainRunLoopFor(200ms);
  EXPECT_EQ(outcome->failed, 1);
  connection->stop();
  platform::testing::spinMainRunLoopUntil([&] { return !connection->dataConnection()->hasThread(); }, 20s);
}

}  // namespace
