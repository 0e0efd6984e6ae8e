/*
 * Decides between two chords by looking application names up in tables keyed by lower-case name.
 * The user's preference is parsed into one such table, entry by entry, so a bad entry costs only
 * itself and a warning. The built-in table has the same type, which lets a single lookup go
 * through both in order.
 */
#include "Paste/PasteShortcuts.h"

#include <algorithm>
#include <cctype>

namespace agent {
namespace {

std::string lowercased(std::string_view text) {
  std::string result(text);
  // The character is taken as unsigned because std::tolower is undefined for negative values,
  // which bytes above 127 would be where char is signed.
  std::ranges::transform(result, result.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

std::string_view trimmed(std::string_view text) {
  const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

PasteShortcutTable makeBuiltInTable() {
  const PasteChord terminal{.shift = true};
  PasteShortcutTable table;
  // X11 WM_CLASS names (instance and class) and Wayland app_ids.
  for (const char* name : {
           "gnome-terminal", "gnome-terminal-server", "org.gnome.terminal",
           "konsole", "org.kde.konsole",
           "xfce4-terminal",
           "kitty",
           "alacritty",
           "foot", "footclient",
           "st", "st-256color", "stterm", "stterm-256color",
           "wezterm", "org.wezfurlong.wezterm",
           "tilix", "com.gexperts.tilix",
           "terminator",
           "mate-terminal",
           "lxterminal",
           "qterminal",
           "org.gnome.console", "kgx",
           "terminology",
           "sakura",
           "tilda",
           "guake",
           "yakuake", "org.kde.yakuake",
           "roxterm",
       }) {
    // Names must be written in lower case here, because the lookup lowers only the name it
    // searches for.
    table.emplace(name, terminal);
  }
  return table;
}

}  // namespace

platform::CGEventFlags PasteChord::flags() const {
  return platform::kCGEventFlagMaskCommand | (shift ? platform::kCGEventFlagMaskShift : 0);
}

std::string PasteChord::description() const {
  return shift ? "control+shift+v" : "control+v";
}

// Cuts the text at each plus and ticks off the parts. " Shift + CTRL+v" gives shift, ctrl and v,
// so control+shift+v; "control+" leaves an empty last part and gives none.
std::optional<PasteChord> pasteChordFromText(std::string_view text) {
  bool control = false, shift = false, key = false;
  while (true) {
    const std::size_t plus = text.find('+');
    // Without a further plus the position is npos, and substr then takes all the remaining text as
    // the last part.
    const std::string part = lowercased(trimmed(text.substr(0, plus)));
    bool* seen = nullptr;
    if (part == "control" || part == "ctrl") {
      seen = &control;
    } else if (part == "shift") {
      seen = &shift;
    } else if (part == "v") {
      seen = &key;
    }
    // Both spellings of control share one flag, so "ctrl+control+v" counts as a repetition.
    if (!seen || *seen) return std::nullopt;  // unknown or repeated part
    *seen = true;
    if (plus == std::string_view::npos) break;
    text.remove_prefix(plus + 1);
  }
  if (!control || !key) return std::nullopt;
  return PasteChord{.shift = shift};
}

PasteShortcutTable pasteShortcutsFromPreference(const platform::PropertyList& value,
                                                std::vector<std::string>& warnings) {
  PasteShortcutTable table;
  const platform::PropertyList::Dictionary* entries = value.dictionaryValue();
  if (!entries) {
    warnings.push_back(std::string("The preference \"") + kPasteShortcutsPreferenceKey +
                       "\" is not a dictionary; it is ignored");
    return table;
  }
  for (const auto& [name, chordValue] : *entries) {
    const std::string* text = chordValue.stringValue();
    // A value that is not text is treated like an unreadable chord and gets the same warning.
    std::optional<PasteChord> chord = text ? pasteChordFromText(*text) : std::nullopt;
    if (trimmed(name).empty() || !chord) {
      warnings.push_back("Ignoring the paste shortcut for \"" + name +
                         "\": expected \"control+v\" or \"control+shift+v\"");
      continue;
    }
    // Names that differ only in case or outer spaces share one key, and the entry visited last
    // wins.
    table[lowercased(trimmed(name))] = *chord;
  }
  return table;
}

const PasteShortcutTable& builtInPasteShortcuts() {
  // Built at the first call; the language makes that happen once even when several threads call
  // together, and the table is constant afterwards.
  static const PasteShortcutTable table = makeBuiltInTable();
  return table;
}

PasteChord pasteChordForApplication(const std::vector<std::string>& names,
                                    const PasteShortcutTable& userTable) {
  // Tables are the outer loop, so a user entry for any name beats a built-in entry for an earlier
  // one. With the names "kitty" and "work" and a user entry giving "work" control+v, the answer is
  // control+v although "kitty" is built in with shift.
  for (const PasteShortcutTable* table : {&userTable, &builtInPasteShortcuts()}) {
    for (const std::string& name : names) {
      if (auto it = table->find(lowercased(name)); it != table->end()) return it->second;
    }
  }
  return PasteChord{};
}

}  // namespace agent
