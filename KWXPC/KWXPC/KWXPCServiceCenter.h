// The server side's registry of service providers: hands each request to the
// provider it names (or answers it with an error at once) and passes the
// providers' unsolicited notifications to every observer, in the order the
// observers were added.
//
// Create it with std::make_shared: providers reach it through a weak
// delegate reference. Main thread only; nothing here is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "KWXPC/KWXPCServiceProvider.h"
#include "KWXPC/KWXPCServiceProviderDelegate.h"
#include "KWXPC/KWXPCServiceRequest.h"

// A member function of Observer that an observer entry can call.
// clang-format off
template <class Method, class Observer>
concept KWXPCNotificationMethod =
    std::is_member_function_pointer_v<Method> &&
    std::is_invocable_v<Method, Observer*, const std::shared_ptr<KWXPCServiceNotification>&>;
// clang-format on

class KWXPCServiceCenter : public KWXPCServiceProviderDelegate,
                           public std::enable_shared_from_this<KWXPCServiceCenter> {
 public:
  using NotificationSelector =
      std::function<void(const std::shared_ptr<KWXPCServiceNotification>& notification)>;

  KWXPCServiceCenter() = default;
  ~KWXPCServiceCenter() override;
  KWXPCServiceCenter(const KWXPCServiceCenter&) = delete;
  KWXPCServiceCenter& operator=(const KWXPCServiceCenter&) = delete;

  // Stores the provider under its identifier (replacing an earlier one, which
  // is not told) and makes the center its delegate. A provider without an
  // identifier cannot be reached and is refused with an Error line.
  void registerProvider(const std::shared_ptr<KWXPCServiceProvider>& provider);
  // Clears the provider's delegate and removes the entry under its identifier.
  void unregisterProvider(const std::shared_ptr<KWXPCServiceProvider>& provider);
  void unregisterAllProvider();
  std::shared_ptr<KWXPCServiceProvider> serviceProviderForRequest(
      const KWXPCServiceRequest& request) const;
  const std::map<std::string, std::shared_ptr<KWXPCServiceProvider>>& serviceProviders() const {
    return serviceProviders_;
  }

  // Errors 1100 and 1101 are answered before this returns; otherwise the
  // provider answers when it likes.
  void dispatchServiceRequest(const std::shared_ptr<KWXPCServiceRequest>& request,
                              KWXPCServiceRequestCompletionHandler completionHandler);
  // Requests are not tracked, so there is nothing to cancel.
  void cancelServiceRequest(const std::shared_ptr<KWXPCServiceRequest>& request);

  // Appends an entry; the center keeps the observer until removeObserver.
  // The same observer may be added more than once, each entry is served.
  void addObserverForProviderNotifications(std::shared_ptr<void> observer,
                                           NotificationSelector selector);
  // The selector is a member function of the observer taking the notification.
  template <class Observer, KWXPCNotificationMethod<Observer> Method>
  void addObserverForProviderNotifications(const std::shared_ptr<Observer>& observer,
                                           Method selector) {
    Observer* target = observer.get();
    addObserverForProviderNotifications(
        std::shared_ptr<void>(observer),
        [target, selector](const std::shared_ptr<KWXPCServiceNotification>& notification) {
          std::invoke(selector, target, notification);
        });
  }
  // Removes every entry of that very object (by identity, whichever base
  // the pointer is of).
  void removeObserver(const std::shared_ptr<const void>& observer);
  std::size_t observerCount() const { return observers_.size(); }

  void serviceProviderSendUnsolicitedNotification(
      KWXPCServiceProvider& provider,
      const std::shared_ptr<KWXPCServiceNotification>& notification) override;

 private:
  struct ObserverEntry {
    std::uint64_t serial;
    std::shared_ptr<void> observer;
    NotificationSelector selector;
  };

  std::map<std::string, std::shared_ptr<KWXPCServiceProvider>> serviceProviders_;
  std::vector<ObserverEntry> observers_;
  std::uint64_t nextObserverSerial_ = 1;
};
