#include "XkbLayout.h"

#include <xkbcommon/xkbcommon.h>

#include <fstream>
#include <memory>

#include "KeyPositions.h"
#include "XkbHandles.h"
#include "UnicodeKeyLayoutWriter.h"

namespace platform::linux_input {
namespace {

std::string trimmed(std::string text) {
  const char* blanks = " \t\r\n";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// A value as the shell would read a simple assignment: quotes removed, and a
// comment after it dropped.
std::string unquoted(std::string value) {
  value = trimmed(std::move(value));
  // Text after the closing quote is ignored, so "us,de" # both gives us,de. When the closing quote
  // is missing, the rest of the line is taken.
  if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
    auto close = value.find(value.front(), 1);
    return close == std::string::npos ? value.substr(1) : value.substr(1, close - 1);
  }
  // A comment needs a blank before its sign: us # main gives us, while us#main stays whole.
  auto comment = value.find(" #");
  if (comment != std::string::npos) value = trimmed(value.substr(0, comment));
  return value;
}

// None means that the file could not be opened; a file without any of the known keys gives empty
// names instead. When a key occurs twice, the later line wins.
std::optional<XkbLayoutNames> namesFromConfigurationFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  XkbLayoutNames names;
  std::string line;
  while (std::getline(file, line)) {
    line = trimmed(line);
    if (line.empty() || line.front() == '#') continue;
    // The prefix is seven characters long, its blank included: export XKBLAYOUT=de is read as
    // XKBLAYOUT=de.
    if (line.starts_with("export ")) line = trimmed(line.substr(7));
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = trimmed(line.substr(0, equals));
    std::string value = unquoted(line.substr(equals + 1));
    if (key == "XKBMODEL") names.model = value;
    else if (key == "XKBLAYOUT") names.layout = value;
    else if (key == "XKBVARIANT") names.variant = value;
    else if (key == "XKBOPTIONS") names.options = value;
    else if (key == "XKBRULES") names.rules = value;
  }
  return names;
}

// Shift with Tab is the ISO left tab, which has no character of its own; the
// key still types a tab, as it does without Shift.
char32_t shiftedCharacter(xkb_state* state, xkb_keycode_t key) {
  char32_t character = xkb_state_key_get_utf32(state, key);
  // Zero alone is not enough to go by, since keys such as Shift or the arrows have no character
  // either; only this keysym is turned into a tab.
  if (character == 0 && xkb_state_key_get_one_sym(state, key) == XKB_KEY_ISO_Left_Tab) {
    character = U'\t';
  }
  return character;
}

}  // namespace

XkbLayoutNames configuredLayoutNames(const EnvironmentLookup& environment,
                                     const std::filesystem::path& keyboardConfiguration) {
  // The two sources are never merged: one variable that is set and not empty makes the file
  // irrelevant. With only XKB_DEFAULT_LAYOUT=de set, a variant in the file has no effect.
  XkbLayoutNames fromEnvironment;
  bool anySet = false;
  auto read = [&](const char* name, std::string& field) {
    auto value = environment(name);
    if (value && !value->empty()) {
      field = *value;
      anySet = true;
    }
  };
  read("XKB_DEFAULT_RULES", fromEnvironment.rules);
  read("XKB_DEFAULT_MODEL", fromEnvironment.model);
  read("XKB_DEFAULT_LAYOUT", fromEnvironment.layout);
  read("XKB_DEFAULT_VARIANT", fromEnvironment.variant);
  read("XKB_DEFAULT_OPTIONS", fromEnvironment.options);
  if (anySet) return fromEnvironment;
  return namesFromConfigurationFile(keyboardConfiguration).value_or(XkbLayoutNames{});
}

KeyboardInputSource inputSourceForKeymap(xkb_keymap* keymap, std::uint32_t layoutIndex) {
  const xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap);
  // An index beyond the keymap's layouts falls back to the first: with two layouts, 2 becomes 0.
  if (layouts > 0 && layoutIndex >= layouts) layoutIndex = 0;

  // Two separate states hold the keyboard without and with Shift, so that each key can be asked
  // for both characters in one pass.
  std::unique_ptr<xkb_state, StateUnref> base(xkb_state_new(keymap));
  std::unique_ptr<xkb_state, StateUnref> shifted(xkb_state_new(keymap));
  // The arguments are depressed, latched and locked modifiers, then the same three for the layout;
  // the index is given as the locked layout, and with the other two at zero it is the effective
  // one.
  xkb_state_update_mask(base.get(), 0, 0, 0, 0, 0, layoutIndex);
  const xkb_mod_index_t shift = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
  // A modifier's index is its bit position, so index 0 gives mask 1. A keymap without Shift gives
  // mask 0, since shifting by the invalid index would be undefined; both states then agree.
  const xkb_mod_mask_t shiftMask = shift == XKB_MOD_INVALID ? 0 : (1u << shift);
  xkb_state_update_mask(shifted.get(), shiftMask, 0, 0, 0, 0, layoutIndex);

  KeyLayoutCharacters keys{};
  for (const KeyPosition& position : keyPositions()) {
    // Positions whose virtual key code lies outside the table are skipped, as the code is used as
    // its index below.
    if (position.virtualKeyCode >= kLayoutKeyCount) continue;
    const xkb_keycode_t key = position.evdevCode + kXKeyCodeOffset;
    keys[position.virtualKeyCode].base = xkb_state_key_get_utf32(base.get(), key);
    keys[position.virtualKeyCode].shifted = shiftedCharacter(shifted.get(), key);
  }

  KeyboardInputSource source;
  const char* name = layouts > 0 ? xkb_keymap_layout_get_name(keymap, layoutIndex) : nullptr;
  source.identifier = std::string("xkb:") + (name ? name : "unnamed");
  source.unicodeKeyLayoutData = writeUnicodeKeyLayout(keys);
  return source;
}

std::unique_ptr<xkb_keymap, KeymapUnref> keymapForLayoutNames(const XkbLayoutNames& names) {
  // The names are taken as given: the caller has already looked at the
  // environment, and an empty field means the library's default. The keymap
  // keeps its own reference to the context.
  std::unique_ptr<xkb_context, ContextUnref> context(
      xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!context) return nullptr;
  xkb_rule_names rules{};
  auto field = [](const std::string& value) { return value.empty() ? nullptr : value.c_str(); };
  rules.rules = field(names.rules);
  rules.model = field(names.model);
  rules.layout = field(names.layout);
  rules.variant = field(names.variant);
  rules.options = field(names.options);
  return std::unique_ptr<xkb_keymap, KeymapUnref>(
      xkb_keymap_new_from_names(context.get(), &rules, XKB_KEYMAP_COMPILE_NO_FLAGS));
}

std::optional<KeyboardInputSource> inputSourceForLayoutNames(const XkbLayoutNames& names) {
  auto keymap = keymapForLayoutNames(names);
  if (!keymap) return std::nullopt;
  return inputSourceForKeymap(keymap.get(), 0);
}

}  // namespace platform::linux_input
