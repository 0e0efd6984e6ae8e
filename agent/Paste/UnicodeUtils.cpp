#include "Paste/UnicodeUtils.h"

#include <optional>

#include "platform/InputSource.h"
#include "platform/UnicodeKeyLayout.h"

namespace agent {

platform::CGKeyCode UnicodeUtils::keyCodeForCharacter(std::int8_t character) {
  std::optional<platform::KeyboardInputSource> source =
      platform::inputSourceBackend()->currentKeyboardInputSource();
  // The local source stays in place until the search returns, as the span only borrows its bytes.
  if (!source || !source->unicodeKeyLayoutData) return kNoKeyCode;
  return keyCodeForCharacter(character,
                             std::span<const std::uint8_t>(*source->unicodeKeyLayoutData));
}

platform::CGKeyCode UnicodeUtils::keyCodeForCharacter(std::int8_t character,
                                                      platform::CGKeyCode defaultKeyCode,
                                                      bool* isDefaultKeyCodeReturned) {
  const platform::CGKeyCode keyCode = keyCodeForCharacter(character);
  if (keyCode != kNoKeyCode) return keyCode;
  // Written only on the fallback path, so the caller must set the flag to false beforehand to tell
  // a real match from the default.
  if (isDefaultKeyCodeReturned) *isDefaultKeyCodeReturned = true;
  return defaultKeyCode;
}

platform::CGKeyCode UnicodeUtils::keyCodeForCharacter(std::int8_t character,
                                                      std::span<const std::uint8_t> keyboardLayout,
                                                      platform::CGKeyCode defaultKeyCode) {
  const platform::CGKeyCode keyCode = keyCodeForCharacter(character, keyboardLayout);
  return keyCode == kNoKeyCode ? defaultKeyCode : keyCode;
}

platform::CGKeyCode UnicodeUtils::keyCodeForCharacter(
    std::int8_t character, std::span<const std::uint8_t> keyboardLayout) {
  namespace uchr = platform::uchr;
  const uchr::LayoutData data(keyboardLayout);
  // The outputs are compared with the character as a signed value, so a
  // byte above 127 (negative here) never equals an output.
  const int wanted = character;

  const std::uint64_t typeCount = data.keyboardTypeCount();
  for (std::uint64_t type = 0; type < typeCount; ++type) {
    // The entries lie one after the other, so the first that does not fit
    // ends the list: a huge count cannot make the scan run on.
    if (!data.hasEntry(type)) break;
    const std::uint64_t entry = uchr::entryOffset(type);

    const auto states = data.stateRecordsIndex(entry);
    const auto tables = data.tableIndex(entry);
    if (!tables) continue;

    for (std::uint64_t table = 0; table < tables->tableCount; ++table) {
      const auto tableOffset = data.table(*tables, table);
      if (!tableOffset) continue;
      for (std::uint32_t keyCode = 0; keyCode < tables->tableSize; ++keyCode) {
        const std::uint16_t output = *data.u16(*tableOffset + 2ull * keyCode);
        switch (output & uchr::kOutputKindMask) {
          case uchr::kSequenceOutput:
            break;
          case uchr::kStateOutput:
            if (states && data.stateZeroCharacter(*states, output & uchr::kOutputIndexMask) ==
                              wanted) {
              return static_cast<platform::CGKeyCode>(keyCode);
            }
            break;
          default:
            if (int(output) == wanted) return static_cast<platform::CGKeyCode>(keyCode);
            break;
        }
      }
    }
  }
  return kNoKeyCode;
}

}  // namespace agent
