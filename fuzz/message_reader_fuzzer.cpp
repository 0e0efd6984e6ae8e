// Any bytes as an incoming message: reading never crashes, and whatever is
// read writes out as JSON that reads back as the same message. The text
// written is, byte for byte, the indented dump of the message's JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "KWXPC/KWXPCServiceMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<platform::Error> versionError;
  auto message = KWXPCServiceMessage::fromJSONData(text, &versionError);
  if (!message || versionError) return 0;

  auto written = (*message)->JSONData();
  if (!written) {
    // Only a message of type 0 has no JSON form.
    if ((*message)->messageType() != KWXPCMessageTypeUnknown) std::abort();
    return 0;
  }
  auto object = (*message)->JSONObject();
  if (!object || *written != object->dump(2, ' ', false, nlohmann::json::error_handler_t::replace)) {
    std::abort();
  }
  std::optional<platform::Error> rereadError;
  auto reread = KWXPCServiceMessage::fromJSONData(*written, &rereadError);
  if (!reread || rereadError) std::abort();
  const auto& a = **message;
  const auto& b = **reread;
  if (a.messageType() != b.messageType() || a.messageIdentifier() != b.messageIdentifier() ||
      a.originalMessageIdentifier() != b.originalMessageIdentifier() ||
      a.error().has_value() != b.error().has_value()) {
    std::abort();
  }
  return 0;
}
