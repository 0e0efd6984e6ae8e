// The key code lookup: the scan of Unicode key-layout data, its handling of
// damaged data, and the forms that ask the current input source.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Paste/UnicodeUtils.h"
#include "TemporaryDirectory.h"
#include "platform/testing/FileInputSource.h"
#include "platform/testing/UchrBuilder.h"

using agent::UnicodeUtils;
using platform::testing::UchrBuilder;

namespace {

// The answer of the lookup forms that take no default when no key produces the character.
constexpr std::uint16_t kNone = 0xFFFF;

// Keeps the bit pattern while making the value signed, as the lookup takes it: byte(0xE9) is -23.
// That equals neither an output of 0x00E9 (233) nor one of 0xFFE9 (65513), which is why the cases
// above 127 expect no match.
std::int8_t byte(unsigned value) { return static_cast<std::int8_t>(value); }

// A copy whose allocation ends exactly where the data ends, so that ASan
// sees any read beyond it.
std::uint16_t lookUp(std::int8_t character, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> exact(data.begin(), data.end());
  exact.shrink_to_fit();
  return UnicodeUtils::keyCodeForCharacter(character, std::span<const std::uint8_t>(exact));
}

// Works on its own copy, so callers can cut the same layout again and again. A size above the
// current one would pad with zeros instead of cutting, so callers stay within the data.
std::vector<std::uint8_t> truncated(std::vector<std::uint8_t> data, std::size_t size) {
  data.resize(size);
  return data;
}

std::vector<std::uint8_t> layoutWith(UchrBuilder::KeyboardType type) {
  return UchrBuilder().addKeyboardType(std::move(type)).build();
}

// "~" and "^" only through dead-key states: key 12 outputs state record 1,
// key 13 state record 2; record 0 is never referred to.
UchrBuilder::KeyboardType deadKeyType() {
  UchrBuilder::KeyboardType type;
  // An output of 0x4000 plus n stands for state record n, not for a character, so neither "~" nor
  // "^" appears in the table itself.
  type.tables = {UchrBuilder::table(16, {{0, 'a'}, {12, 0x4001}, {13, 0x4002}})};
  // The character in each record is what the key yields when no dead key is pending. Record 0
  // holds "x" so that a search running through the records, instead of following references from
  // keys, would wrongly find it.
  type.stateRecords = std::vector<UchrBuilder::StateRecord>{{'x'}, {'~'}, {'^'}};
  return type;
}

// One lookup: the layout bytes, the character sought and the key code due. The name is used only
// to label a failure.
struct SearchCase {
  std::string name;
  std::vector<std::uint8_t> data;
  std::int8_t character;
  std::uint16_t expected;
};

std::vector<SearchCase> wellFormedCases() {
  auto bareType = [](UchrBuilder::KeyTable table) {
    UchrBuilder::KeyboardType type;
    type.tables = {std::move(table)};
    return type;
  };

  // This entry could answer "v" with key 3. The U.S. entry behind it answers 9, so the result
  // tells whether the entry with the foreign format was skipped.
  auto wrongFormat = bareType(UchrBuilder::table(4, {{3, 'v'}}));
  wrongFormat.tableIndexFormat = 0x4002;
  auto noTables = bareType(UchrBuilder::table(4, {{3, 'v'}}));
  // The table is still in the data and only the count denies it. The case expects 47 from the
  // Dvorak entry that follows, not key 3 from this one.
  noTables.tableCountOverride = 0;

  auto stateWrongFormat = deadKeyType();
  stateWrongFormat.stateRecordsIndexFormat = 0x5002;
  auto stateNotSet = deadKeyType();
  // An offset of 0 means that the layout has no state index, not that the index lies at the start
  // of the data.
  stateNotSet.stateRecordsOffsetOverride = 0;
  auto fewerRecords = deadKeyType();
  // A count of 2 admits records 0 and 1. "~" uses record 1 and is still found at key 12, while "^"
  // uses record 2 and is not, although its record is present.
  fewerRecords.stateRecordCountOverride = 2;

  return {
      {"U.S. v", platform::testing::usLayoutUchr(), 'v', 9},
      {"U.S. V is in the Shift table", platform::testing::usLayoutUchr(), 'V', 9},
      {"U.S. space", platform::testing::usLayoutUchr(), ' ', 49},
      {"U.S. has no DEL", platform::testing::usLayoutUchr(), 0x7f, kNone},
      {"Dvorak v", platform::testing::dvorakLayoutUchr(), 'v', 47},
      {"Dvorak period", platform::testing::dvorakLayoutUchr(), '.', 14},
      {"first match wins across tables", layoutWith(bareType(UchrBuilder::table(8, {{6, 'q'}}))),
       'q', 6},
      {"dead-key state", layoutWith(deadKeyType()), '~', 12},
      {"second dead-key state", layoutWith(deadKeyType()), '^', 13},
      {"unreferenced state record", layoutWith(deadKeyType()), 'x', kNone},
      {"state index of the wrong format", layoutWith(stateWrongFormat), '~', kNone},
      {"no state index", layoutWith(stateNotSet), '~', kNone},
      {"state number beyond the record count", layoutWith(fewerRecords), '^', kNone},
      {"state number within the record count", layoutWith(fewerRecords), '~', 12},
      // A sequence output is skipped even when its low bits spell the character.
      {"sequence output",
       layoutWith(bareType(UchrBuilder::table(4, {{1, 0x8000 | 'v'}, {2, 'v'}}))), 'v', 2},
      {"first entry with a foreign table index",
       UchrBuilder()
           .addKeyboardType(wrongFormat)
           .addKeyboardType(platform::testing::usKeyboardType())
           .build(),
       'v', 9},
      {"first entry without tables",
       UchrBuilder()
           .addKeyboardType(noTables)
           .addKeyboardType(platform::testing::dvorakKeyboardType())
           .build(),
       'v', 47},
      {"no keyboard types", UchrBuilder().build(), 'v', kNone},
      {"no data", {}, 'v', kNone},
      // Only 0 to 127 can match: the output is compared with the signed byte.
      {"byte above 127", layoutWith(bareType(UchrBuilder::table(4, {{1, 0x00E9}, {2, 0xFFE9}}))),
       byte(0xE9), kNone},
      {"byte 0x80", layoutWith(bareType(UchrBuilder::table(4, {{1, 0x0080}, {2, 0xFF80}}))),
       byte(0x80), kNone},
  };
}

}  // namespace

TEST(UnicodeUtilsSearch, WellFormedLayouts) {
  for (const auto& c : wellFormedCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lookUp(c.character, c.data), c.expected);
  }
}

// The default 77 is no answer the layout gives here, so 9 must come from the search and 77 from
// the fallback. The last call has no data at all and answers its default of 9.
TEST(UnicodeUtilsSearch, DefaultFormAnswersTheDefaultOnlyWhenNothingMatches) {
  const auto us = platform::testing::usLayoutUchr();
  EXPECT_EQ(UnicodeUtils::keyCodeForCharacter('v', us, 77), 9);
  EXPECT_EQ(UnicodeUtils::keyCodeForCharacter(byte(0xF6), us, 77), 77);
  EXPECT_EQ(UnicodeUtils::keyCodeForCharacter('v', {}, 9), 9);
}

// Cuts valid layouts at chosen and at all shorter lengths. A table or record that no longer fits
// counts as absent, and what lies before it must go on answering.
TEST(UnicodeUtilsSearch, TruncatedDataNeverReadsBeyondItsEnd) {
  const auto us = platform::testing::usLayoutUchr();
  // The Shift table is the last record: one byte less of it makes it absent
  // while the table before it still answers.
  const auto tableIndex = UchrBuilder::readUInt32(
      us, UchrBuilder::entryOffset(0) + UchrBuilder::kTableIndexOffsetField);
  // The table index has an 8-byte header, then one 4-byte offset for each table, so +8 is the base
  // table's offset and +8+4 the Shift table's. The table holds 51 outputs of 2 bytes, so it ends
  // 102 bytes after its offset.
  const std::size_t shiftTableEnd = UchrBuilder::readUInt32(us, tableIndex + 8 + 4) + 2 * 51;
  // Without this, truncated() could lengthen the data with zeros and the checks below would no
  // longer test a cut.
  ASSERT_LE(shiftTableEnd, us.size());
  EXPECT_EQ(lookUp('V', truncated(us, shiftTableEnd)), 9);
  EXPECT_EQ(lookUp('V', truncated(us, shiftTableEnd - 1)), kNone);
  EXPECT_EQ(lookUp('v', truncated(us, shiftTableEnd - 1)), 9);

  // At every length the answer is the right key or none: a partly read table must not produce some
  // other key code.
  for (std::size_t size = 0; size < us.size(); ++size) {
    SCOPED_TRACE(size);
    const auto keyCode = lookUp('v', truncated(us, size));
    EXPECT_TRUE(keyCode == kNone || keyCode == 9);
    // The answer is left unchecked because it depends on the cut. The call is made so that ASan
    // watches the reads that go on to the Shift table.
    lookUp('V', truncated(us, size));
  }

  // The same sweep over a layout with state records, so that cuts also fall inside the state index
  // and the records.
  const auto deadKeys = layoutWith(deadKeyType());
  for (std::size_t size = 0; size < deadKeys.size(); ++size) {
    SCOPED_TRACE(size);
    const auto keyCode = lookUp('~', truncated(deadKeys, size));
    EXPECT_TRUE(keyCode == kNone || keyCode == 12);
  }
  // The last state record is cut: the records index still fits, the record does not.
  EXPECT_EQ(lookUp('^', truncated(deadKeys, deadKeys.size() - 7)), kNone);
  // State 1 has its record before the cut, so losing the record of state 2 leaves key 12 in place.
  EXPECT_EQ(lookUp('~', truncated(deadKeys, deadKeys.size() - 7)), 12);
}

// Each case changes one offset or count in an otherwise valid layout. The expected answers show
// how far the damage reaches: a whole index, one table or one record.
TEST(UnicodeUtilsSearch, OffsetsAndCountsPastTheEnd) {
  std::vector<SearchCase> cases;
  auto us = [] { return platform::testing::usKeyboardType(); };

  // 0xFFFF is simply beyond these small layouts. The two others are near the 32-bit limit, where
  // adding a size can wrap: 0xFFFFFFF0 + 16 is 0 in 32 bits, which would pass a bounds check made
  // on the sum.
  for (std::uint32_t offset : {0xFFFFu, 0xFFFFFFFFu, 0xFFFFFFF0u}) {
    auto type = us();
    type.tableIndexOffsetOverride = offset;
    cases.push_back({"table index at " + std::to_string(offset), layoutWith(type), 'v', kNone});

    auto states = deadKeyType();
    states.stateRecordsOffsetOverride = offset;
    cases.push_back({"state index at " + std::to_string(offset), layoutWith(states), '~', kNone});
  }
  {
    auto type = us();
    // The index would need a 4-byte offset for each claimed table. As it cannot fit, the whole
    // index is given up, and "v" is not found even though its table is there.
    type.tableCountOverride = 0xFFFFFFFF;
    cases.push_back({"table count too large", layoutWith(type), 'v', kNone});
  }
  {
    auto type = us();
    // The size applies to each table of the index. At 2 bytes an output, 65535 outputs take 131070
    // bytes, so no table fits.
    type.tableSizeOverride = 0xFFFF;
    cases.push_back({"table size too large", layoutWith(type), 'v', kNone});
  }
  {
    auto states = deadKeyType();
    // 65535 offsets of 4 bytes do not fit, so the state index is dropped as a whole and even the
    // intact record of "~" is out of reach.
    states.stateRecordCountOverride = 0xFFFF;
    cases.push_back({"state record count too large", layoutWith(states), '~', kNone});
  }
  {
    // More entries claimed than present: the real one is still searched,
    // and the claimed ones that do not fit end the scan.
    auto data =
        UchrBuilder().addKeyboardType(us()).setKeyboardTypeCountOverride(0xFFFFFFFF).build();
    cases.push_back({"keyboard type count too large, match", data, 'v', 9});
    // A character without a match drives the scan past the real entry into the claimed ones, which
    // the "v" case need not reach.
    cases.push_back({"keyboard type count too large, no match", data, byte(0x01), kNone});
  }
  {
    // The base table's offset points past the end; the Shift table still answers.
    auto data = layoutWith(us());
    // The position is read back from the built bytes, because the builder decides where the index
    // goes.
    const auto tableIndex = UchrBuilder::readUInt32(
        data, UchrBuilder::entryOffset(0) + UchrBuilder::kTableIndexOffsetField);
    // Only the first offset behind the 8-byte header is overwritten. "V" is still found at key 9
    // through the Shift table, while "v" was only in the base table.
    UchrBuilder::writeUInt32(data, tableIndex + 8, 0xFFFF);
    cases.push_back({"base table past the end", data, 'V', 9});
    cases.push_back({"base table past the end, v", data, 'v', kNone});
  }
  {
    // The record offset of state 1 points past the end.
    auto data = layoutWith(deadKeyType());
    const auto stateIndex = UchrBuilder::readUInt32(
        data, UchrBuilder::entryOffset(0) + UchrBuilder::kStateRecordsOffsetField);
    // The state index has a 4-byte header, then 4-byte offsets, so this is the offset of state 1.
    // The new value is the last byte of the data: the offset itself is inside, but a record
    // starting there does not fit.
    UchrBuilder::writeUInt32(data, stateIndex + 4 + 4 * 1,
                             static_cast<std::uint32_t>(data.size()) - 1);
    cases.push_back({"state record past the end", data, '~', kNone});
    // "^" goes through state 2, whose offset is untouched, so one bad record costs only the keys
    // that refer to it.
    cases.push_back({"other state record intact", data, '^', 13});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lookUp(c.character, c.data), c.expected);
  }
}

// Runs the forms that take no layout data against an input source backed by files. The folder is
// declared before the source, so the source is destroyed first, while the layout files still
// exist.
class UnicodeUtilsCurrentSource : public ::testing::Test {
 protected:
  std::filesystem::path layoutFile(const std::string& name, const std::vector<std::uint8_t>& data) {
    auto file = directory_.path() / name;
    platform::testing::FileInputSource::writeLayoutFile(file, data);
    return file;
  }

  relay::testing::TemporaryDirectory directory_;
  platform::testing::ScopedFileInputSource source_;
};

TEST_F(UnicodeUtilsCurrentSource, WithoutSourceOrLayoutTheDefaultIsAnswered) {
  // The pass without a source must come first, because nothing undoes the selection made in the
  // second pass.
  for (bool withSource : {false, true}) {
    SCOPED_TRACE(withSource);
    if (withSource) source_->selectSourceWithoutLayout();
    EXPECT_EQ(UnicodeUtils::keyCodeForCharacter('v'), kNone);
    // Starts as false so that a true value afterwards can only come from the call. The default
    // equals the real key code for "v", which makes the flag the only sign that no layout was
    // searched.
    bool flag = false;
    EXPECT_EQ(UnicodeUtils::keyCodeForCharacter('v', 9, &flag), 9);
    EXPECT_TRUE(flag);
    // The flag is optional: a null pointer gives the same answer without reporting the fallback.
    EXPECT_EQ(UnicodeUtils::keyCodeForCharacter('v', 9, nullptr), 9);
  }
}

TEST_F(UnicodeUtilsCurrentSource, LayoutOfTheCurrentSourceIsSearched) {
  source_->selectLayoutFile(layoutFile("us", platform::testing::usLayoutUchr()));
  bool flag = false;
  EXPECT_EQ(UnicodeUtils::keyCodeForCharacter('v', 77, &flag), 9);
  EXPECT_FALSE(flag);
  // The flag is only ever set, never cleared.
  flag = true;
  EXPECT_EQ(UnicodeUtils::keyCodeForCharacter('v', 77, &flag), 9);
  EXPECT_TRUE(flag);

  flag = false;
  // The character has no match and the default is 9, the same number a search for "v" gives. Only
  // the flag tells the two apart.
  EXPECT_EQ(UnicodeUtils::keyCodeForCharacter(byte(0xE9), 9, &flag), 9);
  EXPECT_TRUE(flag);

  // Changing the source between calls must change the answer from 9 to 47, so a layout kept from
  // the previous source would fail here.
  source_->selectLayoutFile(layoutFile("dvorak", platform::testing::dvorakLayoutUchr()));
  EXPECT_EQ(UnicodeUtils::keyCodeForCharacter('v'), 47);
}
