// Messages and their JSON form: reading with the version rule, malformed
// input, writing, and round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "KWXPC/KWXPCConstants.h"
#include "KWXPC/KWXPCErrors.h"
#include "KWXPC/KWXPCServiceMessage.h"
#include "KWXPC/KWXPCServiceRequest.h"
#include "platform/Json.h"

namespace {

using ReadError = KWXPCServiceMessage::ReadError;

// Expects both a message and an untouched error, because fromJSONData can return a message and set
// the error as well, as it does for an unsupported version. Testing has_value alone would let such
// a message through. After a failed read the result is null, so callers assert the pointer before
// using it.
std::shared_ptr<KWXPCServiceMessage> readOK(std::string_view text) {
  std::optional<platform::Error> error;
  auto message = KWXPCServiceMessage::fromJSONData(text, &error);
  EXPECT_TRUE(message.has_value()) << text;
  // The text after the macro is evaluated only when the expectation fails, which here means the
  // error holds a value, so dereferencing it is sound.
  EXPECT_FALSE(error.has_value()) << text << ": " << error->description();
  return message.value_or(nullptr);
}

// Parses the text back, so that comparisons depend on neither key order nor indentation. If
// nothing was written, the fallback text gives a JSON null, and the caller's comparison fails
// instead of the parse throwing.
nlohmann::json written(const KWXPCServiceMessage& message) {
  auto data = message.JSONData();
  EXPECT_TRUE(data.has_value());
  return nlohmann::json::parse(data.value_or("null"));
}

// A message by its fields, for tables of cases.
struct MessageCase {
  KWXPCMessageType type;
  std::uint64_t identifier;
  std::uint64_t original;
  std::optional<nlohmann::json> content;
  std::optional<platform::Error> error;

  KWXPCServiceMessage message() const {
    KWXPCServiceMessage message;
    message.setMessageType(type);
    message.setMessageIdentifier(identifier);
    message.setOriginalMessageIdentifier(original);
    message.setMessageContent(content);
    message.setError(error);
    return message;
  }
};

}  // namespace

// These names are the member names in the raw JSON used by the other tests. They are spelled out
// again so that changing a constant fails here and cannot silently change what goes over the wire.
TEST(KWXPCConstants, HaveTheirExactValues) {
  const std::pair<const char*, const char*> cases[] = {
      {KWXPCProviderIdentifierKey, "ProviderId"},
      {KWXPCNotificationNameKey, "NotificationName"},
      {KWXPCServiceObjectUserDataKey, "UserData"},
      {KWXPCOperationIdentifierKey, "KWXPCOperationIdentifier"},
      {KWXPCMessageVersionKey, "MsgVersion"},
      {KWXPCMessageIdentifierKey, "MsgId"},
      {KWXPCOriginalMessageIdentifierKey, "ResponseToMsgId"},
      {KWXPCMessageTypeKey, "MsgType"},
      {KWXPCMessageContentKey, "Content"},
      {KWXPCMessageKeyErrorDomain, "ErrorDomain"},
      {KWXPCMessageKeyErrorCode, "ErrorCode"},
      {KWXPCMessageKeyErrorUserInfo, "ErrorUserInfo"},
      {KWXPCMessageVersion, "1.0"},
      {KWXPCErrorDomain, "KWXPCErrorDomain"},
  };
  // Compares characters; a plain == on two const char pointers would compare addresses.
  for (const auto& [constant, value] : cases) EXPECT_STREQ(constant, value);
  EXPECT_EQ(KWXPCVersionNumber, 1.0);
  EXPECT_EQ(std::string(KWXPCVersionString), "@(#)PROGRAM:KWXPC  PROJECT:KWXPC-1\n");
}

TEST(KWXPCServiceMessage, MessageTypesMapBothWays) {
  const std::pair<KWXPCMessageType, const char*> table[] = {
      {KWXPCMessageTypeNotification, "Notification"},
      {KWXPCMessageTypeRequest, "Request"},
      {KWXPCMessageTypeResponse, "Response"},
      {KWXPCMessageTypeResponseError, "ResponseError"},
  };
  // Each row is checked in both directions, so a type added to one mapping but not the other shows
  // up once it has a row.
  for (const auto& [type, text] : table) {
    EXPECT_EQ(KWXPCServiceMessage::messageTypeFromString(text), type);
    EXPECT_EQ(KWXPCServiceMessage::stringFromMessageType(type), text);
  }
  // Matching is case-sensitive, and text that matches no row maps to the unknown type rather than
  // to an error.
  EXPECT_EQ(KWXPCServiceMessage::messageTypeFromString("request"), KWXPCMessageTypeUnknown);
  EXPECT_EQ(KWXPCServiceMessage::messageTypeFromString(""), KWXPCMessageTypeUnknown);
  // Numbers outside the table give nullopt, not a placeholder text. JSONData likewise returns
  // nothing for a message of such a type.
  EXPECT_EQ(KWXPCServiceMessage::stringFromMessageType(0), std::nullopt);
  EXPECT_EQ(KWXPCServiceMessage::stringFromMessageType(5), std::nullopt);
}

TEST(KWXPCServiceMessage, ReadsARequestOfAMinorVersion) {
  auto message = readOK(
      R"({"MsgVersion":"1.3","MsgId":5,"MsgType":"Request","Content":{"ProviderId":"helper_service","KWXPCOperationIdentifier":"paste"}})");
  ASSERT_TRUE(message);
  // The version is kept as it was received; 1.3 is accepted but not normalised to 1.0.
  EXPECT_EQ(message->version(), "1.3");
  EXPECT_EQ(message->messageIdentifier(), 5u);
  // The input has no ResponseToMsgId, and an absent number reads as 0.
  EXPECT_EQ(message->originalMessageIdentifier(), 0u);
  EXPECT_EQ(message->messageType(), KWXPCMessageTypeRequest);
  EXPECT_FALSE(message->error());
  ASSERT_TRUE(message->messageContent());
  // The content is plain JSON until a request is built from it. The assertion above must come
  // first, since the optional is dereferenced here.
  KWXPCServiceRequest request(*message->messageContent());
  EXPECT_EQ(request.providerIdentifier(), "helper_service");
  EXPECT_EQ(request.operationIdentifier(), "paste");
}

TEST(KWXPCServiceMessage, VersionRuleTakesTheIntegerPrefixOfTheMajorNumber) {
  struct Case {
    const char* json;
    bool supported;
  };
  // What counts is the integer at the start of the version text, and it must be 1. Leading spaces,
  // a plus sign and leading zeros are accepted and anything after the digits is ignored, so "
  // +1abc.9" reads as 1 and "01.2" does too. "v1.0" and the empty text start with no integer,
  // "-1.0" gives -1, and the long run of nines must not wrap round to a supported number.
  const Case cases[] = {
      {R"({"MsgVersion":"1.0","MsgId":9})", true},
      {R"({"MsgVersion":"1.7","MsgId":9})", true},
      {R"({"MsgVersion":"1","MsgId":9})", true},
      {R"({"MsgVersion":"  +1abc.9","MsgId":9})", true},
      {R"({"MsgVersion":"01.2","MsgId":9})", true},
      {R"({"MsgVersion":"2.0","MsgId":9})", false},
      {R"({"MsgVersion":"0.9","MsgId":9})", false},
      {R"({"MsgVersion":"-1.0","MsgId":9})", false},
      {R"({"MsgVersion":"v1.0","MsgId":9})", false},
      {R"({"MsgVersion":"","MsgId":9})", false},
      {R"({"MsgVersion":"99999999999999999999999.0","MsgId":9})", false},
      {R"({"MsgId":9,"MsgType":"Request"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // A new optional for each case, so that an error from an unsupported version cannot carry over
    // into a case that expects none.
    std::optional<platform::Error> error;
    auto message = KWXPCServiceMessage::fromJSONData(c.json, &error);
    // An unsupported version is not a failed read: the message comes back with its number and the
    // error is set beside it. The number check below therefore holds for both groups of cases.
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ((*message)->messageIdentifier(), 9u);
    if (c.supported) {
      EXPECT_FALSE(error);
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->domain(), KWXPCErrorDomain);
      EXPECT_EQ(error->code(), KWXPCErrorUnsupportedMessageVersion);
      // Only the number is read from a message of another version.
      EXPECT_EQ((*message)->messageType(), KWXPCMessageTypeUnknown);
    }
  }
}

TEST(KWXPCServiceMessage, AnotherMajorVersionNamesItsVersionInTheError) {
  std::optional<platform::Error> error;
  auto message = KWXPCServiceMessage::fromJSONData(R"({"MsgVersion":"2.0","MsgId":9})", &error);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ((*message)->messageIdentifier(), 9u);
  ASSERT_TRUE(error);
  // The description quotes the whole version text, not just the major number that was compared.
  EXPECT_EQ(error->userInfo(),
            (nlohmann::json{{"NSLocalizedDescription", "Unsupported message version: 2.0"}}));

  // The optional still holds the error for 2.0, so the new description also shows that a second
  // call replaces an old error. A missing version is printed as "(null)".
  KWXPCServiceMessage::fromJSONData(R"({"MsgId":3})", &error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "Unsupported message version: (null)");
}

TEST(KWXPCServiceMessage, MalformedMessagesAreToldApartFromParseErrors) {
  struct Case {
    const char* text;
    ReadError::Kind kind;
  };
  // A parse error covers text that is not JSON and also a bare number or string at the top level.
  // An array parses but is malformed, since a message must be an object, and so is an object with
  // a field of the wrong type. Numbers are not coerced: true is not taken as 1, "5" not as 5, and
  // 18446744073709551616, one above the largest 64-bit unsigned value, is refused instead of
  // wrapping to 0.
  const Case cases[] = {
      {"", ReadError::Kind::parseError},
      {"{\"MsgVersion\":", ReadError::Kind::parseError},
      {"not json", ReadError::Kind::parseError},
      {"42", ReadError::Kind::parseError},
      {"\"text\"", ReadError::Kind::parseError},
      {"[1,2]", ReadError::Kind::malformed},
      {"[]", ReadError::Kind::malformed},
      {R"({"MsgVersion":1.0,"MsgId":1})", ReadError::Kind::malformed},
      {R"({"MsgVersion":null})", ReadError::Kind::malformed},
      {R"({"MsgVersion":"1.0","MsgId":"5"})", ReadError::Kind::malformed},
      {R"({"MsgVersion":"1.0","MsgId":true})", ReadError::Kind::malformed},
      {R"({"MsgVersion":"1.0","MsgId":-1})", ReadError::Kind::malformed},
      {R"({"MsgVersion":"1.0","MsgId":18446744073709551616})", ReadError::Kind::malformed},
      {R"({"MsgVersion":"1.0","MsgId":1e30})", ReadError::Kind::malformed},
      {R"({"MsgVersion":"1.0","ResponseToMsgId":{}})", ReadError::Kind::malformed},
      {R"({"MsgVersion":"1.0","ResponseToMsgId":-3})", ReadError::Kind::malformed},
      // The type check comes before the version rule.
      {R"({"MsgVersion":"2.0","MsgId":"9"})", ReadError::Kind::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The error pointer is left out: failures are reported in the returned value, and the pointer
    // is optional.
    auto message = KWXPCServiceMessage::fromJSONData(c.text);
    // Must be fatal, because error() may be read only when the result holds no message.
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error().kind, c.kind);
    // The inner error tells the two kinds apart by its domain as well, for callers that pass on
    // the error without the kind.
    if (c.kind == ReadError::Kind::parseError) {
      EXPECT_EQ(message.error().error.domain(), "NSCocoaErrorDomain");
      EXPECT_EQ(message.error().error.code(), 3840);
    } else {
      EXPECT_EQ(message.error().error.domain(), KWXPCServiceMessage::kMalformedErrorDomain);
    }
  }
}

TEST(KWXPCServiceMessage, IdentifiersCoverTheUnsignedRange) {
  auto message = readOK(
      R"({"MsgVersion":"1.0","MsgType":"Response","MsgId":18446744073709551615,"ResponseToMsgId":7.9})");
  ASSERT_TRUE(message);
  // This is 2^64 - 1. Read through a signed integer it would turn negative, and through a double
  // it would round up to 2^64, so equality shows that it stayed an unsigned integer.
  EXPECT_EQ(message->messageIdentifier(), 18446744073709551615u);
  // A fraction is cut off, not rounded: 7.9 gives 7.
  EXPECT_EQ(message->originalMessageIdentifier(), 7u);
}

TEST(KWXPCServiceMessage, ReadsErrorsWithTheDefaultDomain) {
  struct Case {
    const char* json;
    std::optional<platform::Error> error;
  };
  // ErrorCode decides whether there is an error at all: with only a domain the message has none.
  // Once the code is present, the other fields are read leniently. "12x" gives 12, null gives 0, a
  // domain that is not a string falls back to the default one, and user info that is not an object
  // is dropped.
  const Case cases[] = {
      {R"({"MsgVersion":"1.0","MsgType":"ResponseError","ErrorCode":7})",
       platform::Error("KWXPCErrorDomain", 7)},
      {R"({"MsgVersion":"1.0","MsgType":"ResponseError","ErrorCode":-3,"ErrorDomain":"D","ErrorUserInfo":{"k":[1]}})",
       platform::Error("D", -3, {{"k", {1}}})},
      {R"({"MsgVersion":"1.0","MsgType":"ResponseError","ErrorDomain":"D"})", std::nullopt},
      {R"({"MsgVersion":"1.0","MsgType":"ResponseError","ErrorCode":"12x","ErrorUserInfo":[1]})",
       platform::Error("KWXPCErrorDomain", 12)},
      {R"({"MsgVersion":"1.0","MsgType":"ResponseError","ErrorCode":null,"ErrorDomain":5})",
       platform::Error("KWXPCErrorDomain", 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // None of these odd error fields makes the message malformed, in contrast to a wrongly typed
    // MsgId.
    auto message = readOK(c.json);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->messageType(), KWXPCMessageTypeResponseError);
    EXPECT_EQ(message->error(), c.error);
  }
}

TEST(KWXPCServiceMessage, UnknownOrMissingTypeReadsAsZeroAndCannotBeWritten) {
  // An unrecognised name, no type and a type that is not a string are all readable. The message
  // then has no type text to write, so JSONData returns nullopt.
  for (const char* json : {R"({"MsgVersion":"1.0","MsgType":"Gossip"})", R"({"MsgVersion":"1.0"})",
                           R"({"MsgVersion":"1.0","MsgType":2})"}) {
    auto message = readOK(json);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->messageType(), KWXPCMessageTypeUnknown);
    EXPECT_EQ(message->JSONData(), std::nullopt);
  }
  KWXPCServiceMessage outOfTable;
  // Writing goes by the table and not just by the unknown value, so a number cast into the enum is
  // refused as well.
  outOfTable.setMessageType(static_cast<KWXPCMessageType>(9));
  EXPECT_EQ(outOfTable.JSONData(), std::nullopt);
}

TEST(KWXPCServiceMessage, WritesOnlyPresentFieldsAndAlwaysVersionOne) {
  auto read = readOK(R"({"MsgVersion":"1.3","MsgType":"Request","MsgId":4})");
  ASSERT_TRUE(read);
  // The written version is the writer's own, not the 1.3 that was read. The original number is 0
  // and there is no content, so neither key appears.
  EXPECT_EQ(written(*read),
            (nlohmann::json{{"MsgVersion", "1.0"}, {"MsgType", "Request"}, {"MsgId", 4}}));

  KWXPCServiceMessage response;
  response.setMessageType(KWXPCMessageTypeResponse);
  response.setMessageIdentifier(2);
  response.setOriginalMessageIdentifier(5);
  // An empty object counts as present and is written as {}; content is left out when the optional
  // is empty.
  response.setMessageContent(nlohmann::json::object());
  EXPECT_EQ(written(response), (nlohmann::json{{"MsgVersion", "1.0"},
                                               {"MsgType", "Response"},
                                               {"MsgId", 2},
                                               {"ResponseToMsgId", 5},
                                               {"Content", nlohmann::json::object()}}));
}

TEST(KWXPCServiceMessage, WritesErrorsWithoutTheUnderlyingError) {
  KWXPCServiceMessage message;
  message.setMessageType(KWXPCMessageTypeResponseError);
  message.setMessageIdentifier(1);
  message.setMessageContent(nlohmann::json::object());
  auto error = KWXPCCantConnectError(platform::Error::posix(ECONNREFUSED));
  // Makes sure there is an underlying error to lose; without one the user info check below would
  // prove nothing.
  ASSERT_TRUE(error.underlyingError());
  message.setError(error);
  auto object = written(message);
  EXPECT_EQ(object["ErrorCode"], 100);
  EXPECT_EQ(object["ErrorDomain"], "KWXPCErrorDomain");
  // Comparing the whole object shows that no trace of the underlying error was written under any
  // key.
  EXPECT_EQ(object["ErrorUserInfo"],
            (nlohmann::json{{"NSLocalizedDescription", "Connection could not be established"}}));
  EXPECT_FALSE(object.contains("ResponseToMsgId"));
}

TEST(KWXPCServiceMessage, WritesIndentedText) {
  KWXPCServiceMessage message;
  message.setMessageType(KWXPCMessageTypeNotification);
  auto data = message.JSONData();
  ASSERT_TRUE(data);
  // MsgId is written even when it is 0, unlike ResponseToMsgId. Searching for one line keeps the
  // check independent of the order of the keys.
  EXPECT_NE(data->find("\n  \"MsgId\": 0"), std::string::npos) << *data;
}

// The text on the wire stays what the message's JSON object dumps, indented
// by two, with the object's key order: for every field, escapes, replaced
// invalid UTF-8, non-finite numbers (written as null) and nesting.
TEST(KWXPCServiceMessage, WrittenTextIsTheIndentedDumpOfItsObject) {
  const std::string badUTF8 = "a\xff\xc3(\"\\\n\x01";
  const MessageCase cases[] = {
      {KWXPCMessageTypeRequest, 1, 0,
       nlohmann::json{{"KWXPCOperationIdentifier", "Echo"}, {"ProviderId", "EchoService"}, {"UserData", "ping"}},
       std::nullopt},
      {KWXPCMessageTypeNotification, 0, 0, std::nullopt, std::nullopt},
      {KWXPCMessageTypeResponse, 18446744073709551615u, 18446744073709551615u, nlohmann::json(nullptr),
       std::nullopt},
      {KWXPCMessageTypeResponse, 7, 3,
       nlohmann::json{{badUTF8, {badUTF8, std::nan(""), INFINITY, -0.0, 1e300, -12, nlohmann::json::object(),
                                 nlohmann::json::array(), {{"deep", {{{"x", {1, {2, {3}}}}}}}}}}},
       std::nullopt},
      {KWXPCMessageTypeResponse, 2, 1, nlohmann::json("text"), std::nullopt},
      {KWXPCMessageTypeResponseError, 4, 9, nlohmann::json::object(),
       platform::Error(badUTF8, -9223372036854775807LL - 1, {{"x", nullptr}, {badUTF8, badUTF8}})},
      {KWXPCMessageTypeResponseError, 5, 0, std::nullopt, platform::Error("D", 3, nlohmann::json(nullptr))},
      {KWXPCMessageTypeResponseError, 6, 0, nlohmann::json::object(), platform::Error("D", 3, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    KWXPCServiceMessage message = c.message();
    auto object = message.JSONObject();
    ASSERT_TRUE(object);
    EXPECT_EQ(message.JSONData(), object->dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  EXPECT_EQ(cases[0].message().JSONData(), "{\n"
                             "  \"Content\": {\n"
                             "    \"KWXPCOperationIdentifier\": \"Echo\",\n"
                             "    \"ProviderId\": \"EchoService\",\n"
                             "    \"UserData\": \"ping\"\n"
                             "  },\n"
                             "  \"MsgId\": 1,\n"
                             "  \"MsgType\": \"Request\",\n"
                             "  \"MsgVersion\": \"1.0\"\n"
                             "}");
}

TEST(KWXPCServiceMessage, InvalidUTF8IsReplacedWhenWriting) {
  KWXPCServiceMessage message;
  message.setMessageType(KWXPCMessageTypeNotification);
  // The literal is split because a hex escape takes as many hex digits as follow it: joined, \xfe
  // and c would be read as one escape.
  message.setMessageContent(nlohmann::json{{"UserData", std::string("ab\xff\xfe"
                                                                    "c")}});
  // The JSON library's default dump throws on invalid UTF-8, so getting text here depends on the
  // writer choosing replacement instead.
  auto data = message.JSONData();
  ASSERT_TRUE(data);
  auto back = readOK(*data);
  ASSERT_TRUE(back);
  // Each bad byte becomes its own U+FFFD, which is EF BF BD in UTF-8, so two bad bytes give two of
  // them.
  EXPECT_EQ((*back->messageContent())["UserData"],
            "ab\xEF\xBF\xBD\xEF\xBF\xBD"
            "c");
}

TEST(KWXPCServiceMessage, RoundTripsKeepTypeNumbersContentAndError) {
  const MessageCase cases[] = {
      {KWXPCMessageTypeNotification, 1, 0,
       nlohmann::json{
           {"ProviderId", "p"}, {"NotificationName", "n"}, {"UserData", {1.5, -2, "x", nullptr}}},
       std::nullopt},
      {KWXPCMessageTypeRequest, 18446744073709551615u, 0,
       nlohmann::json{{"KWXPCOperationIdentifier", "paste"},
                      {"UserData", {{"deep", {{"a", true}}}}}},
       std::nullopt},
      {KWXPCMessageTypeResponse, 3, 2, std::nullopt, std::nullopt},
      {KWXPCMessageTypeResponse, 3, 2, nlohmann::json("text content"), std::nullopt},
      {KWXPCMessageTypeResponseError, 4, 9, nlohmann::json::object(),
       KWXPCOperationNotSupportedError(std::string("copy"))},
      {KWXPCMessageTypeResponseError, 5, 0, nlohmann::json::object(),
       platform::Error("NSCocoaErrorDomain", -9223372036854775807LL - 1, {{"x", nullptr}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    KWXPCServiceMessage message = c.message();
    auto data = message.JSONData();
    ASSERT_TRUE(data);
    auto back = readOK(*data);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->version(), "1.0");
    EXPECT_EQ(back->messageType(), c.type);
    EXPECT_EQ(back->messageIdentifier(), c.identifier);
    EXPECT_EQ(back->originalMessageIdentifier(), c.original);
    EXPECT_EQ(back->messageContent(), c.content);
    EXPECT_EQ(back->error(), c.error);
  }
}

TEST(KWXPCServiceMessage, UpdateRefusesMalformedObjects) {
  KWXPCServiceMessage message;
  platform::Error error;
  // The in-place update reports through its return value and the pointer, with the same domain
  // that fromJSONData gives for malformed input.
  EXPECT_FALSE(message.updateWithJSONObject(nlohmann::json::array(), &error));
  EXPECT_EQ(error.domain(), KWXPCServiceMessage::kMalformedErrorDomain);
  // Takes the number without looking at the version, so a message of version 3 still yields 12.
  EXPECT_EQ(KWXPCServiceMessage::messageIdentifierFromMessageOfUnknownVersion(
                nlohmann::json{{"MsgId", 12}, {"MsgVersion", "3"}}),
            12u);
  // Empty braces make a JSON null, not an empty object; the lookup must give 0 for it rather than
  // throw.
  EXPECT_EQ(KWXPCServiceMessage::messageIdentifierFromMessageOfUnknownVersion(nlohmann::json{}),
            0u);
}
