// Property lists from outside (another program's Info.plist, preference
// files) with content the library's copying accessors would stop the
// process on.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/PropertyList.h"

namespace {

// A UTF-16 string or key with U+0000 inside makes the library's accessors
// stop the process; such a list is refused as corrupt.
TEST(HostilePropertyList, BinaryUnicodeTextWithZeroIsRefusedAsCorrupt) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"string {\"a\": \"\u00e9\\0y\"}",
       {0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x51, 0x61, 0x63,
        0x00, 0xe9, 0x00, 0x00, 0x00, 0x79, 0x08, 0x0b, 0x0d, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14}},
      {"key {\"\u00e9\\0b\": 1}",
       {0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x63, 0x00, 0xe9,
        0x00, 0x00, 0x00, 0x62, 0x10, 0x01, 0x08, 0x0b, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = platform::parsePropertyList(std::span<const std::uint8_t>(c.bytes));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().code(), 3840);
  }
  // The same list with "\u00e9xy" (no zero) reads.
  std::vector<std::uint8_t> clean = cases[0].bytes;
  clean[17] = 0x78;
  auto readable = platform::parsePropertyList(std::span<const std::uint8_t>(clean));
  EXPECT_TRUE(readable) << readable.error().localizedDescription();
}

// A binary property list of the given objects, object 0 the root, with
// one-byte offsets and references (the objects must stay under 256 bytes).
std::string binaryList(const std::vector<std::string>& objects) {
  std::string list = "bplist00";
  std::string table;
  for (const auto& object : objects) {
    table += static_cast<char>(list.size());
    list += object;
  }
  const std::size_t tableOffset = list.size();
  list += table;
  list += std::string(6, '\0') + "\x01\x01";
  for (std::uint64_t value : {std::uint64_t(objects.size()), std::uint64_t(0),
                              std::uint64_t(tableOffset)}) {
    for (int shift = 56; shift >= 0; shift -= 8) list += static_cast<char>(value >> shift);
  }
  return list;
}

// The dictionary {"a\0b": "v"} with the key's length as an integer object
// of lengthBytes bytes; the library reads the 16-byte form too.
std::string keyWithZero(int lengthBytes) {
  const char exponent = lengthBytes == 8 ? 3 : 4;
  std::string key = std::string("\x6F") + static_cast<char>(0x10 | exponent) +
                    std::string(lengthBytes - 1, '\0') + "\x03" +
                    std::string("\0a\0\0\0b", 6);
  return binaryList({"\xD1\x01\x02", key, "\x51v"});
}

TEST(HostilePropertyList, KeyWithZeroIsRefusedWhateverTheLengthForm) {
  struct Case {
    int lengthBytes;
    const char* refusal;
  };
  for (const auto& c : {Case{8, "The property list holds a string with a zero character."},
                        Case{16, "The property list holds a length the reader does not take."}}) {
    SCOPED_TRACE(c.lengthBytes);
    auto value = platform::parsePropertyList(keyWithZero(c.lengthBytes));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().code(), 3840);
    EXPECT_EQ(value.error().localizedDescription(), c.refusal);
  }
}

// Arrays that each hold the next one twice: a few bytes that the library
// would copy out into 2^(depth+1) values. Past a million values more than
// the file holds, the list is refused before the library reads it; a list
// that contains itself is refused too.
TEST(HostilePropertyList, SharedValuesThatExpandPastTheCapAreRefused) {
  auto doubling = [](int depth) {
    std::vector<std::string> objects;
    for (int i = 1; i <= depth; ++i) {
      objects.push_back(std::string("\xA2") + static_cast<char>(i) + static_cast<char>(i));
    }
    objects.push_back("\x10\x07");
    return binaryList(objects);
  };
  auto shallow = platform::parsePropertyList(doubling(10));
  ASSERT_TRUE(shallow) << shallow.error().localizedDescription();
  const platform::PropertyList* leaf = &*shallow;
  for (int i = 0; i < 10; ++i) leaf = &(*leaf->arrayValue())[1];
  EXPECT_EQ(leaf->integerValue(), 7);

  auto deep = platform::parsePropertyList(doubling(20));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().code(), 3840);
  EXPECT_EQ(deep.error().localizedDescription(),
            "The property list refers to shared values too often.");

  // An array in a dictionary in an array, the innermost holding the outermost.
  auto itself = platform::parsePropertyList(
      binaryList({"\xA1\x01", "\xD1\x02\x03", "\x51k", std::string("\xA2\x02\x00", 3)}));
  ASSERT_FALSE(itself);
  EXPECT_EQ(itself.error().code(), 3840);
  EXPECT_EQ(itself.error().localizedDescription(),
            "The property list holds a value that contains itself.");
}

}  // namespace
