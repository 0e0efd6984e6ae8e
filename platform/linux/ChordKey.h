// Inside the platform layer: which key to press so that a chord (a key with
// modifiers, such as Control + "v") resolves in the focused application as a
// given key symbol, whatever the keyboard layout. It works on an xkbcommon
// keymap only, so any backend that types through a keymap (X11, a Wayland
// virtual keyboard) makes the same choice:
//
// 1. a key that gives the symbol in the active layout;
// 2. else a key of the first layout that gives it, with that layout made
//    effective for the chord (and the user's layout restored after it);
// 3. else a spare key code (one the keymap leaves empty), which the backend
//    maps to the symbol for the chord and empties again afterwards.
//
// A key "gives" the symbol when, with exactly the chord's modifiers down in
// that layout, it resolves to the symbol (or its capital, when Shift is one
// of them): the level Control selects counts, not only the base level. Free of state; any thread may call.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace platform::linux_input {

struct ChordKey {
  enum class Kind {
    activeLayout,  // press keycode as the layout stands
    otherLayout,   // make layout effective, press keycode, restore the user's layout
    spareKeycode,  // map keycode to the symbol, press it, empty it again
  };
  Kind kind = Kind::activeLayout;
  xkb_keycode_t keycode = XKB_KEYCODE_INVALID;
  // The layout in which the chord is typed: the active one except for otherLayout.
  xkb_layout_index_t layout = 0;
  friend bool operator==(const ChordKey&, const ChordKey&) = default;
};

struct ChordKeyRequest {
  xkb_keysym_t keysym = XKB_KEY_NoSymbol;
  // The modifiers the chord holds, by xkbcommon name (XKB_MOD_NAME_CTRL, ...).
  xkb_mod_mask_t modifiers = 0;
  // The user's effective layout now.
  xkb_layout_index_t activeLayout = 0;
  // Tried first in each layout (the key at the event's own position).
  std::optional<xkb_keycode_t> preferredKeycode{};
  // The highest key code the backend can press (255 on X11).
  xkb_keycode_t highestUsableKeycode = 255;
};

// The chord's key, or why there is none (a sentence fragment for a log line).
std::expected<ChordKey, std::string> chooseChordKey(xkb_keymap* keymap,
                                                    const ChordKeyRequest& request);

// The modifier mask of the named modifiers in keymap (unknown names count nothing).
xkb_mod_mask_t modifierMask(xkb_keymap* keymap, std::initializer_list<const char*> names);

// Whether keycode with modifiers down in layout types the chord of keysym:
// it resolves to keysym, or, with Shift among the modifiers, to its capital
// (Control+Shift+V is the "v" key with Shift, which makes it "V").
bool chordTypes(xkb_keymap* keymap, xkb_keycode_t keycode, xkb_layout_index_t layout,
                xkb_mod_mask_t modifiers, xkb_keysym_t keysym);

// The key symbol that keycode resolves to in layout with modifiers down;
// NoSymbol when it gives none or several.
xkb_keysym_t resolvedKeysym(xkb_keymap* keymap, xkb_keycode_t keycode, xkb_layout_index_t layout,
                            xkb_mod_mask_t modifiers);

}  // namespace platform::linux_input
