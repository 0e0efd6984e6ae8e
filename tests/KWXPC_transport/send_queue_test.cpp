// The send queue of a data connection when a send on the main thread and the
// worker's draining of the queue interleave: each entry is written once, in
// order, and completed once. A stream double lets the test hold the worker
// between two of its blocks, or inside one of its writes, at the points
// where the two threads meet.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DataConnectionTesting.h"
#include "KWXPC/KWXPCServerConnection.h"
#include "TransportTesting.h"
#include "platform/RunLoop.h"

namespace {

using platform::testing::RawSocket;
using transport_testing::ConnectionRecorder;
using transport_testing::kWait;
using transport_testing::spinUntil;

// Opened once; whoever waits on it goes on then, or after the time-out so
// that a test that goes wrong ends instead of hanging.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// A framed stream that tells the test which thread calls its writing side.
class ScriptedStream : public KWXPCStream {
 public:
  using KWXPCStream::KWXPCStream;

  // Runs on a thread other than the worker just before it writes a frame.
  std::function<void(std::string_view)> onForeignWrite;
  // Runs on the worker just before it writes a frame.
  std::function<void(std::string_view)> onWorkerWrite;
  // How often the worker asked whether a frame is in flight or started one.
  std::atomic<int> workerCalls{0};

  std::shared_ptr<platform::RunLoop> workerLoop() {
    std::lock_guard lock(mutex_);
    return workerLoop_;
  }

  void streamHandleEvent(platform::Stream& stream, platform::StreamEvent event) override {
    {
      std::lock_guard lock(mutex_);
      if (!workerLoop_) workerLoop_ = platform::RunLoop::current();
    }
    KWXPCStream::streamHandleEvent(stream, event);
  }
  bool isWriting() const override {
    if (onWorker()) ++const_cast<ScriptedStream*>(this)->workerCalls;
    return KWXPCStream::isWriting();
  }
  bool writeData(std::string_view data) override {
    if (onWorker()) {
      ++workerCalls;
      if (onWorkerWrite) onWorkerWrite(data);
    } else if (onForeignWrite) {
      onForeignWrite(data);
    }
    return KWXPCStream::writeData(data);
  }

 private:
  bool onWorker() const {
    std::lock_guard lock(mutex_);
    return workerLoop_ && workerLoop_->isCurrent();
  }
  mutable std::mutex mutex_;
  std::shared_ptr<platform::RunLoop> workerLoop_;
};

struct ScriptedPair {
  RawSocket peer;
  std::shared_ptr<ScriptedStream> stream;
  std::shared_ptr<KWXPCServerConnection> connection;
  std::shared_ptr<ConnectionRecorder> recorder = std::make_shared<ConnectionRecorder>();
  std::vector<std::string> completions;  // "<payload> ok" or "<payload> <code>"

  ScriptedPair() {
    auto [end, streams] = RawSocket::makeStreamPair();
    peer = std::move(end);
    stream = std::make_shared<ScriptedStream>(streams.inputStream, streams.outputStream);
    connection = std::make_shared<KWXPCServerConnection>(stream);
    connection->setDelegate(recorder);
    connection->start();
    EXPECT_TRUE(spinUntil([&] { return recorder->has("start") && stream->workerLoop(); }));
  }
  ~ScriptedPair() {
    stream->onForeignWrite = nullptr;
    stream->onWorkerWrite = nullptr;
    connection->stop();
    EXPECT_TRUE(spinUntil([&] { return !connection->hasThread(); }));
    EXPECT_TRUE(transport_testing::spinUntilSoleOwner(connection));
  }

  void send(const std::string& payload) {
    connection->sendData(payload, [this, payload](std::optional<platform::Error> error) {
      completions.push_back(payload + (error ? " " + std::to_string(error->code()) : " ok"));
    });
  }
  // Holds the worker once it reaches this block, until the gate opens.
  std::shared_ptr<Gate> holdWorker() {
    auto gate = std::make_shared<Gate>();
    stream->workerLoop()->perform([gate] { gate->wait(); });
    return gate;
  }
  // What the peer receives, compared byte for byte with these frames.
  void expectFramesOnWire(const std::vector<std::string>& payloads) {
    platform::testing::Bytes expected;
    for (const auto& payload : payloads) {
      auto frame = platform::testing::frame(payload);
      expected.insert(expected.end(), frame.begin(), frame.end());
    }
    auto received = std::async(std::launch::async,
                               [&] { return peer.readExactly(expected.size(), kWait); });
    EXPECT_TRUE(received.get() == expected);
  }
};

// A check queued by an earlier send finds the queue already drained; then
// the main thread sends again. Were the main thread to write while that
// check is on its way, the worker would write the same entry a second time,
// and its completion would pop an entry that was never written.
TEST(KWXPCSendQueueTest, ACheckLeftOverFromEarlierSendsWritesNothingTwice) {
  ScriptedPair pair;
  auto first = pair.holdWorker();
  platform::RunLoop::main()->perform([] {});  // the main loop is busy for these sends
  pair.send("A");
  auto second = pair.holdWorker();  // behind the check that A asked for
  pair.send("B");
  first->open();
  ASSERT_TRUE(spinUntil([&] { return pair.completions.size() == 2; }));

  // Now the worker is held just before whatever check is still queued. A
  // write from this thread lets it go and waits until it has read the
  // queue's head, which is the replayed interleaving.
  pair.stream->onForeignWrite = [&](std::string_view) {
    const int before = pair.stream->workerCalls.load();
    second->open();
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (pair.stream->workerCalls.load() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  };
  pair.send("X");
  second->open();
  pair.send("Z");
  ASSERT_TRUE(spinUntil([&] { return pair.completions.size() >= 4; }));
  pair.expectFramesOnWire({"A", "B", "X", "Z"});
  EXPECT_EQ(pair.completions, (std::vector<std::string>{"A ok", "B ok", "X ok", "Z ok"}));
}

// The worker is in the middle of draining the queue when another entry
// arrives behind the one it writes: the queue was not empty, so no new check
// is asked for, and the drain must take the new entry too.
TEST(KWXPCSendQueueTest, AnEntryQueuedWhileTheWorkerWritesGoesOutAfterIt) {
  ScriptedPair pair;
  Gate writing, release;
  pair.stream->onWorkerWrite = [&](std::string_view data) {
    if (data != "B") return;
    writing.open();
    release.wait();
  };
  auto hold = pair.holdWorker();
  pair.send("A");
  pair.send("B");
  hold->open();
  writing.wait();
  pair.send("C");
  release.open();
  ASSERT_TRUE(spinUntil([&] { return pair.completions.size() == 3; }));
  pair.send("Z");
  ASSERT_TRUE(spinUntil([&] { return pair.completions.size() == 4; }));
  pair.expectFramesOnWire({"A", "B", "C", "Z"});
  EXPECT_EQ(pair.completions, (std::vector<std::string>{"A ok", "B ok", "C ok", "Z ok"}));
}

// A peer pipelines far more requests than the socket holds answers for and
// reads the answers only afterwards: the worker writes them all, as space
// comes, with a stack that does not grow with the number queued.
TEST(KWXPCSendQueueTest, AHundredThousandPipelinedAnswersAreAllWrittenInOrder) {
  constexpr int kRequests = 100000;
  struct Answering : ConnectionRecorder {
    std::weak_ptr<KWXPCDataConnection> connection;
    int received = 0;
    void connectionDidReceiveMessage(const std::shared_ptr<KWXPCDataConnection>& from,
                                     const std::shared_ptr<KWXPCServiceMessage>& message) override {
      ++received;
      auto answer = std::make_shared<KWXPCServiceMessage>();
      answer->setMessageType(KWXPCMessageTypeResponse);
      answer->setOriginalMessageIdentifier(message->messageIdentifier());
      from->sendMessage(answer);
    }
  };
  // Over TCP, whose socket buffers hold thousands of answers at a time.
  platform::testing::RawListener listener;
  RawSocket peer = RawSocket::connectTo("127.0.0.1", listener.port());
  auto accepted = listener.accept();
  ASSERT_TRUE(accepted.has_value());
  auto streams = platform::createStreamPairWithSocket(::dup(accepted->fd()));
  accepted->close();
  streams.inputStream->setShouldCloseNativeSocket(true);
  streams.outputStream->setShouldCloseNativeSocket(true);
  auto connection = std::make_shared<KWXPCServerConnection>(
      std::make_shared<KWXPCStream>(streams.inputStream, streams.outputStream));
  connection->setMaximumWaitingRequests(kRequests);
  auto answering = std::make_shared<Answering>();
  connection->setDelegate(answering);
  connection->start();
  ASSERT_TRUE(spinUntil([&] { return answering->has("start"); }));

  auto sent = std::async(std::launch::async, [&] {
    platform::testing::Bytes all;
    for (int i = 1; i <= kRequests; ++i) {
      auto frame = platform::testing::frame(
          R"({"MsgVersion":"1.0","MsgId":)" + std::to_string(i) + R"(,"MsgType":"Request"})");
      all.insert(all.end(), frame.begin(), frame.end());
    }
    return peer.writeAll(all);
  });
  ASSERT_TRUE(platform::testing::spinMainRunLoopUntil(
      [&] { return answering->received == kRequests; }, std::chrono::seconds(120)));
  ASSERT_TRUE(sent.get());

  auto read = std::async(std::launch::async, [&] {
    for (int i = 1; i <= kRequests; ++i) {
      auto answer = transport_testing::readFrame(peer);
      if (!answer.is_object() || answer["ResponseToMsgId"] != i) return i;
    }
    return 0;
  });
  ASSERT_TRUE(platform::testing::spinMainRunLoopUntil(
      [&] { return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      std::chrono::seconds(120)));
  EXPECT_EQ(read.get(), 0) << "the first answer missing or out of order";

  connection->stop();
  EXPECT_TRUE(spinUntil([&] { return !connection->hasThread(); }));
  EXPECT_TRUE(transport_testing::spinUntilSoleOwner(connection));
}

}  // namespace
