// Inside the platform layer: a keymap text with one more key, for a chord
// whose symbol no layout of the keymap has: the spare key code gets the
// symbol (and its upper case) in the first layout.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include <expected>
#include <string>

namespace platform::wayland_input {

// keymapText with keycode (empty in keymap, which is keymapText compiled)
// typing keysym; or why it cannot, as a fragment for a log line.
std::expected<std::string, std::string> keymapWithSpareKey(const std::string& keymapText,
                                                            xkb_keymap* keymap,
                                                            xkb_keycode_t keycode,
                                                            xkb_keysym_t keysym);

}  // namespace platform::wayland_input
