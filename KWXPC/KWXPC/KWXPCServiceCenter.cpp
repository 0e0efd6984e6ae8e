/*
 * Keeps providers in a map by identifier and notification observers in a list. A request is looked
 * up by the provider it names, checked for support and handed over with its completion handler, so
 * the provider then gives the answer; refusals call the handler from inside the dispatch.
 * Notifications come back through the delegate link that registration sets up, and go out to the
 * observers.
 */
#include "KWXPC/KWXPCServiceCenter.h"

#include <algorithm>

#include "KWXPC/KWXPCErrors.h"
#include "KWXPC/KWXPCLog.h"

namespace {

// Compares ownership, not addresses: neither side orders before the other when both share a
// control block or both are empty, so pointers to different bases of one object still match.
bool sameObject(const std::shared_ptr<const void>& a, const std::shared_ptr<const void>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

KWXPCServiceCenter::~KWXPCServiceCenter() { unregisterAllProvider(); }

void KWXPCServiceCenter::registerProvider(const std::shared_ptr<KWXPCServiceProvider>& provider) {
  if (!provider) return;
  auto identifier = provider->providerIdentifier();
  KWXPCLogDebug(this, "Register service provider: %@. Supported operations: %@", identifier,
                provider->supportedOperations());
  if (!identifier) {
    KWXPCLogError(this, "Service provider without identifier not registered: %@",
                  KWXPCClassName(typeid(*provider)));
    return;
  }
  provider->setDelegate(weak_from_this());
  serviceProviders_[*identifier] = provider;
}

void KWXPCServiceCenter::unregisterProvider(const std::shared_ptr<KWXPCServiceProvider>& provider) {
  if (!provider) return;
  provider->setDelegate({});
  if (auto identifier = provider->providerIdentifier()) serviceProviders_.erase(*identifier);
}

void KWXPCServiceCenter::unregisterAllProvider() {
  // Empties the registry before the first delegate is cleared, while the local map keeps the
  // providers alive for the loop. A moved-from map has unspecified content, hence the clear() that
  // follows.
  auto providers = std::move(serviceProviders_);
  serviceProviders_.clear();
  for (auto& [identifier, provider] : providers) provider->setDelegate({});
}

std::shared_ptr<KWXPCServiceProvider> KWXPCServiceCenter::serviceProviderForRequest(
    const KWXPCServiceRequest& request) const {
  const auto& identifier = request.providerIdentifier();
  if (!identifier) return nullptr;
  auto it = serviceProviders_.find(*identifier);
  return it == serviceProviders_.end() ? nullptr : it->second;
}

void KWXPCServiceCenter::dispatchServiceRequest(
    const std::shared_ptr<KWXPCServiceRequest>& request,
    KWXPCServiceRequestCompletionHandler completionHandler) {
  // A null request and one without a provider identifier end like one naming an unknown provider.
  auto provider = request ? serviceProviderForRequest(*request) : nullptr;
  if (!provider) {
    if (completionHandler) completionHandler(nullptr, KWXPCUnknownServiceProviderError());
    return;
  }
  if (!provider->isSupportedRequest(*request)) {
    if (completionHandler)
      completionHandler(nullptr, KWXPCOperationNotSupportedError(request->operationIdentifier()));
    return;
  }
  provider->performRequest(request, std::move(completionHandler));
}

void KWXPCServiceCenter::cancelServiceRequest(const std::shared_ptr<KWXPCServiceRequest>&) {}

void KWXPCServiceCenter::addObserverForProviderNotifications(std::shared_ptr<void> observer,
                                                             NotificationSelector selector) {
  if (!selector) return;
  observers_.push_back({nextObserverSerial_++, std::move(observer), std::move(selector)});
}

void KWXPCServiceCenter::removeObserver(const std::shared_ptr<const void>& observer) {
  std::erase_if(observers_,
                [&](const ObserverEntry& entry) { return sameObject(entry.observer, observer); });
}

void KWXPCServiceCenter::serviceProviderSendUnsolicitedNotification(
    KWXPCServiceProvider&, const std::shared_ptr<KWXPCServiceNotification>& notification) {
  // An observer may add or remove observers (a connection that fails while
  // forwarding removes itself): walk a snapshot, and skip entries removed
  // meanwhile. Observers added during the walk see the next notification.
  auto snapshot = observers_;
  // The copied entries share ownership of their observers, so the raw target inside a selector
  // stays valid even if the observer removes itself during the call.
  for (const auto& entry : snapshot) {
    // Matching goes by serial, not by observer: if an observer with serial 1 is removed and added
    // again as 2 during the walk, the copy of 1 is skipped.
    bool stillRegistered =
        std::any_of(observers_.begin(), observers_.end(),
                    [&](const ObserverEntry& e) { return e.serial == entry.serial; });
    if (stillRegistered) entry.selector(notification);
  }
}
