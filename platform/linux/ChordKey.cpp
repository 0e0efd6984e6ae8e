#include "ChordKey.h"

#include <memory>

#include "XkbHandles.h"

namespace platform::linux_input {
namespace {

std::string keysymName(xkb_keysym_t keysym) {
  char name[64];
  if (xkb_keysym_get_name(keysym, name, sizeof name) <= 0) return "(unnamed)";
  return name;
}

}  // namespace

bool chordTypes(xkb_keymap* keymap, xkb_keycode_t keycode, xkb_layout_index_t layout,
                xkb_mod_mask_t modifiers, xkb_keysym_t keysym) {
  const xkb_keysym_t resolved = resolvedKeysym(keymap, keycode, layout, modifiers);
  if (resolved == keysym) return true;
  const xkb_mod_mask_t shift = modifierMask(keymap, {XKB_MOD_NAME_SHIFT});
  return shift && (modifiers & shift) && resolved != XKB_KEY_NoSymbol &&
         resolved == xkb_keysym_to_upper(keysym);
}

namespace {

// The first key, the preferred one before the others, that gives the symbol
// in layout.
std::optional<xkb_keycode_t> keyGiving(xkb_keymap* keymap, const ChordKeyRequest& request,
                                       xkb_layout_index_t layout) {
  auto gives = [&](xkb_keycode_t keycode) {
    return keycode <= request.highestUsableKeycode &&
           chordTypes(keymap, keycode, layout, request.modifiers, request.keysym);
  };
  if (request.preferredKeycode && gives(*request.preferredKeycode)) return request.preferredKeycode;
  const xkb_keycode_t last = xkb_keymap_max_keycode(keymap);
  for (xkb_keycode_t keycode = xkb_keymap_min_keycode(keymap); keycode <= last; ++keycode) {
    if (gives(keycode)) return keycode;
  }
  return std::nullopt;
}

}  // namespace

xkb_mod_mask_t modifierMask(xkb_keymap* keymap, std::initializer_list<const char*> names) {
  xkb_mod_mask_t mask = 0;
  for (const char* name : names) {
    const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, name);
    if (index != XKB_MOD_INVALID && index < 32) mask |= 1u << index;
  }
  return mask;
}

xkb_keysym_t resolvedKeysym(xkb_keymap* keymap, xkb_keycode_t keycode, xkb_layout_index_t layout,
                            xkb_mod_mask_t modifiers) {
  if (xkb_keymap_num_layouts_for_key(keymap, keycode) == 0) return XKB_KEY_NoSymbol;
  std::unique_ptr<xkb_state, StateUnref> state(xkb_state_new(keymap));
  if (!state) return XKB_KEY_NoSymbol;
  xkb_state_update_mask(state.get(), modifiers, 0, 0, 0, 0, layout);
  return xkb_state_key_get_one_sym(state.get(), keycode);
}

std::expected<ChordKey, std::string> chooseChordKey(xkb_keymap* keymap,
                                                    const ChordKeyRequest& request) {
  if (!keymap) return std::unexpected(std::string("there is no keyboard map"));
  const xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap);
  const xkb_layout_index_t active = request.activeLayout < layouts ? request.activeLayout : 0;

  if (auto keycode = keyGiving(keymap, request, active)) {
    return ChordKey{ChordKey::Kind::activeLayout, *keycode, active};
  }
  for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
    if (layout == active) continue;
    if (auto keycode = keyGiving(keymap, request, layout)) {
      return ChordKey{ChordKey::Kind::otherLayout, *keycode, layout};
    }
  }
  // The highest empty key code: low ones are where real keyboards grow keys.
  const xkb_keycode_t first = xkb_keymap_min_keycode(keymap);
  xkb_keycode_t last = xkb_keymap_max_keycode(keymap);
  if (last > request.highestUsableKeycode) last = request.highestUsableKeycode;
  for (xkb_keycode_t keycode = last; keycode >= first && keycode != XKB_KEYCODE_INVALID;
       --keycode) {
    if (xkb_keymap_num_layouts_for_key(keymap, keycode) == 0) {
      return ChordKey{ChordKey::Kind::spareKeycode, keycode, active};
    }
    if (keycode == 0) break;
  }
  return std::unexpected("no layout of the keyboard map has a key for \"" +
                         keysymName(request.keysym) +
                         "\", and it has no spare key code to map one to");
}

}  // namespace platform::linux_input
