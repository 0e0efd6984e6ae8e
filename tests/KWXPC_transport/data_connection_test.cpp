// Data connections with their worker threads, against a raw peer that reads
// and writes exact frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DataConnectionTesting.h"
#include "KWXPC/KWXPCClientConnection.h"
#include "KWXPC/KWXPCErrors.h"
#include "KWXPC/KWXPCServerConnection.h"
#include "TransportTesting.h"
#include "platform/DispatchQueue.h"
#include "platform/testing/LogCapture.h"

namespace {

using platform::testing::RawListener;
using platform::testing::RawSocket;
using transport_testing::ConnectionRecorder;
using transport_testing::GatedClientConnection;
using transport_testing::join;
using transport_testing::readFrame;
using transport_testing::requestMessage;
using transport_testing::spinUntil;

// A server connection over one end of a socket pair; the test is the client.
struct ServerPair {
  RawSocket peer;
  std::shared_ptr<KWXPCServerConnection> connection;
  std::shared_ptr<ConnectionRecorder> recorder = std::make_shared<ConnectionRecorder>();

  ServerPair() {
    auto [end, streams] = RawSocket::makeStreamPair();
    peer = std::move(end);
    connection = std::make_shared<KWXPCServerConnection>(
        std::make_shared<KWXPCStream>(streams.inputStream, streams.outputStream));
    connection->setDelegate(recorder);
  }
  void startAndWaitUntilOpen() {
    connection->start();
    ASSERT_TRUE(spinUntil([&] { return recorder->has("start"); }));
  }
  ~ServerPair() {
    connection->stop();
    EXPECT_TRUE(spinUntil([&] { return !connection->hasThread(); }));
    EXPECT_TRUE(transport_testing::spinUntilSoleOwner(connection));
  }
};

// A client connection to a listener of the test's, which plays the server.
struct ClientPair {
  RawListener listener;
  std::shared_ptr<KWXPCClientConnection> connection =
      std::make_shared<KWXPCClientConnection>("127.0.0.1", listener.port());
  std::shared_ptr<ConnectionRecorder> recorder = std::make_shared<ConnectionRecorder>();

  ClientPair() { connection->setDelegate(recorder); }
  void startAndWaitUntilOpen() {
    connection->start();
    ASSERT_TRUE(spinUntil([&] { return recorder->has("start"); }));
  }
};

// Collects send completions in the order they arrive.
struct Completions {
  std::vector<std::string> outcomes;  // "ok" or "<domain> <code>"
  // Filled in step with outcomes, so the same index in both lists means the same send; it keeps
  // the details that the short text drops. Neither list has a lock: tests read them between spins,
  // so completions have to arrive on the spinning thread.
  std::vector<std::optional<platform::Error>> errors;
  // The block captures this, so the Completions object must outlive every completion still to
  // come; tests therefore declare it before the ServerPair, whose destructor runs first. With tag
  // "first" and error 101 the outcome is "first KWXPCErrorDomain 101"; without a tag and error it
  // is just "ok".
  KWXPCSendCompletionBlock block(std::string tag = {}) {
    return [this, tag](std::optional<platform::Error> error) {
      errors.push_back(error);
      std::string outcome = error ? error->domain() + " " + std::to_string(error->code()) : "ok";
      outcomes.push_back(tag.empty() ? outcome : tag + " " + outcome);
    };
  }
};

TEST(KWXPCDataConnectionTest, MessagesAreNumberedWrittenAndCompletedInOrder) {
  Completions completions;  // outlives the connection's posted completions
  ServerPair pair;
  pair.startAndWaitUntilOpen();
  for (const char* operation : {"one", "two", "three"}) {
    pair.connection->sendMessage(requestMessage(operation), completions.block(operation));
  }
  // Naming std::pair once gives the list its element type, and the other braces convert to it.
  // Numbers count from 1 in the order of the sendMessage calls, so a reordered frame fails on both
  // its number and its operation.
  for (auto [number, operation] : {std::pair{1, "one"}, {2, "two"}, {3, "three"}}) {
    auto json = readFrame(pair.peer);
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(json["MsgId"], number);
    EXPECT_EQ(json["MsgType"], "Request");
    EXPECT_EQ(json["Content"]["KWXPCOperationIdentifier"], operation);
  }
  // Frames reaching the peer do not show that the completions have run, so the test waits for all
  // three before it compares their order.
  ASSERT_TRUE(spinUntil([&] { return completions.outcomes.size() == 3; }));
  EXPECT_EQ(completions.outcomes, (std::vector<std::string>{"one ok", "two ok", "three ok"}));
}

// A block that hears only failures is never called for a frame that is
// written, and once, with the reason, for a send that is refused.
TEST(KWXPCDataConnectionTest, ABlockForFailuresOnlyHearsOnlyOfFailures) {
  Completions completions;  // outlives the connection's posted completions
  ServerPair pair;
  pair.connection->sendMessage(requestMessage("refused"), completions.block("refused"),
                               KWXPCSendCompletionOnFailureOnly);
  pair.startAndWaitUntilOpen();
  for (const char* operation : {"one", "two"}) {
    pair.connection->sendMessage(requestMessage(operation), completions.block(operation),
                                 KWXPCSendCompletionOnFailureOnly);
  }
  // Completions come in order: once the last one's has come, the others'
  // would have come before it.
  pair.connection->sendMessage(requestMessage("last"), completions.block("last"));
  for (const char* operation : {"one", "two", "last"}) {
    EXPECT_EQ(readFrame(pair.peer)["Content"]["KWXPCOperationIdentifier"], operation);
  }
  ASSERT_TRUE(spinUntil([&] { return completions.outcomes.size() >= 2; }));
  platform::testing::spinMainRunLoopFor(std::chrono::milliseconds(20));
  EXPECT_EQ(completions.outcomes,
            (std::vector<std::string>{"refused KWXPCErrorDomain 102", "last ok"}));
}

// A payload the worker cannot make a frame of (here an empty one) fails
// alone: its block hears why, and what is queued behind it goes out.
TEST(KWXPCDataConnectionTest, APayloadThatCannotBeFramedFailsAloneAndTheQueueGoesOn) {
  Completions completions;
  ServerPair pair;
  pair.startAndWaitUntilOpen();
  pair.connection->sendData("", completions.block("empty"));
  pair.connection->sendData(R"({"after":1})", completions.block("after"));
  EXPECT_EQ(readFrame(pair.peer), (nlohmann::json{{"after", 1}}));
  ASSERT_TRUE(spinUntil([&] { return completions.outcomes.size() == 2; }));
  EXPECT_EQ(completions.outcomes, (std::vector<std::string>{
                                      std::string("empty ") + platform::NSPOSIXErrorDomain + " 22",
                                      "after ok"}));
}

// What the socket does not take of a frame at once goes out as space comes,
// whole, and the frames queued behind it after it.
TEST(KWXPCDataConnectionTest, ALargePayloadGoesOutWholeBeforeTheNext) {
  Completions completions;
  ServerPair pair;
  pair.startAndWaitUntilOpen();
  std::string payload(6 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7919) >> 3);
  auto received = std::async(std::launch::async, [&] {
    return pair.peer.readExactly(2 * 16 + payload.size() + 5, std::chrono::seconds(60));
  });
  pair.connection->sendData(payload, completions.block("large"));
  pair.connection->sendData("after", completions.block("after"));
  ASSERT_TRUE(spinUntil([&] { return completions.outcomes.size() == 2; }));
  EXPECT_EQ(completions.outcomes, (std::vector<std::string>{"large ok", "after ok"}));
  EXPECT_TRUE(received.get() == join({platform::testing::frame(payload), platform::testing::frame("after")}));
}

// A peer that answers at once races the sender's completion: its
// completion must come first, because a
// requester only waits for answers to requests it knows were sent.
TEST(KWXPCDataConnectionTest, AnAnswerNeverOvertakesTheCompletionOfItsRequest) {
  constexpr int kRequests = 300;
  ServerPair pair;
  pair.startAndWaitUntilOpen();
  // While this thread runs, it alone uses the peer. It returns on the first failed read or write,
  // so that the join below comes to an end even when the exchange breaks down.
  std::thread answering([&] {
    for (int i = 0; i < kRequests; ++i) {
      auto json = readFrame(pair.peer);
      if (!json.is_object()) return;
      // The answer reuses the request's number as its own MsgId, so the answer to request 7 is
      // recorded as "message 7" and can be matched with "sent 7".
      auto answer = nlohmann::json{{"MsgVersion", "1.0"}, {"MsgId", json["MsgId"]},
                                   {"ResponseToMsgId", json["MsgId"]}, {"MsgType", "Response"}};
      if (!pair.peer.writeAll(platform::testing::frame(answer.dump()))) return;
    }
  });
  // Completions append to the same list that the recorder fills as delegate, which makes the order
  // between the two kinds of event visible.
  std::vector<std::string>& events = pair.recorder->events;
  for (int i = 1; i <= kRequests; ++i) {
    pair.connection->sendMessage(requestMessage("echo"), [&events, i](std::optional<platform::Error> error) {
      events.push_back(error ? "failed " + std::to_string(i) : "sent " + std::to_string(i));
    });
    // Each request waits for its answer before the next is sent, so every round runs the race
    // afresh and the expected order is fully determined.
    if (!spinUntil([&] { return pair.recorder->has("message " + std::to_string(i)); })) {
      // An ASSERT would return here with the thread still joinable, and destroying a joinable
      // std::thread ends the process. Recording the failure and leaving the loop lets the join
      // happen.
      ADD_FAILURE() << "no answer to request " << i;
      break;  // the answering thread gives up after its read times out
    }
  }
  answering.join();
  // The list is "start", "sent 1", "message 1", "sent 2" and so on: 601 entries for 300 requests.
  // An answer overtaking its completion would swap two neighbours.
  std::vector<std::string> expected{"start"};
  for (int i = 1; i <= kRequests; ++i) {
    expected.push_back("sent " + std::to_string(i));
    expected.push_back("message " + std::to_string(i));
  }
  EXPECT_EQ(events, expected);
}

TEST(KWXPCDataConnectionTest, SendingBeforeStartIsRefusedAndUsesUpANumber) {
  Completions completions;  // outlives the connection's posted completions
  ServerPair pair;
  pair.connection->stop();  // never started: nothing happens
  EXPECT_FALSE(pair.connection->hasThread());

  // Kept in a variable because sendMessage writes the number into the message itself, where it can
  // be read even though nothing goes out.
  auto early = requestMessage("early");
  pair.connection->sendMessage(early, completions.block());
  EXPECT_EQ(early->messageIdentifier(), 1u);
  EXPECT_EQ(pair.connection->lastMsgNumber(), 1u);
  // The refusal is reported through the completion block and not by the call, so it has to be
  // waited for like any other outcome.
  ASSERT_TRUE(spinUntil([&] { return completions.errors.size() == 1; }));
  ASSERT_TRUE(completions.errors[0].has_value());
  EXPECT_EQ(*completions.errors[0], KWXPCConnectionNotOpenError());
  EXPECT_TRUE(completions.errors[0]->userInfo().empty());

  pair.startAndWaitUntilOpen();
  pair.connection->sendMessage(requestMessage("first"), completions.block());
  // The refused message had number 1, yet the first one after the start is number 1 again:
  // starting the connection begins the count anew.
  EXPECT_EQ(readFrame(pair.peer)["MsgId"], 1);
}

TEST(KWXPCDataConnectionTest, StartingTwiceRunsOneWorker) {
  // Workers are counted by a log line, so the level is set to debug and the capture begins before
  // the connection exists.
  transport_testing::LogLevel level(KWXPCLogLevelDebug);
  platform::testing::LogCapture log;
  ServerPair pair;
  pair.connection->start();
  // The second call follows without waiting for "start", so it meets a connection that has already
  // been told to start.
  pair.connection->start();
  ASSERT_TRUE(spinUntil([&] { return pair.recorder->has("start"); }));
  int workers = 0;
  for (const auto& line : log.lines()) {
    if (line.find("KWXPCServerConnection: Worker thread started") != std::string::npos) ++workers;
  }
  // Exactly one also guards the count itself: if the log text changed, the count would be zero and
  // the test would fail.
  EXPECT_EQ(workers, 1);
}

TEST(KWXPCDataConnectionTest, UnreadableMessagesAreAnsweredAndTheConnectionStaysOpen) {
  struct Case {
    const char* name;
    std::string payload;
    std::optional<int> responseTo;  // "ResponseToMsgId" of the answer
    std::string domain;
    int code;
  };
  // Broken JSON yields no number to refer to, so its answer has no ResponseToMsgId. The second
  // payload does parse, so its number 9 comes back although its version is refused.
  const Case cases[] = {
      {"not JSON", "{\"MsgVersion\": \"1.0\", ", std::nullopt, "NSCocoaErrorDomain", 3840},
      {"another major version", R"({"MsgVersion":"2.0","MsgId":9})", 9, "KWXPCErrorDomain", 1000},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // A new pair for each case starts the numbering and the recorded events afresh, which the
    // checks for MsgId 1 and for the exact event list need.
    ServerPair pair;
    pair.startAndWaitUntilOpen();
    ASSERT_TRUE(pair.peer.writeAll(platform::testing::frame(testCase.payload)));
    auto answer = readFrame(pair.peer);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["MsgType"], "ResponseError");
    // The error answer is numbered as the server's own first message; the number of the offending
    // message appears only in ResponseToMsgId.
    EXPECT_EQ(answer["MsgId"], 1);
    EXPECT_EQ(answer["ErrorDomain"], testCase.domain);
    EXPECT_EQ(answer["ErrorCode"], testCase.code);
    EXPECT_EQ(answer["Content"], nlohmann::json::object());
    if (testCase.responseTo) {
      EXPECT_EQ(answer["ResponseToMsgId"], *testCase.responseTo);
    } else {
      EXPECT_FALSE(answer.contains("ResponseToMsgId"));
    }

    // A good message after the bad one shows that the connection still reads. The exact event list
    // then shows that the bad one was neither passed to the delegate nor followed by a stop.
    ASSERT_TRUE(pair.peer.writeAll(platform::testing::frame(
        R"({"MsgVersion":"1.0","MsgId":4,"MsgType":"Request","Content":{}})")));
    ASSERT_TRUE(spinUntil([&] { return pair.recorder->messages.size() == 1; }));
    EXPECT_EQ(pair.recorder->events, (std::vector<std::string>{"start", "message 4"}));
  }
}

TEST(KWXPCDataConnectionTest, DeeplyNestedMessagesFitTheWorkersSmallStack) {
  ServerPair pair;
  pair.startAndWaitUntilOpen();
  // Nesting just inside the parser's depth limit.
  const int depth = 500;
  // 500 opening brackets and then 500 closing ones: arrays nested 500 deep, the innermost empty.
  // The message object around them adds one more level.
  std::string content = std::string(depth, '[') + std::string(depth, ']');
  ASSERT_TRUE(pair.peer.writeAll(platform::testing::frame(
      R"({"MsgVersion":"1.0","MsgId":2,"MsgType":"Request","Content":)" + content + "}")));
  ASSERT_TRUE(spinUntil([&] { return pair.recorder->messages.size() == 1; }));
  auto value = *pair.recorder->messages[0]->messageContent();
  int levels = 0;
  // Walks down through the first elements in a loop, without recursion. The innermost array breaks
  // out before it is counted, so 500 nested arrays give 499 levels, and the check adds one.
  for (const nlohmann::json* level = &value; level->is_array(); ++levels) {
    if (level->empty()) break;
    level = &(*level)[0];
  }
  EXPECT_EQ(levels + 1, depth);
}

TEST(KWXPCDataConnectionTest, AMalformedMessageEndsTheConnection) {
  platform::testing::LogCapture log;
  ServerPair pair;
  pair.startAndWaitUntilOpen();
  // This is valid JSON, but its version is the number 1 and not a string. Unlike broken JSON or
  // another major version, that ends the connection.
  ASSERT_TRUE(pair.peer.writeAll(platform::testing::frame(R"({"MsgVersion":1,"MsgId":3})")));
  EXPECT_TRUE(pair.peer.waitForEnd());
  ASSERT_TRUE(spinUntil([&] { return pair.recorder->has("stop"); }));
  // The delegate sees an ordinary stop and no failure; the cause is found only in the log.
  EXPECT_EQ(pair.recorder->events, (std::vector<std::string>{"start", "stop"}));
  EXPECT_TRUE(log.containsFragment("[**Error**] KWXPCServerConnection: Exception: "));
}

TEST(KWXPCDataConnectionTest, StoppingCompletesUnsentEntriesWithClosingErrorBeforeStopping) {
  Completions completions;  // outlives the connection's posted completions
  ServerPair pair;
  pair.startAndWaitUntilOpen();
  // The peer reads nothing: a large payload fills the socket, the rest waits.
  pair.connection->sendData(KWXPCData(8 * 1024 * 1024, 'x'));
  // The large payload was sent without a completion block, so the outcomes below belong to these
  // two entries alone.
  pair.connection->sendData("first", completions.block("first"));
  pair.connection->sendData("second", completions.block("second"));
  pair.connection->stop();
  // Only "stop" is waited for, and the outcomes are compared without another wait. That is what
  // proves the completions run before the delegate hears of the stop.
  ASSERT_TRUE(spinUntil([&] { return pair.recorder->has("stop"); }));
  EXPECT_EQ(completions.outcomes,
            (std::vector<std::string>{"first KWXPCErrorDomain 101", "second KWXPCErrorDomain 101"}));
  EXPECT_EQ(completions.errors[0]->localizedDescription(),
            "Request terminated because connection is being closed");
  EXPECT_EQ(pair.recorder->events, (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(pair.connection->sendQueueCount(), 0u);

  // Once closed, a send is refused at once.
  pair.connection->sendData("late", completions.block("late"));
  ASSERT_TRUE(spinUntil([&] { return completions.outcomes.size() == 3; }));
  // A send after the close gets code 102, while entries already queued when the connection stopped
  // got 101, so a caller can tell the two apart.
  EXPECT_EQ(completions.outcomes[2], "late KWXPCErrorDomain 102");
}

TEST(KWXPCDataConnectionTest, PeerClosingStopsWithoutFailure) {
  ServerPair pair;
  pair.startAndWaitUntilOpen();
  pair.peer.close();
  ASSERT_TRUE(spinUntil([&] { return pair.recorder->has("stop"); }));
  // A peer that goes away counts as a normal end: the list holds no "fail" entry.
  EXPECT_EQ(pair.recorder->events, (std::vector<std::string>{"start", "stop"}));
  EXPECT_FALSE(pair.connection->isConnectionOpen());
}

TEST(KWXPCDataConnectionTest, ClientToAPortWithoutListenerFailsThenStops) {
  auto connection =
      std::make_shared<GatedClientConnection>("127.0.0.1", platform::testing::unusedLoopbackPort());
  auto recorder = std::make_shared<ConnectionRecorder>();
  connection->setDelegate(recorder);
  connection->start();
  // Certain to hold, because the worker cannot get past the gate yet.
  EXPECT_TRUE(connection->isStarting());
  Completions completions;
  // While the connection is starting, sends are queued and not refused as they are before start.
  // Their outcome then depends on how the connect ends.
  connection->sendMessage(requestMessage("a"), completions.block("a"));
  connection->sendMessage(requestMessage("b"), completions.block("b"));
  connection->gate.set_value();
  // Both conditions are awaited together, so the test does not assume whether the completions or
  // the delegate's events finish first.
  ASSERT_TRUE(spinUntil([&] { return recorder->has("stop") && completions.outcomes.size() == 2; }));
  // The delegate gets the system's own error, while the queued sends get KWXPC error 100 with that
  // system error underneath. ECONNREFUSED differs between platforms, so the text is built from the
  // constant.
  EXPECT_EQ(recorder->events,
            (std::vector<std::string>{"fail NSPOSIXErrorDomain " + std::to_string(ECONNREFUSED), "stop"}));
  EXPECT_EQ(completions.outcomes,
            (std::vector<std::string>{"a KWXPCErrorDomain 100", "b KWXPCErrorDomain 100"}));
  for (const auto& error : completions.errors) {
    EXPECT_EQ(error->localizedDescription(), "Connection could not be established");
    ASSERT_NE(error->underlyingError(), nullptr);
    EXPECT_EQ(error->underlyingError()->code(), ECONNREFUSED);
  }
  EXPECT_FALSE(connection->isStarting());
  // No ServerPair is used here, so the test itself checks that the thread ends and the connection
  // is released.
  EXPECT_TRUE(spinUntil([&] { return !connection->hasThread(); }));
  EXPECT_TRUE(transport_testing::spinUntilSoleOwner(connection));
}

// A client that starts again from its failure or stop handler, or right
// after a stop: the start may come while the worker is still ending, and
// must not be lost. The worker is held at its last line until the handler
// has run, so that the handler's start surely meets a worker still there.
TEST(KWXPCDataConnectionTest, AStartFromAFailureOrStopHandlerRunsAgain) {
  struct Restarter : ConnectionRecorder {
    std::string on;      // the event whose handler starts again, once
    bool stopAfter;      // and stops at once after the start
    std::promise<void> handled;
    bool restarted = false;
    void connectionDidFail(const std::shared_ptr<KWXPCDataConnection>& connection,
                           const platform::Error& error) override {
      ConnectionRecorder::connectionDidFail(connection, error);
      restartOn("fail", connection);
    }
    void connectionDidStop(const std::shared_ptr<KWXPCDataConnection>& connection) override {
      ConnectionRecorder::connectionDidStop(connection);
      restartOn("stop", connection);
    }
    void restartOn(const std::string& event, const std::shared_ptr<KWXPCDataConnection>& connection) {
      if (event != on || std::exchange(restarted, true)) return;
      connection->start();
      if (stopAfter) connection->stop();
      handled.set_value();
    }
  };
  struct Case {
    const char* on;
    bool stopAfter;
    std::size_t runs;
  };
  const Case cases[] = {{"fail", false, 2}, {"stop", false, 2}, {"stop", true, 1}};
  const std::string refused = "fail NSPOSIXErrorDomain " + std::to_string(ECONNREFUSED);
  transport_testing::LogLevel level(KWXPCLogLevelDebug);
  for (const auto& testCase : cases) {
    SCOPED_TRACE(std::string("start from the ") + testCase.on + " handler" +
                 (testCase.stopAfter ? ", then stop" : ""));
    auto recorder = std::make_shared<Restarter>();
    recorder->on = testCase.on;
    recorder->stopAfter = testCase.stopAfter;
    auto handled = recorder->handled.get_future().share();
    std::atomic<bool> held{false};
    // The main thread logs nothing while the worker waits here.
    auto previous = platform::setLogSink([&held, handled](std::string_view line) {
      if (line.find("Worker thread terminated") != std::string_view::npos && !held.exchange(true)) {
        handled.wait_for(std::chrono::seconds(10));
      }
    });
    auto connection =
        std::make_shared<KWXPCClientConnection>("127.0.0.1", platform::testing::unusedLoopbackPort());
    connection->setDelegate(recorder);
    connection->start();
    std::vector<std::string> expected;
    for (std::size_t run = 0; run < testCase.runs; ++run) {
      expected.insert(expected.end(), {refused, "stop"});
    }
    EXPECT_TRUE(spinUntil([&] {
      return recorder->events.size() >= expected.size() && held.load() && !connection->hasThread();
    }));
    platform::testing::spinMainRunLoopFor(std::chrono::milliseconds(50));
    EXPECT_EQ(recorder->events, expected);
    EXPECT_FALSE(connection->hasThread());
    EXPECT_TRUE(transport_testing::spinUntilSoleOwner(connection));
    platform::setLogSink(std::move(previous));
  }

  // The owner's own stop and start, one right after the other: the start
  // waits for the end of the run it stopped.
  ClientPair client;
  client.startAndWaitUntilOpen();
  auto& [listener, connection, recorder] = client;
  connection->stop();
  connection->start();
  EXPECT_TRUE(spinUntil([&] { return recorder->count("start") == 2; }));
  // The stop goes unheard only when the stopped run was over before the
  // start (a new run drops the old run's notices).
  EXPECT_TRUE(recorder->events == (std::vector<std::string>{"start", "stop", "start"}) ||
              recorder->events == (std::vector<std::string>{"start", "start"}))
      << ::testing::PrintToString(recorder->events);
  const auto heard = recorder->events.size();
  connection->stop();
  ASSERT_TRUE(spinUntil([&] { return recorder->events.size() == heard + 1 && !connection->hasThread(); }));
  EXPECT_TRUE(transport_testing::spinUntilSoleOwner(connection));
}

TEST(KWXPCDataConnectionTest, ClientWithoutStreamsOnlyFails) {
  platform::testing::LogCapture log;
  auto connection = std::make_shared<KWXPCClientConnection>();  // no host, port 0
  auto recorder = std::make_shared<ConnectionRecorder>();
  connection->setDelegate(recorder);
  connection->start();
  ASSERT_TRUE(spinUntil([&] { return !recorder->failures.empty() && !connection->hasThread(); }));
  // Spins a little longer after the failure so that a late "stop" would still be recorded; the
  // exact list below then shows that none follows.
  platform::testing::spinMainRunLoopFor(std::chrono::milliseconds(50));
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"fail KWXPCErrorDomain 100"}));
  // Unlike the refused connect, this failure has no system error to attach.
  EXPECT_EQ(recorder->failures[0].underlyingError(), nullptr);
  EXPECT_TRUE(log.containsFragment("[**Error**] KWXPCClientConnection: Initialization failed"));
}

TEST(KWXPCDataConnectionTest, ClientExchangesFramesAndIgnoresUnreadableMessages) {
  ClientPair client;
  client.startAndWaitUntilOpen();
  auto& [listener, connection, recorder] = client;
  auto peer = listener.accept();
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(connection->hostname(), "127.0.0.1");

  connection->sendMessage(requestMessage("ping"));
  auto json = readFrame(*peer);
  EXPECT_EQ(json["MsgId"], 1);
  EXPECT_EQ(json["MsgVersion"], "1.0");

  ASSERT_TRUE(peer->writeAll(platform::testing::frame("garbage that is not JSON")));
  EXPECT_TRUE(peer->staysSilent(std::chrono::milliseconds(100))) << "a client does not answer";
  ASSERT_TRUE(peer->writeAll(platform::testing::frame(
      R"({"MsgVersion":"1.0","MsgId":1,"ResponseToMsgId":1,"MsgType":"Response"})")));
  ASSERT_TRUE(spinUntil([&] { return recorder->messages.size() == 1; }));
  EXPECT_EQ(recorder->messages[0]->messageType(), KWXPCMessageTypeResponse);
  EXPECT_EQ(recorder->messages[0]->originalMessageIdentifier(), 1u);

  connection->stop();
  ASSERT_TRUE(spinUntil([&] { return recorder->has("stop") && !connection->hasThread(); }));
  EXPECT_TRUE(peer->waitForEnd());
  EXPECT_TRUE(transport_testing::spinUntilSoleOwner(connection));
}

// A client stopped while requests it was sent still wait unanswered starts
// again with nothing waiting: they must not count against the new bound.
TEST(KWXPCDataConnectionTest, StartingAgainForgetsWhatWaitedBeforeTheStop) {
  ClientPair client;
  auto& [listener, connection, recorder] = client;
  connection->setMaximumWaitingRequests(4);
  // Three requests, then four: without a fresh count the second round
  // pauses after its first.
  std::size_t received = 0;
  for (int requests : {3, 4}) {
    const auto round = recorder->count("start");
    connection->start();
    ASSERT_TRUE(spinUntil([&] { return recorder->count("start") == round + 1; }));
    auto peer = listener.accept();
    ASSERT_TRUE(peer.has_value());
    platform::testing::Bytes all;
    for (int i = 1; i <= requests; ++i) {
      auto frame = platform::testing::frame(R"({"MsgVersion":"1.0","MsgId":)" + std::to_string(i) +
                                            R"(,"MsgType":"Request"})");
      all.insert(all.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(peer->writeAll(all));
    received += static_cast<std::size_t>(requests);
    ASSERT_TRUE(spinUntil([&] { return recorder->messages.size() == received; }))
        << recorder->messages.size() << " of " << received << " read";
    connection->stop();
    ASSERT_TRUE(spinUntil([&] { return recorder->count("stop") == round + 1 && !connection->hasThread(); }));
  }
  EXPECT_TRUE(transport_testing::spinUntilSoleOwner(connection));
}

// A run stopped while a resume of its reading was on its way to the worker:
// the next run of the connection still resumes reading after it pauses.
TEST(KWXPCDataConnectionTest, AStopDuringAResumeLeavesTheNextRunReading) {
  // Stops the connection right after its first message of the first run.
  struct StopAfterFirst : ConnectionRecorder {
    bool stopping = true;
    void connectionDidReceiveMessage(const std::shared_ptr<KWXPCDataConnection>& connection,
                                     const std::shared_ptr<KWXPCServiceMessage>& message) override {
      ConnectionRecorder::connectionDidReceiveMessage(connection, message);
      if (!std::exchange(stopping, false)) return;
      platform::DispatchQueue::main().async([connection] { connection->stop(); });
    }
  };
  const auto frame = platform::testing::frame(
      R"({"MsgVersion":"1.0","MsgId":1,"MsgType":"Notification","Content":{}})");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RawListener listener;
    auto connection = std::make_shared<KWXPCClientConnection>("127.0.0.1", listener.port());
    connection->setMaximumWaitingRequests(1);
    auto recorder = std::make_shared<StopAfterFirst>();
    connection->setDelegate(recorder);
    connection->start();
    auto first = listener.accept();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->writeAll(frame));
    ASSERT_TRUE(spinUntil([&] { return recorder->has("stop") && !connection->hasThread(); }));

    connection->start();
    auto second = listener.accept();
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->writeAll(join({frame, frame})));
    EXPECT_TRUE(platform::testing::spinMainRunLoopUntil(
        [&] { return recorder->messages.size() == 3; }, std::chrono::seconds(2)))
        << recorder->messages.size() - 1 << " of 2 read in the second run";
    connection->stop();
    ASSERT_TRUE(spinUntil([&] { return !connection->hasThread(); }));
    EXPECT_TRUE(transport_testing::spinUntilSoleOwner(connection));
  }
}

}  // namespace
