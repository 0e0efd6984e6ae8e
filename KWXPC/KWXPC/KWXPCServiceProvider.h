// The base of every service provider: an object that offers a named set of
// operations to clients through the service center. Subclasses override
// providerIdentifier, supportedOperations and performRequest.
//
// Providers live on the main thread: the center registers them and hands
// them requests there, and they answer there.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KWXPC/KWXPCServiceNotification.h"
#include "KWXPC/KWXPCServiceProviderDelegate.h"
#include "KWXPC/KWXPCServiceRequest.h"
#include "KWXPC/KWXPCServiceResponse.h"

class KWXPCServiceProvider : public std::enable_shared_from_this<KWXPCServiceProvider> {
 public:
  KWXPCServiceProvider() = default;
  virtual ~KWXPCServiceProvider() = default;
  KWXPCServiceProvider(const KWXPCServiceProvider&) = delete;
  KWXPCServiceProvider& operator=(const KWXPCServiceProvider&) = delete;

  // The base answers none.
  virtual std::optional<std::string> providerIdentifier() const;
  // The base answers none (an empty list).
  virtual std::vector<std::string> supportedOperations() const;
  // True when supportedOperations lists the request's operation.
  virtual bool isSupportedRequest(const KWXPCServiceRequest& request) const;
  // The base logs "Unhandled request: ..." at Error and leaves the request
  // unanswered. An override calls completionHandler exactly once, on the
  // main thread, before or after it returns.
  virtual void performRequest(const std::shared_ptr<KWXPCServiceRequest>& request,
                              KWXPCServiceRequestCompletionHandler completionHandler);
  // A new notification / response carrying this provider's identifier.
  virtual std::shared_ptr<KWXPCServiceNotification> preparedNotification() const;
  virtual std::shared_ptr<KWXPCServiceResponse> preparedResponse() const;
  // Non-owning: set by the center on registration, cleared on unregistration.
  virtual std::shared_ptr<KWXPCServiceProviderDelegate> delegate() const;
  virtual void setDelegate(std::weak_ptr<KWXPCServiceProviderDelegate> delegate);

 private:
  std::weak_ptr<KWXPCServiceProviderDelegate> delegate_;
};
