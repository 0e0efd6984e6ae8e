// Any bytes as a property list (XML or binary): reading never crashes, and
// whatever is read writes out as XML that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = platform::parsePropertyList(std::span<const std::uint8_t>(data, size));
  if (!value) return 0;
  std::string xml = platform::writePropertyListXML(*value);
  auto reread = platform::parsePropertyList(std::string_view(xml));
  if (!reread || reread->type() != value->type()) std::abort();
  return 0;
}
