// A demonstration provider: answers "Echo" with the request's user data and
// can send a "Hello World!" notification every second.
#pragma once

#include <memory>

#include "KWXPC/KWXPCServiceProvider.h"
#include "platform/RunLoop.h"

class KWXPCEchoServiceProvider : public KWXPCServiceProvider {
 public:
  KWXPCEchoServiceProvider() = default;
  ~KWXPCEchoServiceProvider() override;

  std::optional<std::string> providerIdentifier() const override;  // "EchoService"
  std::vector<std::string> supportedOperations() const override;   // ["Echo"]
  void performRequest(const std::shared_ptr<KWXPCServiceRequest>& request,
                      KWXPCServiceRequestCompletionHandler completionHandler) override;
  // Answers on the main queue, after the current main-queue task.
  void performEchoRequest(const std::shared_ptr<KWXPCServiceRequest>& request,
                          KWXPCServiceRequestCompletionHandler completionHandler);

  // Starts (or restarts) the one-second timer on the calling thread's run loop.
  void startEchoNotifications();
  void stopEchoNotifications();
  void radarTimerFired(platform::Timer& timer);
  const std::shared_ptr<platform::Timer>& radarNotificationTimer() const {
    return radarNotificationTimer_;
  }

 private:
  std::shared_ptr<platform::Timer> radarNotificationTimer_;
};
