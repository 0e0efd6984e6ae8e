/*
 * Turns messages of a data connection into requests, answers and notifications, and back. An
 * outgoing request enters the pending list once its send has succeeded, and leaves it when a
 * response or error message names its number, or when the connection stops or fails. An incoming
 * request goes to the service center, whose completion handler sends the answer over the same
 * connection. Between start and stop the connection is also an observer of the center, if it has
 * one, and forwards its notifications to the peer. The events of the data connection drive all of
 * this, so they must reach this object as its delegate.
 */
#include "KWXPC/KWXPCServiceConnection.h"

#include <cstdio>

#include "KWXPC/KWXPCErrors.h"
#include "KWXPC/KWXPCLog.h"

std::shared_ptr<KWXPCServiceConnection> KWXPCServiceConnection::make(
    std::shared_ptr<KWXPCDataConnection> dataConnection, std::shared_ptr<KWXPCServiceCenter> serviceCenter) {
  return makeOver<KWXPCServiceConnection>(std::move(dataConnection), std::move(serviceCenter));
}

// The delegate is not set here, because no shared pointer owns the object yet and a weak reference
// to it cannot be formed; makeOver does it right after construction.
KWXPCServiceConnection::KWXPCServiceConnection(Token, std::shared_ptr<KWXPCDataConnection> dataConnection,
                                               std::shared_ptr<KWXPCServiceCenter> serviceCenter)
    : dataConnection_(std::move(dataConnection)), serviceCenter_(std::move(serviceCenter)) {}

KWXPCServiceConnection::~KWXPCServiceConnection() {
  dataConnection_->stop();
  dataConnection_->setDelegate({});
}

std::string KWXPCServiceConnection::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<" + KWXPCClassName(typeid(*this)) + ": " + address + ">";
}

void KWXPCServiceConnection::start() {
  if (dataConnection_->isStarting() || dataConnection_->isConnectionOpen()) return;
  dataConnection_->start();
}

// Pending requests are not ended here but in connectionDidStop or connectionDidFail, when the data
// connection reports its end.
void KWXPCServiceConnection::stop() {
  unregisterFromServiceCenterNotifications();
  dataConnection_->stop();
}

// ---- client side ------------------------------------------------------------

void KWXPCServiceConnection::performRequest(const std::shared_ptr<KWXPCServiceRequest>& request,
                                            KWXPCServiceRequestCompletionHandler completionHandler) {
  // The request must not be null. The message is kept in the send completion because its number is
  // what later pairs the answer with the handler.
  auto message = KWXPCDataConnection::createMessageWithRequest(*request);
  // The send completion always comes before anything read after the send,
  // so the entry is in the list before its answer can arrive.
  dataConnection_->sendMessage(
      message, [self = shared_from_this(), message,
                completionHandler = std::move(completionHandler)](std::optional<platform::Error> error) {
        // A request that could not be sent never enters the pending list, so a later stop cannot
        // call its handler a second time.
        if (error) {
          KWXPCLogError(self.get(), "Can't send message: %@. Error: %@", *message, *error);
          if (completionHandler) completionHandler(nullptr, error);
          return;
        }
        self->addPendingEntryWithMessage(message, completionHandler);
      });
}

void KWXPCServiceConnection::addPendingEntryWithMessage(std::shared_ptr<KWXPCServiceMessage> message,
                                                        KWXPCServiceRequestCompletionHandler completionHandler) {
  pendingMessages_.push_back({std::move(message), std::move(completionHandler)});
}

// Searches from the front: with pending numbers 4, 7 and 9, looking for 7 gives index 1 and
// looking for 8 gives none. The index holds only until the list changes, so callers use it at
// once.
std::optional<std::size_t> KWXPCServiceConnection::pendingEntryWithMessageIdentifier(
    std::uint64_t identifier) const {
  for (std::size_t index = 0; index < pendingMessages_.size(); ++index) {
    if (pendingMessages_[index].message->messageIdentifier() == identifier) return index;
  }
  return std::nullopt;
}

void KWXPCServiceConnection::handleResponseMessage(const std::shared_ptr<KWXPCServiceMessage>& message) {
  auto index = pendingEntryWithMessageIdentifier(message->originalMessageIdentifier());
  if (!index) {
    KWXPCLogWarning(this, "Received response without matching request: %@, will ignore it",
                    *message);
    return;
  }
  // A message without content still completes the request, with a response built from null.
  auto response = std::make_shared<KWXPCServiceResponse>(message->messageContent().value_or(nullptr));
  // The entry is taken out before its handler runs, because the handler may send or stop and so
  // change the list. It also means that a second answer with the same number finds no entry and is
  // only logged.
  auto entry = std::move(pendingMessages_[*index]);
  pendingMessages_.erase(pendingMessages_.begin() + static_cast<std::ptrdiff_t>(*index));
  if (entry.completionHandler) entry.completionHandler(response, std::nullopt);
}

void KWXPCServiceConnection::handleResponseErrorMessage(const std::shared_ptr<KWXPCServiceMessage>& message) {
  auto index = pendingEntryWithMessageIdentifier(message->originalMessageIdentifier());
  if (!index) {
    KWXPCLogWarning(this, "Received error message without matching request: %@, will ignore it",
                    *message);
    return;
  }
  auto response = std::make_shared<KWXPCServiceResponse>(message->messageContent().value_or(nullptr));
  auto entry = std::move(pendingMessages_[*index]);
  pendingMessages_.erase(pendingMessages_.begin() + static_cast<std::ptrdiff_t>(*index));
  // The handler gets both the content and the error here, whereas a failed send or a closed
  // connection gives it a null response.
  if (entry.completionHandler) entry.completionHandler(response, message->error());
}

void KWXPCServiceConnection::handleServiceNotificationMessage(
    const std::shared_ptr<KWXPCServiceMessage>& message) {
  auto notification = std::make_shared<KWXPCServiceNotification>(message->messageContent().value_or(nullptr));
  // Without a living delegate the notification is dropped; nothing is stored for later.
  if (auto listener = delegate()) {
    listener->connectionDidReceiveServiceNotification(shared_from_this(), notification);
  }
}

void KWXPCServiceConnection::completePendingRequestsOnStop() {
  // Works on a detached list, so a handler that adds a new pending entry does not disturb the
  // loop, and that entry is not ended by this pass. The clear() gives the moved-from vector a
  // defined, empty state.
  auto waiting = std::move(pendingMessages_);
  pendingMessages_.clear();
  for (auto& entry : waiting) {
    if (entry.completionHandler) entry.completionHandler(nullptr, KWXPCConnectionClosingError());
  }
}

// ---- server side ------------------------------------------------------------

void KWXPCServiceConnection::handleRequestMessage(const std::shared_ptr<KWXPCServiceMessage>& message) {
  if (!serviceCenter_) return;  // a client does not serve requests
  auto request = std::make_shared<KWXPCServiceRequest>(message->messageContent().value_or(nullptr));
  // The provider may keep the completion handler for as long as it likes. A weak reference keeps
  // that from holding a closed connection alive.
  std::weak_ptr<KWXPCServiceConnection> weakSelf = shared_from_this();
  // The handler may run before this call returns, as it does when the center refuses the request.
  // It holds the original message so that the answer can refer to it.
  serviceCenter_->dispatchServiceRequest(
      request, [weakSelf, message, request](std::shared_ptr<KWXPCServiceResponse> response,
                                            std::optional<platform::Error> error) {
        auto self = weakSelf.lock();
        if (!self) return;  // the connection is gone: nobody to answer
        // An error takes precedence: a response passed along with it is not sent.
        if (error) {
          KWXPCLogError(self.get(), "Error occurred while trying to dispatch request: %@. Error: %@",
                        *request, *error);
          self->sendErrorResponse(*error, message);
        } else {
          self->sendResponse(response, message);
        }
      });
}

void KWXPCServiceConnection::sendResponse(const std::shared_ptr<KWXPCServiceResponse>& response,
                                          const std::shared_ptr<KWXPCServiceMessage>& originalMessage) {
  sendMessage(KWXPCDataConnection::createMessageWithResponse(response, *originalMessage));
}

void KWXPCServiceConnection::sendErrorResponse(const platform::Error& error,
                                               const std::shared_ptr<KWXPCServiceMessage>& originalMessage) {
  KWXPCLogDebug(this, "Sent error message with error: %@", error);
  sendMessage(KWXPCDataConnection::createErrorMessageWithError(error, originalMessage.get()));
}

void KWXPCServiceConnection::sendServiceNotification(
    const std::shared_ptr<KWXPCServiceNotification>& notification) {
  sendMessage(KWXPCDataConnection::createMessageWithNotification(*notification));
}

void KWXPCServiceConnection::sendMessage(const std::shared_ptr<KWXPCServiceMessage>& message) {
  // The completion holds a strong reference, so the connection lives at least until the outcome of
  // the send is known. A failure is only logged; the caller is not told.
  dataConnection_->sendMessage(message, [self = shared_from_this(), message](std::optional<platform::Error> error) {
    if (error) {
      KWXPCLogError(self.get(), "Failed to send message: %@. Error: %@", *message, *error);
    } else {
      KWXPCLogDebug(self.get(), "Message sent: %@", *message);
    }
  });
}

void KWXPCServiceConnection::registerForServiceCenterNotifications() {
  if (!serviceCenter_) return;
  // From here on the center shares ownership of this connection, until it is unregistered. Each
  // call adds another entry, so registering twice would forward each notification twice; one
  // unregistering removes both.
  serviceCenter_->addObserverForProviderNotifications(shared_from_this(),
                                                      &KWXPCServiceConnection::serviceNotification);
}

void KWXPCServiceConnection::unregisterFromServiceCenterNotifications() {
  if (!serviceCenter_) return;
  serviceCenter_->removeObserver(shared_from_this());
}

void KWXPCServiceConnection::serviceNotification(const std::shared_ptr<KWXPCServiceNotification>& notification) {
  KWXPCLogDebug(this, "Notification from service center: %@", *notification);
  sendServiceNotification(notification);
}

// ---- data connection events -------------------------------------------------

void KWXPCServiceConnection::connectionDidStart(const std::shared_ptr<KWXPCDataConnection>&) {
  // The delegate hears of the start before this registration lets the center's notifications flow
  // to the peer.
  if (auto listener = delegate()) listener->connectionDidStart(shared_from_this());
  registerForServiceCenterNotifications();
}

void KWXPCServiceConnection::connectionDidStop(const std::shared_ptr<KWXPCDataConnection>&) {
  // The center may hold the last other reference, and unregistering releases it. This local one
  // keeps the object alive for the steps below.
  auto self = shared_from_this();
  unregisterFromServiceCenterNotifications();
  // Request handlers run before the delegate hears of the stop, so by then the requests that were
  // pending have been answered.
  completePendingRequestsOnStop();
  if (auto listener = delegate()) listener->connectionDidStop(self);
}

void KWXPCServiceConnection::connectionDidFail(const std::shared_ptr<KWXPCDataConnection>&,
                                               const platform::Error& error) {
  auto self = shared_from_this();
  unregisterFromServiceCenterNotifications();
  // Pending requests end with the general closing error; the actual reason goes to the delegate
  // alone.
  completePendingRequestsOnStop();
  if (auto listener = delegate()) listener->connectionDidFail(self, error);
}

void KWXPCServiceConnection::connectionDidReceiveMessage(const std::shared_ptr<KWXPCDataConnection>&,
                                                         const std::shared_ptr<KWXPCServiceMessage>& message) {
  switch (message->messageType()) {
    case KWXPCMessageTypeNotification:
      handleServiceNotificationMessage(message);
      break;
    case KWXPCMessageTypeRequest:
      handleRequestMessage(message);
      break;
    case KWXPCMessageTypeResponse:
      handleResponseMessage(message);
      break;
    case KWXPCMessageTypeResponseError:
      handleResponseErrorMessage(message);
      break;
    // A message of another type is logged and dropped; the peer gets no reply and the connection
    // stays as it is.
    default:
      KWXPCLogError(this, "Unsupported message type: %i", static_cast<std::int64_t>(message->messageType()));
      break;
  }
}
