#include "UnicodeKeyLayoutWriter.h"

#include <cstring>
#include <map>
#include <string>

#include "platform/UnicodeKeyLayout.h"

namespace platform::linux_input {
namespace {

using namespace platform::uchr;

class Writer {
 public:
  std::size_t size() const { return bytes_.size(); }
  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void u16(std::uint16_t value) { append(&value, sizeof value); }
  void u32(std::uint32_t value) { append(&value, sizeof value); }
  void align4() {
    while (bytes_.size() % 4 != 0) bytes_.push_back(0);
  }
  void patch32(std::size_t at, std::uint32_t value) { std::memcpy(&bytes_[at], &value, 4); }
  void patch16(std::size_t at, std::uint16_t value) { std::memcpy(&bytes_[at], &value, 2); }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  void append(const void* data, std::size_t length) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + length);
    std::memcpy(bytes_.data() + at, data, length);
  }
  std::vector<std::uint8_t> bytes_;
};

std::u16string utf16(char32_t c) {
  if (c < 0x10000) return std::u16string(1, static_cast<char16_t>(c));
  c -= 0x10000;
  return {static_cast<char16_t>(0xD800 + (c >> 10)), static_cast<char16_t>(0xDC00 + (c & 0x3FF))};
}

bool isValidCharacter(char32_t c) {
  return c != 0 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF) && c != 0xFFFE && c != 0xFFFF;
}

}  // namespace

std::vector<std::uint8_t> writeUnicodeKeyLayout(const KeyLayoutCharacters& keys) {
  // The outputs first, so that the characters that need the sequence data
  // are known before anything is laid out.
  std::vector<std::u16string> sequences;
  std::map<char32_t, std::uint16_t> sequenceOf;
  auto output = [&](char32_t c) -> std::uint16_t {
    if (!isValidCharacter(c)) return kNoOutput;
    if (c < kFirstFlaggedCharacter) return static_cast<std::uint16_t>(c);
    auto [it, added] = sequenceOf.try_emplace(c, static_cast<std::uint16_t>(sequences.size()));
    if (added) sequences.push_back(utf16(c));
    return kSequenceOutput | it->second;
  };
  std::array<std::array<std::uint16_t, kLayoutKeyCount>, 2> tables{};
  for (std::size_t key = 0; key < kLayoutKeyCount; ++key) {
    tables[0][key] = output(keys[key].base);
    tables[1][key] = output(keys[key].shifted);
  }

  Writer w;
  // Layout header with one keyboard type entry for every keyboard type.
  w.u16(kLayoutHeaderFormat);
  w.u16(kDataVersion);
  w.u32(0);  // no feature info
  w.u32(1);  // keyboard type count
  const std::size_t entry = w.size();
  w.u32(0);  // first keyboard type
  w.u32(0);  // last keyboard type
  for (int field = 0; field < 5; ++field) w.u32(0);  // offsets, patched below

  // Modifier combinations to tables: the index is the modifier state's
  // high byte (bit 0 Command, bit 1 Shift, bit 2 Caps Lock). Shift selects
  // the shifted table, Command changes nothing, everything else is base.
  w.patch32(entry + kModifiersOffsetField, static_cast<std::uint32_t>(w.size()));
  constexpr std::uint8_t kModifierTables[] = {0, 0, 1, 1};
  w.u16(kModifiersToTableFormat);
  w.u16(0);  // default table
  w.u32(sizeof kModifierTables);
  for (std::uint8_t table : kModifierTables) w.u8(table);
  w.align4();

  w.patch32(entry + kTableIndexOffsetField, static_cast<std::uint32_t>(w.size()));
  const std::size_t tableIndex = w.size();
  w.u16(kTableIndexFormat);
  w.u16(static_cast<std::uint16_t>(kLayoutKeyCount));
  w.u32(static_cast<std::uint32_t>(tables.size()));
  for (std::size_t i = 0; i < tables.size(); ++i) w.u32(0);
  for (std::size_t i = 0; i < tables.size(); ++i) {
    w.patch32(tableIndex + kTableIndexHeaderSize + 4 * i, static_cast<std::uint32_t>(w.size()));
    for (std::uint16_t value : tables[i]) w.u16(value);
  }

  // No dead-key states (no state records, no terminators).
  if (!sequences.empty()) {
    w.align4();
    w.patch32(entry + kSequenceIndexOffsetField, static_cast<std::uint32_t>(w.size()));
    const std::size_t sequenceIndex = w.size();
    w.u16(kSequenceIndexFormat);
    w.u16(static_cast<std::uint16_t>(sequences.size()));
    // count + 1 offsets from the start of this record; the last ends the data.
    const std::size_t offsets = w.size();
    for (std::size_t i = 0; i <= sequences.size(); ++i) w.u16(0);
    for (std::size_t i = 0; i < sequences.size(); ++i) {
      w.patch16(offsets + 2 * i, static_cast<std::uint16_t>(w.size() - sequenceIndex));
      for (char16_t unit : sequences[i]) w.u16(unit);
    }
    w.patch16(offsets + 2 * sequences.size(), static_cast<std::uint16_t>(w.size() - sequenceIndex));
  }
  return w.take();
}

}  // namespace platform::linux_input
