#include "KWXPC/KWXPCClientConnection.h"

#include "KWXPC/KWXPCErrors.h"
#include "KWXPC/KWXPCLog.h"
#include "KWXPC/KWXPCStream.h"
#include "platform/PeerOwner.h"
#include "platform/ProcessInfo.h"
#include "platform/Stream.h"

KWXPCClientConnection::KWXPCClientConnection(std::string hostname, int port)
    : hostname_(std::move(hostname)), port_(port) {}

bool KWXPCClientConnection::setUp() {
  if (!KWXPCDataConnection::setUp()) return false;
  if (startConnecting()) return true;
  terminate();
  notifyDelegateConnectionDidFailWithError(makeCantConnectErrorWithUnderlyingError(std::nullopt));
  return false;
}

bool KWXPCClientConnection::startConnecting() {
  KWXPCLogDebug(this, "Will start connection to: %@", hostname_);
  auto streams = platform::getStreamsToHost(hostname_, port_);
  if (!streams.inputStream || !streams.outputStream) return false;
  auto created = std::make_shared<KWXPCStream>(streams.inputStream, streams.outputStream);
  // The delegate and the stream are set before open(), so that the first event finds its receiver.
  created->setDelegate(std::static_pointer_cast<KWXPCStreamDelegate>(shared_from_this()));
  setStream(created);
  KWXPCLogDebug(this, "Connecting...");
  created->open();
  return true;
}

// Whose the server's socket is: fine (true), another user's or unknown
// (false, logged); none while finalOnly is false and the owner cannot be
// seen yet (an accepted connection shows in the kernel's tables only once
// the server has taken it from its queue).
std::optional<bool> KWXPCClientConnection::checkServer(KWXPCStream& stream, bool final) {
  auto input = stream.inputStream();
  auto handle = input ? input->nativeSocketHandle() : std::nullopt;
  auto owner = handle ? platform::connectedPeerOwner(*handle) : std::nullopt;
  if (owner && *owner == platform::realUserIdentifier()) return true;
  if (!owner && !final) return std::nullopt;
  const auto server = handle
                          ? platform::describeSocketAddress(platform::peerAddressOfSocket(*handle))
                          : std::string("unknown");
  const std::string why = owner ? "its socket belongs to uid " + std::to_string(*owner)
                                : std::string("the owner of its socket is unknown");
  KWXPCLogError(this, "Refused server at %s: %s", server, why);
  // Nothing more of this server is read: the frames behind this one would
  // each be refused again.
  stream.close();
  // Ends the connection as a failed connect does.
  streamDidFailWithError(
      stream, platform::Error::withDescription(KWXPCErrorDomain, KWXPCErrorCantConnect,
                                               "Refused server at " + server + ": " + why));
  return false;
}

void KWXPCClientConnection::streamDidOpen(KWXPCStream& stream) {
  if (acceptsOnlyOwnUser_.load()) {
    auto verdict = checkServer(stream, false);
    if (verdict == false) return;
    serverChecked_ = verdict.has_value();
  }
  KWXPCDataConnection::streamDidOpen(stream);
}

void KWXPCClientConnection::streamDataAvailable(KWXPCStream& stream, std::string_view data) {
  // Nothing the server says is taken before it is known to be this user's:
  // by its first answer it has taken the connection, and its owner shows.
  if (acceptsOnlyOwnUser_.load() && !serverChecked_) {
    if (checkServer(stream, true) != true) return;
    serverChecked_ = true;
  }
  KWXPCDataConnection::streamDataAvailable(stream, data);
}
