// Inside the platform layer: XKB layouts as keyboard input sources. A layout
// is rendered into Unicode key-layout data by asking, for every mapped key
// position, which character the key types without modifiers and with Shift.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "XkbHandles.h"
#include "platform/InputSource.h"

struct xkb_keymap;

namespace platform::linux_input {

// An XKB rule set's names for a keymap; empty fields take the library's
// defaults (evdev rules, pc105, us).
struct XkbLayoutNames {
  std::string rules{};
  std::string model{};
  std::string layout{};
  std::string variant{};
  std::string options{};
  friend bool operator==(const XkbLayoutNames&, const XkbLayoutNames&) = default;
};

using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The system's keyboard configuration file.
inline const std::filesystem::path kSystemKeyboardConfiguration{"/etc/default/keyboard"};

// The layout a session without a display is configured for: the XKB_DEFAULT_*
// variables when any is set, else the system's keyboard configuration file
// (KEY="value" lines: XKBMODEL, XKBLAYOUT, XKBVARIANT, XKBOPTIONS), else none.
XkbLayoutNames configuredLayoutNames(const EnvironmentLookup& environment,
                                     const std::filesystem::path& keyboardConfiguration);

// The source for a keymap with the given layout (group) active.
KeyboardInputSource inputSourceForKeymap(xkb_keymap* keymap, std::uint32_t layoutIndex);

// The source for named layouts (the first of a list is active); none when
// the names do not compile into a keymap.
// The keymap the layout names compile to, or null.
std::unique_ptr<xkb_keymap, KeymapUnref> keymapForLayoutNames(const XkbLayoutNames& names);
std::optional<KeyboardInputSource> inputSourceForLayoutNames(const XkbLayoutNames& names);

}  // namespace platform::linux_input
