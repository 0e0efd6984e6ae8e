/*
 * Makes a stream pair to the configured host and opens it from the worker thread; later success or
 * failure arrives as stream events.
 */
#include "KWXPC/KWXPCClientConnection.h"

#include "KWXPC/KWXPCLog.h"
#include "platform/Stream.h"

KWXPCClientConnection::KWXPCClientConnection(std::string hostname, int port)
    : hostname_(std::move(hostname)), port_(port) {}

bool KWXPCClientConnection::setUp() {
  if (!KWXPCDataConnection::setUp()) return false;
  if (startConnecting()) return true;
  // No stream was set, so tearDown() reports no stop and this failure is what the delegate hears.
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
