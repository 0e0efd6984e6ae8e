// A message as it crosses a messaging connection, and its JSON form: the
// protocol version that wrote it, the sender's number, its type, the request
// it answers, its content and, for an error response, the error.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Error.h"

enum KWXPCMessageType : std::int64_t {
  KWXPCMessageTypeUnknown = 0,
  KWXPCMessageTypeNotification = 1,
  KWXPCMessageTypeRequest = 2,
  KWXPCMessageTypeResponse = 3,
  KWXPCMessageTypeResponseError = 4,
};

class KWXPCServiceMessage {
 public:
  // Why reading produced no message. A parse error travels back to the
  // client in an error response; a malformed message ends the connection.
  struct ReadError {
    enum class Kind { parseError, malformed };
    Kind kind;
    // parseError: the parser's error (NSCocoaErrorDomain, 3840).
    // malformed: domain "KWXPCServiceMessage.ReadError", code 1, a
    // description naming the offending entry.
    platform::Error error;
  };

  // The domain of the errors of malformed messages.
  static constexpr const char* kMalformedErrorDomain = "KWXPCServiceMessage.ReadError";

  KWXPCServiceMessage() = default;

  // Reads a message from JSON text. A message of another major version is
  // answered with only its identifier set, and error (when given) receives
  // KWXPCErrorUnsupportedMessageVersion: callers treat such a message as
  // unreadable. Otherwise error is cleared to std::nullopt.
  static std::expected<std::shared_ptr<KWXPCServiceMessage>, ReadError> fromJSONData(
      std::string_view data, std::optional<platform::Error>* error = nullptr);

  // The message's JSON text (pretty-printed UTF-8), or none for a message of
  // type 0. Invalid UTF-8 in strings is replaced, never refused.
  std::optional<std::string> JSONData() const;
  // The JSON object that JSONData() writes.
  std::optional<nlohmann::json> JSONObject() const;

  // Version check and dispatch to the reader of that version. Answers false
  // with error 1000 for another major version (only the identifier is then
  // set) and false with a malformed-message error for a malformed object.
  bool updateWithJSONObject(const nlohmann::json& object, platform::Error* error = nullptr);
  // The reader of version 1. The object must be well formed (see
  // malformationInJSONObject); always answers true.
  bool updateWithDictionaryVersion_1_0(const nlohmann::json& object);
  // The "MsgId" of a message of another version (0 when absent or unusable).
  static std::uint64_t messageIdentifierFromMessageOfUnknownVersion(const nlohmann::json& object);
  // What makes the object malformed, or none: a top level that is not an
  // object, a "MsgVersion" that is not a string, a "MsgId" or
  // "ResponseToMsgId" that is not a number or out of the identifier range.
  static std::optional<std::string> malformationInJSONObject(const nlohmann::json& object);

  static KWXPCMessageType messageTypeFromString(std::string_view text);
  static std::optional<std::string> stringFromMessageType(std::int64_t type);

  const std::optional<std::string>& version() const { return version_; }
  std::uint64_t messageIdentifier() const { return messageIdentifier_; }
  void setMessageIdentifier(std::uint64_t value) { messageIdentifier_ = value; }
  std::uint64_t originalMessageIdentifier() const { return originalMessageIdentifier_; }
  void setOriginalMessageIdentifier(std::uint64_t value) { originalMessageIdentifier_ = value; }
  const std::optional<nlohmann::json>& messageContent() const { return messageContent_; }
  void setMessageContent(std::optional<nlohmann::json> value) {
    messageContent_ = std::move(value);
  }
  KWXPCMessageType messageType() const { return messageType_; }
  void setMessageType(KWXPCMessageType value) { messageType_ = value; }
  const std::optional<platform::Error>& error() const { return error_; }
  void setError(std::optional<platform::Error> value) { error_ = std::move(value); }

  // For logs.
  std::string description() const;

 private:
  // updateWithJSONObject and the reader of version 1, given the object's
  // "Content" entry (or none) as a value they may move from.
  bool update(const nlohmann::json& object, nlohmann::json* movableContent, platform::Error* error);
  bool readVersion_1_0(const nlohmann::json& object, nlohmann::json* movableContent);

  std::optional<std::string> version_;
  std::uint64_t messageIdentifier_ = 0;
  std::uint64_t originalMessageIdentifier_ = 0;
  std::optional<nlohmann::json> messageContent_;
  KWXPCMessageType messageType_ = KWXPCMessageTypeUnknown;
  std::optional<platform::Error> error_;
};
