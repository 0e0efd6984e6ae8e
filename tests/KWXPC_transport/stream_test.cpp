// The framed stream: frames written and read over a real socket pair, and the
// frame arithmetic on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KWXPC/KWXPCStream.h"
#include "TransportTesting.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/RawSocket.h"

namespace {

using platform::testing::Bytes;
using platform::testing::RawSocket;
using transport_testing::join;
using transport_testing::spinUntil;

// Keeps what the stream reports, so that a test can spin the run loop until a field changes and
// then compare the record.
struct StreamRecorder : KWXPCStreamDelegate {
  bool opened = false;
  bool closed = false;
  std::optional<platform::Error> failure;
  std::vector<std::string> payloads;
  std::vector<std::size_t> written;
  std::function<void(KWXPCStream&)> onWrite;

  void streamDidOpen(KWXPCStream&) override { opened = true; }
  void streamDidClose(KWXPCStream&) override { closed = true; }
  void streamDataAvailable(KWXPCStream&, std::string_view data) override {
    // The view is copied into a string of its own, so the record does not depend on the stream's
    // buffer after the callback returns.
    payloads.emplace_back(data);
  }
  void streamDidWriteData(KWXPCStream& stream, std::string_view data) override {
    // This is the payload size without the 16 header bytes. It is recorded before the hook runs,
    // so a write started from the hook adds its own entry after this one.
    written.push_back(data.size());
    if (onWrite) onWrite(stream);
  }
  void streamDidFailWithError(KWXPCStream&, const platform::Error& error) override {
    failure = error;
  }
};

// A framed stream over one end of a socket pair, opened on the main run
// loop; the test holds the other end.
struct FramedPair {
  RawSocket peer;
  std::shared_ptr<KWXPCStream> stream;
  std::shared_ptr<StreamRecorder> recorder = std::make_shared<StreamRecorder>();

  FramedPair() {
    auto [end, handle] = RawSocket::makePair();
    peer = std::move(end);
    auto pair = platform::createStreamPairWithSocket(handle);
    // Hands the descriptor over to the stream pair; without this, closing the streams would leave
    // the socket open.
    pair.inputStream->setShouldCloseNativeSocket(true);
    stream = std::make_shared<KWXPCStream>(pair.inputStream, pair.outputStream);
    // The delegate is set before open(), so the open event that the constructor waits for cannot
    // be missed.
    stream->setDelegate(recorder);
    stream->open();
    // ASSERT_TRUE returns from its function and so cannot stand in a constructor. A stream that
    // does not open is recorded as a failure, but the test body still runs.
    EXPECT_TRUE(spinUntil([&] { return recorder->opened; }));
  }
  // Runs before the members are destroyed, so the stream is closed while the recorder and the peer
  // socket still exist.
  ~FramedPair() { stream->close(); }

  // Counts a missing buffer as 0 bytes, the same as an empty one. A test that needs to tell them
  // apart asks incomingData() itself.
  std::size_t buffered() const {
    return stream->incomingData() ? stream->incomingData()->size() : 0;
  }
};

// Copies the half-open range [from, to): slice(second, 0, 20) holds bytes 0 to 19. Callers must
// keep from <= to <= bytes.size().
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + from, bytes.begin() + to);
}

TEST(KWXPCStreamTest, IncomingBytesAreCutIntoFrames) {
  using platform::testing::frame;
  const Bytes first = frame("{\"a\":1}");
  const Bytes second = frame("second payload");
  // 17 bytes, one more than a header, so there is a whole header to reject. With fewer than 16 the
  // stream would wait for more instead of dropping them.
  const Bytes garbage = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n', 'x'};

  // After each write, the stream must have handed up `payloads` payloads in
  // total and hold `buffered` bytes of an unfinished frame.
  struct Step {
    Bytes bytes;
    std::size_t payloads;
    std::size_t buffered;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> expected;
  };
  // A frame is 16 header bytes plus the payload, so first has 23 bytes and second has 30. In the
  // split case, 20 bytes of second (the header and 4 payload bytes) stay buffered until the other
  // 10 arrive.
  std::vector<Case> cases = {
      {"two frames in one read", {{join({first, second}), 2, 0}}, {"{\"a\":1}", "second payload"}},
      {"a frame and the start of the next",
       {{join({first, slice(second, 0, 20)}), 1, 20}, {slice(second, 20, second.size()), 2, 0}},
       {"{\"a\":1}", "second payload"}},
      {"15 header bytes wait for the 16th",
       {{slice(first, 0, 15), 0, 15}, {slice(first, 15, 16), 0, 16}, {slice(first, 16, first.size()), 1, 0}},
       {"{\"a\":1}"}},
      {"bad magic is dropped, a later frame is read",
       {{garbage, 0, 0}, {first, 1, 0}},
       {"{\"a\":1}"}},
  };
  // A frame byte by byte: nothing until its last byte.
  Case byteByByte{"byte by byte", {}, {"second payload"}};
  // For the 30 bytes of second, step i = 28 expects no payload and 29 buffered bytes; step i = 29
  // expects one payload and an empty buffer.
  for (std::size_t i = 0; i < second.size(); ++i) {
    byteByByte.steps.push_back({slice(second, i, i + 1), i + 1 == second.size() ? 1u : 0u,
                                i + 1 == second.size() ? 0u : i + 1});
  }
  cases.push_back(byteByByte);

  // Each step waits until the stream has read all bytes so far (its debug
  // line says so), so that every step is a read of its own.
  transport_testing::LogLevel level(KWXPCLogLevelDebug);
  platform::testing::LogCapture log;
  // Adds up the numbers that follow the marker in the captured lines: reads of 20 and 10 bytes
  // give 30. std::stoul stops at the first character that is not a digit, so text after the number
  // does no harm.
  auto bytesRead = [&log] {
    std::size_t total = 0;
    const std::string marker = "KWXPCStream: Read bytes: ";
    for (const auto& line : log.lines()) {
      if (auto at = line.find(marker); at != std::string::npos) {
        total += std::stoul(line.substr(at + marker.size()));
      }
    }
    return total;
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    FramedPair pair;
    // The log is shared by all cases. Lines left from the case before would push the sum past
    // written, and the wait for equality below would never succeed.
    log.clear();
    std::size_t written = 0;
    for (std::size_t index = 0; index < testCase.steps.size(); ++index) {
      const Step& step = testCase.steps[index];
      ASSERT_TRUE(pair.peer.writeAll(step.bytes));
      // A running total, like the expected payload count: steps of 15, 1 and 7 bytes wait for 15,
      // 16 and 23.
      written += step.bytes.size();
      ASSERT_TRUE(spinUntil([&] { return bytesRead() == written; })) << "step " << index;
      EXPECT_EQ(pair.recorder->payloads.size(), step.payloads) << "step " << index;
      EXPECT_EQ(pair.buffered(), step.buffered) << "step " << index;
    }
    EXPECT_EQ(pair.recorder->payloads, testCase.expected);
  }
}

TEST(KWXPCStreamTest, GarbageAfterAValidFrameIsDroppedWithoutLosingTheFrame) {
  FramedPair pair;
  // The 20 filler bytes exceed a header's length, so they are judged at once and not kept as the
  // start of a frame.
  Bytes bytes = join({platform::testing::frame("kept"), Bytes(20, 'z')});
  ASSERT_TRUE(pair.peer.writeAll(bytes));
  ASSERT_TRUE(spinUntil([&] { return pair.recorder->payloads.size() == 1 && pair.buffered() == 0; }));
  EXPECT_EQ(pair.recorder->payloads[0], "kept");
  // Stricter than buffered() == 0: the buffer itself must be gone, not just empty.
  EXPECT_FALSE(pair.stream->incomingData().has_value());
}

TEST(KWXPCStreamTest, WritesAFrameWithTheHeaderLayout) {
  FramedPair pair;
  ASSERT_TRUE(pair.stream->writeData("0123456789"));
  // Two magic bytes, six zero bytes, then the payload length 10 as a 64-bit little-endian number:
  // 16 header bytes, and 26 with the payload.
  Bytes expected = {0xBA, 0xAB, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0,
                    '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(pair.peer.readExactly(26), expected);
  ASSERT_TRUE(spinUntil([&] { return pair.recorder->written.size() == 1; }));
  EXPECT_EQ(pair.recorder->written[0], 10u);
}

TEST(KWXPCStreamTest, ALargeFrameIsResumedOnSpaceEventsAndReportedOnce) {
  // The two refusals below must be logged as errors to get past this threshold.
  transport_testing::LogLevel level(KWXPCLogLevelError);
  platform::testing::LogCapture log;
  FramedPair pair;
  std::string payload(6 * 1024 * 1024, '\0');
  // The pattern repeats every 2048 bytes, so a chunk resumed at an offset that is wrong by less
  // than that shows up in the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7919) >> 3);

  ASSERT_TRUE(pair.stream->writeData(payload));
  // Far more than a socket buffer: the frame cannot have gone out at once.
  EXPECT_TRUE(pair.stream->isWriting());
  // A write during another write is refused, not queued; the caller has to try again after the
  // write report.
  EXPECT_FALSE(pair.stream->writeData("more"));
  EXPECT_TRUE(log.containsFragment("Cant write more data - already busy sending other data"));
  // Empty data is refused for its own reason even while the stream is busy.
  EXPECT_FALSE(pair.stream->writeData(""));
  EXPECT_TRUE(log.containsFragment("Cant write empty data"));

  // Read on another thread while the main run loop serves the space events.
  Bytes received;
  std::thread reader([&] { received = pair.peer.readExactly(16 + payload.size(), std::chrono::seconds(60)); });
  // The result is kept and asserted only after join(). An ASSERT that returned while the thread
  // was still joinable would end the process through std::terminate, and received may be read only
  // once the reader has finished.
  bool done = spinUntil([&] { return !pair.recorder->written.empty(); });
  reader.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(pair.recorder->written, std::vector<std::size_t>{payload.size()});
  ASSERT_EQ(received.size(), 16 + payload.size());
  EXPECT_EQ(slice(received, 0, 16), slice(platform::testing::frame(payload), 0, 16));
  EXPECT_TRUE(slice(received, 16, received.size()) == Bytes(payload.begin(), payload.end()));

  // Idle again: the next frame may start, even from inside the write report.
  bool chained = false;
  // The report for "chained" calls this hook again. The flag is set before the write, so the chain
  // stops after one extra frame.
  pair.recorder->onWrite = [&chained](KWXPCStream& stream) {
    if (chained) return;
    chained = true;
    EXPECT_TRUE(stream.writeData("chained"));
  };
  ASSERT_TRUE(pair.stream->writeData("next"));
  // 20 is 16 + 4 for "next" and 23 is 16 + 7 for "chained".
  EXPECT_EQ(pair.peer.readExactly(20 + 23), join({platform::testing::frame("next"), platform::testing::frame("chained")}));
}

TEST(KWXPCStreamTest, PeerClosingAndRefusedConnectsReachTheDelegate) {
  {
    FramedPair pair;
    pair.peer.close();
    ASSERT_TRUE(spinUntil([&] { return pair.recorder->closed; }));
    EXPECT_FALSE(pair.stream->isStreamActive());
    EXPECT_EQ(pair.stream->inputStream(), nullptr);
  }
  {
    // Nothing listens on this port, so the connect is refused. The failure arrives through the run
    // loop, after open() has returned.
    auto streams = platform::getStreamsToHost("127.0.0.1", platform::testing::unusedLoopbackPort());
    auto stream = std::make_shared<KWXPCStream>(streams.inputStream, streams.outputStream);
    auto recorder = std::make_shared<StreamRecorder>();
    stream->setDelegate(recorder);
    stream->open();
    EXPECT_TRUE(stream->isStreamActive()) << "opening counts as active";
    ASSERT_TRUE(spinUntil([&] { return recorder->failure.has_value(); }));
    EXPECT_EQ(recorder->failure->domain(), "NSPOSIXErrorDomain");
    EXPECT_EQ(recorder->failure->code(), ECONNREFUSED);
    EXPECT_FALSE(recorder->opened);
    EXPECT_FALSE(stream->isStreamActive());
  }
}

TEST(KWXPCStreamTest, FrameArithmetic) {
  // Builds a header with the length in bytes 8 to 15, lowest byte first: length 3 sets data[8] to
  // 3 and leaves the other seven at 0.
  auto header = [](std::uint64_t length) {
    KWXPCData data(16, '\0');
    data[0] = '\xBA';
    data[1] = '\xAB';
    for (int i = 0; i < 8; ++i) data[8 + i] = static_cast<char>(length >> (8 * i));
    return data;
  };
  KWXPCData fifteen = header(3).substr(0, 15);
  KWXPCData badMagic = header(3);
  // The right two bytes in the wrong order, so the check must care about byte order.
  badMagic[0] = '\xAB';
  badMagic[1] = '\xBA';
  // A null buffer counts as "not enough yet", like a short one, and not as invalid.
  EXPECT_EQ(KWXPCStream::hasFrameHeader(nullptr), KWXPCFrameHeaderIncomplete);
  EXPECT_EQ(KWXPCStream::hasFrameHeader(&fifteen), KWXPCFrameHeaderIncomplete);
  EXPECT_EQ(KWXPCStream::hasFrameHeader(&badMagic), KWXPCFrameHeaderInvalid);

  // remaining is -1 for a bad header and 0 once a frame is complete. frameLength includes the
  // header, so 3 payload bytes give 19, and it stays 0 until the frame is complete.
  struct Case {
    const char* name;
    KWXPCData buffer;
    std::int64_t remaining;
    std::uint64_t frameLength;
  };
  // Added to 16 in 64 bits, huge - 8 wraps to 7 and huge - 15 wraps to 0. Both sums are smaller
  // than the buffers used below, so a plain comparison would take those frames for complete.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"no payload yet", header(3), 3, 0},
      {"part of the payload", header(3) + "ab", 1, 0},
      {"exactly one frame", header(3) + "abc", 0, 19},
      {"a frame and more", header(3) + "abcdef", 0, 19},
      {"empty payload", header(0), 0, 16},
      // 16 + length wraps around in 64 bits: still far from complete.
      {"length near the limit", header(huge - 8) + "abcdefghij", std::numeric_limits<std::int64_t>::max(), 0},
      {"length that wraps to a small frame", header(huge - 15) + std::string(40, 'x'),
       std::numeric_limits<std::int64_t>::max(), 0},
      {"bad magic", badMagic, -1, 0},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    std::uint64_t frameLength = 0;
    EXPECT_EQ(KWXPCStream::remainigBytesToCompleteFrame(&testCase.buffer, &frameLength), testCase.remaining);
    EXPECT_EQ(frameLength, testCase.frameLength);
  }

  // The same variable serves both calls: the second has no bytes left over and must clear the
  // "def" that the first one stored.
  std::optional<KWXPCData> tail;
  EXPECT_EQ(KWXPCStream::getPayloadFromDataContainigFrame(header(3) + "abcdef", &tail), "abc");
  EXPECT_EQ(tail, std::optional<KWXPCData>("def"));
  EXPECT_EQ(KWXPCStream::getPayloadFromDataContainigFrame(header(3) + "abc", &tail), "abc");
  EXPECT_FALSE(tail.has_value());
}

}  // namespace
