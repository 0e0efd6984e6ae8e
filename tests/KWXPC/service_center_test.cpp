// The service center: registration, dispatch and its two errors, observer
// fan-out, and the echo provider.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KWXPC/KWXPCEchoServiceProvider.h"
#include "KWXPC/KWXPCErrors.h"
#include "KWXPC/KWXPCLog.h"
#include "KWXPC/KWXPCServiceCenter.h"
#include "platform/DispatchQueue.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/RunLoopSpinner.h"

using platform::testing::spinMainRunLoopUntil;

namespace {

// A provider whose identifier and operations the test chooses. It answers inside performRequest(),
// so the result can be checked as soon as the dispatch returns, and it keeps the requests to show
// which provider was reached.
class RecordingProvider : public KWXPCServiceProvider {
 public:
  RecordingProvider(std::string identifier, std::vector<std::string> operations)
      : identifier_(std::move(identifier)), operations_(std::move(operations)) {}
  std::optional<std::string> providerIdentifier() const override { return identifier_; }
  std::vector<std::string> supportedOperations() const override { return operations_; }
  void performRequest(const std::shared_ptr<KWXPCServiceRequest>& request,
                      KWXPCServiceRequestCompletionHandler completionHandler) override {
    // Recorded before completing, so the list is already up to date when the handler runs.
    performed.push_back(request);
    completionHandler(preparedResponse(), std::nullopt);
  }
  // Sends a notification the way a provider does: take a prepared one, name it and hand it to the
  // delegate. Without a delegate, as before registration or after removal, nothing is sent.
  void notify(const std::string& name) {
    auto notification = preparedNotification();
    notification->setNotificationName(name);
    if (auto d = delegate()) d->serviceProviderSendUnsolicitedNotification(*this, notification);
  }

  std::vector<std::shared_ptr<KWXPCServiceRequest>> performed;

 private:
  std::string identifier_;
  std::vector<std::string> operations_;
};

// Passing nullopt leaves that field absent, which is how the tests form requests without a
// provider or an operation.
std::shared_ptr<KWXPCServiceRequest> makeRequest(std::optional<std::string> provider,
                                                 std::optional<std::string> operation) {
  auto request = std::make_shared<KWXPCServiceRequest>();
  request->setProviderIdentifier(std::move(provider));
  request->setOperationIdentifier(std::move(operation));
  return request;
}

// Keeps what a completion handler was given. The handler captures this object's address, so an
// Answer must neither move nor be destroyed while a handler from it can still be called.
struct Answer {
  bool called = false;
  // Counted as well as flagged, since the flag alone would not show a second answer.
  int calls = 0;
  std::shared_ptr<KWXPCServiceResponse> response;
  std::optional<platform::Error> error;
  KWXPCServiceRequestCompletionHandler handler() {
    return [this](std::shared_ptr<KWXPCServiceResponse> r, std::optional<platform::Error> e) {
      called = true;
      ++calls;
      response = std::move(r);
      error = std::move(e);
    };
  }
};

// An observer with an unrelated first base, so that a pointer to its
// Observed part has another address than the object.
struct Padding {
  virtual ~Padding() = default;
  long pad = 0;
};
struct Observed {
  virtual ~Observed() = default;
};
// Writes "name:notification" to a log that several observers share, so the log shows the order of
// calls across them. The log is a plain pointer and must outlive the observers' use of it.
struct Observer : Padding, Observed {
  explicit Observer(std::string name, std::vector<std::string>* log)
      : name(std::move(name)), log(log) {}
  void didReceive(const std::shared_ptr<KWXPCServiceNotification>& notification) {
    log->push_back(name + ":" + notification->notificationName().value_or(""));
  }
  std::string name;
  std::vector<std::string>* log;
};

}  // namespace

TEST(KWXPCServiceCenter, UnlistedOperationIsAnswered1101AtOnceWithoutCallingTheProvider) {
  auto center = std::make_shared<KWXPCServiceCenter>();
  auto provider =
      std::make_shared<RecordingProvider>("helper_service", std::vector<std::string>{"paste"});
  center->registerProvider(provider);

  struct Case {
    std::optional<std::string> operation;
    nlohmann::json userInfo;
  };
  // The operation goes into the reason as plain text, so "100% %@" survives unchanged. Without an
  // operation the reason says (null) and the "OperationIdentifier" key is left out.
  const Case cases[] = {
      {"copy",
       {{"NSLocalizedDescription", "Operation not supported."},
        {"NSLocalizedFailureReason", "Operation 'copy' is not supported."},
        {"OperationIdentifier", "copy"}}},
      {"100% %@",
       {{"NSLocalizedDescription", "Operation not supported."},
        {"NSLocalizedFailureReason", "Operation '100% %@' is not supported."},
        {"OperationIdentifier", "100% %@"}}},
      {std::nullopt,
       {{"NSLocalizedDescription", "Operation not supported."},
        {"NSLocalizedFailureReason", "Operation '(null)' is not supported."}}},
  };
  for (const auto& c : cases) {
    Answer answer;
    center->dispatchServiceRequest(makeRequest("helper_service", c.operation), answer.handler());
    // No run loop has been spun, so a set flag proves that the answer came within the dispatch
    // call.
    ASSERT_TRUE(answer.called);
    EXPECT_FALSE(answer.response);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->domain(), "KWXPCErrorDomain");
    EXPECT_EQ(answer.error->code(), 1101);
    EXPECT_EQ(answer.error->userInfo(), c.userInfo);
  }
  // The provider answers whatever reaches it, so only this check shows that the center refused the
  // requests itself.
  EXPECT_TRUE(provider->performed.empty());
}

TEST(KWXPCServiceCenter, UnknownProviderIsAnswered1100AtOnce) {
  auto center = std::make_shared<KWXPCServiceCenter>();
  center->registerProvider(
      std::make_shared<RecordingProvider>("helper_service", std::vector<std::string>{"paste"}));
  // An unregistered identifier and an absent one lead to the same error. The operation is one the
  // registered provider supports, so the refusal can only come from the lookup of the provider.
  for (const auto& provider : {std::optional<std::string>("other"), std::optional<std::string>()}) {
    Answer answer;
    center->dispatchServiceRequest(makeRequest(provider, "paste"), answer.handler());
    ASSERT_TRUE(answer.called);
    EXPECT_EQ(answer.calls, 1);
    EXPECT_FALSE(answer.response);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(*answer.error,
              platform::Error("KWXPCErrorDomain", 1100,
                              {{"NSLocalizedDescription", "Unknown service provider."}}));
  }
}

TEST(KWXPCServiceCenter, SupportedRequestGoesToItsProviderWithTheSameHandler) {
  auto center = std::make_shared<KWXPCServiceCenter>();
  auto provider = std::make_shared<RecordingProvider>(
      "helper_service", std::vector<std::string>{"validate-paste", "paste"});
  center->registerProvider(provider);
  auto request = makeRequest("helper_service", "paste");
  Answer answer;
  center->dispatchServiceRequest(request, answer.handler());
  ASSERT_EQ(provider->performed.size(), 1u);
  // Compares pointers: the provider must get the very request object that was dispatched, not an
  // equal copy.
  EXPECT_EQ(provider->performed[0], request);
  EXPECT_EQ(answer.calls, 1);
  EXPECT_FALSE(answer.error);
  ASSERT_TRUE(answer.response);
  // The identifier comes from preparedResponse(); the provider's own code does not set it.
  EXPECT_EQ(answer.response->providerIdentifier(), "helper_service");
}

TEST(KWXPCServiceCenter, RegistrationSetsAndClearsTheDelegateAndReplacesByIdentifier) {
  // Restored by the last line of the test. Every check in between is an EXPECT, which does not
  // return; an ASSERT that failed would leave the Debug level set.
  const auto savedLevel = KWXPCLogLoggingLevel();
  KWXPCLogSetLoggingLevel(KWXPCLogLevelDebug);
  platform::testing::LogCapture capture;
  auto center = std::make_shared<KWXPCServiceCenter>();
  auto first = std::make_shared<RecordingProvider>("svc", std::vector<std::string>{"a"});
  auto second = std::make_shared<RecordingProvider>("svc", std::vector<std::string>{"a", "b"});
  center->registerProvider(first);
  EXPECT_EQ(first->delegate(), center);
  // Has the same identifier as the first provider and so takes its place. Both support "a", so the
  // request below shows which of them the center holds.
  center->registerProvider(second);
  EXPECT_TRUE(capture.contains(
      "[Debug] KWXPCServiceCenter: Register service provider: svc. Supported operations: (a, b)"));

  Answer answer;
  center->dispatchServiceRequest(makeRequest("svc", "a"), answer.handler());
  EXPECT_TRUE(first->performed.empty());
  EXPECT_EQ(second->performed.size(), 1u);
  EXPECT_EQ(center->serviceProviders().size(), 1u);

  center->unregisterProvider(second);
  EXPECT_EQ(second->delegate(), nullptr);
  // The lookup must come back empty: the first provider does not return once its replacement is
  // removed.
  EXPECT_EQ(center->serviceProviderForRequest(*makeRequest("svc", "a")), nullptr);

  auto kept = std::make_shared<RecordingProvider>("kept", std::vector<std::string>{});
  center->registerProvider(kept);
  // Registration must not make the provider keep the center alive. Once the test gives up its
  // reference the center is gone, and delegate() answers null.
  center.reset();
  EXPECT_EQ(kept->delegate(), nullptr);
  KWXPCLogSetLoggingLevel(savedLevel);
}

TEST(KWXPCServiceCenter, ProviderWithoutIdentifierIsNotRegistered) {
  platform::testing::LogCapture capture;
  auto center = std::make_shared<KWXPCServiceCenter>();
  // The base class reports no identifier, so there is nothing to register it under. The center
  // must then leave it out of its list, set no delegate and log an error.
  auto provider = std::make_shared<KWXPCServiceProvider>();
  center->registerProvider(provider);
  EXPECT_TRUE(center->serviceProviders().empty());
  EXPECT_EQ(provider->delegate(), nullptr);
  EXPECT_TRUE(capture.containsFragment("[**Error**] KWXPCServiceCenter: "));
}

TEST(KWXPCServiceCenter, NotificationsReachObserversInOrderAndRemovalIsByIdentity) {
  auto center = std::make_shared<KWXPCServiceCenter>();
  auto provider = std::make_shared<RecordingProvider>("svc", std::vector<std::string>{});
  center->registerProvider(provider);
  std::vector<std::string> log;
  auto a = std::make_shared<Observer>("a", &log);
  auto b = std::make_shared<Observer>("b", &log);
  auto c = std::make_shared<Observer>("c", &log);
  auto twin = std::make_shared<Observer>("a", &log);  // equal in content, another object
  center->addObserverForProviderNotifications(a, &Observer::didReceive);
  center->addObserverForProviderNotifications(b, &Observer::didReceive);
  center->addObserverForProviderNotifications(c, &Observer::didReceive);
  // Adding the same observer again is not merged with the first entry; it is called once for each.
  center->addObserverForProviderNotifications(a, &Observer::didReceive);
  center->addObserverForProviderNotifications(twin, &Observer::didReceive);

  provider->notify("1");
  // Five entries give five calls in the order of registration. The first and fourth come from a,
  // the last from its twin.
  EXPECT_EQ(log, (std::vector<std::string>{"a:1", "b:1", "c:1", "a:1", "a:1"}));

  // Removing through a pointer to another base removes both entries of a,
  // and leaves its twin.
  std::shared_ptr<Observed> asBase = a;
  // Checks the premise of the test: the Observed part lies at another address than the object, so
  // a center that compared plain addresses would fail to find a.
  ASSERT_NE(static_cast<const void*>(asBase.get()), static_cast<const void*>(a.get()));
  center->removeObserver(asBase);
  log.clear();
  provider->notify("2");
  EXPECT_EQ(log, (std::vector<std::string>{"b:2", "c:2", "a:2"}));
  // Entries are counted, not distinct objects: five less the two of a leaves b, c and the twin.
  EXPECT_EQ(center->observerCount(), 3u);
}

TEST(KWXPCServiceCenter, NotificationIsPassedOnUnchanged) {
  auto center = std::make_shared<KWXPCServiceCenter>();
  std::vector<std::shared_ptr<KWXPCServiceNotification>> received;
  // Serves only as the identity under which the callback is registered, so a shared int is enough.
  auto owner = std::make_shared<int>(0);
  center->addObserverForProviderNotifications(
      owner, [&](const std::shared_ptr<KWXPCServiceNotification>& n) { received.push_back(n); });
  KWXPCServiceProvider sender;
  auto notification = std::make_shared<KWXPCServiceNotification>();
  // Calls the center as a provider would call its delegate. The sender was never registered, and
  // the notification must be passed on all the same.
  center->serviceProviderSendUnsolicitedNotification(sender, notification);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], notification);
  // The center does not fill in the sender's identifier; what the sender left out stays out.
  EXPECT_EQ(received[0]->providerIdentifier(), std::nullopt);
}

TEST(KWXPCServiceCenter, ObserverRemovedDuringAFanOutIsNotCalledAfterwards) {
  auto center = std::make_shared<KWXPCServiceCenter>();
  std::vector<std::string> log;
  auto second = std::make_shared<int>(2);
  auto first = std::make_shared<int>(1);
  // The callback removes its own entry and the next one while the center is still going through
  // them. The center must therefore stand a change of its list during the calls and look again
  // before each one; going through a plain copy of the list would still call the second observer.
  center->addObserverForProviderNotifications(first, [&](const auto&) {
    log.push_back("first");
    center->removeObserver(first);
    center->removeObserver(second);
  });
  center->addObserverForProviderNotifications(second,
                                              [&](const auto&) { log.push_back("second"); });
  KWXPCServiceProvider sender;
  center->serviceProviderSendUnsolicitedNotification(sender,
                                                     std::make_shared<KWXPCServiceNotification>());
  EXPECT_EQ(log, std::vector<std::string>{"first"});
  EXPECT_EQ(center->observerCount(), 0u);
}

TEST(KWXPCServiceProvider, BaseLeavesRequestsUnansweredAndLogs) {
  platform::testing::LogCapture capture;
  auto provider = std::make_shared<KWXPCServiceProvider>();
  EXPECT_EQ(provider->providerIdentifier(), std::nullopt);
  EXPECT_TRUE(provider->supportedOperations().empty());
  Answer answer;
  provider->performRequest(makeRequest("p", "op"), answer.handler());
  // The handler is dropped without a call, so a provider that passes a request on to the base
  // leaves the requester without an answer.
  EXPECT_FALSE(answer.called);
  // The fragment stops at "0x" because the address after it differs between runs.
  EXPECT_TRUE(capture.containsFragment(
      "[**Error**] KWXPCServiceProvider: Unhandled request: <<<KWXPCServiceRequest: 0x"));
  EXPECT_TRUE(capture.containsFragment("Operation Identifier: op>"));
}

TEST(KWXPCServiceProvider, SupportIsByExactOperationName) {
  RecordingProvider provider("p", {"paste", "exit"});
  EXPECT_TRUE(provider.isSupportedRequest(*makeRequest("p", "paste")));
  // The request names another provider and is still supported: only the operation is compared
  // here, and matching the provider is left to the center.
  EXPECT_TRUE(provider.isSupportedRequest(*makeRequest("other", "exit")));
  // Case counts, and an empty or absent operation matches nothing.
  EXPECT_FALSE(provider.isSupportedRequest(*makeRequest("p", "Paste")));
  EXPECT_FALSE(provider.isSupportedRequest(*makeRequest("p", "")));
  EXPECT_FALSE(provider.isSupportedRequest(*makeRequest("p", std::nullopt)));
}

TEST(KWXPCEchoServiceProvider, AnswersAfterTheCurrentMainQueueTask) {
  auto center = std::make_shared<KWXPCServiceCenter>();
  center->registerProvider(std::make_shared<KWXPCEchoServiceProvider>());
  auto request = makeRequest("EchoService", "Echo");
  request->setUserData(nlohmann::json(42));
  Answer answer;
  // Starts as true so that the check below passes only if the task really ran and wrote false.
  bool calledWithinTask = true;
  bool taskDone = false;
  // Dispatches from within a main queue task, so that an answer given at once can be told from one
  // given after the task. The locals are captured by reference, and the test waits for the answer
  // before it leaves them.
  platform::DispatchQueue::main().async([&] {
    center->dispatchServiceRequest(request, answer.handler());
    // Must be read inside the task; after it the answer may have arrived and the difference would
    // be lost.
    calledWithinTask = answer.called;
    taskDone = true;
  });
  ASSERT_TRUE(spinMainRunLoopUntil([&] { return answer.called; }));
  EXPECT_TRUE(taskDone);
  EXPECT_FALSE(calledWithinTask);
  EXPECT_FALSE(answer.error);
  ASSERT_TRUE(answer.response);
  EXPECT_EQ(answer.response->userData(), nlohmann::json(42));
  // Unlike the recording provider's response, the echo carries only the user data.
  EXPECT_EQ(answer.response->providerIdentifier(), std::nullopt);
}

TEST(KWXPCEchoServiceProvider, OtherOperationsGoToTheBase) {
  platform::testing::LogCapture capture;
  auto provider = std::make_shared<KWXPCEchoServiceProvider>();
  EXPECT_EQ(provider->supportedOperations(), std::vector<std::string>{"Echo"});
  Answer answer;
  provider->performRequest(makeRequest("EchoService", "Shout"), answer.handler());
  EXPECT_TRUE(
      capture.containsFragment("[**Error**] KWXPCEchoServiceProvider: Unhandled request: "));
  // An echo answer arrives only after the current task, so checking at once would prove nothing.
  // Running the loop for a while gives a late answer the chance to show up.
  platform::testing::spinMainRunLoopFor(std::chrono::milliseconds(20));
  EXPECT_FALSE(answer.called);
}

TEST(KWXPCEchoServiceProvider, TimerSendsHelloWorldToTheCenterUntilStopped) {
  auto center = std::make_shared<KWXPCServiceCenter>();
  auto provider = std::make_shared<KWXPCEchoServiceProvider>();
  center->registerProvider(provider);
  std::vector<std::shared_ptr<KWXPCServiceNotification>> received;
  auto owner = std::make_shared<int>(0);
  center->addObserverForProviderNotifications(
      owner, [&](const std::shared_ptr<KWXPCServiceNotification>& n) { received.push_back(n); });

  EXPECT_FALSE(provider->radarNotificationTimer());
  provider->startEchoNotifications();
  ASSERT_TRUE(provider->radarNotificationTimer());
  EXPECT_EQ(provider->radarNotificationTimer()->interval(), std::chrono::seconds(1));
  // Waiting for two notifications shows that the timer repeats. At one second apart they come well
  // within the 20 seconds, which leave room for a slow machine.
  ASSERT_TRUE(spinMainRunLoopUntil([&] { return received.size() >= 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(received[0]->userData(), nlohmann::json("Hello World!"));
  EXPECT_EQ(received[0]->providerIdentifier(), std::nullopt);
  EXPECT_EQ(received[0]->notificationName(), std::nullopt);

  // Held here because the provider gives up its timer on stopping, and the test still has to ask
  // whether it was invalidated.
  auto timer = provider->radarNotificationTimer();
  provider->stopEchoNotifications();
  EXPECT_FALSE(provider->radarNotificationTimer());
  EXPECT_FALSE(timer->isValid());

  // Destruction stops a running timer: nothing fires into a freed provider.
  provider->startEchoNotifications();
  timer = provider->radarNotificationTimer();
  // The center owns its registered providers, so it has to let go first. Only then does the reset
  // below drop the last reference and run the destructor.
  center->unregisterProvider(provider);
  provider.reset();
  EXPECT_FALSE(timer->isValid());
}
