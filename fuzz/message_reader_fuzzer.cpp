// Any bytes as an incoming message: reading never crashes, and whatever is
// read writes out as JSON that reads back as the same message.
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
