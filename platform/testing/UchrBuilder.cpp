/*
 * Assembles keyboard layout data in memory: a header, one entry for each keyboard type, then the
 * key tables and optional state records the entries point to. Types are collected first, and
 * build() lays them out in one pass, reserving room for offsets and patching them once the targets
 * have a position. Override fields replace header values without changing what is laid out, so the
 * data can be made inconsistent on purpose. The end of the file uses the builder for a US and a
 * Dvorak layout with a base and a shifted table each.
 */
#include "platform/testing/UchrBuilder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace platform::testing {
namespace {

using uchr::kLayoutHeaderFormat;
using uchr::kStateEntryTerminalFormat;
using uchr::kStateRecordSize;

// Values are copied in the byte order of the host, and memcpy allows positions that are not
// aligned. readUInt32 and the write functions use the same order.
void append16(std::vector<std::uint8_t>& data, std::uint16_t value) {
  const auto at = data.size();
  data.resize(at + sizeof value);
  std::memcpy(data.data() + at, &value, sizeof value);
}

void append32(std::vector<std::uint8_t>& data, std::uint32_t value) {
  const auto at = data.size();
  data.resize(at + sizeof value);
  std::memcpy(data.data() + at, &value, sizeof value);
}

void alignTo4(std::vector<std::uint8_t>& data) {
  while (data.size() % 4 != 0) data.push_back(0);
}

std::uint32_t offsetOf(const std::vector<std::uint8_t>& data) {
  return static_cast<std::uint32_t>(data.size());
}

}  // namespace

UchrBuilder& UchrBuilder::addKeyboardType(KeyboardType type) {
  types_.push_back(std::move(type));
  return *this;
}

// Changes just the count in the header; build() still reserves entries for the types that were
// really added.
UchrBuilder& UchrBuilder::setKeyboardTypeCountOverride(std::uint32_t count) {
  keyboardTypeCountOverride_ = count;
  return *this;
}

std::vector<std::uint8_t> UchrBuilder::build() const {
  std::vector<std::uint8_t> data;
  append16(data, kLayoutHeaderFormat);
  append16(data, 0);  // data version
  append32(data, 0);  // feature info offset
  append32(data, keyboardTypeCountOverride_.value_or(static_cast<std::uint32_t>(types_.size())));
  // The entries are filled in once the records they point to are laid out.
  data.resize(uchr::entryOffset(types_.size()), 0);

  for (std::size_t i = 0; i < types_.size(); ++i) {
    const KeyboardType& type = types_[i];
    // The tables of a type share one size field, so shorter ones are padded with kNoOutput to the
    // longest. Without any table the size is 0.
    std::size_t longest = 0;
    for (const auto& table : type.tables) longest = std::max(longest, table.size());

    const std::uint32_t tableIndexOffset = offsetOf(data);
    append16(data, type.tableIndexFormat);
    append16(data, type.tableSizeOverride.value_or(static_cast<std::uint16_t>(longest)));
    append32(data,
             type.tableCountOverride.value_or(static_cast<std::uint32_t>(type.tables.size())));
    // Remembered as an index rather than a pointer, because each append may move the vector's
    // storage.
    const std::size_t tableOffsetsAt = data.size();
    data.resize(data.size() + 4 * type.tables.size(), 0);
    for (std::size_t t = 0; t < type.tables.size(); ++t) {
      // An odd number of keys ends between two 4-byte boundaries: 51 outputs take 102 bytes, so
      // two zero bytes come before the next table.
      alignTo4(data);
      writeUInt32(data, tableOffsetsAt + 4 * t, offsetOf(data));
      for (std::size_t key = 0; key < longest; ++key) {
        append16(data, key < type.tables[t].size() ? type.tables[t][key] : kNoOutput);
      }
    }
    alignTo4(data);

    // Stays 0 for a type without state records. A list that is present but empty still gets its
    // format and a count of 0, and so an offset.
    std::uint32_t stateRecordsOffset = 0;
    if (type.stateRecords) {
      const auto& records = *type.stateRecords;
      stateRecordsOffset = offsetOf(data);
      append16(data, type.stateRecordsIndexFormat);
      append16(data,
               type.stateRecordCountOverride.value_or(static_cast<std::uint16_t>(records.size())));
      // For two records in a section that starts at S, the offsets lie at S+4 and S+8 and the
      // records at S+12 and S+20. Offsets count from the start of the data, not of the section.
      const std::size_t recordOffsetsAt = data.size();
      data.resize(data.size() + 4 * records.size(), 0);
      for (std::size_t r = 0; r < records.size(); ++r) {
        writeUInt32(data, recordOffsetsAt + 4 * r, offsetOf(data));
        append16(data, records[r].stateZeroCharacter);
        append16(data, records[r].stateZeroNextState);
        append16(data, 0);  // entry count
        append16(data, kStateEntryTerminalFormat);
        static_assert(kStateRecordSize == 8);
      }
    }

    // The entry is patched last, when both offsets are known. An override replaces the stored
    // offset while the real tables stay where they are.
    const std::size_t entry = entryOffset(i);
    writeUInt32(data, entry + kTableIndexOffsetField,
                type.tableIndexOffsetOverride.value_or(tableIndexOffset));
    writeUInt32(data, entry + kStateRecordsOffsetField,
                type.stateRecordsOffsetOverride.value_or(stateRecordsOffset));
  }
  return data;
}

UchrBuilder::KeyTable UchrBuilder::table(
    std::size_t size, std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> outputs) {
  // Keys that are not listed keep kNoOutput; when a key is listed twice, the later output wins.
  KeyTable result(size, kNoOutput);
  for (const auto& [key, output] : outputs) {
    if (key >= size) throw std::out_of_range("key code beyond the table");
    result[key] = output;
  }
  return result;
}

// The position in the string is the key code. The step through unsigned char keeps bytes above 127
// from being sign-extended: 0xE9 stays 0x00E9 instead of turning into 0xFFE9 where char is signed.
UchrBuilder::KeyTable UchrBuilder::tableFromKeys(std::string_view keys) {
  KeyTable result;
  result.reserve(keys.size());
  for (char c : keys) {
    result.push_back(c == ' ' ? kNoOutput
                              : static_cast<std::uint16_t>(static_cast<unsigned char>(c)));
  }
  return result;
}

std::uint32_t UchrBuilder::readUInt32(const std::vector<std::uint8_t>& data, std::size_t offset) {
  // All four bytes must lie inside the data: with 12 bytes, offset 8 is the last one accepted.
  if (offset + 4 > data.size()) throw std::out_of_range("read beyond the data");
  std::uint32_t value;
  std::memcpy(&value, data.data() + offset, sizeof value);
  return value;
}

void UchrBuilder::writeUInt16(std::vector<std::uint8_t>& data, std::size_t offset,
                              std::uint16_t value) {
  if (offset + 2 > data.size()) throw std::out_of_range("write beyond the data");
  std::memcpy(data.data() + offset, &value, sizeof value);
}

void UchrBuilder::writeUInt32(std::vector<std::uint8_t>& data, std::size_t offset,
                              std::uint32_t value) {
  if (offset + 4 > data.size()) throw std::out_of_range("write beyond the data");
  std::memcpy(data.data() + offset, &value, sizeof value);
}

namespace {

// Key codes 0-50 of the ANSI keyboard, one character per key; a blank is a
// key without output (10 is the ISO-only key). Key 49, the space bar, is
// filled in afterwards because a blank here means "nothing".
constexpr std::string_view kUSBase = "asdfhgzxcv bqweryt123465=97-80]ou[ip\rlj'k;\\,/nm.\t `";
constexpr std::string_view kUSShift = "ASDFHGZXCV BQWERYT!@#$^%+(&_*)}OU{IP\rLJ\"K:|<?NM>\t ~";
constexpr std::string_view kDvorakBase = "aoeudi;qjk x',.pfy123465]97[80=rg/cl\rnh-ts\\wzbmv\t `";
constexpr std::string_view kDvorakShift = "AOEUDI:QJK X\"<>PFY!@#$^%}(&{*)+RG?CL\rNH_TS|WZBMV\t ~";
constexpr std::uint16_t kSpaceKey = 49;
static_assert(kUSBase.size() == 51 && kUSShift.size() == 51 && kDvorakBase.size() == 51 &&
              kDvorakShift.size() == 51);
// The sizes alone would not reveal a character that slipped to another position, so one known key
// is checked in two of the strings.
static_assert(kUSBase[9] == 'v' && kDvorakBase[47] == 'v');

UchrBuilder::KeyboardType keyboardTypeFrom(std::string_view base, std::string_view shift) {
  UchrBuilder::KeyboardType type;
  // The order matters: the base table gets index 0 and the shifted one index 1.
  for (auto keys : {base, shift}) {
    auto table = UchrBuilder::tableFromKeys(keys);
    table.at(kSpaceKey) = ' ';
    type.tables.push_back(std::move(table));
  }
  return type;
}

}  // namespace

UchrBuilder::KeyboardType usKeyboardType() { return keyboardTypeFrom(kUSBase, kUSShift); }
UchrBuilder::KeyboardType dvorakKeyboardType() {
  return keyboardTypeFrom(kDvorakBase, kDvorakShift);
}

std::vector<std::uint8_t> usLayoutUchr() {
  return UchrBuilder().addKeyboardType(usKeyboardType()).build();
}

std::vector<std::uint8_t> dvorakLayoutUchr() {
  return UchrBuilder().addKeyboardType(dvorakKeyboardType()).build();
}

}  // namespace platform::testing
