// Socket streams of the platform layer, against real sockets.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TransportTesting.h"
#include "platform/RunLoop.h"
#include "platform/Stream.h"
#include "platform/testing/RawSocket.h"

namespace {

using platform::InputStream;
using platform::OutputStream;
using platform::Stream;
using platform::StreamEvent;
using platform::StreamStatus;
using platform::testing::RawListener;
using platform::testing::RawSocket;
using transport_testing::spinUntil;

// Stores each event with the address of the stream it came from, so one recorder can serve both
// streams of a pair and a test can ask which of them got what. Entries stay until a test clears
// them, so saw() answers for the whole past and not just for the latest event.
struct EventRecorder : platform::StreamDelegate {
  std::vector<std::pair<Stream*, StreamEvent>> events;
  void streamHandleEvent(Stream& stream, StreamEvent event) override {
    events.emplace_back(&stream, event);
  }
  bool saw(Stream* stream, StreamEvent event) const {
    for (auto& [s, e] : events) {
      if (s == stream && e == event) return true;
    }
    return false;
  }
};

// Tests initialise this as an aggregate with the pair alone, and the recorder takes its default.
// Nothing is opened until open(), which leaves room to set the socket's closing rule first.
struct OpenedPair {
  platform::StreamPair pair;
  std::shared_ptr<EventRecorder> recorder = std::make_shared<EventRecorder>();

  void open() {
    // The casts give the braced list one element type; an input and an output stream pointer would
    // not deduce to a common one.
    for (Stream* stream : {static_cast<Stream*>(pair.inputStream.get()),
                           static_cast<Stream*>(pair.outputStream.get())}) {
      // Delegate and run loop come before open(), so that the events of opening itself have a
      // receiver. They arrive only while the test spins the main run loop.
      stream->setDelegate(recorder);
      stream->scheduleInRunLoop(platform::RunLoop::main());
      stream->open();
    }
  }
};

TEST(PlatformStreamTest, RefusedConnectIsAnErrorEventOnBothStreams) {
  OpenedPair streams{platform::getStreamsToHost("127.0.0.1",
                                                platform::testing::unusedLoopbackPort())};
  streams.open();
  // No run loop turn has passed since open(), so even a connect refused at once is not yet visible
  // in the status.
  EXPECT_EQ(streams.pair.inputStream->streamStatus(), StreamStatus::Opening);

  ASSERT_TRUE(spinUntil([&] {
    return streams.recorder->saw(streams.pair.inputStream.get(), platform::StreamEventErrorOccurred) &&
           streams.recorder->saw(streams.pair.outputStream.get(), platform::StreamEventErrorOccurred);
  }));
  EXPECT_FALSE(streams.recorder->saw(streams.pair.inputStream.get(), platform::StreamEventOpenCompleted));
  auto error = streams.pair.outputStream->streamError();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain(), "NSPOSIXErrorDomain");
  EXPECT_EQ(error->code(), ECONNREFUSED);
  EXPECT_EQ(streams.pair.inputStream->streamStatus(), StreamStatus::Error);
}

TEST(PlatformStreamTest, HostNameIsResolvedAndBytesFlowBothWays) {
  RawListener listener;
  OpenedPair streams{platform::getStreamsToHost("localhost", listener.port())};
  streams.open();
  // The connect completes in the listener's backlog, before accept.
  ASSERT_TRUE(spinUntil([&] {
    return streams.recorder->saw(streams.pair.outputStream.get(), platform::StreamEventHasSpaceAvailable) &&
           streams.recorder->saw(streams.pair.inputStream.get(), platform::StreamEventOpenCompleted);
  }));
  auto peer = listener.accept();
  ASSERT_TRUE(peer.has_value());

  const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  // Five bytes fit easily into the empty send buffer of a new connection, so one write is expected
  // to take them all.
  ASSERT_EQ(streams.pair.outputStream->write(hello, sizeof hello), 5);
  EXPECT_EQ(peer->readExactly(5), platform::testing::Bytes(hello, hello + 5));

  ASSERT_TRUE(peer->writeAll(std::string_view("back")));
  ASSERT_TRUE(spinUntil([&] {
    return streams.recorder->saw(streams.pair.inputStream.get(), platform::StreamEventHasBytesAvailable);
  }));
  std::uint8_t buffer[16];
  ASSERT_TRUE(streams.pair.inputStream->hasBytesAvailable());
  EXPECT_EQ(streams.pair.inputStream->read(buffer, sizeof buffer), 4);

  peer->close();
  // The four bytes were read above, so nothing is left in front of the end of the stream.
  ASSERT_TRUE(spinUntil([&] {
    return streams.recorder->saw(streams.pair.inputStream.get(), platform::StreamEventEndEncountered);
  }));
  EXPECT_EQ(streams.pair.inputStream->streamStatus(), StreamStatus::AtEnd);
}

// Whether a connect from here to 127.0.0.1:port waits for its SYN's answer.
bool connectInFlightTo(int port) {
  char remote[16];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state;
    // State 02 is SYN_SENT. Comparing the remote column picks the connecting side; the listener's
    // own row has the port in its local column.
    if (fields >> slot >> local >> rem >> state && rem == remote && state == "02") return true;
  }
  return false;
}

// Streams closed while their name resolves, or while their connect waits,
// take no connection afterwards: the far end sees none, or sees it end.
TEST(PlatformStreamTest, ClosingBothWhileConnectingLeavesNoOpenConnection) {
  {
    SCOPED_TRACE("closed while the name resolves");
    RawListener listener;
    OpenedPair streams{platform::getStreamsToHost("localhost", listener.port())};
    streams.open();
    // Both closes follow open() without a turn of the run loop between them, so no result of the
    // lookup can have been delivered there yet.
    streams.pair.inputStream->close();
    streams.pair.outputStream->close();
    // A late connect would announce itself by no event here, so the test allows a fixed time for
    // it and then looks once, without waiting.
    platform::testing::spinMainRunLoopFor(std::chrono::milliseconds(300));
    EXPECT_FALSE(listener.accept(std::chrono::milliseconds(0)).has_value());
  }
  {
    SCOPED_TRACE("closed while the connect waits");
    RawListener listener(false, 0, 0);
    // The filler takes the room in the listener's queue, so the SYN of the streams' connect goes
    // unanswered and the connect stays pending.
    RawSocket filler = RawSocket::connectTo("127.0.0.1", listener.port());
    ASSERT_TRUE(filler.valid());
    OpenedPair streams{platform::getStreamsToHost("127.0.0.1", listener.port())};
    streams.open();
    // Closing before the kernel shows the pending connect would test an earlier stage instead of
    // this one.
    ASSERT_TRUE(spinUntil([&] { return connectInFlightTo(listener.port()); }));
    streams.pair.inputStream->close();
    streams.pair.outputStream->close();
    ASSERT_TRUE(listener.accept().has_value());  // the filler: room for the retried SYN
    auto peer = listener.accept();
    ASSERT_TRUE(peer.has_value());
    // Each try looks without blocking, so the main run loop keeps turning between tries.
    EXPECT_TRUE(spinUntil([&] { return peer->waitForEnd(std::chrono::milliseconds(0)); }));
  }
}

// The default action is restored for SIGPIPE first, because an inherited ignore would hide a
// signal that the stream raised.
TEST(PlatformStreamTest, WritingToAClosedPeerIsAnErrorEventNotASignal) {
  // A SIGPIPE would end this process; the stream must not raise one.
  auto previous = std::signal(SIGPIPE, SIG_DFL);
  auto [peer, handle] = RawSocket::makePair();
  OpenedPair streams{platform::createStreamPairWithSocket(handle)};
  streams.pair.inputStream->setShouldCloseNativeSocket(true);
  streams.open();
  ASSERT_TRUE(spinUntil([&] {
    return streams.recorder->saw(streams.pair.outputStream.get(), platform::StreamEventHasSpaceAvailable);
  }));
  peer.close();

  const std::uint8_t byte = 1;
  long result = 0;
  // Some writes may still succeed before the close is noticed, so the loop goes on until one is
  // negative. The bound makes a stream that never fails end in a failed expectation and not in a
  // hang.
  for (int attempt = 0; attempt < 1000 && result >= 0; ++attempt) {
    result = streams.pair.outputStream->write(&byte, 1);
  }
  EXPECT_EQ(result, -1);
  ASSERT_TRUE(spinUntil([&] {
    return streams.recorder->saw(streams.pair.outputStream.get(), platform::StreamEventErrorOccurred);
  }));
  EXPECT_EQ(streams.pair.outputStream->streamError()->code(), EPIPE);
  std::signal(SIGPIPE, previous);
}

TEST(PlatformStreamTest, ClosingThePairClosesTheSocketOnlyWhenAsked) {
  for (bool shouldClose : {true, false}) {
    SCOPED_TRACE(shouldClose ? "closes the socket" : "leaves the socket");
    auto [peer, handle] = RawSocket::makePair();
    OpenedPair streams{platform::createStreamPairWithSocket(handle)};
    streams.pair.inputStream->setShouldCloseNativeSocket(shouldClose);
    streams.open();
    ASSERT_TRUE(spinUntil([&] {
      return streams.recorder->saw(streams.pair.outputStream.get(), platform::StreamEventOpenCompleted);
    }));
    // The socket is shared by both streams, so closing one must not end the connection for the
    // peer, even when closing was asked for.
    streams.pair.inputStream->close();
    EXPECT_TRUE(peer.staysSilent(std::chrono::milliseconds(50))) << "one closed stream keeps the socket";
    streams.pair.outputStream->close();
    // Dropping the streams as well makes the checks below cover their destruction, not just
    // close().
    streams.pair = {};
    if (shouldClose) {
      EXPECT_TRUE(peer.waitForEnd());
    } else {
      EXPECT_TRUE(peer.staysSilent(std::chrono::milliseconds(100)));
      RawSocket adopted(handle);  // still open, and still the caller's to close
      // Silence alone would not prove that the handle still works; a byte that reaches the peer
      // through it does.
      EXPECT_TRUE(adopted.writeAll(std::string_view("x")));
      EXPECT_EQ(peer.readExactly(1).size(), 1u);
    }
  }
}

TEST(PlatformStreamTest, NoEventsAfterClose) {
  auto [peer, handle] = RawSocket::makePair();
  OpenedPair streams{platform::createStreamPairWithSocket(handle)};
  streams.pair.inputStream->setShouldCloseNativeSocket(true);
  streams.open();
  ASSERT_TRUE(spinUntil([&] {
    return streams.recorder->saw(streams.pair.inputStream.get(), platform::StreamEventOpenCompleted);
  }));
  streams.pair.inputStream->close();
  // Drops what was recorded before the close, so that anything found below came after it.
  streams.recorder->events.clear();
  // Data and then the end give the closed stream a cause for both events checked below. The output
  // stream is still open, so the socket is too.
  ASSERT_TRUE(peer.writeAll(std::string_view("ignored")));
  peer.close();
  // An event that must not come cannot be waited for, so the loop runs for a fixed time in which
  // it would have been delivered.
  platform::testing::spinMainRunLoopFor(std::chrono::milliseconds(100));
  EXPECT_FALSE(streams.recorder->saw(streams.pair.inputStream.get(), platform::StreamEventHasBytesAvailable));
  EXPECT_FALSE(streams.recorder->saw(streams.pair.inputStream.get(), platform::StreamEventEndEncountered));
}

}  // namespace
