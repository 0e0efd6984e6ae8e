// The framed stream's limit on announced payload lengths: at the limit a
// frame is delivered, above it the stream closes and reports the error
// before gathering any of the payload.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "AgentWire.h"
#include "KWXPC/KWXPCStream.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/RawSocket.h"
#include "platform/testing/RunLoopSpinner.h"

namespace {

// Keeps what the stream reports so that the test can poll it between turns of the run loop.
// Payloads are copied into strings, because a view need not outlive the callback.
class Recorder : public KWXPCStreamDelegate {
 public:
  bool opened = false;
  std::vector<std::string> payloads;
  std::optional<platform::Error> failure;
  void streamDidOpen(KWXPCStream&) override { opened = true; }
  void streamDidClose(KWXPCStream&) override {}
  void streamDataAvailable(KWXPCStream&, std::string_view data) override { payloads.emplace_back(data); }
  void streamDidWriteData(KWXPCStream&, std::string_view) override {}
  void streamDidFailWithError(KWXPCStream&, const platform::Error& error) override { failure = error; }
};

TEST(FrameLimit, DefaultIs64MiB) {
  EXPECT_EQ(KWXPCDefaultMaximumPayloadLength, 64u * 1024 * 1024);
}

TEST(FrameLimit, FramesUpToTheLimitPassAndLargerOnesCloseTheStream) {
  struct Case {
    const char* name;
    std::uint64_t announced;
    bool delivered;
  };
  for (const Case& c : {Case{"at the limit", 10, true}, Case{"one over", 11, false},
                        Case{"2^64 - 1", ~std::uint64_t(0), false}}) {
    SCOPED_TRACE(c.name);
    platform::testing::LogCapture log;
    auto [peer, streams] = platform::testing::RawSocket::makeStreamPair();
    auto stream = std::make_shared<KWXPCStream>(streams.inputStream, streams.outputStream);
    auto recorder = std::make_shared<Recorder>();
    stream->setDelegate(recorder);
    stream->setMaximumPayloadLength(10);
    stream->open();
    ASSERT_TRUE(platform::testing::spinMainRunLoopUntil([&] { return recorder->opened; }));

    auto bytes = relay::testing::frameHeader(c.announced);
    bytes.insert(bytes.end(), 10, 'p');
    ASSERT_TRUE(peer.writeAll(bytes));
    if (c.delivered) {
      ASSERT_TRUE(platform::testing::spinMainRunLoopUntil([&] { return recorder->payloads.size() == 1; }));
      EXPECT_EQ(recorder->payloads.front(), std::string(10, 'p'));
      EXPECT_FALSE(recorder->failure.has_value());
      stream->close();
    } else {
      ASSERT_TRUE(platform::testing::spinMainRunLoopUntil([&] { return recorder->failure.has_value(); }));
      EXPECT_EQ(recorder->failure->code(), EMSGSIZE);
      EXPECT_TRUE(recorder->payloads.empty());
      EXPECT_FALSE(stream->incomingData().has_value()) << "nothing of the frame is kept";
      EXPECT_TRUE(peer.waitForEnd()) << "the connection is closed";
      EXPECT_TRUE(log.containsFragment("exceeds the maximum of 10 bytes: closing connection"));
    }
  }
}

}  // namespace
