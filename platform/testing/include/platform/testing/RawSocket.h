// Test helper: blocking sockets that play the far end of a connection, so a
// test can write exact bytes (split, joined, byte by byte) and read exactly
// what the code under test wrote.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Stream.h"

namespace platform::testing {

using Bytes = std::vector<std::uint8_t>;

class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(int fd) : fd_(fd) {}
  ~RawSocket();
  RawSocket(RawSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RawSocket& operator=(RawSocket&& other) noexcept;

  // A blocking TCP connection to a numeric IPv4 or IPv6 address and port;
  // invalid when refused.
  static RawSocket connectTo(const std::string& address, int port);
  // A connected pair of local sockets: the test's end, and a handle to give
  // to the code under test (which then owns it).
  static std::pair<RawSocket, NativeSocketHandle> makePair();
  // makePair, with the code's end already made into a stream pair (not yet
  // opened) that closes the socket with its streams.
  static std::pair<RawSocket, StreamPair> makeStreamPair();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool writeAll(const Bytes& bytes);
  bool writeAll(std::string_view text);
  // Exactly count bytes, or what came before the time-out or the end.
  Bytes readExactly(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer has closed (reads end) before the time-out; bytes
  // that arrive first are discarded.
  bool waitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when nothing at all arrives within the time.
  bool staysSilent(std::chrono::milliseconds duration);
  void setReceiveBufferSize(int bytes);
  void close();

 private:
  int fd_ = -1;
};

// A blocking listener on 127.0.0.1 (or ::1) at a port the system picks, or
// at the port asked for (invalid, port 0, when that port is taken). With a
// backlog of 0 it holds one connection it has not accepted; the kernel drops
// the next one's SYN, so that connect stays in flight until a retry after
// the queue was drained.
class RawListener {
 public:
  explicit RawListener(bool ipv6 = false, int port = 0, int backlog = 64);
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  int port() const { return port_; }
  std::optional<RawSocket> accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void close();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The descriptor number the next open would get.
int lowestFreeDescriptor();

// A port on 127.0.0.1 where nobody listens right now.
int unusedLoopbackPort();

// A frame as the framed stream writes it: the 16-byte header and the payload.
Bytes frame(std::string_view payload);

}  // namespace platform::testing
