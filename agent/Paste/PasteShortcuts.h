// Which paste chord an application takes. Most take Control+V (the Command
// flag, which the keyboard backends type as Control); terminals take
// Control+Shift+V, because there Control+V means "insert the next character
// literally" or "block selection". The built-in table names terminals by
// their X11 WM_CLASS or Wayland app_id; the user's "PasteShortcuts"
// preference (a dictionary from such a name to "control+v" or
// "control+shift+v") extends it and wins over it.
//
// xterm and urxvt are left out on purpose: they have no clipboard-paste key
// by default, and their Shift+Insert pastes the PRIMARY selection.
//
// Free of state; any thread may call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/KeyboardEvents.h"
#include "platform/PropertyList.h"

namespace agent {

inline constexpr const char* kPasteShortcutsPreferenceKey = "PasteShortcuts";

struct PasteChord {
  bool shift = false;
  // The flags of the chord's key events: Command, plus Shift where asked.
  platform::CGEventFlags flags() const;
  // "control+v" or "control+shift+v".
  std::string description() const;
  friend bool operator==(const PasteChord&, const PasteChord&) = default;
};

// Application names (lower case) to chords.
using PasteShortcutTable = std::map<std::string, PasteChord>;

// A chord as the preference writes it: modifiers and the key "v" joined by
// "+", in any order and case, spaces around the parts allowed; "control" (or
// "ctrl") is required, "shift" optional, nothing else is accepted.
std::optional<PasteChord> pasteChordFromText(std::string_view text);

// The table a "PasteShortcuts" value gives. Entries that are not a name with
// a chord text are left out, each with a sentence in warnings; a value that
// is not a dictionary gives an empty table and one sentence.
PasteShortcutTable pasteShortcutsFromPreference(const platform::PropertyList& value,
                                                std::vector<std::string>& warnings);

// The built-in table.
const PasteShortcutTable& builtInPasteShortcuts();

// The chord for an application known by names (most specific first): the
// user's table first, by any of the names, then the built-in one, then
// Control+V. Names are compared without regard to case.
PasteChord pasteChordForApplication(const std::vector<std::string>& names,
                                    const PasteShortcutTable& userTable);

}  // namespace agent
