// Any bytes as an incoming message, read within the stack of a connection's
// worker, where the agent reads them: reading never crashes, and whatever is
// read writes out as JSON that reads back as the same message (type,
// numbers, content and error) and writes the same text again. The text
// written is, byte for byte, the indented dump of the message's JSON object.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <sys/resource.h>

#include "KWXPC/KWXPCDataConnection.h"
#include "KWXPC/KWXPCServiceMessage.h"

// The main thread's stack grows on demand up to the limit of the moment, so
// lowering the limit here leaves every run the worker's stack, with room for
// the arguments, the environment and libFuzzer's own frames.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  constexpr std::size_t kFuzzerFramesSize = 128 * 1024;
  rlimit limit{};
  if (::getrlimit(RLIMIT_STACK, &limit) != 0) std::abort();
  limit.rlim_cur = std::min<rlim_t>(KWXPCWorkerThreadStackSize + kFuzzerFramesSize, limit.rlim_max);
  if (::setrlimit(RLIMIT_STACK, &limit) != 0) std::abort();
  return 0;
}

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
  // Errors compare by domain, code and user info.
  if (a.messageType() != b.messageType() || a.messageIdentifier() != b.messageIdentifier() ||
      a.originalMessageIdentifier() != b.originalMessageIdentifier() ||
      a.messageContent() != b.messageContent() || a.error() != b.error() ||
      b.JSONData() != written) {
    std::abort();
  }
  return 0;
}
