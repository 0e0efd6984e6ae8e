// XKB layouts rendered into Unicode key-layout data, read back through the
// format's reader: where the keys of named layouts are, which layout a
// session without a display uses, and how characters that a table entry
// cannot hold are laid out.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "KeyPositions.h"
#include "TemporaryDirectory.h"
#include "UchrTables.h"
#include "UnicodeKeyLayoutWriter.h"
#include "InputSource.h"
#include "XkbLayout.h"
#include "platform/testing/UchrBuilder.h"

using platform::linux_input::XkbLayoutNames;
namespace li = platform::linux_input;

namespace {

std::vector<std::uint8_t> layoutData(const XkbLayoutNames& names) {
  auto source = li::inputSourceForLayoutNames(names);
  if (!source || !source->unicodeKeyLayoutData) return {};
  return *source->unicodeKeyLayoutData;
}

std::optional<std::uint16_t> keyFor(char c, const std::vector<std::uint8_t>& data) {
  return relay::testing::keyTyping(static_cast<char16_t>(c), data);
}

}  // namespace

TEST(XkbLayouts, NamedLayoutsPutTheirKeysAtTheirPositions) {
  struct Case {
    XkbLayoutNames names;
    char character;
    std::optional<std::uint16_t> expected;
  };
  const std::optional<std::uint16_t> absent;
  const Case cases[] = {
      {{.layout = "us"}, 'v', 9},
      {{.layout = "us", .variant = "dvorak"}, 'v', 47},
      {{.layout = "fr"}, 'v', 9},
      {{.layout = "de"}, 'v', 9},
      {{.layout = "ru"}, 'v', absent},
      // What moves on those layouts, at the ANSI positions.
      {{.layout = "us", .variant = "dvorak"}, 'q', 7},  // the U.S. "x" key
      {{.layout = "fr"}, 'a', 12},                      // the U.S. "q" key
      {{.layout = "fr"}, 'm', 41},                      // the U.S. ";" key
      {{.layout = "de"}, 'z', 16},                      // the U.S. "y" key
      {{.layout = "de"}, 'y', 6},                       // the U.S. "z" key
      {{.layout = "us"}, 'V', 9},                       // from the Shift table
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.layout + "(" + c.names.variant + ") '" + c.character + "'");
    auto data = layoutData(c.names);
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(keyFor(c.character, data), c.expected);
  }
}

TEST(XkbLayouts, LayoutWithoutLatinVHasNoKeyForIt) {
  auto data = layoutData({.layout = "ru"});
  EXPECT_EQ(keyFor('v', data), std::nullopt);
  // The key is still there; it types a Cyrillic letter (U+043C) instead.
  EXPECT_EQ(relay::testing::tableOutputs(data, 0).at(9), 0x043C);
}

// The ANSI positions against an independent description of the U.S. and
// Dvorak layouts by virtual key code: a wrong entry in the position table
// shows up as a key typing the wrong character.
TEST(XkbLayouts, RenderedTablesMatchTheLayoutsByVirtualKeyCode) {
  struct Case {
    XkbLayoutNames names;
    platform::testing::UchrBuilder::KeyboardType expected;
  };
  const Case cases[] = {
      {{.layout = "us"}, platform::testing::usKeyboardType()},
      {{.layout = "us", .variant = "dvorak"}, platform::testing::dvorakKeyboardType()},
  };
  for (const Case& c : cases) {
    auto data = layoutData(c.names);
    ASSERT_FALSE(data.empty());
    for (int table = 0; table < 2; ++table) {
      auto rendered = relay::testing::tableOutputs(data, table);
      const auto& expected = c.expected.tables.at(table);
      ASSERT_GE(rendered.size(), expected.size());
      for (std::size_t key = 0; key < expected.size(); ++key) {
        if (expected[key] == platform::testing::UchrBuilder::kNoOutput) continue;
        EXPECT_EQ(rendered[key], expected[key])
            << c.names.layout << "(" << c.names.variant << ") table " << table << " key " << key;
      }
    }
  }
}

TEST(XkbLayouts, UnknownLayoutNamesGiveNoSource) {
  EXPECT_FALSE(li::inputSourceForLayoutNames({.layout = "no-such-layout"}));
}

TEST(UnicodeKeyLayoutWriter, CharactersBeyondTheTableRangeGoIntoSequences) {
  li::KeyLayoutCharacters keys{};
  keys[0] = {U'a', U'A'};
  keys[1] = {U'\u4E00', U'\U0001F600'};  // a CJK ideograph, an emoji
  keys[2] = {U'\u3FFF', 0};
  auto data = li::writeUnicodeKeyLayout(keys);

  auto base = relay::testing::tableOutputs(data, 0);
  auto shifted = relay::testing::tableOutputs(data, 1);
  EXPECT_EQ(base.at(0), u'a');
  EXPECT_EQ(shifted.at(0), u'A');
  EXPECT_EQ(base.at(2), 0x3FFF);
  EXPECT_EQ(shifted.at(2), 0xFFFF);  // nothing
  // Stored directly, U+4E00 would read as state record 0x0E00.
  ASSERT_EQ(base.at(1) & 0xC000, 0x8000);
  ASSERT_EQ(shifted.at(1) & 0xC000, 0x8000);
  EXPECT_EQ(relay::testing::sequenceText(data, base.at(1) & 0x3FFF), u"\u4E00");
  EXPECT_EQ(relay::testing::sequenceText(data, shifted.at(1) & 0x3FFF), u"\U0001F600");
  EXPECT_EQ(keyFor('A', data), 0);
}

TEST(XkbLayouts, SessionLayoutComesFromTheEnvironmentThenTheKeyboardConfiguration) {
  relay::testing::TemporaryDirectory folder;
  auto config = folder.path() / "keyboard";
  std::ofstream(config) << "# KEYBOARD CONFIGURATION FILE\n"
                           "XKBMODEL=\"pc105\"\n"
                           "XKBLAYOUT='de'\n"
                           "XKBVARIANT=\"nodeadkeys\"  # no dead keys\n"
                           "XKBOPTIONS=\"\"\n"
                           "\n"
                           "BACKSPACE=\"guess\"\n";
  struct Case {
    std::map<std::string, std::string> environment;
    std::filesystem::path file;
    XkbLayoutNames expected;
  };
  const Case cases[] = {
      {{}, config, {.model = "pc105", .layout = "de", .variant = "nodeadkeys"}},
      {{{"XKB_DEFAULT_LAYOUT", "fr"}}, config, {.layout = "fr"}},
      {{{"XKB_DEFAULT_LAYOUT", ""}}, config, {.model = "pc105", .layout = "de", .variant = "nodeadkeys"}},
      {{}, folder.path() / "missing", {}},
  };
  for (const Case& c : cases) {
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.environment.find(name);
      if (it == c.environment.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(li::configuredLayoutNames(lookup, c.file), c.expected) << c.file;
  }
}

TEST(XkbInputSourceBackend, WithoutDisplayUsesTheConfiguredLayout) {
  relay::testing::TemporaryDirectory folder;
  auto config = folder.path() / "keyboard";
  std::ofstream(config) << "XKBLAYOUT=\"us\"\nXKBVARIANT=\"dvorak\"\n";
  // A display name that no server answers to.
  li::XkbInputSourceBackend backend(":65000", config);
  auto source = backend.currentKeyboardInputSource();
  ASSERT_TRUE(source && source->unicodeKeyLayoutData);
  EXPECT_EQ(keyFor('v', *source->unicodeKeyLayoutData), 47);
  EXPECT_NE(source->identifier.find("Dvorak"), std::string::npos) << source->identifier;
}
