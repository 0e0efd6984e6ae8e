// Property lists from outside (another program's Info.plist, preference
// files) with content the library's copying accessors would stop the
// process on.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/PropertyList.h"

namespace {

TEST(HostilePropertyList, BinaryUnicodeStringWithZeroByteReadsWhole) {
  // {"a": "\u00e9\0y"} in binary form: a UTF-16 string, which keeps its zero.
  const std::vector<std::uint8_t> bytes = {
      0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x51, 0x61, 0x63,
      0x00, 0xe9, 0x00, 0x00, 0x00, 0x79, 0x08, 0x0b, 0x0d, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14};
  auto value = platform::parsePropertyList(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(value) << value.error().localizedDescription();
  const auto* entry = value->find("a");
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(entry->stringValue(), nullptr);
  EXPECT_EQ(*entry->stringValue(), std::string("\xc3\xa9\0y", 4));
}

}  // namespace
