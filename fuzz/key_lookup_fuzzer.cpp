// Any bytes as keyboard layout data: the first byte is the character asked
// for, the rest the layout, in an allocation that ends where the data ends
// so that any read beyond it is caught.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "Paste/UnicodeUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto character = static_cast<std::int8_t>(data[0]);
  std::size_t layoutSize = size - 1;
  auto layout = std::make_unique<std::uint8_t[]>(layoutSize);
  std::copy(data + 1, data + size, layout.get());
  agent::UnicodeUtils::keyCodeForCharacter(
      character, std::span<const std::uint8_t>(layout.get(), layoutSize));
  return 0;
}
