#include "KeyboardEvents.h"

#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <array>
#include <bitset>

#include "BackendSlot.h"
#include "KeyPositions.h"
#include "X11Connection.h"
#include "platform/Log.h"

namespace platform::linux_input {
namespace {

// The eight rows of the X modifier map, in the order the server lists them.
constexpr int kShiftRow = 0;
constexpr int kLockRow = 1;
constexpr int kControlRow = 2;
constexpr int kMod1Row = 3;  // Alt

bool isLockKeysym(xcb_keysym_t keysym) {
  switch (keysym) {
    case XKB_KEY_Caps_Lock:
    case XKB_KEY_Shift_Lock:
    case XKB_KEY_Num_Lock:
    case XKB_KEY_Scroll_Lock:
    case XKB_KEY_ISO_Lock:
    case XKB_KEY_ISO_Level3_Lock:
    case XKB_KEY_ISO_Level5_Lock:
    case XKB_KEY_ISO_Group_Lock:
      return true;
    default:
      return false;
  }
}

struct ModifierKey {
  std::uint8_t keycode;
  int row;
  xcb_keysym_t firstKeysym;
};

// The keys that act as held modifiers now. Lock keys are left out: releasing
// and pressing them again would toggle a lock rather than restore a state.
struct KeyboardSnapshot {
  std::vector<ModifierKey> modifiers;
  std::bitset<256> down;
};

std::optional<KeyboardSnapshot> takeSnapshot(xcb_connection_t* c) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto modifierCookie = xcb_get_modifier_mapping(c);
  auto mappingCookie = xcb_get_keyboard_mapping(
      c, setup->min_keycode, static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1));
  auto keymapCookie = xcb_query_keymap(c);
  XcbReply<xcb_get_modifier_mapping_reply_t> modifierMap(
      xcb_get_modifier_mapping_reply(c, modifierCookie, nullptr));
  XcbReply<xcb_get_keyboard_mapping_reply_t> mapping(
      xcb_get_keyboard_mapping_reply(c, mappingCookie, nullptr));
  XcbReply<xcb_query_keymap_reply_t> keymap(xcb_query_keymap_reply(c, keymapCookie, nullptr));
  if (!modifierMap || !mapping || !keymap) return std::nullopt;

  KeyboardSnapshot snapshot;
  for (int byte = 0; byte < 32; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      if (keymap->keys[byte] & (1 << bit)) snapshot.down.set(byte * 8 + bit);
    }
  }
  const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
  const int perKeycode = mapping->keysyms_per_keycode;
  const int keysymCount = xcb_get_keyboard_mapping_keysyms_length(mapping.get());
  auto keysymsOf = [&](std::uint8_t keycode) {
    std::vector<xcb_keysym_t> result;
    int first = (keycode - setup->min_keycode) * perKeycode;
    for (int i = 0; i < perKeycode && first + i < keysymCount; ++i) {
      if (first >= 0 && keysyms[first + i] != 0) result.push_back(keysyms[first + i]);
    }
    return result;
  };
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modifierMap.get());
  const int perModifier = modifierMap->keycodes_per_modifier;
  for (int row = 0; row < 8; ++row) {
    if (row == kLockRow) continue;
    for (int i = 0; i < perModifier; ++i) {
      std::uint8_t keycode = codes[row * perModifier + i];
      if (keycode == 0) continue;
      auto syms = keysymsOf(keycode);
      if (std::ranges::any_of(syms, isLockKeysym)) continue;
      snapshot.modifiers.push_back({keycode, row, syms.empty() ? 0u : syms.front()});
    }
  }
  return snapshot;
}

// The key to press for a modifier row: the usual left-hand key when the map
// has it there, else any key of the row.
std::optional<std::uint8_t> keyForRow(const KeyboardSnapshot& snapshot, int row,
                                      xcb_keysym_t preferred) {
  std::optional<std::uint8_t> any;
  for (const ModifierKey& key : snapshot.modifiers) {
    if (key.row != row) continue;
    if (key.firstKeysym == preferred) return key.keycode;
    if (!any) any = key.keycode;
  }
  return any;
}

void erase(std::vector<std::uint8_t>& keys, std::uint8_t key) { std::erase(keys, key); }
bool contains(const std::vector<std::uint8_t>& keys, std::uint8_t key) {
  return std::ranges::find(keys, key) != keys.end();
}

}  // namespace

struct X11KeyboardEventPoster::Connection {
  XcbConnection connection;
  // Set when the server lacks XTEST: the connection is kept so as not to
  // reconnect for every question, and the reason stays the answer.
  std::optional<std::string> unusable;
};

X11KeyboardEventPoster::X11KeyboardEventPoster(std::optional<std::string> displayName)
    : displayName_(std::move(displayName)) {}

X11KeyboardEventPoster::~X11KeyboardEventPoster() {
  // A chord left open (a key-down whose key-up never came) is closed, so the
  // server is not left with keys held down for a process that is gone.
  std::lock_guard lock(mutex_);
  if (!connection_ || connection_->unusable) return;
  xcb_connection_t* c = connection_->connection.get();
  if (xcb_connection_has_error(c)) return;
  for (std::uint8_t key : keysDown_) xcb_test_fake_input(c, XCB_KEY_RELEASE, key, 0, 0, 0, 0, 0);
  for (auto it = modifiersPressed_.rbegin(); it != modifiersPressed_.rend(); ++it) {
    xcb_test_fake_input(c, XCB_KEY_RELEASE, *it, 0, 0, 0, 0, 0);
  }
  for (std::uint8_t key : modifiersReleased_) {
    xcb_test_fake_input(c, XCB_KEY_PRESS, key, 0, 0, 0, 0, 0);
  }
  xcb_flush(c);
}

std::optional<KeyboardEvent> X11KeyboardEventPoster::createKeyboardEvent(CGKeyCode keyCode,
                                                                          bool keyDown) {
  if (!evdevCodeForVirtualKey(keyCode)) return std::nullopt;
  KeyboardEvent event;
  event.keyCode = keyCode;
  event.keyDown = keyDown;
  return event;
}

std::expected<void, std::string> X11KeyboardEventPoster::ensureConnected() {
  if (connection_ && !xcb_connection_has_error(connection_->connection.get())) {
    if (connection_->unusable) return std::unexpected(*connection_->unusable);
    return {};
  }
  // A lost connection takes this poster's chord state with it: the server
  // forgot those keys when the connection closed.
  connection_.reset();
  keysDown_.clear();
  modifiersPressed_.clear();
  modifiersReleased_.clear();

  auto connected = connectToDisplay(displayName_);
  if (!connected) return std::unexpected(connected.error());
  auto fresh = std::make_unique<Connection>();
  fresh->connection = std::move(*connected);
  const xcb_query_extension_reply_t* xtest =
      xcb_get_extension_data(fresh->connection.get(), &xcb_test_id);
  if (!xtest || !xtest->present) {
    fresh->unusable = "the X server of display \"" +
                      effectiveDisplayName(displayName_).value_or("") +
                      "\" has no XTEST extension";
  }
  connection_ = std::move(fresh);
  if (connection_->unusable) return std::unexpected(*connection_->unusable);
  return {};
}

std::expected<void, std::string> X11KeyboardEventPoster::postingAvailability() {
  std::lock_guard lock(mutex_);
  return ensureConnected();
}

void X11KeyboardEventPoster::logOnce(const std::string& line) {
  if (std::ranges::find(logged_, line) != logged_.end()) return;
  logged_.push_back(line);
  log(line);
}

void X11KeyboardEventPoster::post(const KeyboardEvent& event) {
  auto evdev = evdevCodeForVirtualKey(event.keyCode);
  if (!evdev) return;
  std::lock_guard lock(mutex_);
  if (auto ready = ensureConnected(); !ready) {
    logOnce("Keyboard events: cannot post: " + ready.error());
    return;
  }
  xcb_connection_t* c = connection_->connection.get();
  auto snapshot = takeSnapshot(c);
  if (!snapshot) {
    logOnce("Keyboard events: cannot read the keyboard state of the X server");
    return;
  }
  auto fake = [&](std::uint8_t type, std::uint8_t keycode) {
    xcb_test_fake_input(c, type, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    snapshot->down.set(keycode, type == XCB_KEY_PRESS);
  };

  const PostedModifiers wanted = modifiersForFlags(event.flags);
  std::array<bool, 8> wantedRows{};
  wantedRows[kShiftRow] = wanted.shift;
  wantedRows[kControlRow] = wanted.control;
  wantedRows[kMod1Row] = wanted.alt;

  // Held modifiers that the event does not ask for go up first.
  std::array<bool, 8> heldRows{};
  for (const ModifierKey& key : snapshot->modifiers) {
    if (!snapshot->down.test(key.keycode)) continue;
    if (wantedRows[key.row]) {
      heldRows[key.row] = true;
      continue;
    }
    fake(XCB_KEY_RELEASE, key.keycode);
    if (contains(modifiersPressed_, key.keycode)) {
      erase(modifiersPressed_, key.keycode);
    } else if (!contains(modifiersReleased_, key.keycode)) {
      modifiersReleased_.push_back(key.keycode);
    }
  }
  // Then the asked-for modifiers that nothing holds yet go down.
  struct Modifier {
    int row;
    xcb_keysym_t preferred;
    const char* name;
  };
  constexpr std::array<Modifier, 3> kModifiers{{{kShiftRow, XKB_KEY_Shift_L, "Shift"},
                                                {kControlRow, XKB_KEY_Control_L, "Control"},
                                                {kMod1Row, XKB_KEY_Alt_L, "Alt"}}};
  for (auto [row, preferred, name] : kModifiers) {
    if (!wantedRows[row] || heldRows[row]) continue;
    auto key = keyForRow(*snapshot, row, preferred);
    if (!key) {
      logOnce(std::string("Keyboard events: the keyboard map of the X server has no ") + name +
              " key; events are posted without it");
      continue;
    }
    fake(XCB_KEY_PRESS, *key);
    modifiersPressed_.push_back(*key);
  }

  const auto keycode = static_cast<std::uint8_t>(*evdev + kXKeyCodeOffset);
  fake(event.keyDown ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode);
  if (event.keyDown) {
    if (!contains(keysDown_, keycode)) keysDown_.push_back(keycode);
  } else {
    erase(keysDown_, keycode);
  }

  // The chord is over when its last key is up: the user's modifiers return.
  if (keysDown_.empty()) {
    for (auto it = modifiersPressed_.rbegin(); it != modifiersPressed_.rend(); ++it) {
      fake(XCB_KEY_RELEASE, *it);
    }
    for (std::uint8_t key : modifiersReleased_) fake(XCB_KEY_PRESS, key);
    modifiersPressed_.clear();
    modifiersReleased_.clear();
  }

  // Posting is synchronous: the server has handled the events on return.
  XcbReply<xcb_get_input_focus_reply_t> sync(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  // This connection selects no events; what arrives are the errors of
  // requests nobody checks (a key the server's range lacks), which would
  // otherwise pile up in the queue.
  while (XcbReply<xcb_generic_event_t> queued{xcb_poll_for_queued_event(c)}) {
  }
}

}  // namespace platform::linux_input

namespace platform {
namespace {

class NoKeyboardEvents final : public KeyboardEventPoster {
 public:
  std::optional<KeyboardEvent> createKeyboardEvent(CGKeyCode, bool) override {
    return std::nullopt;
  }
  void post(const KeyboardEvent&) override {}
};

detail::BackendSlot<KeyboardEventPoster> slot;

}  // namespace

std::shared_ptr<KeyboardEventPoster> keyboardEventPoster() { return slot.get<NoKeyboardEvents>(); }
void setKeyboardEventPoster(std::shared_ptr<KeyboardEventPoster> poster) {
  slot.set(std::move(poster));
}

}  // namespace platform
