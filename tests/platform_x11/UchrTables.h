// Reading back what the layout writer lays out, through the format's own
// reader: whole tables, sequences, and the first key that types a character.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/UnicodeKeyLayout.h"

namespace relay::testing {

// The outputs of table `table` of the first keyboard type (empty when the
// data has no such table).
inline std::vector<std::uint16_t> tableOutputs(const std::vector<std::uint8_t>& data, int table) {
  const platform::uchr::LayoutData layout(data);
  std::vector<std::uint16_t> outputs;
  const auto index = layout.tableIndex(platform::uchr::entryOffset(0));
  if (!index) return outputs;
  const auto offset = layout.table(*index, table);
  if (!offset) return outputs;
  for (std::uint16_t key = 0; key < index->tableSize; ++key) {
    outputs.push_back(*layout.u16(*offset + 2 * key));
  }
  return outputs;
}

// The UTF-16 text of sequence `sequence` of the first keyboard type.
inline std::u16string sequenceText(const std::vector<std::uint8_t>& data, int sequence) {
  return platform::uchr::LayoutData(data)
      .sequenceText(platform::uchr::entryOffset(0), static_cast<std::uint16_t>(sequence))
      .value_or(u"");
}

// The first key, in the base table and then the Shift table, that types c.
inline std::optional<std::uint16_t> keyTyping(char16_t c, const std::vector<std::uint8_t>& data) {
  for (int table = 0; table < 2; ++table) {
    const auto outputs = tableOutputs(data, table);
    for (std::size_t key = 0; key < outputs.size(); ++key) {
      if (outputs[key] == c) return static_cast<std::uint16_t>(key);
    }
  }
  return std::nullopt;
}

}  // namespace relay::testing
