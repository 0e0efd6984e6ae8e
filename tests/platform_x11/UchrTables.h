// A reader of the tables that the layout writer lays out, for checking whole
// tables at once (the key lookup answers one character at a time).
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace relay::testing {

inline std::uint32_t readU32(const std::vector<std::uint8_t>& data, std::size_t at) {
  std::uint32_t value = 0;
  if (at + 4 <= data.size()) std::memcpy(&value, data.data() + at, 4);
  return value;
}
inline std::uint16_t readU16(const std::vector<std::uint8_t>& data, std::size_t at) {
  std::uint16_t value = 0;
  if (at + 2 <= data.size()) std::memcpy(&value, data.data() + at, 2);
  return value;
}

// The outputs of table `table` of the first keyboard type.
inline std::vector<std::uint16_t> tableOutputs(const std::vector<std::uint8_t>& data, int table) {
  const std::uint32_t index = readU32(data, 12 + 12);
  const std::uint16_t size = readU16(data, index + 2);
  const std::uint32_t offset = readU32(data, index + 8 + 4 * table);
  std::vector<std::uint16_t> outputs;
  for (std::uint16_t key = 0; key < size; ++key) outputs.push_back(readU16(data, offset + 2 * key));
  return outputs;
}

// The UTF-16 text of sequence `sequence` of the first keyboard type.
inline std::u16string sequenceText(const std::vector<std::uint8_t>& data, int sequence) {
  const std::uint32_t index = readU32(data, 12 + 24);
  if (index == 0 || readU16(data, index) != 0x7001) return {};
  const std::uint16_t begin = readU16(data, index + 4 + 2 * sequence);
  const std::uint16_t end = readU16(data, index + 4 + 2 * (sequence + 1));
  std::u16string text;
  for (std::uint16_t at = begin; at < end; at += 2) {
    text.push_back(static_cast<char16_t>(readU16(data, index + at)));
  }
  return text;
}

}  // namespace relay::testing
