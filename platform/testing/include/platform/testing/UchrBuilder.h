// Test helper: lays out Unicode key-layout ("uchr") data from tables, so that
// tests can feed the key lookup small layouts, well-formed or deliberately
// broken, without a real keyboard layout resource.
//
// The data follows platform/UnicodeKeyLayout.h: a layout header with keyboard
// type entries, then per entry a key-to-character table index with its tables
// and, optionally, a key state records index with its records. The "override"
// fields let a test point an offset or a count at something that is not there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/UnicodeKeyLayout.h"

namespace platform::testing {

class UchrBuilder {
 public:
  // The output for each key code of one modifier combination; the index is
  // the key code. A character code, 0x4000 | state record index, or
  // 0x8000 | sequence index.
  using KeyTable = std::vector<std::uint16_t>;

  // The format's values under the names the tests use.
  static constexpr std::uint16_t kNoOutput = uchr::kNoOutput;
  static constexpr std::uint16_t kStateOutput = uchr::kStateOutput;
  static constexpr std::uint16_t kSequenceOutput = uchr::kSequenceOutput;
  static constexpr std::uint16_t kTableIndexFormat = uchr::kTableIndexFormat;
  static constexpr std::uint16_t kStateRecordsIndexFormat = uchr::kStateRecordsIndexFormat;
  static constexpr std::size_t kTableIndexOffsetField = uchr::kTableIndexOffsetField;
  static constexpr std::size_t kStateRecordsOffsetField = uchr::kStateRecordsOffsetField;

  struct StateRecord {
    std::uint16_t stateZeroCharacter = 0;
    std::uint16_t stateZeroNextState = 0;
  };

  struct KeyboardType {
    std::vector<KeyTable> tables;
    // None: the entry's state records offset is 0.
    std::optional<std::vector<StateRecord>> stateRecords;

    std::uint16_t tableIndexFormat = kTableIndexFormat;
    std::uint16_t stateRecordsIndexFormat = kStateRecordsIndexFormat;
    // Defaults: the longest table's length, the number of tables, the number
    // of records. The tables are padded with kNoOutput to the real size.
    std::optional<std::uint16_t> tableSizeOverride;
    std::optional<std::uint32_t> tableCountOverride;
    std::optional<std::uint16_t> stateRecordCountOverride;
    // Written into the entry instead of the offset of the records laid out.
    std::optional<std::uint32_t> tableIndexOffsetOverride;
    std::optional<std::uint32_t> stateRecordsOffsetOverride;
  };

  UchrBuilder& addKeyboardType(KeyboardType type);
  // Written into the header instead of the number of entries laid out.
  UchrBuilder& setKeyboardTypeCountOverride(std::uint32_t count);

  std::vector<std::uint8_t> build() const;

  // A table of the given size with every key kNoOutput except the pairs
  // (key code, output) given.
  static KeyTable table(std::size_t size,
                        std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> outputs);
  // A table whose key code i outputs the character keys[i]; a blank (' ')
  // in keys means no output, so that a layout reads like a row of keys.
  static KeyTable tableFromKeys(std::string_view keys);

  // Reading and patching built data in the machine's byte order.
  static std::uint32_t readUInt32(const std::vector<std::uint8_t>& data, std::size_t offset);
  static void writeUInt16(std::vector<std::uint8_t>& data, std::size_t offset, std::uint16_t value);
  static void writeUInt32(std::vector<std::uint8_t>& data, std::size_t offset, std::uint32_t value);
  // The offset of keyboard type entry i inside the data.
  static constexpr std::size_t entryOffset(std::size_t i) { return uchr::entryOffset(i); }

 private:
  std::vector<KeyboardType> types_;
  std::optional<std::uint32_t> keyboardTypeCountOverride_;
};

// Ready-made layouts of the ANSI key positions (virtual key codes 0-50),
// each with two tables: no modifier and Shift.
// U.S.: "v" is key 9.
std::vector<std::uint8_t> usLayoutUchr();
// Dvorak: "v" is key 47, the key that types "." on the U.S. layout.
std::vector<std::uint8_t> dvorakLayoutUchr();
// The two layouts' tables, for tests that build variants of them.
UchrBuilder::KeyboardType usKeyboardType();
UchrBuilder::KeyboardType dvorakKeyboardType();

}  // namespace platform::testing
