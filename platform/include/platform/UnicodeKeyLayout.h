// The Unicode key-layout ("uchr") data that an input source hands out: its
// record layout, and bounds-checked reading of it. The one description of the
// format, shared by the key lookup that reads it, the layout writer and the
// tests' layout builder.
//
// The data is in the machine's byte order and every offset counts from its
// start. A layout header (format, version, feature info offset, keyboard type
// count) is followed by keyboard type entries of 28 bytes: first and last
// keyboard type, then the offsets of the modifiers-to-table record, the
// key-to-character table index, the key state records index, the state
// terminators and the key sequence index (0 when absent).
//
// A table entry is a character below 0x4000, 0x4000 | a state record number,
// 0x8000 | a sequence number, or 0xFFFF for nothing.
//
// Reading treats the bytes as untrusted: nothing is read beyond their end and
// sizes are compared in 64 bits, so no offset or count taken from the data can
// wrap around. Header-only, stateless; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace platform::uchr {

inline constexpr std::uint16_t kLayoutHeaderFormat = 0x1002;
inline constexpr std::uint16_t kDataVersion = 0x0100;
inline constexpr std::size_t kKeyboardTypeCountAt = 8;
inline constexpr std::size_t kHeaderSize = 12;

inline constexpr std::size_t kKeyboardTypeEntrySize = 28;
// Fields of a keyboard type entry.
inline constexpr std::size_t kModifiersOffsetField = 8;
inline constexpr std::size_t kTableIndexOffsetField = 12;
inline constexpr std::size_t kStateRecordsOffsetField = 16;
inline constexpr std::size_t kSequenceIndexOffsetField = 24;

inline constexpr std::uint16_t kModifiersToTableFormat = 0x3001;
// Format, table size (keys per table), table count, then the tables' offsets.
inline constexpr std::uint16_t kTableIndexFormat = 0x4001;
inline constexpr std::size_t kTableIndexHeaderSize = 8;
// Format, record count, then the records' offsets.
inline constexpr std::uint16_t kStateRecordsIndexFormat = 0x5001;
inline constexpr std::size_t kStateRecordsIndexHeaderSize = 4;
// A state record: the state-zero character, the state-zero next state, an
// entry count and an entry format.
inline constexpr std::size_t kStateRecordSize = 8;
inline constexpr std::uint16_t kStateEntryTerminalFormat = 0x0001;
// Format, sequence count, then count + 1 offsets from the start of this
// record (the last ends the data), then the UTF-16 units.
inline constexpr std::uint16_t kSequenceIndexFormat = 0x7001;
inline constexpr std::size_t kSequenceIndexHeaderSize = 4;

inline constexpr std::uint16_t kOutputKindMask = 0xC000;
inline constexpr std::uint16_t kStateOutput = 0x4000;
inline constexpr std::uint16_t kSequenceOutput = 0x8000;
inline constexpr std::uint16_t kOutputIndexMask = 0x3FFF;
inline constexpr std::uint16_t kNoOutput = 0xFFFF;
// The first character that a table entry cannot hold as itself.
inline constexpr char32_t kFirstFlaggedCharacter = 0x4000;

// The offset of keyboard type entry i.
constexpr std::uint64_t entryOffset(std::uint64_t i) {
  return kHeaderSize + i * kKeyboardTypeEntrySize;
}

// Bounds-checked reads of layout data.
class LayoutData {
 public:
  explicit LayoutData(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool contains(std::uint64_t offset, std::uint64_t size) const {
    return offset <= bytes_.size() && size <= bytes_.size() - offset;
  }
  std::optional<std::uint16_t> u16(std::uint64_t offset) const {
    return read<std::uint16_t>(offset);
  }
  std::optional<std::uint32_t> u32(std::uint64_t offset) const {
    return read<std::uint32_t>(offset);
  }

  // The count the header gives (0 when the header is cut short); entries from
  // the first that does not fit on are absent.
  std::uint64_t keyboardTypeCount() const { return u32(kKeyboardTypeCountAt).value_or(0); }
  bool hasEntry(std::uint64_t i) const { return contains(entryOffset(i), kKeyboardTypeEntrySize); }

  struct TableIndex {
    std::uint64_t offset;
    std::uint16_t tableSize;
    std::uint32_t tableCount;
  };
  // The entry's table index, when it has the right format, at least one table,
  // and its list of table offsets lies inside the data.
  std::optional<TableIndex> tableIndex(std::uint64_t entry) const {
    const std::uint32_t offset = u32(entry + kTableIndexOffsetField).value_or(0);
    if (u16(offset) != kTableIndexFormat) return std::nullopt;
    const auto size = u16(offset + 2);
    const auto count = u32(offset + 4);
    if (!size || !count || *count == 0) return std::nullopt;
    if (!contains(offset, kTableIndexHeaderSize + 4ull * *count)) return std::nullopt;
    return TableIndex{offset, *size, *count};
  }
  // The offset of table t, when the whole table lies inside the data.
  std::optional<std::uint64_t> table(const TableIndex& index, std::uint64_t t) const {
    if (t >= index.tableCount) return std::nullopt;
    const std::uint32_t offset = *u32(index.offset + kTableIndexHeaderSize + 4 * t);
    if (!contains(offset, 2ull * index.tableSize)) return std::nullopt;
    return offset;
  }

  struct StateRecordsIndex {
    std::uint64_t offset;
    std::uint16_t recordCount;
  };
  // The entry's state records index, when its offset is set, it has the right
  // format and its list of record offsets lies inside the data.
  std::optional<StateRecordsIndex> stateRecordsIndex(std::uint64_t entry) const {
    const std::uint32_t offset = u32(entry + kStateRecordsOffsetField).value_or(0);
    if (offset == 0) return std::nullopt;
    if (u16(offset) != kStateRecordsIndexFormat) return std::nullopt;
    const auto count = u16(offset + 2);
    if (!count || !contains(offset, kStateRecordsIndexHeaderSize + 4ull * *count)) {
      return std::nullopt;
    }
    return StateRecordsIndex{offset, *count};
  }
  // What state record `record` types from state zero.
  std::optional<std::uint16_t> stateZeroCharacter(const StateRecordsIndex& index,
                                                  std::uint16_t record) const {
    if (record >= index.recordCount) return std::nullopt;
    const auto offset = u32(index.offset + kStateRecordsIndexHeaderSize + 4ull * record);
    if (!offset) return std::nullopt;
    return u16(*offset);
  }

  // The UTF-16 text of the entry's sequence `sequence`, when it lies inside
  // the data.
  std::optional<std::u16string> sequenceText(std::uint64_t entry, std::uint16_t sequence) const {
    const std::uint32_t offset = u32(entry + kSequenceIndexOffsetField).value_or(0);
    if (offset == 0 || u16(offset) != kSequenceIndexFormat) return std::nullopt;
    const auto count = u16(offset + 2);
    if (!count || sequence >= *count) return std::nullopt;
    const auto begin = u16(offset + kSequenceIndexHeaderSize + 2ull * sequence);
    const auto end = u16(offset + kSequenceIndexHeaderSize + 2ull * (sequence + 1));
    if (!begin || !end || *end < *begin || !contains(offset + *begin, *end - *begin)) {
      return std::nullopt;
    }
    std::u16string text;
    for (std::uint64_t at = *begin; at + 2 <= *end; at += 2) {
      text.push_back(static_cast<char16_t>(*u16(offset + at)));
    }
    return text;
  }

 private:
  template <typename T>
  std::optional<T> read(std::uint64_t offset) const {
    if (!contains(offset, sizeof(T))) return std::nullopt;
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }
  std::span<const std::uint8_t> bytes_;
};

}  // namespace platform::uchr
