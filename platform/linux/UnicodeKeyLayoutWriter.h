// Writes Unicode key-layout ("uchr") data: one keyboard type whose two
// key-to-character tables give each virtual key code's character without
// modifiers and with Shift, in the documented record layout and the
// machine's byte order.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace platform::linux_input {

// The characters of one key; 0 means the key types nothing at that level.
struct KeyCharacters {
  char32_t base = 0;
  char32_t shifted = 0;
};

inline constexpr std::size_t kLayoutKeyCount = 128;
using KeyLayoutCharacters = std::array<KeyCharacters, kLayoutKeyCount>;

// Characters from U+4000 on cannot be stored in a table entry (its top bits
// mark state and sequence indexes), so they go into the sequence data, as do
// characters beyond the Basic Multilingual Plane (as surrogate pairs).
std::vector<std::uint8_t> writeUnicodeKeyLayout(const KeyLayoutCharacters& keys);

}  // namespace platform::linux_input
