#include "SpareKeymap.h"

#include <cstdlib>

namespace platform::wayland_input {
namespace {

// Where a section's body starts: just after the brace that opens it.
std::string::size_type sectionBody(const std::string& text, const char* section) {
  auto at = text.find(section);
  if (at == std::string::npos) return std::string::npos;
  auto brace = text.find('{', at);
  return brace == std::string::npos ? brace : brace + 1;
}

std::string nameOf(xkb_keysym_t keysym) {
  char name[64];
  return xkb_keysym_get_name(keysym, name, sizeof name) > 0 ? name : "NoSymbol";
}

}  // namespace

std::expected<std::string, std::string> keymapWithSpareKey(const std::string& keymapText,
                                                            xkb_keymap* keymap,
                                                            xkb_keycode_t keycode,
                                                            xkb_keysym_t keysym) {
  std::string text = keymapText;
  std::string name;
  if (const char* known = xkb_keymap_key_get_name(keymap, keycode)) {
    name = known;
  } else {
    // Key names have four characters at most for the X servers that read
    // the compositor's keymap too (XWayland).
    name = "I" + std::to_string(keycode);
    if (name.size() > 4 || xkb_keymap_key_by_name(keymap, name.c_str()) != XKB_KEYCODE_INVALID) {
      return std::unexpected("the spare key code " + std::to_string(keycode) + " has no free name");
    }
    auto body = sectionBody(text, "xkb_keycodes");
    if (body == std::string::npos) {
      return std::unexpected(std::string("the keymap has no key codes section"));
    }
    text.insert(body, "\n\t<" + name + "> = " + std::to_string(keycode) + ";");
  }
  auto body = sectionBody(text, "xkb_symbols");
  if (body == std::string::npos) {
    return std::unexpected(std::string("the keymap has no symbols section"));
  }
  text.insert(body, "\n\tkey <" + name + "> { [ " + nameOf(xkb_keysym_to_lower(keysym)) + ", " +
                        nameOf(xkb_keysym_to_upper(keysym)) + " ] };");
  return text;
}

}  // namespace platform::wayland_input
