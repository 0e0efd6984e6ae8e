#include "KWXPC/KWXPCServiceMessage.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "KWXPC/KWXPCConstants.h"
#include "KWXPC/KWXPCErrors.h"
#include "KWXPC/KWXPCLog.h"
#include "platform/Json.h"

namespace {

constexpr std::int64_t kMalformedMessageCode = 1;
constexpr std::int64_t kJSONReadCorruptCode = 3840;

struct TypeName {
  KWXPCMessageType type;
  const char* text;
};
// One table serves both directions, so each name that can be read can also be written. Unknown has
// no row: it is what a failed lookup by name yields, and it has no text.
constexpr TypeName kTypeNames[] = {
    {KWXPCMessageTypeNotification, "Notification"},
    {KWXPCMessageTypeRequest, "Request"},
    {KWXPCMessageTypeResponse, "Response"},
    {KWXPCMessageTypeResponseError, "ResponseError"},
};

platform::Error malformedError(const std::string& reason) {
  return platform::Error::withDescription(KWXPCServiceMessage::kMalformedErrorDomain,
                                          kMalformedMessageCode, "Malformed message: " + reason);
}

// The standard reader accepts only an object or an array at the top level.
platform::Error fragmentError() {
  const std::string detail =
      "JSON text did not start with array or object and option to allow fragments not set.";
  return platform::Error(
      platform::NSCocoaErrorDomain, kJSONReadCorruptCode,
      {{platform::NSLocalizedDescriptionKey,
        "The data couldn\u2019t be read because it isn\u2019t in the correct format. " + detail},
       {"NSDebugDescription", detail}});
}

// A message identifier from a JSON number: unsigned integers as they are,
// floating-point numbers truncated; none for negatives and values beyond
// the identifier's range.
std::optional<std::uint64_t> identifierFromNumber(const nlohmann::json& value) {
  // is_number_integer is also true for unsigned numbers, so this test comes first:
  // 18446744073709551615 would not survive the signed read below.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (value.is_number_float()) {
    // NaN and infinities are refused along with values out of range. By truncation 3.9 becomes 3
    // and -0.5 becomes 0, while -1.0 is refused.
    double v = value.get<double>();
    // 2^64 is exactly representable; everything below it truncates into range.
    if (!std::isfinite(v) || v <= -1.0 || v >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint64_t>(v < 0 ? 0.0 : v);
  }
  return std::nullopt;
}

// Gives 0 for an absent entry as well as for one that holds no usable number, so an explicit
// identifier of 0 cannot be told from a missing one.
std::uint64_t identifierEntry(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  return identifierFromNumber(*it).value_or(0);
}

// The integer prefix of a text: leading blanks skipped, an optional sign,
// then decimal digits up to the first other character; 0 without digits.
// Values beyond the 64-bit range saturate.
std::int64_t integerPrefix(std::string_view text) {
  // The character tests take an unsigned char because a negative char value is undefined behaviour
  // for them.
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    int digit = text[i] - '0';
    if (!negative) {
      // Tested before multiplying, so the arithmetic cannot overflow. With value
      // 922337203685477580, a digit 7 still gives the maximum exactly, while a digit 8 lowers the
      // limit to 922337203685477579 and the maximum is returned.
      if (value > (max - digit) / 10) return max;
      value = value * 10 + digit;
    } else {
      // Negative values are built downwards because the minimum has no positive counterpart:
      // "-9223372036854775808" is reached exactly without passing through an overflow.
      if (value < (min + digit) / 10) return min;
      value = value * 10 - digit;
    }
  }
  return value;
}

// The number before the first dot: "1.2" gives 1 and "10.0" gives 10. A text without a dot is
// taken whole, and a missing version or one without leading digits gives 0, which is not a
// supported version.
std::int64_t majorVersion(const std::optional<std::string>& version) {
  if (!version) return 0;
  std::string_view text = *version;
  return integerPrefix(text.substr(0, text.find('.')));
}

// Accepts a code of whatever JSON type. Numbers are clamped to the signed 64-bit range, booleans
// become 1 or 0, a string such as "42abc" gives 42, and null, arrays and objects give 0.
std::int64_t errorCodeFromValue(const nlohmann::json& value) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(max) ? max : static_cast<std::int64_t>(v);
  }
  if (value.is_number_float()) {
    double v = value.get<double>();
    // NaN compares false with both bounds below, so it needs its own test ahead of the cast. The
    // infinities are caught by the bounds.
    if (std::isnan(v)) return 0;
    // The bound is 2^63, which a double holds exactly; the integer maximum, 2^63 - 1, has no exact
    // double.
    if (v >= 9223372036854775808.0) return max;
    if (v < -9223372036854775808.0) return min;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) return integerPrefix(value.get<std::string>());
  return 0;
}

}  // namespace

std::expected<std::shared_ptr<KWXPCServiceMessage>, KWXPCServiceMessage::ReadError>
KWXPCServiceMessage::fromJSONData(std::string_view data, std::optional<platform::Error>* error) {
  if (error) *error = std::nullopt;
  auto parsed = platform::parseJSON(data);
  if (!parsed) return std::unexpected(ReadError{ReadError::Kind::parseError, parsed.error()});
  if (!parsed->is_object() && !parsed->is_array())
    return std::unexpected(ReadError{ReadError::Kind::parseError, fragmentError()});
  if (auto reason = malformationInJSONObject(*parsed))
    return std::unexpected(ReadError{ReadError::Kind::malformed, malformedError(*reason)});
  auto message = std::make_shared<KWXPCServiceMessage>();
  platform::Error versionError;
  // The parsed value is this reader's own: its content is moved, not copied.
  auto content = parsed->find(KWXPCMessageContentKey);
  if (!message->update(*parsed, content == parsed->end() ? nullptr : &*content, &versionError) && error)
    *error = versionError;
  return message;
}

// Reports the first problem found, in the order top level, version, identifiers. Absent entries
// are accepted, and other entries, such as the type or the error code, are not looked at, because
// the reader has a fallback for them.
std::optional<std::string> KWXPCServiceMessage::malformationInJSONObject(
    const nlohmann::json& object) {
  if (!object.is_object()) return "the top level is not an object";
  if (auto it = object.find(KWXPCMessageVersionKey); it != object.end() && !it->is_string())
    return std::string("\"") + KWXPCMessageVersionKey + "\" is not a string";
  for (const char* key : {KWXPCMessageIdentifierKey, KWXPCOriginalMessageIdentifierKey}) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    if (!it->is_number()) return std::string("\"") + key + "\" is not a number";
    if (!identifierFromNumber(*it)) return std::string("\"") + key + "\" is out of range";
  }
  return std::nullopt;
}

bool KWXPCServiceMessage::updateWithJSONObject(const nlohmann::json& object,
                                               platform::Error* error) {
  return update(object, nullptr, error);
}

bool KWXPCServiceMessage::update(const nlohmann::json& object, nlohmann::json* movableContent,
                                 platform::Error* error) {
  if (auto reason = malformationInJSONObject(object)) {
    if (error) *error = malformedError(*reason);
    return false;
  }
  *this = KWXPCServiceMessage();
  if (auto it = object.find(KWXPCMessageVersionKey); it != object.end())
    version_ = it->get<std::string>();
  if (majorVersion(version_) == 1) return readVersion_1_0(object, movableContent);
  // Only the number, so that an error response can name the message.
  messageIdentifier_ = messageIdentifierFromMessageOfUnknownVersion(object);
  if (error) *error = KWXPCUnsupportedMessageVersionError(version_);
  return false;
}

bool KWXPCServiceMessage::updateWithDictionaryVersion_1_0(const nlohmann::json& object) {
  return readVersion_1_0(object, nullptr);
}

bool KWXPCServiceMessage::readVersion_1_0(const nlohmann::json& object, nlohmann::json* movableContent) {
  if (!object.is_object()) return true;
  messageType_ = KWXPCMessageTypeUnknown;
  if (auto it = object.find(KWXPCMessageTypeKey); it != object.end() && it->is_string())
    messageType_ = messageTypeFromString(it->get<std::string>());
  messageIdentifier_ = identifierEntry(object, KWXPCMessageIdentifierKey);
  originalMessageIdentifier_ = identifierEntry(object, KWXPCOriginalMessageIdentifierKey);
  messageContent_.reset();
  if (movableContent) {
    messageContent_ = std::move(*movableContent);
  } else if (auto it = object.find(KWXPCMessageContentKey); it != object.end()) {
    messageContent_ = *it;
  }
  error_.reset();
  if (auto code = object.find(KWXPCMessageKeyErrorCode); code != object.end()) {
    std::string domain = KWXPCErrorDomain;
    if (auto it = object.find(KWXPCMessageKeyErrorDomain); it != object.end() && it->is_string())
      domain = it->get<std::string>();
    nlohmann::json userInfo = nlohmann::json::object();
    if (auto it = object.find(KWXPCMessageKeyErrorUserInfo); it != object.end() && it->is_object())
      userInfo = *it;
    error_ = platform::Error(std::move(domain), errorCodeFromValue(*code), std::move(userInfo));
  }
  return true;
}

std::uint64_t KWXPCServiceMessage::messageIdentifierFromMessageOfUnknownVersion(
    const nlohmann::json& object) {
  if (!object.is_object()) return 0;
  return identifierEntry(object, KWXPCMessageIdentifierKey);
}

// The match is exact and case-sensitive: "request" gives Unknown.
KWXPCMessageType KWXPCServiceMessage::messageTypeFromString(std::string_view text) {
  for (const auto& entry : kTypeNames)
    if (text == entry.text) return entry.type;
  return KWXPCMessageTypeUnknown;
}

std::optional<std::string> KWXPCServiceMessage::stringFromMessageType(std::int64_t type) {
  for (const auto& entry : kTypeNames)
    if (type == entry.type) return std::string(entry.text);
  return std::nullopt;
}

std::optional<nlohmann::json> KWXPCServiceMessage::JSONObject() const {
  // Type 0, and any value outside the table, has no text and so no JSON form.
  auto typeText = stringFromMessageType(messageType_);
  if (!typeText) return std::nullopt;
  // nlohmann::json turns a list made up of pairs that start with a string into an object. The
  // version written is KWXPCMessageVersion, not the version_ that was read.
  nlohmann::json object = {
      {KWXPCMessageVersionKey, KWXPCMessageVersion},
      {KWXPCMessageTypeKey, *typeText},
      {KWXPCMessageIdentifierKey, messageIdentifier_},
  };
  // 0 means that the message answers no request. Leaving the entry out loses nothing, as the
  // reader gives 0 for a missing one.
  if (originalMessageIdentifier_ != 0)
    object[KWXPCOriginalMessageIdentifierKey] = originalMessageIdentifier_;
  if (messageContent_) object[KWXPCMessageContentKey] = *messageContent_;
  if (error_) {
    object[KWXPCMessageKeyErrorCode] = error_->code();
    object[KWXPCMessageKeyErrorDomain] = error_->domain();
    // The underlying error is held apart from the user info and so never travels.
    if (error_->userInfo().is_object()) object[KWXPCMessageKeyErrorUserInfo] = error_->userInfo();
  }
  return object;
}

std::optional<std::string> KWXPCServiceMessage::JSONData() const {
  // The text JSONObject()->dump(2) gives, byte for byte, written straight
  // from the fields: no object is built and the content is not copied. The
  // keys come in the order of the object's sorted map.
  auto typeText = stringFromMessageType(messageType_);
  if (!typeText) return std::nullopt;
  std::string text;
  text.reserve(192);
  // nlohmann's own writer, for the values it has to escape or indent.
  nlohmann::detail::serializer<nlohmann::json> writer(
      nlohmann::detail::output_adapter<char, std::string>(text), ' ',
      nlohmann::json::error_handler_t::replace);
  bool first = true;
  auto key = [&](const char* name) {
    text += first ? "{\n  \"" : ",\n  \"";
    first = false;
    text += name;
    text += "\": ";
  };
  auto value = [&](const nlohmann::json& json) { writer.dump(json, true, false, 2, 2); };
  auto number = [&](auto integer) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, integer).ptr;
    text.append(digits, end);
  };
  if (messageContent_) {
    key(KWXPCMessageContentKey);
    value(*messageContent_);
  }
  if (error_) {
    key(KWXPCMessageKeyErrorCode);
    number(error_->code());
    key(KWXPCMessageKeyErrorDomain);
    value(nlohmann::json(error_->domain()));
    // The underlying error is held apart from the user info and so never travels.
    if (error_->userInfo().is_object()) {
      key(KWXPCMessageKeyErrorUserInfo);
      value(error_->userInfo());
    }
  }
  key(KWXPCMessageIdentifierKey);
  number(messageIdentifier_);
  key(KWXPCMessageTypeKey);
  text += '"';
  text += *typeText;
  text += '"';
  key(KWXPCMessageVersionKey);
  text += '"';
  text += KWXPCMessageVersion;
  text += '"';
  if (originalMessageIdentifier_ != 0) {
    key(KWXPCOriginalMessageIdentifierKey);
    number(originalMessageIdentifier_);
  }
  text += "\n}";
  return text;
}

std::string KWXPCServiceMessage::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  // The order must match the placeholders in the format below. A type without a text is shown as
  // its number, so Unknown prints as 0.
  const KWXPCLogArgument arguments[] = {
      address,
      stringFromMessageType(messageType_).value_or(std::to_string(messageType_)),
      messageIdentifier_,
      originalMessageIdentifier_,
      messageContent_,
      error_,
  };
  return KWXPCFormat(
      "<KWXPCServiceMessage: %@, Type: %@, Id: %llu, Response to: %llu, Content: %@, Error: %@>",
      arguments);
}
