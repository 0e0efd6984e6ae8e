// The request/response/notification protocol over one data connection. On
// the server side incoming requests go to the service center and the answers
// (or errors) go back; the center's notifications are forwarded to the peer.
// On the client side requests are sent and remembered until their answers
// arrive, matched by "ResponseToMsgId".
//
// Main thread only; nothing here is locked. Create with make() (the service
// connection is its data connection's delegate through a weak reference).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KWXPC/KWXPCDataConnection.h"
#include "KWXPC/KWXPCPendingRequestMessageEntry.h"
#include "KWXPC/KWXPCServiceCenter.h"
#include "KWXPC/KWXPCServiceConnectionDelegate.h"
#include "KWXPC/KWXPCServiceNotification.h"
#include "KWXPC/KWXPCServiceRequest.h"
#include "KWXPC/KWXPCServiceResponse.h"

class KWXPCServiceConnection : public KWXPCDataConnectionDelegate,
                               public std::enable_shared_from_this<KWXPCServiceConnection> {
 protected:
  struct Token {};

 public:
  // Over the data connection, whose delegate it becomes; center is none on
  // the client side.
  static std::shared_ptr<KWXPCServiceConnection> make(std::shared_ptr<KWXPCDataConnection> dataConnection,
                                                      std::shared_ptr<KWXPCServiceCenter> serviceCenter);
  KWXPCServiceConnection(Token, std::shared_ptr<KWXPCDataConnection> dataConnection,
                         std::shared_ptr<KWXPCServiceCenter> serviceCenter);
  // Stops the data connection and leaves it without a delegate. (While it is
  // an observer of the center, the center keeps it alive.)
  ~KWXPCServiceConnection() override;
  KWXPCServiceConnection(const KWXPCServiceConnection&) = delete;
  KWXPCServiceConnection& operator=(const KWXPCServiceConnection&) = delete;

  // Starts the data connection unless it runs; after a stop, once the
  // stopped run has ended.
  void start();
  // Leaves the center's observers and stops the data connection.
  void stop();
  bool isStarting() const { return dataConnection_->isStarting(); }
  bool isConnectionOpen() const { return dataConnection_->isConnectionOpen(); }

  // Client side. The handler is called exactly once: with the answer, with
  // the send error, or when the connection ends first with error 101, or
  // with error 100 (the failure as its underlying error) when it never
  // opened.
  void performRequest(const std::shared_ptr<KWXPCServiceRequest>& request,
                      KWXPCServiceRequestCompletionHandler completionHandler);

  // Server side.
  void sendMessage(const std::shared_ptr<KWXPCServiceMessage>& message);
  void sendResponse(const std::shared_ptr<KWXPCServiceResponse>& response,
                    const std::shared_ptr<KWXPCServiceMessage>& originalMessage);
  void sendErrorResponse(const platform::Error& error,
                         const std::shared_ptr<KWXPCServiceMessage>& originalMessage);
  void sendServiceNotification(const std::shared_ptr<KWXPCServiceNotification>& notification);

  void handleServiceNotificationMessage(const std::shared_ptr<KWXPCServiceMessage>& message);
  void handleRequestMessage(const std::shared_ptr<KWXPCServiceMessage>& message);
  void handleResponseMessage(const std::shared_ptr<KWXPCServiceMessage>& message);
  void handleResponseErrorMessage(const std::shared_ptr<KWXPCServiceMessage>& message);

  void addPendingEntryWithMessage(std::shared_ptr<KWXPCServiceMessage> message,
                                  KWXPCServiceRequestCompletionHandler completionHandler);
  // The first entry whose message has the number, or none.
  std::optional<std::size_t> pendingEntryWithMessageIdentifier(std::uint64_t identifier) const;
  const std::vector<KWXPCPendingRequestMessageEntry>& pendingMessages() const { return pendingMessages_; }

  void registerForServiceCenterNotifications();
  void unregisterFromServiceCenterNotifications();
  void serviceNotification(const std::shared_ptr<KWXPCServiceNotification>& notification);

  const std::shared_ptr<KWXPCDataConnection>& dataConnection() const { return dataConnection_; }
  const std::shared_ptr<KWXPCServiceCenter>& serviceCenter() const { return serviceCenter_; }
  std::shared_ptr<KWXPCServiceConnectionDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<KWXPCServiceConnectionDelegate> delegate) { delegate_ = std::move(delegate); }

  std::string description() const;

  // KWXPCDataConnectionDelegate, on the main queue.
  void connectionDidStart(const std::shared_ptr<KWXPCDataConnection>& connection) override;
  void connectionDidStop(const std::shared_ptr<KWXPCDataConnection>& connection) override;
  void connectionDidFail(const std::shared_ptr<KWXPCDataConnection>& connection,
                         const platform::Error& error) override;
  void connectionDidReceiveMessage(const std::shared_ptr<KWXPCDataConnection>& connection,
                                   const std::shared_ptr<KWXPCServiceMessage>& message) override;

 protected:
  template <class Connection>
  static std::shared_ptr<Connection> makeOver(std::shared_ptr<KWXPCDataConnection> dataConnection,
                                              std::shared_ptr<KWXPCServiceCenter> serviceCenter) {
    auto connection = std::make_shared<Connection>(Token{}, std::move(dataConnection), std::move(serviceCenter));
    connection->dataConnection_->setDelegate(std::static_pointer_cast<KWXPCServiceConnection>(connection));
    return connection;
  }

 private:
  // Requests whose answers can no longer come end with the error.
  void completePendingRequests(const platform::Error& error);

  std::vector<KWXPCPendingRequestMessageEntry> pendingMessages_;
  const std::shared_ptr<KWXPCDataConnection> dataConnection_;
  const std::shared_ptr<KWXPCServiceCenter> serviceCenter_;
  std::weak_ptr<KWXPCServiceConnectionDelegate> delegate_;
  // The last run of the data connection that opened (runs count from 1).
  std::uint64_t openedRun_ = 0;
};
