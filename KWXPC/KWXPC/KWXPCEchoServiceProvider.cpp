/*
 * Sends a request's user data back as its response and repeats a fixed notification from a timer.
 * performRequest takes the one operation handled here to performEchoRequest and leaves everything
 * else to the base class. Each timer tick builds a fresh notification and hands it to the
 * delegate, so a tick without a delegate sends nothing.
 */
#include "KWXPC/KWXPCEchoServiceProvider.h"

#include <chrono>

#include "platform/DispatchQueue.h"

KWXPCEchoServiceProvider::~KWXPCEchoServiceProvider() { stopEchoNotifications(); }

std::optional<std::string> KWXPCEchoServiceProvider::providerIdentifier() const {
  return std::string("EchoService");
}

std::vector<std::string> KWXPCEchoServiceProvider::supportedOperations() const { return {"Echo"}; }

void KWXPCEchoServiceProvider::performRequest(
    const std::shared_ptr<KWXPCServiceRequest>& request,
    KWXPCServiceRequestCompletionHandler completionHandler) {
  if (request && request->operationIdentifier() == "Echo") {
    performEchoRequest(request, std::move(completionHandler));
    return;
  }
  // A null request ends up here too. The handler is still intact, since the branch that moves it
  // returns.
  KWXPCServiceProvider::performRequest(request, std::move(completionHandler));
}

void KWXPCEchoServiceProvider::performEchoRequest(
    const std::shared_ptr<KWXPCServiceRequest>& request,
    KWXPCServiceRequestCompletionHandler completionHandler) {
  // The block holds the request and the handler but not the provider, so the answer still goes out
  // if the provider is destroyed first.
  platform::DispatchQueue::main().async(
      [request, completionHandler = std::move(completionHandler)] {
        auto response = std::make_shared<KWXPCServiceResponse>();
        response->setUserData(request ? request->userData() : std::nullopt);
        if (completionHandler) completionHandler(response, std::nullopt);
      });
}

void KWXPCEchoServiceProvider::startEchoNotifications() {
  stopEchoNotifications();
  // The timer holds the provider by address only: the run loop keeps the
  // timer, and the provider's destructor invalidates it on this thread
  // (providers live on one thread) before the address goes stale.
  radarNotificationTimer_ =
      platform::Timer::scheduled(platform::RunLoop::current(), std::chrono::seconds(1), true,
                                 [this](platform::Timer& timer) { radarTimerFired(timer); });
}

void KWXPCEchoServiceProvider::stopEchoNotifications() {
  // The run loop holds the timer as well, so dropping this pointer without invalidating would
  // leave it firing.
  if (radarNotificationTimer_) radarNotificationTimer_->invalidate();
  radarNotificationTimer_.reset();
}

void KWXPCEchoServiceProvider::radarTimerFired(platform::Timer&) {
  auto notification = std::make_shared<KWXPCServiceNotification>();
  notification->setUserData(nlohmann::json("Hello World!"));
  if (auto delegate = this->delegate())
    delegate->serviceProviderSendUnsolicitedNotification(*this, notification);
}
