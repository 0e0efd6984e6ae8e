// Listening sockets whose accept callback runs on a run loop: a socket is
// created with its callback and a context pointer, given an address (which
// binds it and starts listening) and added to a run loop, whose thread then
// hears every accepted connection. Use a socket on the thread of the run
// loop it was added to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/Error.h"
#include "platform/Stream.h"

namespace platform {

class RunLoop;

enum class SocketFamily { IPv4, IPv6 };

// Which callbacks a socket serves (bit values).
enum SocketCallBackType : unsigned long {
  kCFSocketNoCallBack = 0,
  kCFSocketReadCallBack = 1,
  kCFSocketAcceptCallBack = 2,
  kCFSocketDataCallBack = 3,
  kCFSocketConnectCallBack = 4,
  kCFSocketWriteCallBack = 8,
};

// The result codes of socket operations.
enum SocketError : long {
  kCFSocketSuccess = 0,
  kCFSocketError = -1,
  kCFSocketTimeout = -2,
};

// A socket address record as the system lays it out: 16 bytes for IPv4,
// 28 for IPv6, the port in network byte order.
class SocketAddress {
 public:
  static SocketAddress loopback(SocketFamily family, std::uint16_t port);
  // A copy of a system record of 16 (IPv4) or 28 (IPv6) bytes; an empty
  // address (size 0) for anything else.
  static SocketAddress fromRecord(const void* record, std::size_t size);

  SocketFamily family() const { return family_; }
  std::uint16_t port() const;
  const std::uint8_t* bytes() const { return storage_.data(); }
  std::size_t size() const { return size_; }

 private:
  SocketFamily family_ = SocketFamily::IPv4;
  std::array<std::uint8_t, 28> storage_{};
  std::size_t size_ = 0;
};

// Closes a native socket handle that no stream or socket object owns.
void closeNativeSocket(NativeSocketHandle handle);

// False only when this host has no IPv6 loopback to bind: IPv6 is not in
// the kernel, or it is turned off on lo. Any other failure (no descriptor
// left, say) answers true, so that it is reported as what it is.
bool hostHasIPv6Loopback();

class Socket : public std::enable_shared_from_this<Socket> {
 public:
  // For kCFSocketAcceptCallBack, data points to the NativeSocketHandle of the
  // accepted connection, which then belongs to the callback; address is the
  // peer's address.
  using CallBack = void (*)(Socket& socket, SocketCallBackType type, const SocketAddress* address,
                            const void* data, void* info);
  struct Impl;

  // A TCP socket of the family, or none when the system cannot make one.
  // info is handed to the callback as it stands (not retained).
  static std::shared_ptr<Socket> create(SocketFamily family, unsigned long callBackTypes,
                                        CallBack callback, void* info);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  NativeSocketHandle nativeHandle() const;
  // Address reuse (level socket, value 1 when on).
  bool setReuseAddress(bool on);
  // Binds to the address and listens.
  SocketError setAddress(const SocketAddress& address);
  // The bound port (the one chosen by the system after binding to port 0).
  std::uint16_t localPort() const;

  // The run-loop source: accepts are served on the loop's thread from now
  // on. False, with the reason, when the loop cannot watch the socket (its
  // reactor may find no descriptor left to open): then nothing is accepted.
  bool addToRunLoop(const std::shared_ptr<RunLoop>& loop, Error* error = nullptr);
  // Closes the socket and removes it from its run loop; no callback follows.
  void invalidate();
  bool isValid() const;

  explicit Socket(std::unique_ptr<Impl> impl);

 private:
  void armAccept();
  void acceptReady();
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
