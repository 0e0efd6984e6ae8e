// Any bytes as what arrives on a connection, written to a framed stream in
// slices (the first input byte picks the slice size): the stream never
// crashes, and when every frame starts with the magic it hands over exactly
// the payloads of the complete frames, in order, however the bytes were cut.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "KWXPC/KWXPCStream.h"
#include "platform/Stream.h"
#include "platform/testing/RawSocket.h"
#include "platform/testing/RunLoopSpinner.h"
#include "platform/testing/SocketQueue.h"

namespace {

class Collector : public KWXPCStreamDelegate {
 public:
  bool opened = false;
  bool ended = false;
  std::vector<std::string> payloads;
  void streamDidOpen(KWXPCStream&) override { opened = true; }
  void streamDidClose(KWXPCStream&) override { ended = true; }
  void streamDataAvailable(KWXPCStream&, std::string_view data) override {
    payloads.emplace_back(data);
  }
  void streamDidWriteData(KWXPCStream&, std::string_view) override {}
  void streamDidFailWithError(KWXPCStream&, const platform::Error&) override { ended = true; }
};

std::uint64_t littleEndian(const std::uint8_t* bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t(bytes[i]) << (8 * i);
  return value;
}

// The payloads of the complete frames at the start of bytes; false when a
// frame does not start with the magic (then read boundaries matter).
bool expectedPayloads(const std::uint8_t* bytes, std::size_t size, std::vector<std::string>& out) {
  std::size_t offset = 0;
  while (size - offset >= KWXPCFrameHeaderLength) {
    if (littleEndian(bytes + offset, 2) != KWXPCFrameMagic) return false;
    std::uint64_t length = littleEndian(bytes + offset + 8, 8);
    if (length > size - offset - KWXPCFrameHeaderLength) return true;
    out.emplace_back(reinterpret_cast<const char*>(bytes + offset + KWXPCFrameHeaderLength), length);
    offset += KWXPCFrameHeaderLength + length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t slice = 1 + data[0] % 200;
  const std::uint8_t* bytes = data + 1;
  const std::size_t length = size - 1;

  auto [peer, handle] = platform::testing::RawSocket::makePair();
  auto streams = platform::createStreamPairWithSocket(handle);
  if (!streams.inputStream || !streams.outputStream) std::abort();
  streams.inputStream->setShouldCloseNativeSocket(true);
  streams.outputStream->setShouldCloseNativeSocket(true);
  auto stream = std::make_shared<KWXPCStream>(streams.inputStream, streams.outputStream);
  auto collector = std::make_shared<Collector>();
  stream->setDelegate(collector);
  stream->open();
  if (!platform::testing::spinMainRunLoopUntil([&] { return collector->opened; },
                                               std::chrono::seconds(5))) {
    std::abort();
  }
  for (std::size_t offset = 0; offset < length && !collector->ended; offset += slice) {
    std::size_t count = std::min(slice, length - offset);
    if (!peer.writeAll(platform::testing::Bytes(bytes + offset, bytes + offset + count))) break;
    // The stream reads this slice on its own before the next one comes.
    platform::testing::spinMainRunLoopUntil(
        [&] { return collector->ended || platform::testing::unreadByPeer(peer.fd()) == 0; },
        std::chrono::seconds(5));
  }
  peer.close();
  if (!platform::testing::spinMainRunLoopUntil([&] { return collector->ended; },
                                               std::chrono::seconds(5))) {
    std::abort();
  }
  stream->close();

  std::vector<std::string> expected;
  if (expectedPayloads(bytes, length, expected) && collector->payloads != expected) std::abort();
  return 0;
}
