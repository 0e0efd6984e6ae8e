#include "KWXPC/KWXPCServerConnection.h"

#include "KWXPC/KWXPCServiceMessage.h"

KWXPCServerConnection::KWXPCServerConnection(std::shared_ptr<KWXPCStream> stream)
    : KWXPCDataConnection(std::move(stream)) {}

bool KWXPCServerConnection::setUp() {
  if (!KWXPCDataConnection::setUp()) return false;
  auto current = stream();
  if (!current) return false;
  // The stream's delegate is set here rather than at creation, where the
  // connection cannot yet hand out a reference to itself; no event can
  // arrive before the stream opens.
  current->setDelegate(std::static_pointer_cast<KWXPCStreamDelegate>(shared_from_this()));
  current->open();
  return true;
}

void KWXPCServerConnection::didFailToParseMessageData(
    std::string_view, const std::shared_ptr<KWXPCServiceMessage>& failedMessage,
    const platform::Error& error) {
  sendMessage(createErrorMessageWithError(error, failedMessage.get()));
}
