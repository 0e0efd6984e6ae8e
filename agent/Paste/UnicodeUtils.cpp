/*
 * Searches keyboard layout bytes for the first key whose output is a given character. The overload
 * that takes only a character fetches the current input source's layout and hands it to the byte
 * search; the overloads with a default key code wrap these two and replace nothing but a
 * kNoKeyCode answer. The search walks the keyboard type entries, the tables of each entry and the
 * key codes of each table. All its reads go through LayoutBytes, which yields no value for a read
 * past the end. A table value is either the character itself or a reference to a state record,
 * looked up through the entry's state records index.
 */
#include "Paste/UnicodeUtils.h"

#include <cstring>
#include <optional>

#include "platform/InputSource.h"

namespace agent {
namespace {

// Byte positions from the start of the layout data: the count at 8 takes four bytes, so the list
// of entries begins right behind it at 12.
constexpr std::size_t kKeyboardTypeCountAt = 8;
constexpr std::size_t kKeyboardTypeListAt = 12;
constexpr std::size_t kKeyboardTypeEntrySize = 28;
// These two count from the start of a keyboard type entry, but the offsets stored in those fields
// count from the start of the whole layout.
constexpr std::size_t kTableIndexOffsetInEntry = 12;
constexpr std::size_t kStateRecordsOffsetInEntry = 16;

constexpr std::uint16_t kTableIndexFormat = 0x4001;
constexpr std::uint16_t kStateRecordsIndexFormat = 0x5001;
constexpr std::size_t kTableIndexHeaderSize = 8;
constexpr std::size_t kStateRecordsIndexHeaderSize = 4;

// The top two bits of an output tell its kind. For a state output the low 14 bits are the record
// number, 0 to 16383.
constexpr std::uint16_t kOutputKindMask = 0xC000;
constexpr std::uint16_t kOutputSequence = 0x8000;
constexpr std::uint16_t kOutputState = 0x4000;
constexpr std::uint16_t kOutputStateIndexMask = 0x3FFF;

// Bounds-checked reads in the machine's byte order. Sizes are compared in
// 64 bits, so no offset or count taken from the data can wrap around.
class LayoutBytes {
 public:
  explicit LayoutBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The offset is compared first so that the subtraction cannot go below zero. With 40 bytes,
  // offset 12 and size 28 just fit; offset 13 leaves 27 and fails.
  bool contains(std::uint64_t offset, std::uint64_t size) const {
    return offset <= bytes_.size() && size <= bytes_.size() - offset;
  }
  std::optional<std::uint16_t> u16(std::uint64_t offset) const {
    return read<std::uint16_t>(offset);
  }
  std::optional<std::uint32_t> u32(std::uint64_t offset) const {
    return read<std::uint32_t>(offset);
  }

 private:
  // Copies the bytes instead of casting the pointer, because an offset taken from the data need
  // not be aligned for T.
  template <typename T>
  std::optional<T> read(std::uint64_t offset) const {
    if (!contains(offset, sizeof(T))) return std::nullopt;
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }
  // Borrowed, not owned: the layout bytes must outlive this object.
  std::span<const std::uint8_t> bytes_;
};

// Filled only after stateRecordsIndex has checked the whole offset list, so a user still has to
// check just the record number and the record itself.
struct StateRecordsIndex {
  std::uint64_t offset;
  std::uint16_t recordCount;
};

// The entry's state records index, when its offset is set, it has the right
// format and its list of record offsets lies inside the data.
std::optional<StateRecordsIndex> stateRecordsIndex(const LayoutBytes& data, std::uint64_t entry) {
  // An offset that cannot be read becomes 0 and so counts as not set.
  const std::uint32_t offset = data.u32(entry + kStateRecordsOffsetInEntry).value_or(0);
  if (offset == 0) return std::nullopt;
  // A missing value never equals the format, so this also refuses an offset that points outside
  // the data.
  if (data.u16(offset) != kStateRecordsIndexFormat) return std::nullopt;
  const auto count = data.u16(offset + 2);
  // The header takes 4 bytes and each record offset 4 more: a count of 3 needs 16 bytes from
  // offset on.
  if (!count || !data.contains(offset, kStateRecordsIndexHeaderSize + 4ull * *count)) {
    return std::nullopt;
  }
  return StateRecordsIndex{offset, *count};
}

// Looks only at the first 16 bits of the record, the output when no dead key is pending.
// Characters that need a dead key pressed before are therefore not found.
bool stateRecordProduces(const LayoutBytes& data, const StateRecordsIndex& index,
                         std::uint16_t recordNumber, int character) {
  if (recordNumber >= index.recordCount) return false;
  const auto recordOffset =
      data.u32(index.offset + kStateRecordsIndexHeaderSize + 4ull * recordNumber);
  if (!recordOffset) return false;
  const auto stateZeroCharacter = data.u16(*recordOffset);
  return stateZeroCharacter && int(*stateZeroCharacter) == character;
}

}  // namespace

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
  const LayoutBytes data(keyboardLayout);
  // The outputs are compared with the character as a signed value, so a
  // byte above 127 (negative here) never equals an output.
  const int wanted = character;

  // Data too short to hold the count gives 0 types, and the search ends with kNoKeyCode.
  const std::uint64_t typeCount = data.u32(kKeyboardTypeCountAt).value_or(0);
  for (std::uint64_t type = 0; type < typeCount; ++type) {
    const std::uint64_t entry = kKeyboardTypeListAt + type * kKeyboardTypeEntrySize;
    // The entries lie one after the other, so the first that does not fit
    // ends the list: a huge count cannot make the scan run on.
    if (!data.contains(entry, kKeyboardTypeEntrySize)) break;

    // May be absent without ending the work on this entry: its state outputs then match nothing,
    // while plain character outputs still can.
    const std::optional<StateRecordsIndex> states = stateRecordsIndex(data, entry);

    // Needs no check of its own, since the whole 28-byte entry was found to fit above.
    const std::uint32_t tableIndex = *data.u32(entry + kTableIndexOffsetInEntry);
    if (data.u16(tableIndex) != kTableIndexFormat) continue;
    const auto tableSize = data.u16(tableIndex + 2);
    const auto tableCount = data.u32(tableIndex + 4);
    if (!tableSize || !tableCount || *tableCount == 0) continue;
    // Covers the 8-byte header and one 4-byte offset per table, which is what lets the loop below
    // dereference each table offset unchecked. An index that does not fit skips this entry only.
    if (!data.contains(tableIndex, kTableIndexHeaderSize + 4ull * *tableCount)) continue;

    for (std::uint64_t table = 0; table < *tableCount; ++table) {
      const std::uint32_t tableOffset = *data.u32(tableIndex + kTableIndexHeaderSize + 4 * table);
      // Two bytes per key: a table of 128 keys needs 256 bytes. Once this holds, each output read
      // below has a value.
      if (!data.contains(tableOffset, 2ull * *tableSize)) continue;
      for (std::uint32_t keyCode = 0; keyCode < *tableSize; ++keyCode) {
        const std::uint16_t output = *data.u16(tableOffset + 2ull * keyCode);
        // For example, 0x0076 has neither top bit set and is compared directly as "v", while
        // 0x4003 refers to state record 3. Values with both bits set reach the default branch too,
        // but are far above 127 and match nothing.
        switch (output & kOutputKindMask) {
          case kOutputSequence:
            // Refers to a stored character sequence, which is not looked up, so a character
            // produced only this way is not found.
            break;
          case kOutputState:
            if (states &&
                stateRecordProduces(data, *states, output & kOutputStateIndexMask, wanted)) {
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
