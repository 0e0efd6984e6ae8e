/*
 * Supplies the default behaviour of a provider: no identifier, no operations, and requests that
 * are logged but not answered. The other methods build on the virtual identifier and operation
 * list, so a subclass that overrides those two gets matching support checks and prepared objects.
 */
#include "KWXPC/KWXPCServiceProvider.h"

#include <algorithm>

#include "KWXPC/KWXPCLog.h"

std::optional<std::string> KWXPCServiceProvider::providerIdentifier() const { return std::nullopt; }

std::vector<std::string> KWXPCServiceProvider::supportedOperations() const { return {}; }

bool KWXPCServiceProvider::isSupportedRequest(const KWXPCServiceRequest& request) const {
  const auto& operation = request.operationIdentifier();
  // A request that names no operation is never supported, whatever the list holds.
  if (!operation) return false;
  auto operations = supportedOperations();
  return std::find(operations.begin(), operations.end(), *operation) != operations.end();
}

void KWXPCServiceProvider::performRequest(const std::shared_ptr<KWXPCServiceRequest>& request,
                                          KWXPCServiceRequestCompletionHandler) {
  // The completion handler is left unnamed and is not called, so a subclass that lists operations
  // must override this method for its clients to get an answer.
  KWXPCLogError(this, "Unhandled request: %@", request);
}

std::shared_ptr<KWXPCServiceNotification> KWXPCServiceProvider::preparedNotification() const {
  auto notification = std::make_shared<KWXPCServiceNotification>();
  notification->setProviderIdentifier(providerIdentifier());
  return notification;
}

std::shared_ptr<KWXPCServiceResponse> KWXPCServiceProvider::preparedResponse() const {
  auto response = std::make_shared<KWXPCServiceResponse>();
  response->setProviderIdentifier(providerIdentifier());
  return response;
}

std::shared_ptr<KWXPCServiceProviderDelegate> KWXPCServiceProvider::delegate() const {
  // Null when no delegate was set or when it has since been destroyed.
  return delegate_.lock();
}

void KWXPCServiceProvider::setDelegate(std::weak_ptr<KWXPCServiceProviderDelegate> delegate) {
  delegate_ = std::move(delegate);
}
