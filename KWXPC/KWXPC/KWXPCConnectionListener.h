// The server's listening endpoint: one TCP port on the loopback addresses
// 127.0.0.1 and ::1. Every accepted connection becomes a framed stream and a
// server connection, handed to the delegate.
//
// Used on one thread, the one that starts listening (the main thread), whose
// run loop serves the accepts. No locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "KWXPC/KWXPCServerConnection.h"
#include "platform/Error.h"
#include "platform/RunLoop.h"
#include "platform/Socket.h"

class KWXPCConnectionListener;

class KWXPCConnectionListenerDelegate {
 public:
  virtual ~KWXPCConnectionListenerDelegate() = default;
  virtual void listenerDidAcceptConnection(KWXPCConnectionListener& listener,
                                           const std::shared_ptr<KWXPCServerConnection>& connection) = 0;
};

// The sockets' accept callback; info is the listener. It serves accept
// callbacks only: any other type stops the process with an assertion.
void handleConnect(platform::Socket& socket, platform::SocketCallBackType callbackType,
                   const platform::SocketAddress* address, const void* data, void* info);

class KWXPCConnectionListener {
 public:
  static constexpr std::chrono::seconds kRefusalLogInterval{5};

  KWXPCConnectionListener() = default;
  // Stops listening.
  ~KWXPCConnectionListener();
  KWXPCConnectionListener(const KWXPCConnectionListener&) = delete;
  KWXPCConnectionListener& operator=(const KWXPCConnectionListener&) = delete;

  // Listens on both addresses at port. Port 0 lets the system choose one
  // free port, used for both. Answers false without an error when already
  // listening; after any failure the listener holds no socket.
  bool startListeningOnPort(std::uint16_t port, platform::Error* error = nullptr);
  bool createSocketsWithPort(std::uint16_t port, std::shared_ptr<platform::Socket>* IPv4Socket,
                             std::shared_ptr<platform::Socket>* IPv6Socket, platform::Error* error);
  // Connections already accepted are not affected.
  void stopListening();

  // IPv6 is left out only on a host without an IPv6 loopback.
  bool isListening() const { return IPv4Socket_ != nullptr; }
  // The port listened on (0 when idle).
  std::uint16_t port() const { return port_; }
  const std::shared_ptr<platform::Socket>& IPv4Socket() const { return IPv4Socket_; }
  const std::shared_ptr<platform::Socket>& IPv6Socket() const { return IPv6Socket_; }

  // Whether only connections whose socket belongs to this process's own
  // user are accepted (on by default); others are closed with an Error line
  // naming their address and owner. Any local account can reach a loopback
  // port, and the agent must not type or exit for them. A flood of them is
  // not a flood of lines: after one line, further refusals within
  // kRefusalLogInterval are counted and summed up in one line at its end.
  bool acceptsOnlyOwnUser() const { return acceptsOnlyOwnUser_; }
  void setAcceptsOnlyOwnUser(bool only) { acceptsOnlyOwnUser_ = only; }

  // The frame time limit of each stream accepted from here on (see
  // KWXPCStream::setFrameTimeLimit).
  std::chrono::seconds frameTimeLimit() const { return frameTimeLimit_; }
  void setFrameTimeLimit(std::chrono::seconds limit) { frameTimeLimit_ = limit; }

  // The accepted socket belongs to the listener from here on.
  void acceptConnection(platform::NativeSocketHandle handle);
  void didAcceptStream(const std::shared_ptr<KWXPCStream>& stream);

  std::shared_ptr<KWXPCConnectionListenerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<KWXPCConnectionListenerDelegate> delegate) { delegate_ = std::move(delegate); }

 private:
  std::shared_ptr<platform::Socket> IPv4Socket_;
  std::shared_ptr<platform::Socket> IPv6Socket_;
  void refusalLogged();
  void logUnloggedRefusals();

  std::uint16_t port_ = 0;
  bool acceptsOnlyOwnUser_ = true;
  std::chrono::seconds frameTimeLimit_ = KWXPCDefaultFrameTimeLimit;
  std::shared_ptr<platform::Timer> refusalLogTimer_;
  std::uint64_t unloggedRefusals_ = 0;
  std::weak_ptr<KWXPCConnectionListenerDelegate> delegate_;
};
