// Finds the virtual key code that types a character in the current keyboard
// layout, by scanning the layout's Unicode key-layout ("uchr") tables
// directly; no key translation service is asked.
//
// The layout data is treated as untrusted bytes: the search knows its length
// and never follows an offset or reads a record that would reach beyond it
// (such a record counts as absent). Stateless; any thread may call.
#pragma once

#include <cstdint>
#include <span>

#include "platform/KeyboardEvents.h"

namespace agent {

class UnicodeUtils {
 public:
  // No key types the character.
  static constexpr platform::CGKeyCode kNoKeyCode = 0xFFFF;

  // In the current keyboard input source's layout; kNoKeyCode when there is
  // no source, the source has no layout data, or no key matches.
  static platform::CGKeyCode keyCodeForCharacter(std::int8_t character);

  // As above, but answers defaultKeyCode instead of kNoKeyCode, and then sets
  // *isDefaultKeyCodeReturned (when given). The flag is never cleared.
  static platform::CGKeyCode keyCodeForCharacter(std::int8_t character,
                                                 platform::CGKeyCode defaultKeyCode,
                                                 bool* isDefaultKeyCodeReturned);

  // Searches the given layout data (empty data: absent, kNoKeyCode). The first
  // match in the order keyboard type, table, key code wins. Only characters
  // 0 to 127 can match.
  static platform::CGKeyCode keyCodeForCharacter(std::int8_t character,
                                                 std::span<const std::uint8_t> keyboardLayout);

  // The search, or defaultKeyCode where it finds nothing.
  static platform::CGKeyCode keyCodeForCharacter(std::int8_t character,
                                                 std::span<const std::uint8_t> keyboardLayout,
                                                 platform::CGKeyCode defaultKeyCode);
};

}  // namespace agent
