// What a service provider reports to: the service center, which passes the
// provider's unsolicited notifications on to its observers.
#pragma once

#include <memory>

class KWXPCServiceProvider;
class KWXPCServiceNotification;

class KWXPCServiceProviderDelegate {
 public:
  virtual ~KWXPCServiceProviderDelegate() = default;
  virtual void serviceProviderSendUnsolicitedNotification(
      KWXPCServiceProvider& provider,
      const std::shared_ptr<KWXPCServiceNotification>& notification) = 0;
};
