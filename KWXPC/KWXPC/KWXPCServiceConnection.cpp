#include "KWXPC/KWXPCServiceConnection.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "KWXPC/KWXPCErrors.h"
#include "KWXPC/KWXPCLog.h"

namespace {

// A message's content as the payload classes read it, without a copy.
const nlohmann::json& contentOf(const KWXPCServiceMessage& message) {
  static const nlohmann::json none;
  return message.messageContent() ? *message.messageContent() : none;
}

}  // namespace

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
  const auto before = dataConnection_->run();
  // Does nothing while a run goes on; after a stop, the new run begins once
  // the stopped one has ended and its stop has been heard.
  dataConnection_->start();
  if (dataConnection_->run() == before) return;
  // A new run began at once. The run before it is over, but its stop may not
  // have been heard (a new run drops the old run's notices), so what that
  // stop undoes is undone here: the new run's start joins the center's
  // observers again, and what still waits was sent by the old run, whose
  // answers can no longer come (the new run numbers afresh).
  unregisterFromServiceCenterNotifications();
  completePendingRequests(KWXPCConnectionClosingError());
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
  auto message = KWXPCDataConnection::createMessageWithRequest(*request);
  // Waiting from the start, so that its answer always finds it; a send that
  // fails takes it out again. A frame that is written then costs the main
  // queue nothing until the answer comes. The block holds the connection
  // weakly, as it ends on the worker once the frame is written.
  addPendingEntryWithMessage(message, std::move(completionHandler));
  dataConnection_->sendMessage(
      message,
      [weakSelf = weak_from_this(), message](std::optional<platform::Error> error) {
        auto self = weakSelf.lock();
        if (!self || !error) return;
        KWXPCLogError(self.get(), "Can't send message: %@. Error: %@", *message, *error);
        // Gone already when the connection stopped first and answered it.
        auto found = std::find_if(self->pendingMessages_.begin(), self->pendingMessages_.end(),
                                  [&](const auto& entry) { return entry.message == message; });
        if (found == self->pendingMessages_.end()) return;
        auto entry = std::move(*found);
        self->pendingMessages_.erase(found);
        if (entry.completionHandler) entry.completionHandler(nullptr, error);
      },
      KWXPCSendCompletionOnFailureOnly);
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
  auto response = std::make_shared<KWXPCServiceResponse>(contentOf(*message));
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
  auto response = std::make_shared<KWXPCServiceResponse>(contentOf(*message));
  auto entry = std::move(pendingMessages_[*index]);
  pendingMessages_.erase(pendingMessages_.begin() + static_cast<std::ptrdiff_t>(*index));
  // An error answer is never a success, even one that lacks its code.
  if (entry.completionHandler)
    entry.completionHandler(response, message->error().value_or(platform::Error(KWXPCErrorDomain, 0)));
}

void KWXPCServiceConnection::handleServiceNotificationMessage(
    const std::shared_ptr<KWXPCServiceMessage>& message) {
  auto notification = std::make_shared<KWXPCServiceNotification>(contentOf(*message));
  if (auto listener = delegate()) {
    listener->connectionDidReceiveServiceNotification(shared_from_this(), notification);
  }
}

void KWXPCServiceConnection::completePendingRequests(const platform::Error& error) {
  auto waiting = std::move(pendingMessages_);
  pendingMessages_.clear();
  for (auto& entry : waiting) {
    if (entry.completionHandler) entry.completionHandler(nullptr, error);
  }
}

// ---- server side ------------------------------------------------------------

void KWXPCServiceConnection::handleRequestMessage(const std::shared_ptr<KWXPCServiceMessage>& message) {
  if (!serviceCenter_) {
    // A client serves no requests: dropped unanswered, it stops waiting.
    dataConnection_->dropRequest(*message);
    return;
  }
  try {
    auto request = std::make_shared<KWXPCServiceRequest>(contentOf(*message));
    std::weak_ptr<KWXPCServiceConnection> weakSelf = shared_from_this();
    serviceCenter_->dispatchServiceRequest(
        request, [weakSelf, message, request, run = dataConnection_->run()](
                     std::shared_ptr<KWXPCServiceResponse> response, std::optional<platform::Error> error) {
          auto self = weakSelf.lock();
          if (!self) return;  // the connection is gone: nobody to answer
          if (self->dataConnection_->run() != run) {
            // The peer that asked went with its run. The new run's peer may
            // wait for an answer under the same number, which this is not.
            KWXPCLogWarning(self.get(), "Dropped the answer to a request of an ended run: %@", *request);
            return;
          }
          if (error) {
            KWXPCLogError(self.get(), "Error occurred while trying to dispatch request: %@. Error: %@",
                          *request, *error);
            self->sendErrorResponse(*error, message);
          } else {
            self->sendResponse(response, message);
          }
        });
  } catch (const std::exception& exception) {
    // No memory to serve it, say. Its peer hears the connection end rather
    // than wait for an answer that never comes; other connections go on.
    KWXPCLogError(this, "Cannot serve a request: %@; closing connection", exception.what());
    stop();
  }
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
  // Only the Debug line needs to hear of a frame that was written.
  const auto mode = KWXPCLogLoggingLevel() >= KWXPCLogLevelDebug ? KWXPCSendCompletionAlways
                                                                  : KWXPCSendCompletionOnFailureOnly;
  // Held weakly: a block that hears only failures ends on the worker once its
  // frame is written, and the connection must never end there.
  dataConnection_->sendMessage(
      message,
      [weakSelf = weak_from_this(), message](std::optional<platform::Error> error) {
        auto self = weakSelf.lock();
        auto sender = self ? KWXPCLogSender(self.get()) : KWXPCLogSender::named("KWXPCServiceConnection");
        if (error) {
          KWXPCLogError(sender, "Failed to send message: %@. Error: %@", *message, *error);
        } else {
          KWXPCLogDebug(sender, "Message sent: %@", *message);
        }
      },
      mode);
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
  openedRun_ = dataConnection_->run();
  // Before the owner hears it: a start or stop from its handler then leaves
  // the center for this run, rather than this run joining after it ended.
  registerForServiceCenterNotifications();
  if (auto listener = delegate()) listener->connectionDidStart(shared_from_this());
}

void KWXPCServiceConnection::connectionDidStop(const std::shared_ptr<KWXPCDataConnection>&) {
  auto self = shared_from_this();
  unregisterFromServiceCenterNotifications();
  completePendingRequests(KWXPCConnectionClosingError());
  if (auto listener = delegate()) listener->connectionDidStop(self);
}

void KWXPCServiceConnection::connectionDidFail(const std::shared_ptr<KWXPCDataConnection>&,
                                               const platform::Error& error) {
  auto self = shared_from_this();
  unregisterFromServiceCenterNotifications();
  // The failure comes before the completions of the sends it left unsent,
  // and ends them as the data connection does: a connection that never
  // opened could not be established, and the failure says why.
  if (openedRun_ == dataConnection_->run()) {
    completePendingRequests(KWXPCConnectionClosingError());
  } else if (error.domain() == KWXPCErrorDomain && error.code() == KWXPCErrorCantConnect) {
    completePendingRequests(error);
  } else {
    completePendingRequests(KWXPCCantConnectError(error));
  }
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
