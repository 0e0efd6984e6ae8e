// The accept callback is a programming-error check: it stays active in
// every build, as the system's own listener had it.
#ifdef NDEBUG
#undef NDEBUG
#endif
#include <cassert>

#include "KWXPC/KWXPCConnectionListener.h"

#include <cstring>
#include <exception>
#include <memory>

#include "KWXPC/KWXPCErrors.h"
#include "KWXPC/KWXPCLog.h"
#include "platform/PeerOwner.h"
#include "platform/ProcessInfo.h"
#include "platform/RunLoop.h"

using platform::kCFSocketAcceptCallBack;

namespace {
constexpr std::uint16_t kUnusedPort = 0;
}  // namespace

// For an accept callback data points to the native handle of the new socket, so the cast below is
// valid only once the type check has passed.
void handleConnect(platform::Socket&, platform::SocketCallBackType callbackType,
                   const platform::SocketAddress*, const void* data, void* info) {
  assert(callbackType == kCFSocketAcceptCallBack);
  auto* listener = static_cast<KWXPCConnectionListener*>(info);
  listener->acceptConnection(*static_cast<const platform::NativeSocketHandle*>(data));
}

KWXPCConnectionListener::~KWXPCConnectionListener() {
  stopListening();
  if (refusalLogTimer_) refusalLogTimer_->invalidate();
}

bool KWXPCConnectionListener::startListeningOnPort(std::uint16_t port, platform::Error* error) {
  if (IPv4Socket_ || IPv6Socket_) return false;
  std::shared_ptr<platform::Socket> v4;
  std::shared_ptr<platform::Socket> v6;
  // With port 0 the system picks the IPv4 port, which another program may
  // already hold on IPv6: then the system is asked again, a few times.
  const int attempts = port == kUnusedPort ? 8 : 1;
  for (int attempt = 1;; ++attempt) {
    platform::Error failure;
    if (createSocketsWithPort(port, &v4, &v6, &failure)) break;
    const bool IPv6Taken =
        failure.domain() == KWXPCErrorDomain && failure.code() == KWXPCErrorIPv6BindFailed;
    if (attempt == attempts || !IPv6Taken) {
      if (error) *error = std::move(failure);
      return false;
    }
  }
  IPv4Socket_ = std::move(v4);
  IPv6Socket_ = std::move(v6);
  port_ = IPv4Socket_->localPort();
  KWXPCLogDebug(this, "Listen on port: %i", port_);
  return true;
}

bool KWXPCConnectionListener::createSocketsWithPort(std::uint16_t port,
                                                    std::shared_ptr<platform::Socket>* IPv4Socket,
                                                    std::shared_ptr<platform::Socket>* IPv6Socket,
                                                    platform::Error* error) {
  // The context is the listener itself, neither retained nor released: the
  // listener outlives its sockets.
  auto v4 = platform::Socket::create(platform::SocketFamily::IPv4, kCFSocketAcceptCallBack,
                                     handleConnect, this);
  auto v6 = platform::Socket::create(platform::SocketFamily::IPv6, kCFSocketAcceptCallBack,
                                     handleConnect, this);
  auto fail = [&](platform::Error failure) {
    // Nothing half-opened stays behind.
    if (v4) v4->invalidate();
    if (v6) v6->invalidate();
    if (error) *error = std::move(failure);
    return false;
  };
  // A host without IPv6 on its loopback is served on IPv4 alone. An IPv6
  // port that another program holds still fails the start.
  auto IPv6Absent = [&] {
    if (platform::hostHasIPv6Loopback()) return false;
    if (v6) v6->invalidate();
    v6.reset();
    KWXPCLogWarning(this, "IPv6 loopback is not available; listening on IPv4 only");
    return true;
  };
  if (!v4 || (!v6 && !IPv6Absent())) {
    KWXPCLogError(this, "Failed to create sockets");
    return fail(KWXPCSocketCreationFailedError());
  }

  v4->setReuseAddress(true);
  if (v6) v6->setReuseAddress(true);

  platform::SocketError result =
      v4->setAddress(platform::SocketAddress::loopback(platform::SocketFamily::IPv4, port));
  if (result != platform::kCFSocketSuccess) {
    KWXPCLogError(this, "Cant bind IPv4 socket");
    return fail(KWXPCBindFailedError(false, result));
  }
  // With port 0 the system chose the IPv4 port; IPv6 takes the same one.
  std::uint16_t chosen = port != kUnusedPort ? port : v4->localPort();
  if (v6) {
    result = v6->setAddress(platform::SocketAddress::loopback(platform::SocketFamily::IPv6, chosen));
    if (result != platform::kCFSocketSuccess && !IPv6Absent()) {
      return fail(KWXPCBindFailedError(true, result));
    }
  }

  auto loop = platform::RunLoop::current();
  platform::Error watchError;
  if (!v4->addToRunLoop(loop, &watchError) || (v6 && !v6->addToRunLoop(loop, &watchError))) {
    KWXPCLogError(this, "Cant add sockets to run loop: %@", watchError);
    auto failure = KWXPCSocketCreationFailedError();
    failure.setUnderlyingError(std::make_shared<const platform::Error>(std::move(watchError)));
    return fail(std::move(failure));
  }
  if (IPv4Socket) *IPv4Socket = std::move(v4);
  if (IPv6Socket) *IPv6Socket = std::move(v6);
  return true;
}

void KWXPCConnectionListener::stopListening() {
  if (!IPv4Socket_ && !IPv6Socket_) return;
  KWXPCLogDebug(this, "Stop listening");
  for (auto* socket : {&IPv4Socket_, &IPv6Socket_}) {
    if (*socket) {
      (*socket)->invalidate();
      socket->reset();
    }
  }
  port_ = 0;
  logUnloggedRefusals();
}

void KWXPCConnectionListener::refusalLogged() {
  refusalLogTimer_ = platform::Timer::scheduled(platform::RunLoop::current(), kRefusalLogInterval,
                                                false, [this](platform::Timer&) {
                                                  logUnloggedRefusals();
                                                  refusalLogTimer_.reset();
                                                });
}

void KWXPCConnectionListener::logUnloggedRefusals() {
  if (unloggedRefusals_ == 0) return;
  KWXPCLogError(this, "Refused %llu more connections of other users in %lld seconds",
                static_cast<unsigned long long>(unloggedRefusals_),
                static_cast<long long>(kRefusalLogInterval.count()));
  unloggedRefusals_ = 0;
}

void KWXPCConnectionListener::acceptConnection(platform::NativeSocketHandle handle) {
  KWXPCLogDebug(this, "Will accept connection");
  if (acceptsOnlyOwnUser_) {
    int failure = 0;
    auto owner = platform::connectedPeerOwner(handle, platform::PeerOwnerLookup::Automatic, &failure);
    if (!owner && failure != 0) {
      // Out of descriptors, say: nobody else's doing, so it is not counted
      // with other users' connections, but unchecked it is still refused.
      const auto peer = platform::describeSocketAddress(platform::peerAddressOfSocket(handle));
      platform::closeNativeSocket(handle);
      KWXPCLogError(this, "Closed connection from %s: cannot check the owner of its socket: %s",
                    peer, std::strerror(failure));
      return;
    }
    if (!owner || *owner != platform::realUserIdentifier()) {
      if (refusalLogTimer_) {
        platform::closeNativeSocket(handle);
        ++unloggedRefusals_;
        return;
      }
      const auto peer = platform::describeSocketAddress(platform::peerAddressOfSocket(handle));
      platform::closeNativeSocket(handle);
      if (owner) {
        KWXPCLogError(this, "Refused connection from %s: its socket belongs to uid %u", peer, *owner);
      } else {
        KWXPCLogError(this, "Refused connection from %s: the owner of its socket is unknown", peer);
      }
      refusalLogged();
      return;
    }
  }
  // Once the streams own the socket, they close it when they go, also when
  // what follows cannot be made.
  bool owned = false;
  try {
    auto streams = platform::createStreamPairWithSocket(handle);
    if (streams.inputStream && streams.outputStream) {
      streams.inputStream->setShouldCloseNativeSocket(true);
      streams.outputStream->setShouldCloseNativeSocket(true);
      owned = true;
      auto stream = std::make_shared<KWXPCStream>(streams.inputStream, streams.outputStream);
      stream->setFrameTimeLimit(frameTimeLimit_);
      didAcceptStream(stream);
    } else {
      KWXPCLogError(this, "Failed to create streams");
      platform::closeNativeSocket(handle);
    }
  } catch (const std::exception& exception) {
    // Out of memory, say: this connection is refused and the listener goes on.
    KWXPCLogError(this, "Cannot set up a connection: %@", exception.what());
    if (!owned) platform::closeNativeSocket(handle);
  }
}

// The listener keeps no reference to the connection. The delegate has to store it, and without a
// delegate it is dropped here unstarted.
void KWXPCConnectionListener::didAcceptStream(const std::shared_ptr<KWXPCStream>& stream) {
  auto connection = std::make_shared<KWXPCServerConnection>(stream);
  if (auto delegate = delegate_.lock()) {
    delegate->listenerDidAcceptConnection(*this, connection);
  }
}
