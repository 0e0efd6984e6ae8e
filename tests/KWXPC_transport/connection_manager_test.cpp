// Clients and the messaging server talking over real loopback TCP: requests,
// answers, error answers, notifications, and the server's start and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "DataConnectionTesting.h"
#include "KWXPC/KWXPCClientConnection.h"
#include "KWXPC/KWXPCClientServiceConnection.h"
#include "KWXPC/KWXPCConnectionManager.h"
#include "KWXPC/KWXPCEchoServiceProvider.h"
#include "KWXPC/KWXPCErrors.h"
#include "TransportTesting.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/RawSocket.h"

namespace {

using platform::testing::RawListener;
using platform::testing::RawSocket;
using transport_testing::readFrame;
using transport_testing::spinUntil;

// Holds "later" requests until the test answers them; answers "fail" with
// an error of its own; "throw" runs out of memory.
class TestProvider : public KWXPCServiceProvider {
 public:
  // Keeps the request beside its completion, because the answer is built from the request's user
  // data.
  struct Held {
    std::shared_ptr<KWXPCServiceRequest> request;
    KWXPCServiceRequestCompletionHandler completion;
  };
  std::vector<Held> held;

  std::optional<std::string> providerIdentifier() const override { return "TestService"; }
  std::vector<std::string> supportedOperations() const override {
    return {"later", "fail", "throw"};
  }
  void performRequest(const std::shared_ptr<KWXPCServiceRequest>& request,
                      KWXPCServiceRequestCompletionHandler completion) override {
    if (request->operationIdentifier() == "throw") throw std::bad_alloc();
    if (request->operationIdentifier() == "fail") {
      completion(nullptr, failure());
    } else {
      held.push_back({request, std::move(completion)});
    }
  }
  void answer(std::size_t index) {
    held[index].completion(KWXPCServiceResponse::responseWithUserData(*held[index].request->userData()),
                           std::nullopt);
  }
  void notify(nlohmann::json userData) {
    auto notification = preparedNotification();
    notification->setNotificationName("Ping");
    notification->setUserData(std::move(userData));
    delegate()->serviceProviderSendUnsolicitedNotification(*this, notification);
  }
  static platform::Error failure() {
    return platform::Error("TestDomain", 77,
                           {{"NSLocalizedDescription", "It failed"}, {"Detail", nlohmann::json::array({1, 2})}});
  }
};

// The lists hold shares of the connections, which keeps closed ones in existence until a test
// clears them. The stop test and the Server destructor both depend on this.
struct ManagerRecorder : KWXPCConnectionManagerDelegate {
  std::vector<std::shared_ptr<KWXPCServiceConnection>> opened;
  std::vector<std::shared_ptr<KWXPCServiceConnection>> closed;
  void connectionManagerDidOpenConnection(KWXPCConnectionManager&,
                                          const std::shared_ptr<KWXPCServiceConnection>& connection) override {
    opened.push_back(connection);
  }
  void connectionManagerDidCloseConnection(KWXPCConnectionManager&,
                                           const std::shared_ptr<KWXPCServiceConnection>& connection) override {
    closed.push_back(connection);
  }
};

struct ClientRecorder : KWXPCServiceConnectionDelegate {
  std::vector<std::string> events;
  std::vector<std::shared_ptr<KWXPCServiceNotification>> notifications;
  void connectionDidStart(const std::shared_ptr<KWXPCServiceConnection>&) override { events.push_back("start"); }
  void connectionDidFail(const std::shared_ptr<KWXPCServiceConnection>&, const platform::Error& error) override {
    events.push_back("fail " + std::to_string(error.code()));
  }
  void connectionDidStop(const std::shared_ptr<KWXPCServiceConnection>&) override { events.push_back("stop"); }
  void connectionDidReceiveServiceNotification(const std::shared_ptr<KWXPCServiceConnection>&,
                                               const std::shared_ptr<KWXPCServiceNotification>& n) override {
    notifications.push_back(n);
  }
  bool has(const std::string& event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  std::size_t count(const std::string& event) const {
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
  }
};

// Both members can be set at once: an error answer from the server arrives with a response object
// as well as the error.
struct Answer {
  std::shared_ptr<KWXPCServiceResponse> response;
  std::optional<platform::Error> error;
};

std::shared_ptr<KWXPCServiceRequest> makeRequest(const std::string& provider, const std::string& operation,
                                                 nlohmann::json userData = nullptr) {
  auto request = std::make_shared<KWXPCServiceRequest>();
  request->setProviderIdentifier(provider);
  request->setOperationIdentifier(operation);
  // A null argument means that no user data is set at all, so this helper cannot send an explicit
  // null.
  if (!userData.is_null()) request->setUserData(std::move(userData));
  return request;
}

// Waits, without running the main queue, until the connection's worker has
// ended: what the ended run posted stays unheard.
bool waitUntilWorkerGone(const KWXPCServiceConnection& connection) {
  for (int i = 0; i < 2000 && connection.dataConnection()->hasThread(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return !connection.dataConnection()->hasThread();
}

// A client service connection to a server the test plays on a raw socket,
// with the answers to its requests recorded. With a center, it also serves
// its server's requests.
struct RawServerClient {
  RawListener listener;
  std::shared_ptr<KWXPCServiceConnection> connection;
  std::shared_ptr<ClientRecorder> recorder = std::make_shared<ClientRecorder>();
  std::optional<RawSocket> peer;
  std::vector<Answer> answers;

  explicit RawServerClient(std::shared_ptr<KWXPCServiceCenter> center = nullptr)
      : connection(center ? KWXPCServiceConnection::make(
                                std::make_shared<KWXPCClientConnection>("127.0.0.1", listener.port()),
                                std::move(center))
                          : KWXPCClientServiceConnection::connectionWithHostname("127.0.0.1", listener.port())) {}

  // Starts the connection and takes it on the raw end.
  bool connect() {
    connection->setDelegate(recorder);
    connection->start();
    if (!spinUntil([&] { return recorder->has("start"); })) return false;
    peer = listener.accept();
    return peer.has_value();
  }
  void request() {
    connection->performRequest(makeRequest("EchoService", "Echo"),
                               [this](auto response, auto error) { answers.push_back({response, error}); });
  }
  // Stops the connection and waits until its worker has ended.
  bool stop() {
    connection->stop();
    return spinUntil([&] { return recorder->has("stop") && !connection->dataConnection()->hasThread(); });
  }
};

// A running server with the echo provider and the test provider.
struct Server {
  std::shared_ptr<TestProvider> provider = std::make_shared<TestProvider>();
  std::shared_ptr<KWXPCConnectionManager> manager = KWXPCConnectionManager::make();
  std::shared_ptr<ManagerRecorder> recorder = std::make_shared<ManagerRecorder>();
  std::uint16_t port = 0;

  // Providers and delegate are in place before listening starts, so the first client finds them
  // and its opening is recorded.
  Server() {
    manager->serviceCenter()->registerProvider(std::make_shared<KWXPCEchoServiceProvider>());
    manager->serviceCenter()->registerProvider(provider);
    manager->setDelegate(recorder);
    platform::Error error;
    EXPECT_TRUE(manager->startListenOnPort(0, &error)) << error.description();
    // The server was asked for port 0, so the real number comes from the listener.
    port = manager->connectionListener()->port();
  }
  ~Server() {
    // Every connection the server had goes away once its posted work has run.
    std::vector<std::weak_ptr<void>> connections;
    // Weak references let the destructor watch the connections without keeping them alive. Holding
    // them as void allows service and data connections in one list. Connections that a test has
    // already cleared from the recorder are not watched.
    for (const auto& connection : recorder->opened) {
      connections.push_back(connection);
      connections.push_back(connection->dataConnection());
    }
    // Tests may have stopped the manager before; a second stop does nothing.
    manager->stop();
    EXPECT_TRUE(spinUntil([&] { return manager->serviceConnections().empty(); }));
    // The recorder's own shares have to go before the wait below, or the weak references would
    // never expire.
    recorder->opened.clear();
    recorder->closed.clear();
    // Blocks posted to the main queue can still hold a connection, so the run loop must turn until
    // they have run. Otherwise one of them could run after the test has ended.
    EXPECT_TRUE(spinUntil([&] {
      return std::all_of(connections.begin(), connections.end(), [](auto& c) { return c.expired(); });
    }));
  }
};

struct Client {
  std::shared_ptr<KWXPCClientServiceConnection> connection;
  std::shared_ptr<ClientRecorder> recorder = std::make_shared<ClientRecorder>();
  std::vector<Answer> answers;

  // The delegate is set before start so that the start event cannot be missed, and the constructor
  // returns once the connection is up.
  explicit Client(std::uint16_t port) : connection(KWXPCClientServiceConnection::connectionWithHostname("127.0.0.1", port)) {
    connection->setDelegate(recorder);
    connection->start();
    EXPECT_TRUE(spinUntil([&] { return recorder->has("start"); }));
  }
  // The order matters: stop first, then wait for the thread to end, then until no posted block
  // holds either connection. The completions passed in request() capture this object, so none may
  // still be on its way when the destructor returns.
  ~Client() {
    connection->stop();
    EXPECT_TRUE(spinUntil([&] { return !connection->dataConnection()->hasThread(); }));
    EXPECT_TRUE(transport_testing::spinUntilSoleOwner(connection));
    EXPECT_TRUE(transport_testing::spinUntilSoleOwner(connection->dataConnection()));
  }
  void request(const std::shared_ptr<KWXPCServiceRequest>& request) {
    connection->performRequest(request, [this](std::shared_ptr<KWXPCServiceResponse> response,
                                               std::optional<platform::Error> error) {
      answers.push_back({std::move(response), std::move(error)});
    });
  }
  // Counts the answers since the list was last cleared, including those that arrived before the
  // call.
  bool waitForAnswers(std::size_t count) {
    return spinUntil([&] { return answers.size() >= count; });
  }
};

// A raw peer is used so that the numbers can be read as they stand in the frame.
TEST(KWXPCConnectionManagerTest, AnswersCarryTheServersOwnNumberAndTheRequestsNumber) {
  Server server;
  auto peer = RawSocket::connectTo("127.0.0.1", server.port);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(peer.writeAll(platform::testing::frame(R"({"MsgVersion":"1.0","MsgId":1,"MsgType":"Request",
      "Content":{"ProviderId":"EchoService","KWXPCOperationIdentifier":"Echo","UserData":42}})")));
  // The server works on the main run loop, so a blocking read on this thread would wait for an
  // answer that could not be produced.
  auto answer = transport_testing::readFrameWhileSpinning(peer);
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer["MsgType"], "Response");
  // This is the server's own count for the connection, and its answer is the first message it
  // sends there. It equals the request's number by coincidence; ResponseToMsgId is the field that
  // links the two.
  EXPECT_EQ(answer["MsgId"], 1);
  EXPECT_EQ(answer["ResponseToMsgId"], 1);
  EXPECT_EQ(answer["Content"]["UserData"], 42);
  ASSERT_TRUE(spinUntil([&] { return server.recorder->opened.size() == 1; }));
  EXPECT_EQ(server.manager->serviceConnections().size(), 1u);
}

TEST(KWXPCConnectionManagerTest, ClientsGetAnswersAndErrorAnswersWithTheirUserInfo) {
  Server server;
  Client client(server.port);

  struct Case {
    const char* name;
    std::shared_ptr<KWXPCServiceRequest> request;
    // Empty when the answer should succeed; otherwise the error as the client should see it after
    // it has crossed the connection.
    std::optional<platform::Error> error;
    nlohmann::json userData;
  };
  const Case cases[] = {
      {"echo", makeRequest("EchoService", "Echo", {{"text", "hi"}}), std::nullopt, {{"text", "hi"}}},
      {"unknown provider", makeRequest("NoSuchService", "Echo"), KWXPCUnknownServiceProviderError(), nullptr},
      {"unlisted operation", makeRequest("EchoService", "copy"), KWXPCOperationNotSupportedError("copy"), nullptr},
      {"provider error", makeRequest("TestService", "fail"), TestProvider::failure(), nullptr},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Starts each case with an empty list, so that index 0 is the answer to this case's request.
    client.answers.clear();
    client.request(testCase.request);
    ASSERT_TRUE(client.waitForAnswers(1));
    const Answer& answer = client.answers[0];
    // Holds even for "fail", where the provider passed a null response: what the client gets is
    // made from the received message.
    ASSERT_NE(answer.response, nullptr);
    EXPECT_EQ(answer.error, testCase.error);
    if (testCase.error) {
      EXPECT_FALSE(answer.response->providerIdentifier().has_value()) << "an error answer has empty content";
    } else {
      EXPECT_EQ(answer.response->userData().value_or(nullptr), testCase.userData);
    }
  }
  // Error answers settle a request just as normal ones do, so after four answers nothing is left
  // waiting.
  EXPECT_TRUE(client.connection->pendingMessages().empty());
  // Index 2 is the unlisted operation; the row order in the table matters here.
  const auto& unlisted = cases[2].error->userInfo();
  EXPECT_EQ(unlisted["NSLocalizedFailureReason"], "Operation 'copy' is not supported.");
  EXPECT_EQ(unlisted["OperationIdentifier"], "copy");
}

// A request whose provider runs out of memory ends its own connection with
// an Error line; the server goes on serving the others.
TEST(KWXPCConnectionManagerTest, ARequestThatCannotBeServedClosesOnlyItsConnection) {
  platform::testing::LogCapture log;
  Server server;
  Client failing(server.port);
  Client other(server.port);
  failing.request(makeRequest("TestService", "throw"));
  ASSERT_TRUE(failing.waitForAnswers(1));
  EXPECT_EQ(failing.answers[0].error, KWXPCConnectionClosingError());
  EXPECT_TRUE(spinUntil([&] { return failing.recorder->has("stop"); }));
  EXPECT_TRUE(log.containsFragment("Cannot serve a request: std::bad_alloc; closing connection"));
  other.request(makeRequest("EchoService", "Echo", "still here"));
  ASSERT_TRUE(other.waitForAnswers(1));
  EXPECT_EQ(other.answers[0].response->userData(), nlohmann::json("still here"));
}

TEST(KWXPCConnectionManagerTest, AnswersOutOfOrderReachTheirOwnRequesters) {
  Server server;
  Client client(server.port);
  client.request(makeRequest("TestService", "later", "first"));
  client.request(makeRequest("TestService", "later", "second"));
  // Both requests must have arrived before answer(1) indexes the list. They travel over one
  // connection, so held[0] is "first" and held[1] is "second".
  ASSERT_TRUE(spinUntil([&] { return server.provider->held.size() == 2; }));
  server.provider->answer(1);
  ASSERT_TRUE(client.waitForAnswers(1));
  server.provider->answer(0);
  ASSERT_TRUE(client.waitForAnswers(2));
  // The list is in order of arrival, so the request that was answered first comes first although
  // it was sent second.
  EXPECT_EQ(client.answers[0].response->userData(), nlohmann::json("second"));
  EXPECT_EQ(client.answers[1].response->userData(), nlohmann::json("first"));
  EXPECT_FALSE(client.answers[0].error.has_value());
  EXPECT_TRUE(client.connection->pendingMessages().empty());
}

TEST(KWXPCConnectionManagerTest, StrayAnswersAndUnknownTypesAreLoggedAndIgnored) {
  transport_testing::LogLevel level(KWXPCLogLevelWarning);
  platform::testing::LogCapture log;
  RawServerClient client;
  ASSERT_TRUE(client.connect());
  auto& connection = client.connection;
  auto& peer = client.peer;
  auto& answers = client.answers;
  client.request();
  EXPECT_EQ(readFrame(*peer)["MsgId"], 1);
  ASSERT_TRUE(spinUntil([&] { return connection->pendingMessages().size() == 1; }));

  for (const char* stray : {
           R"({"MsgVersion":"1.0","MsgId":1,"ResponseToMsgId":99,"MsgType":"Response"})",
           R"({"MsgVersion":"1.0","MsgId":2,"ResponseToMsgId":98,"MsgType":"ResponseError","ErrorCode":5})",
           R"({"MsgVersion":"1.0","MsgId":3,"ResponseToMsgId":1,"MsgType":"Bogus"})",
           R"({"MsgVersion":"1.0","MsgId":4,"ResponseToMsgId":1,"MsgType":"Response","Content":{"UserData":"mine"}})",
       }) {
    ASSERT_TRUE(peer->writeAll(platform::testing::frame(stray)));
  }
  ASSERT_TRUE(spinUntil([&] { return answers.size() == 1; }));
  EXPECT_EQ(answers[0].response->userData(), nlohmann::json("mine"));
  EXPECT_TRUE(log.containsFragment("[*Warning*] KWXPCClientServiceConnection: Received response without "
                                   "matching request: "));
  EXPECT_TRUE(log.containsFragment(", will ignore it"));
  EXPECT_TRUE(log.containsFragment("[*Warning*] KWXPCClientServiceConnection: Received error message without "
                                   "matching request: "));
  EXPECT_TRUE(log.contains("[**Error**] KWXPCClientServiceConnection: Unsupported message type: 0"));
  EXPECT_TRUE(connection->isConnectionOpen());

  ASSERT_TRUE(client.stop());
  EXPECT_TRUE(transport_testing::spinUntilSoleOwner(connection));
  EXPECT_EQ(answers.size(), 1u) << "answered requests are not completed again";
}

// A peer's error answer without its code still fails the request.
TEST(KWXPCConnectionManagerTest, AnErrorAnswerWithoutItsCodeIsAnError) {
  RawServerClient client;
  ASSERT_TRUE(client.connect());
  client.request();
  EXPECT_EQ(readFrame(*client.peer)["MsgId"], 1);
  ASSERT_TRUE(client.peer->writeAll(platform::testing::frame(
      R"({"MsgVersion":"1.0","MsgId":1,"ResponseToMsgId":1,"MsgType":"ResponseError"})")));
  ASSERT_TRUE(spinUntil([&] { return client.answers.size() == 1; }));
  ASSERT_TRUE(client.answers[0].error.has_value()) << "an error answer was taken for a success";
  EXPECT_EQ(client.answers[0].error->domain(), KWXPCErrorDomain);
  ASSERT_TRUE(client.stop());
}

// A client serves no requests: those its server sends are dropped
// unanswered, and more of them than may wait must not keep it from reading
// the answer to its own.
TEST(KWXPCConnectionManagerTest, RequestsToAClientAreDroppedAndItsAnswersStillCome) {
  RawServerClient client;
  ASSERT_TRUE(client.connect());
  auto& connection = client.connection;
  auto& peer = client.peer;
  auto& answers = client.answers;

  platform::testing::Bytes requests;
  for (std::size_t i = 1; i <= KWXPCDefaultMaximumWaitingRequests + 1; ++i) {
    auto frame = platform::testing::frame(R"({"MsgVersion":"1.0","MsgId":)" + std::to_string(i) +
                                          R"(,"MsgType":"Request","Content":{}})");
    requests.insert(requests.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(peer->writeAll(requests));
  client.request();
  auto sent = readFrame(*peer);
  EXPECT_EQ(sent["MsgType"], "Request") << "the first frame from the client is its own request";
  ASSERT_TRUE(peer->writeAll(platform::testing::frame(
      R"({"MsgVersion":"1.0","MsgId":99,"ResponseToMsgId":)" + sent["MsgId"].dump() +
      R"(,"MsgType":"Response","Content":{"UserData":"answer"}})")));
  ASSERT_TRUE(spinUntil([&] { return answers.size() == 1; }));
  EXPECT_FALSE(answers[0].error.has_value());
  EXPECT_EQ(answers[0].response->userData(), nlohmann::json("answer"));
  EXPECT_TRUE(peer->staysSilent(std::chrono::milliseconds(50))) << "a request to a client is answered";

  ASSERT_TRUE(client.stop());
  EXPECT_TRUE(transport_testing::spinUntilSoleOwner(connection));
}

// A start from the failure handler, once the failed run's worker is gone,
// begins the next run at once. What the old run posted after its failure
// (its stop) must not reach the new run: the owner would hear "stop" while
// the new run connects, and the request made right after the start would be
// failed although the new run sends it.
TEST(KWXPCConnectionManagerTest, ARestartFromTheFailureHandlerIsNotEndedByTheOldRun) {
  struct Restarter : ClientRecorder {
    int port = 0;
    std::unique_ptr<RawListener> listener;
    std::vector<Answer> answers;
    void connectionDidFail(const std::shared_ptr<KWXPCServiceConnection>& connection,
                           const platform::Error& error) override {
      ClientRecorder::connectionDidFail(connection, error);
      if (listener) return;
      // The old run's worker has ended (as it usually has by now), so the
      // start below does not wait for it.
      waitUntilWorkerGone(*connection);
      events.push_back("restart");
      listener = std::make_unique<RawListener>(false, port);
      connection->start();
      connection->performRequest(makeRequest("EchoService", "Echo"),
                                 [this](auto response, auto error) { answers.push_back({response, error}); });
    }
  };
  auto recorder = std::make_shared<Restarter>();
  recorder->port = platform::testing::unusedLoopbackPort();
  auto connection = KWXPCClientServiceConnection::connectionWithHostname("127.0.0.1", recorder->port);
  connection->setDelegate(recorder);
  connection->start();
  ASSERT_TRUE(spinUntil([&] { return recorder->has("start") || !recorder->answers.empty(); }));
  ASSERT_TRUE(recorder->listener);
  auto peer = recorder->listener->accept();
  ASSERT_TRUE(peer.has_value());
  auto sent = readFrame(*peer);
  ASSERT_EQ(sent["MsgType"], "Request");
  ASSERT_TRUE(peer->writeAll(platform::testing::frame(
      R"({"MsgVersion":"1.0","MsgId":1,"ResponseToMsgId":)" + sent["MsgId"].dump() +
      R"(,"MsgType":"Response","Content":{"UserData":"answer"}})")));
  ASSERT_TRUE(spinUntil([&] { return !recorder->answers.empty(); }));
  EXPECT_FALSE(recorder->answers[0].error.has_value())
      << "error " << (recorder->answers[0].error ? recorder->answers[0].error->code() : 0);
  EXPECT_EQ(recorder->events,
            (std::vector<std::string>{"fail " + std::to_string(ECONNREFUSED), "restart", "start"}));

  connection->stop();
  ASSERT_TRUE(spinUntil([&] { return recorder->has("stop") && !connection->dataConnection()->hasThread(); }));
  EXPECT_TRUE(transport_testing::spinUntilSoleOwner(connection));
}

// A restart once the old worker has ended but before the main queue has
// heard the old run end (its notices are then dropped): the request the old
// run left waiting ends with it, and the new run's answer (numbered afresh)
// reaches the new request, not the old one. The old run either ended by the
// owner's stop after its start was heard, or by its peer before anything of
// it was heard. The main queue is not run between the two runs.
TEST(KWXPCConnectionManagerTest, ARestartEndsTheRequestsOfTheRunBefore) {
  for (bool startHeard : {true, false}) {
    SCOPED_TRACE(startHeard ? "stopped by the owner" : "closed by the peer, nothing heard");
    RawServerClient client;
    if (startHeard) {
      ASSERT_TRUE(client.connect());
    } else {
      client.connection->setDelegate(client.recorder);
      client.connection->start();
      client.peer = client.listener.accept();
      ASSERT_TRUE(client.peer.has_value());
    }
    client.request();
    EXPECT_EQ(readFrame(*client.peer)["MsgId"], 1);
    if (startHeard) {
      client.connection->stop();
    } else {
      client.peer->close();
    }
    ASSERT_TRUE(waitUntilWorkerGone(*client.connection));
    client.connection->start();
    std::vector<Answer> later;
    client.connection->performRequest(makeRequest("EchoService", "Echo"),
                                      [&](auto response, auto error) { later.push_back({response, error}); });

    auto peer = client.listener.accept();
    ASSERT_TRUE(peer.has_value());
    ASSERT_EQ(readFrame(*peer)["MsgId"], 1);
    ASSERT_TRUE(peer->writeAll(platform::testing::frame(
        R"({"MsgVersion":"1.0","MsgId":1,"ResponseToMsgId":1,"MsgType":"Response","Content":{"UserData":"new"}})")));
    ASSERT_TRUE(spinUntil([&] { return later.size() == 1 && client.answers.size() == 1; }))
        << "answers to the new request: " << later.size() << ", to the old one: " << client.answers.size();
    EXPECT_FALSE(later[0].error.has_value());
    EXPECT_EQ(later[0].response->userData(), nlohmann::json("new"));
    ASSERT_TRUE(client.answers[0].error.has_value()) << "the new run's answer went to the old request";
    EXPECT_EQ(*client.answers[0].error, KWXPCConnectionClosingError());
    ASSERT_TRUE(client.stop());
  }
}

// The owner's stop and start in one turn of the main queue: the start waits
// for the stopped run to end, and a new run begins. What the stopped run
// left waiting ends with it.
TEST(KWXPCConnectionManagerTest, AStartRightAfterAStopBeginsANewRun) {
  RawServerClient client;
  ASSERT_TRUE(client.connect());
  client.request();
  EXPECT_EQ(readFrame(*client.peer)["MsgId"], 1);
  client.connection->stop();
  client.connection->start();
  ASSERT_TRUE(spinUntil([&] { return client.recorder->count("start") == 2; }))
      << "no new run after the stop: " << ::testing::PrintToString(client.recorder->events);
  // The stop goes unheard only when the stopped run was over before the
  // start (a new run drops the old run's notices).
  const auto& events = client.recorder->events;
  EXPECT_TRUE(events == (std::vector<std::string>{"start", "stop", "start"}) ||
              events == (std::vector<std::string>{"start", "start"}))
      << ::testing::PrintToString(events);
  ASSERT_EQ(client.answers.size(), 1u);
  EXPECT_EQ(client.answers[0].error, KWXPCConnectionClosingError());

  auto peer = client.listener.accept();
  ASSERT_TRUE(peer.has_value());
  client.request();
  ASSERT_EQ(readFrame(*peer)["MsgId"], 1);
  ASSERT_TRUE(peer->writeAll(platform::testing::frame(
      R"({"MsgVersion":"1.0","MsgId":1,"ResponseToMsgId":1,"MsgType":"Response","Content":{"UserData":"new"}})")));
  ASSERT_TRUE(spinUntil([&] { return client.answers.size() == 2; }));
  EXPECT_FALSE(client.answers[1].error.has_value());
  ASSERT_TRUE(client.stop());
}

// A connection that serves a center, started again after its peer closed,
// once the main queue has heard the end or before (the old run's notices are
// then dropped). The new peer hears each of the center's notices once, and
// not the answer to the old run's request: its own request, of the same
// number, gets its own answer.
TEST(KWXPCConnectionManagerTest, ARestartedConnectionServesTheNewPeerAlone) {
  const auto request = [](const std::string& userData) {
    return platform::testing::frame(R"({"MsgVersion":"1.0","MsgId":1,"MsgType":"Request","Content":)"
                                    R"({"ProviderId":"TestService","KWXPCOperationIdentifier":"later",)"
                                    R"("UserData":")" + userData + R"("}})");
  };
  for (bool endHeard : {true, false}) {
    SCOPED_TRACE(endHeard ? "end heard before the restart" : "restarted before the end was heard");
    auto provider = std::make_shared<TestProvider>();
    auto center = std::make_shared<KWXPCServiceCenter>();
    center->registerProvider(provider);
    RawServerClient client(center);
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.peer->writeAll(request("old")));
    ASSERT_TRUE(spinUntil([&] { return provider->held.size() == 1; }));
    client.peer->close();
    if (endHeard) {
      ASSERT_TRUE(spinUntil([&] { return client.recorder->has("stop"); }));
    }
    ASSERT_TRUE(waitUntilWorkerGone(*client.connection));
    client.connection->start();
    ASSERT_TRUE(spinUntil([&] { return client.recorder->count("start") == 2; }));
    auto peer = client.listener.accept();
    ASSERT_TRUE(peer.has_value());
    ASSERT_TRUE(peer->writeAll(request("new")));
    ASSERT_TRUE(spinUntil([&] { return provider->held.size() == 2; }));

    provider->answer(0);
    provider->answer(1);
    provider->notify({{"beat", 1}});
    auto answer = readFrame(*peer);
    EXPECT_EQ(answer["MsgType"], nlohmann::json("Response"));
    EXPECT_EQ(answer["ResponseToMsgId"], 1);
    EXPECT_EQ(answer["Content"]["UserData"], nlohmann::json("new")) << "the old run's answer went to the new peer";
    EXPECT_EQ(readFrame(*peer)["MsgType"], nlohmann::json("Notification"));
    EXPECT_TRUE(peer->staysSilent(std::chrono::milliseconds(50))) << "more than one answer or notice";
    ASSERT_TRUE(client.stop());
    EXPECT_EQ(center->observerCount(), 0u);
  }
}

// A start from the start handler of a run whose peer has already gone begins
// a new run at once. The connection must be in the center once, for the new
// run alone, so that each notice reaches the new peer once.
TEST(KWXPCConnectionManagerTest, AStartFromTheStartHandlerOfAnEndedRunJoinsTheCenterOnce) {
  struct Restarter : ClientRecorder {
    std::shared_ptr<KWXPCServiceConnection> connection;
    bool restarted = false;
    void connectionDidStart(const std::shared_ptr<KWXPCServiceConnection>& c) override {
      ClientRecorder::connectionDidStart(c);
      if (restarted) return;
      restarted = true;
      c->start();
    }
  };
  auto provider = std::make_shared<TestProvider>();
  auto center = std::make_shared<KWXPCServiceCenter>();
  center->registerProvider(provider);
  RawServerClient client(center);
  auto recorder = std::make_shared<Restarter>();
  client.connection->setDelegate(recorder);
  client.connection->start();
  auto first = client.listener.accept();
  ASSERT_TRUE(first.has_value());
  first->close();
  ASSERT_TRUE(waitUntilWorkerGone(*client.connection));
  ASSERT_TRUE(spinUntil([&] { return recorder->count("start") == 2; }))
      << ::testing::PrintToString(recorder->events);
  auto peer = client.listener.accept();
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(center->observerCount(), 1u) << "joined the center more than once";
  provider->notify({{"beat", 1}});
  EXPECT_EQ(readFrame(*peer)["MsgType"], nlohmann::json("Notification"));
  EXPECT_TRUE(peer->staysSilent(std::chrono::milliseconds(50))) << "the notice went out twice";
  client.connection->setDelegate({});
  client.connection->stop();
  ASSERT_TRUE(spinUntil([&] { return !client.connection->dataConnection()->hasThread(); }));
  EXPECT_EQ(center->observerCount(), 0u);
}

TEST(KWXPCConnectionManagerTest, NotificationsFanOutToEveryClientInStartOrder) {
  transport_testing::LogLevel level(KWXPCLogLevelDebug);
  platform::testing::LogCapture log;
  Server server;
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t index = 0; index < 3; ++index) {
    clients.push_back(std::make_unique<Client>(server.port));
    // Waiting before the next client connects keeps the server's connections in the same order as
    // the clients.
    ASSERT_TRUE(spinUntil([&] { return server.recorder->opened.size() == index + 1; }));
    // Client k asks k + 1 times, so that server connection k numbers the
    // notification k + 2: the numbers then show the order of sending.
    for (std::size_t n = 0; n <= index; ++n) clients.back()->request(makeRequest("EchoService", "Echo", 1));
    ASSERT_TRUE(clients.back()->waitForAnswers(index + 1));
  }
  // Drops the lines of the echo exchanges, so that the scan below starts with the notification.
  log.clear();
  server.provider->notify({{"beat", 1}});
  for (auto& client : clients) {
    ASSERT_TRUE(spinUntil([&] { return client->recorder->notifications.size() == 1; }));
    EXPECT_EQ(client->recorder->notifications[0]->notificationName(), "Ping");
    EXPECT_EQ(client->recorder->notifications[0]->providerIdentifier(), "TestService");
    EXPECT_EQ(client->recorder->notifications[0]->userData(), nlohmann::json({{"beat", 1}}));
  }
  std::vector<int> order;
  // The opening quote keeps the pattern from matching inside "ResponseToMsgId", and the space
  // after the colon is the way the written JSON is laid out.
  const std::regex number("\"MsgId\": ([0-9]+)");
  for (const auto& line : log.lines()) {
    std::smatch match;
    // Clients log in the same process, so lines are picked by the server connection's name as well
    // as by the message type.
    if (line.find("KWXPCServerConnection: Send message:") != std::string::npos &&
        line.find("\"Notification\"") != std::string::npos && std::regex_search(line, match, number)) {
      order.push_back(std::stoi(match[1]));
    }
  }
  // The first connection has sent one echo answer, so its notification is number 2; the next ones
  // have sent two and three, giving 3 and 4. Any other order of sending would permute these
  // numbers.
  EXPECT_EQ(order, (std::vector<int>{2, 3, 4}));
}

TEST(KWXPCConnectionManagerTest, StoppingTheServerClosesEveryConnectionAndEndsWaitingRequests) {
  platform::testing::LogCapture log;
  auto server = std::make_unique<Server>();
  Client first(server->port);
  Client second(server->port);
  ASSERT_TRUE(spinUntil([&] { return server->recorder->opened.size() == 2; }));
  first.request(makeRequest("TestService", "later", "never answered in time"));
  first.request(makeRequest("TestService", "later", "nor this one"));
  // The requests must have reached the provider before the stop, or there would be no completions
  // to call afterwards.
  ASSERT_TRUE(spinUntil([&] { return server->provider->held.size() == 2; }));

  server->manager->stop();
  EXPECT_FALSE(server->manager->isRunning());
  // Checked before the run loop turns again: the port closes inside stop(), while the connections
  // finish closing later on the main run loop.
  EXPECT_FALSE(RawSocket::connectTo("127.0.0.1", server->port).valid()) << "listening ends at once";
  ASSERT_TRUE(spinUntil([&] {
    return server->manager->serviceConnections().empty() && first.recorder->has("stop") &&
           second.recorder->has("stop");
  }));
  EXPECT_EQ(server->recorder->closed.size(), 2u);

  // Each waiting requester hears once that its request ended.
  ASSERT_TRUE(first.waitForAnswers(2));
  for (const auto& answer : first.answers) {
    ASSERT_TRUE(answer.error.has_value());
    EXPECT_EQ(*answer.error, KWXPCConnectionClosingError());
  }

  // An answer for a closed connection that still exists (the test's
  // recorder holds it) is refused and logged...
  log.clear();
  // The provider still holds its completions after the stop and may call them; the failure to send
  // is logged and does not come back to the provider.
  server->provider->answer(0);
  ASSERT_TRUE(spinUntil([&] {
    return log.containsFragment("[**Error**] KWXPCServiceConnection: Failed to send message: ");
  }));
  EXPECT_TRUE(log.containsFragment("Error: Error Domain=KWXPCErrorDomain Code=102"));
  // ...and one for a connection that is gone is dropped without a line.
  server->recorder->opened.clear();
  server->recorder->closed.clear();
  log.clear();
  server->provider->answer(1);
  // The absence of a line cannot be waited for, so the run loop turns for a fixed time to let any
  // posted work run before the log is checked.
  platform::testing::spinMainRunLoopFor(std::chrono::milliseconds(50));
  EXPECT_TRUE(log.lines().empty());
  // The late answers reach no client: each request was completed once, with the closing error.
  EXPECT_EQ(first.answers.size(), 2u);
}

// A requester hears exactly once however its request ends: by the answer,
// or by the send error of a connection that has stopped.
TEST(KWXPCConnectionManagerTest, ARequestIsAnsweredOnceByItsAnswerOrItsSendError) {
  Server server;
  Client client(server.port);
  client.request(makeRequest("EchoService", "Echo", "first"));
  ASSERT_TRUE(client.waitForAnswers(1));
  client.connection->stop();
  ASSERT_TRUE(spinUntil([&] { return client.recorder->has("stop"); }));
  client.request(makeRequest("EchoService", "Echo", "after stop"));
  ASSERT_TRUE(client.waitForAnswers(2));
  platform::testing::spinMainRunLoopFor(std::chrono::milliseconds(50));
  ASSERT_EQ(client.answers.size(), 2u);
  EXPECT_FALSE(client.answers[0].error.has_value());
  ASSERT_TRUE(client.answers[0].response);
  EXPECT_EQ(*client.answers[0].response->userData(), "first");
  ASSERT_TRUE(client.answers[1].error.has_value());
  EXPECT_EQ(*client.answers[1].error, KWXPCConnectionNotOpenError());
  EXPECT_FALSE(client.answers[1].response);

  // Stopped while still connecting: the unsent request fails, and the stop
  // that follows finds it answered already.
  auto starting = KWXPCClientServiceConnection::connectionWithHostname("127.0.0.1", server.port);
  std::vector<std::optional<platform::Error>> errors;
  starting->start();
  starting->performRequest(makeRequest("EchoService", "Echo", "unsent"),
                           [&](auto, std::optional<platform::Error> error) { errors.push_back(error); });
  starting->stop();
  ASSERT_TRUE(spinUntil([&] { return !errors.empty() && !starting->dataConnection()->hasThread(); }));
  platform::testing::spinMainRunLoopFor(std::chrono::milliseconds(50));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].has_value());

  // Never connects: the failure arrives before the unsent request's send
  // completion, and the request still ends as that send does, with error 100
  // and the refusal under it.
  auto refused = std::make_shared<transport_testing::GatedClientConnection>(
      "127.0.0.1", platform::testing::unusedLoopbackPort());
  auto refusing = KWXPCServiceConnection::make(refused, nullptr);
  std::vector<std::optional<platform::Error>> refusals;
  refusing->start();
  refusing->performRequest(makeRequest("EchoService", "Echo", "refused"),
                           [&](auto, std::optional<platform::Error> error) { refusals.push_back(error); });
  refused->gate.set_value();
  ASSERT_TRUE(spinUntil([&] { return !refusals.empty() && !refused->hasThread(); }));
  platform::testing::spinMainRunLoopFor(std::chrono::milliseconds(50));
  ASSERT_EQ(refusals.size(), 1u);
  ASSERT_TRUE(refusals[0].has_value());
  EXPECT_EQ(refusals[0]->domain(), KWXPCErrorDomain);
  EXPECT_EQ(refusals[0]->code(), KWXPCErrorCantConnect);
  EXPECT_EQ(refusals[0]->localizedDescription(), "Connection could not be established");
  ASSERT_NE(refusals[0]->underlyingError(), nullptr);
  EXPECT_EQ(refusals[0]->underlyingError()->code(), ECONNREFUSED);
}

TEST(KWXPCConnectionManagerTest, StartFailuresAndStartingTwice) {
  transport_testing::LogLevel level(KWXPCLogLevelInfo);
  platform::testing::LogCapture log;
  // Holds a port for the whole test, so the first start is sure to fail at the bind.
  RawListener holder;
  auto manager = KWXPCConnectionManager::make();
  platform::Error error;
  EXPECT_FALSE(manager->startListenOnPort(static_cast<std::uint16_t>(holder.port()), &error));
  EXPECT_EQ(error.code(), KWXPCErrorIPv4BindFailed);
  EXPECT_FALSE(manager->isRunning());
  EXPECT_TRUE(log.containsFragment("[**Error**] KWXPCConnectionManager: Failed start listening on port: " +
                                   std::to_string(holder.port()) + ". Error: Error Domain=KWXPCErrorDomain Code=3"));

  // The failed start leaves the manager usable, and the same object starts on another port.
  ASSERT_TRUE(manager->startListenOnPort(0, &error));
  // The line names the port that was asked for, not the one the system chose.
  EXPECT_TRUE(log.contains("[Info] KWXPCConnectionManager: Start listening on port: 0"));
  log.clear();
  // A second start returns false and logs nothing, unlike a start that fails.
  EXPECT_FALSE(manager->startListenOnPort(0, &error));
  EXPECT_TRUE(log.lines().empty());
  manager->stop();
  EXPECT_TRUE(log.contains("[Info] KWXPCConnectionManager: Stop"));
  manager->stop();
  // The one line is from the first stop; the log was cleared after the start.
  EXPECT_EQ(log.lines().size(), 1u) << "stopping an idle manager does nothing";
}

TEST(KWXPCClientServiceConnectionTest, DefaultConnectionGoesToTheAgentsPort) {
  // Making a connection does not open it, so nothing has to listen on the default port for these
  // checks.
  auto connection = KWXPCClientServiceConnection::connection();
  auto client = std::dynamic_pointer_cast<KWXPCClientConnection>(connection->dataConnection());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->hostname(), "127.0.0.1");
  EXPECT_EQ(client->port(), 51879);
  EXPECT_EQ(connection->serviceCenter(), nullptr);
  EXPECT_FALSE(connection->isStarting());

  // Tests and programs with a server elsewhere move the default.
  Server server;
  // The default is shared by the whole process and is taken when connection() is called. So it can
  // be put back right after, before later tests see it, and the new connection still goes to the
  // test server.
  KWXPCClientServiceConnection::setDefaultPort(server.port);
  auto moved = KWXPCClientServiceConnection::connection();
  KWXPCClientServiceConnection::setDefaultPort(KWXPCDefaultPort);
  auto recorder = std::make_shared<ClientRecorder>();
  moved->setDelegate(recorder);
  moved->start();
  // Waiting for the server's side too shows that the connection reached this server and not
  // something else on the machine.
  ASSERT_TRUE(spinUntil([&] { return recorder->has("start") && server.recorder->opened.size() == 1; }));
  moved->stop();
  ASSERT_TRUE(spinUntil([&] { return recorder->has("stop") && !moved->dataConnection()->hasThread(); }));
  // The recorder and the server are destroyed when the test ends, so no posted block may still
  // hold the connection by then.
  EXPECT_TRUE(transport_testing::spinUntilSoleOwner(moved));
}

}  // namespace
