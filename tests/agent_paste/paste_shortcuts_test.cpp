// The paste chord per application: the chord texts the preference accepts,
// the reading of the "PasteShortcuts" preference, and the lookup through the
// user's table, the built-in one and the default.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Paste/PasteShortcuts.h"

using agent::PasteChord;
using platform::PropertyList;

namespace {

// The two chords the tests expect differ only in shift.
constexpr PasteChord kControlV{.shift = false};
constexpr PasteChord kControlShiftV{.shift = true};

}  // namespace

TEST(PasteShortcuts, ChordTexts) {
  struct Case {
    const char* text;
    std::optional<PasteChord> chord;
  };
  // The accepted rows show that order, letter case and spaces around the plus sign do not matter,
  // and that "ctrl" also stands for control. A chord needs control once and v once, with shift
  // optional. "control+v+" and "control++v" each hold an empty part and are refused.
  const Case cases[] = {
      {"control+v", kControlV},
      {"control+shift+v", kControlShiftV},
      {"Shift + CTRL + V", kControlShiftV},
      {"v+control", kControlV},
      {"", std::nullopt},
      {"control", std::nullopt},
      {"shift+v", std::nullopt},
      {"v", std::nullopt},
      {"control+shift+insert", std::nullopt},
      {"control+alt+v", std::nullopt},
      {"control+control+v", std::nullopt},
      {"control+v+", std::nullopt},
      {"control++v", std::nullopt},
      {"control+vv", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agent::pasteChordFromText(c.text), c.chord) << '"' << c.text << '"';
  }
}

TEST(PasteShortcuts, FlagsAreCommandWithShiftOnlyWhereAsked) {
  // The texts say "control", yet the flag a chord carries is the command mask.
  EXPECT_EQ(kControlV.flags(), platform::kCGEventFlagMaskCommand);
  EXPECT_EQ(kControlShiftV.flags(),
            platform::kCGEventFlagMaskCommand | platform::kCGEventFlagMaskShift);
}

TEST(PasteShortcuts, PreferenceEntriesThatAreMalformedAreLeftOutWithAWarningEach) {
  // Two entries are good. The other three fail in different ways: a chord text that is not
  // accepted, an integer in place of text, and a name made only of spaces.
  PropertyList::Dictionary entries{
      {"My-Term", PropertyList(std::string_view("control+shift+v"))},
      {"kitty", PropertyList(std::string_view("control+v"))},
      {"broken", PropertyList(std::string_view("control+insert"))},
      {"number", PropertyList(PropertyList::Integer{3})},
      {"  ", PropertyList(std::string_view("control+v"))},
  };
  std::vector<std::string> warnings;
  const agent::PasteShortcutTable table =
      agent::pasteShortcutsFromPreference(PropertyList(entries), warnings);

  // "My-Term" is expected in lower case, the form in which ChordForApplication below also keeps
  // its keys.
  EXPECT_EQ(table, (agent::PasteShortcutTable{{"my-term", kControlShiftV}, {"kitty", kControlV}}));
  ASSERT_EQ(warnings.size(), 3u) << ::testing::PrintToString(warnings);
  // The names are searched for with their quotes, so that the one made of spaces can be told from
  // ordinary spacing. Any warning may match, which leaves their order open.
  for (const char* name : {"\"broken\"", "\"number\"", "\"  \""}) {
    EXPECT_TRUE(std::ranges::any_of(warnings, [&](const std::string& warning) {
      return warning.find(name) != std::string::npos;
    })) << name;
  }
}

TEST(PasteShortcuts, APreferenceThatIsNotADictionaryIsIgnoredWithAWarning) {
  std::vector<std::string> warnings;
  // This text would be a valid chord inside a dictionary; as the whole preference it must yield an
  // empty table.
  EXPECT_TRUE(agent::pasteShortcutsFromPreference(PropertyList(std::string_view("control+v")),
                                                  warnings)
                  .empty());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("\"PasteShortcuts\""), std::string::npos) << warnings[0];
}

TEST(PasteShortcuts, ChordForApplication) {
  const agent::PasteShortcutTable user{{"kitty", kControlV}, {"my-term", kControlShiftV}};
  struct Case {
    std::vector<std::string> names;
    // A pointer, so that rows share the two tables instead of copying them; both tables must
    // outlive the rows.
    const agent::PasteShortcutTable* table;
    PasteChord chord;
    const char* what;
  };
  // With an empty user table, the built-in table and the default decide alone.
  const agent::PasteShortcutTable none;
  // One matching name is enough: in {"instance", "My-Term"} the first name is in no table, and the
  // second finds the user's "my-term" despite its capitals. An application that matches nothing,
  // or has no names, gets control+v.
  const Case cases[] = {
      {{"st-256color", "st-256color"}, &none, kControlShiftV, "st by WM_CLASS"},
      {{"gnome-terminal-server", "Gnome-terminal"}, &none, kControlShiftV, "class name in caps"},
      {{"Alacritty", "Alacritty"}, &none, kControlShiftV, "alacritty"},
      {{"foot"}, &none, kControlShiftV, "foot by app_id"},
      {{"org.wezfurlong.wezterm"}, &none, kControlShiftV, "wezterm by app_id"},
      {{"mate-terminal", "Mate-terminal"}, &none, kControlShiftV, "the MATE desktop's terminal"},
      {{"lxterminal", "Lxterminal"}, &none, kControlShiftV, "the LXDE desktop's terminal"},
      {{"qterminal", "qterminal"}, &none, kControlShiftV, "the LXQt desktop's terminal"},
      {{"org.gnome.Console"}, &none, kControlShiftV, "GNOME's console by app_id"},
      {{"kgx", "Kgx"}, &none, kControlShiftV, "GNOME's console by WM_CLASS"},
      {{"xterm", "XTerm"}, &none, kControlV, "xterm is not guessed"},
      {{"urxvt", "URxvt"}, &none, kControlV, "urxvt is not guessed"},
      {{"gedit", "Gedit"}, &none, kControlV, "an editor"},
      {{}, &none, kControlV, "no names"},
      {{"kitty", "kitty"}, &user, kControlV, "the user overrides the built-in table"},
      {{"instance", "My-Term"}, &user, kControlShiftV, "the user extends it, by class"},
      {{"st-256color"}, &user, kControlShiftV, "built-in entries the user left alone"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agent::pasteChordForApplication(c.names, *c.table), c.chord) << c.what;
  }
}
