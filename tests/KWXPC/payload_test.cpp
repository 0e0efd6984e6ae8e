// The payloads under a message's "Content": notification, request, response.
#include <gtest/gtest.h>

#include <regex>

#include "KWXPC/KWXPCServiceNotification.h"
#include "KWXPC/KWXPCServiceRequest.h"
#include "KWXPC/KWXPCServiceResponse.h"

// Converts the message payloads to and from JSON dictionaries and checks which keys are written,
// which are read back, what malformed content leaves empty and how the objects describe
// themselves. A request extends the notification with an operation identifier. Whole dictionaries
// are compared, so a stray key fails too: a field that was not set must be absent and not written
// as null.
TEST(KWXPCPayloads, DictionaryRepresentationHoldsOnlyPresentFields) {
  KWXPCServiceRequest onlyOperation;
  onlyOperation.setOperationIdentifier("paste");
  EXPECT_EQ(onlyOperation.dictRepresentation(),
            (nlohmann::json{{"KWXPCOperationIdentifier", "paste"}}));

  EXPECT_EQ(KWXPCServiceNotification().dictRepresentation(), nlohmann::json::object());

  KWXPCServiceNotification full;
  full.setProviderIdentifier("p");
  full.setNotificationName("n");
  full.setUserData(nlohmann::json(nullptr));  // a present null is a value
  EXPECT_EQ(
      full.dictRepresentation(),
      (nlohmann::json{{"ProviderId", "p"}, {"NotificationName", "n"}, {"UserData", nullptr}}));
}

TEST(KWXPCPayloads, ReadFromDictionariesAndRoundTrip) {
  const nlohmann::json dictionary = {{"ProviderId", "helper_service"},
                                     {"NotificationName", "changed"},
                                     {"UserData", {{"k", {1, 2}}}},
                                     {"KWXPCOperationIdentifier", "paste"},
                                     {"Other", 1}};
  KWXPCServiceRequest request(dictionary);
  EXPECT_EQ(request.providerIdentifier(), "helper_service");
  EXPECT_EQ(request.notificationName(), "changed");
  EXPECT_EQ(request.userData(), (nlohmann::json{{"k", {1, 2}}}));
  EXPECT_EQ(request.operationIdentifier(), "paste");
  // Unknown keys are not carried along, so the expected result is the input without "Other".
  auto expected = dictionary;
  expected.erase("Other");
  EXPECT_EQ(request.dictRepresentation(), expected);

  // The notification and response forms do not read the operation.
  expected.erase("KWXPCOperationIdentifier");
  EXPECT_EQ(KWXPCServiceNotification(dictionary).dictRepresentation(), expected);
  EXPECT_EQ(KWXPCServiceResponse(dictionary).dictRepresentation(), expected);
}

TEST(KWXPCPayloads, ContentThatIsNotAnObjectOrHasWrongTypesLeavesFieldsEmpty) {
  // The first four contents are not objects; the array even holds a key name as an element. The
  // last has the right keys with a number, an array and a null where strings belong. All must be
  // read without an exception.
  for (const auto& content :
       {nlohmann::json(nullptr), nlohmann::json("ProviderId"),
        nlohmann::json::array({"ProviderId", "x"}), nlohmann::json(3),
        nlohmann::json{
            {"ProviderId", 5}, {"NotificationName", {1}}, {"KWXPCOperationIdentifier", nullptr}}}) {
    SCOPED_TRACE(content.dump());
    KWXPCServiceRequest request(content);
    EXPECT_EQ(request.providerIdentifier(), std::nullopt);
    EXPECT_EQ(request.notificationName(), std::nullopt);
    EXPECT_EQ(request.operationIdentifier(), std::nullopt);
    EXPECT_EQ(request.userData(), std::nullopt);
  }
}

TEST(KWXPCPayloads, DescriptionsNameClassAddressAndFields) {
  KWXPCServiceResponse response;
  response.setProviderIdentifier("EchoService");
  response.setUserData(nlohmann::json(42));
  // The address changes from run to run, so a pattern is needed. Unset fields show as (null), and
  // JSON numbers as their plain text.
  EXPECT_TRUE(std::regex_match(
      response.description(),
      std::regex(
          R"(<<KWXPCServiceResponse: 0x[0-9a-f]+>, Provider: EchoService, Notification: \(null\), User data: 42>)")))
      << response.description();

  KWXPCServiceRequest request;
  request.setNotificationName("n");
  request.setUserData(nlohmann::json("text"));
  request.setOperationIdentifier("paste");
  // The request puts the inherited description in a further pair of angle brackets and appends the
  // operation. The JSON string shows without quotes.
  EXPECT_TRUE(std::regex_match(
      request.description(),
      std::regex(
          R"(<<<KWXPCServiceRequest: 0x[0-9a-f]+>, Provider: \(null\), Notification: n, User data: text>, Operation Identifier: paste>)")))
      << request.description();

  // Through a base reference the most derived class still shows.
  const KWXPCServiceNotification& base = request;
  // It is the same object and so the same address, which allows an exact comparison.
  EXPECT_EQ(base.description(), request.description());
}

TEST(KWXPCPayloads, ResponseWithUserDataSetsOnlyTheUserData) {
  auto response = KWXPCServiceResponse::responseWithUserData({{"a", 1}});
  ASSERT_TRUE(response);
  // No provider identifier appears, unlike in the responses that providers get from
  // preparedResponse().
  EXPECT_EQ(response->dictRepresentation(), (nlohmann::json{{"UserData", {{"a", 1}}}}));
}
