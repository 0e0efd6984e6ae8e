#include "KeyboardEvents.h"

#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChordKey.h"
#include "KeyPositions.h"
#include "X11Connection.h"
#include "XkbHandles.h"
#include "platform/DispatchQueue.h"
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

// The keys that act as modifiers in the keyboard map. Lock keys (those
// whose first symbol is a lock) are left out: releasing and pressing them
// again would toggle a lock rather than restore a state. None when the
// server does not answer (within the patience of replies).
std::optional<std::vector<ModifierKey>> readModifierKeys(xcb_connection_t* c,
                                                         PatientReplies& replies) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto modifierCookie = xcb_get_modifier_mapping(c);
  auto mappingCookie = xcb_get_keyboard_mapping(
      c, setup->min_keycode,
      static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1));
  auto modifierMap = replies.take<xcb_get_modifier_mapping_reply_t>(c, modifierCookie);
  auto mapping = replies.take<xcb_get_keyboard_mapping_reply_t>(c, mappingCookie);
  if (!modifierMap || !mapping) return std::nullopt;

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
  std::vector<ModifierKey> modifiers;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modifierMap.get());
  const int perModifier = modifierMap->keycodes_per_modifier;
  for (int row = 0; row < 8; ++row) {
    if (row == kLockRow) continue;
    for (int i = 0; i < perModifier; ++i) {
      std::uint8_t keycode = codes[row * perModifier + i];
      if (keycode == 0) continue;
      auto syms = keysymsOf(keycode);
      // What the key does pressed alone: a Shift key with Caps Lock at its
      // second level (shift:both_capslock) is a Shift key.
      if (!syms.empty() && isLockKeysym(syms.front())) continue;
      modifiers.push_back({keycode, row, syms.empty() ? 0u : syms.front()});
    }
  }
  return modifiers;
}

// What a batch of events knows of the keyboard: its modifier keys, the keys
// down (kept up to date with the events the batch sends) and the layout state.
struct KeyboardSnapshot {
  const std::vector<ModifierKey>* modifiers = nullptr;
  std::bitset<256> down;
  XcbReply<xcb_xkb_get_state_reply_t> state;
};

// The requests of a snapshot, sent and not yet answered.
struct SnapshotRequests {
  xcb_query_keymap_cookie_t keys;
  xcb_xkb_get_state_cookie_t state;
};

// How long a snapshot asked for ahead of a post stands for the keyboard: a
// post that comes later asks again, so that what the user pressed meanwhile
// is seen. A paste's hint comes one lookup of the focused window (a round
// trip) before its post, far less than this.
constexpr std::chrono::milliseconds kEarlySnapshotLifetime{50};

// The parts of the keyboard state whose change, between a snapshot asked
// for ahead and its post, makes the snapshot stale: a modifier key pressed
// (the first one of its modifier changes the base modifiers) and the layout
// group switched.
constexpr std::uint16_t kSnapshotStateParts =
    XCB_XKB_STATE_PART_MODIFIER_BASE | XCB_XKB_STATE_PART_GROUP_BASE |
    XCB_XKB_STATE_PART_GROUP_LATCH | XCB_XKB_STATE_PART_GROUP_LOCK;

// Whether a sequence number is the given one or a later one, across the
// wrap of the 32-bit count.
bool atOrAfter(std::uint32_t sequence, std::uint32_t reference) {
  return static_cast<std::int32_t>(sequence - reference) >= 0;
}

// A modifier a chord may ask for: its row, the key pressed for it where the
// map has one, its name for messages and the name xkbcommon gives it.
struct Modifier {
  int row;
  xcb_keysym_t preferred;
  const char* name;
  const char* xkbName;
};
constexpr std::array<Modifier, 3> kModifiers{
    {{kShiftRow, XKB_KEY_Shift_L, "Shift", XKB_MOD_NAME_SHIFT},
     {kControlRow, XKB_KEY_Control_L, "Control", XKB_MOD_NAME_CTRL},
     {kMod1Row, XKB_KEY_Alt_L, "Alt", XKB_MOD_NAME_ALT}}};

// The keys of a modifier's row, the usual left-hand one first.
std::vector<std::uint8_t> keysFor(const KeyboardSnapshot& snapshot, const Modifier& modifier) {
  std::vector<std::uint8_t> keys;
  for (const ModifierKey& key : *snapshot.modifiers) {
    if (key.row != modifier.row) continue;
    if (key.firstKeysym == modifier.preferred) {
      keys.insert(keys.begin(), key.keycode);
    } else {
      keys.push_back(key.keycode);
    }
  }
  return keys;
}

// The modifier keys to press, in order, for the modifiers toPress, so that
// each key sets its modifier in the chord's state. A key may do something
// else at the level the modifiers already down select: with
// grp:lctrl_lshift_toggle, the left Control key switches the layout group
// while Shift is down, and sets no Control. So each press is tried on a
// state of the keymap (the chord's group, the held modifiers heldRows),
// the preferred key of a row first, the rows in the usual order first:
// no question to the server. None when no order of the keys works.
std::optional<std::vector<std::uint8_t>> planModifierPresses(xkb_keymap* keymap,
                                                             const KeyboardSnapshot& snapshot,
                                                             std::span<const Modifier> toPress,
                                                             const std::array<bool, 8>& heldRows) {
  const xcb_xkb_get_state_reply_t& server = *snapshot.state;
  xkb_mod_mask_t held = 0;
  for (const Modifier& modifier : kModifiers) {
    if (heldRows[modifier.row]) held |= modifierMask(keymap, {modifier.xkbName});
  }
  std::vector<std::uint8_t> pressed;
  using State = std::unique_ptr<xkb_state, StateUnref>;
  // The chord's state with the keys accepted so far down.
  auto replay = [&] {
    State state(xkb_state_new(keymap));
    if (!state) return state;
    xkb_state_update_mask(state.get(), held, server.latchedMods, server.lockedMods,
                          static_cast<xkb_layout_index_t>(server.baseGroup),
                          static_cast<xkb_layout_index_t>(server.latchedGroup), server.lockedGroup);
    for (std::uint8_t key : pressed) xkb_state_update_key(state.get(), key, XKB_KEY_DOWN);
    return state;
  };
  std::vector<std::size_t> order(toPress.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  do {
    pressed.clear();
    State state = replay();
    if (!state) return std::nullopt;
    for (std::size_t index : order) {
      const Modifier& modifier = toPress[index];
      const xkb_mod_index_t mod = xkb_keymap_mod_get_index(keymap, modifier.xkbName);
      auto sets = [&](std::uint8_t key) {
        const xkb_layout_index_t layout =
            xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE);
        xkb_state_update_key(state.get(), key, XKB_KEY_DOWN);
        const bool set =
            xkb_state_mod_index_is_active(state.get(), mod, XKB_STATE_MODS_DEPRESSED) > 0 &&
            xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE) == layout;
        // A key tried in vain may have changed the state for good (a
        // group lock): the next try starts again from the keys accepted.
        if (!set) state = replay();
        return set;
      };
      std::optional<std::uint8_t> chosen;
      for (std::uint8_t key : keysFor(snapshot, modifier)) {
        if (sets(key)) {
          chosen = key;
          break;
        }
        if (!state) return std::nullopt;
      }
      if (!chosen) break;
      pressed.push_back(*chosen);
    }
    if (pressed.size() == toPress.size()) return pressed;
  } while (std::ranges::next_permutation(order).found);
  return std::nullopt;
}

// The keyboard as a chord found it when it let go of the first of the
// user's keys, and as the server has it once the chord let go of them.
struct UserKeyboard {
  xcb_xkb_get_state_reply_t state;
  std::optional<xcb_xkb_get_state_reply_t> released;
};

// The user's keys that a chord let go to press again, in order, and the
// modifier locks to set first, where the keys' release ended a lock.
struct UserPresses {
  std::vector<std::uint8_t> keys;
  std::optional<std::uint8_t> locks;
};

// Which of the user's keys that a chord let go to press again, in order,
// so that the keyboard is as the chord found it. A key pressed while another
// is down may have locked something when the user pressed it (the second
// Shift key is Caps Lock with shift:both_capslock; Alt and Shift switch the
// group with grp:alt_shift_toggle), and set no modifier: pressed again it
// would lock once more, or unlock when the user lets it go. Such a key stays
// up. Each order of each choice of the keys, the most keys first, is tried
// on a state of the keymap, starting from the server's once the keys were
// let go (lockedGroup: the user's group lock, which the chord put back): the
// first whose presses give the modifiers and group then in force and change
// no lock, and whose release changes the locks as the chord's did; else the
// first that changes no lock. A lock that the chord's release of a key
// ended (a Shift key ends Shift Lock) is set again where the keys pressed
// again give it back as before and end it when the user lets them go.
UserPresses planUserPresses(xkb_keymap* keymap, const UserKeyboard& user,
                            xkb_layout_index_t lockedGroup, const std::vector<std::uint8_t>& keys) {
  // The orders grow as the factorial; beyond a hand's count of keys, the
  // keys go down again as they came.
  if (keys.size() > 6 || !user.released) return {keys, std::nullopt};
  const xcb_xkb_get_state_reply_t& before = user.state;
  const xcb_xkb_get_state_reply_t& released = *user.released;
  using State = std::unique_ptr<xkb_state, StateUnref>;
  using Locks = std::pair<xkb_mod_mask_t, xkb_layout_index_t>;
  auto locks = [](xkb_state* state) {
    return Locks(xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED) & 0xFF,
                 xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_LOCKED));
  };
  const Locks afterRelease{released.lockedMods, lockedGroup};
  const auto depressedAndLocked =
      static_cast<xkb_state_component>(XKB_STATE_MODS_DEPRESSED | XKB_STATE_MODS_LOCKED);
  // The user's latches are left out: the chord's key used them up.
  const xkb_mod_mask_t userMods = (before.baseMods | before.lockedMods) & 0xFF;
  // The modifier locks the keys are pressed with.
  std::uint8_t lockedMods = released.lockedMods;
  // The keys of order pressed on the state the chord left; none when a
  // press changes a lock.
  auto press = [&](const std::vector<std::uint8_t>& order) {
    State state(xkb_state_new(keymap));
    if (!state) return state;
    xkb_state_update_mask(state.get(), released.baseMods, released.latchedMods, lockedMods,
                          static_cast<xkb_layout_index_t>(released.baseGroup),
                          static_cast<xkb_layout_index_t>(released.latchedGroup), lockedGroup);
    for (std::uint8_t key : order) {
      xkb_state_update_key(state.get(), key, XKB_KEY_DOWN);
      if (locks(state.get()) != Locks{lockedMods, lockedGroup}) return State{};
    }
    return state;
  };
  // The given order is the first tried: where nothing locks, it is the one.
  std::vector<std::uint8_t> order;
  std::optional<std::vector<std::uint8_t>> keepsLocks;
  std::vector<bool> used(keys.size());
  auto search = [&](auto& self, std::size_t length) -> bool {
    if (order.size() == length) {
      State state = press(order);
      if (!state) return false;
      const bool same =
          (xkb_state_serialize_mods(state.get(), depressedAndLocked) & 0xFF) == userMods &&
          xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE) == before.group;
      for (auto it = order.rbegin(); it != order.rend(); ++it) {
        xkb_state_update_key(state.get(), *it, XKB_KEY_UP);
      }
      if (locks(state.get()) != afterRelease) return false;
      if (!keepsLocks) keepsLocks = order;
      return same;
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (used[i]) continue;
      order.push_back(keys[i]);
      used[i] = true;
      if (press(order) && self(self, length)) return true;
      used[i] = false;
      order.pop_back();
    }
    return false;
  };
  auto found = [&] {
    for (std::size_t length = keys.size(); length > 0; --length) {
      if (search(search, length)) return true;
    }
    return false;
  };
  if (before.lockedMods != released.lockedMods) {
    lockedMods = before.lockedMods;
    if (found()) return {order, lockedMods};
    lockedMods = released.lockedMods;
    keepsLocks.reset();
  }
  if (found()) return {order, std::nullopt};
  return {keepsLocks.value_or(std::vector<std::uint8_t>{}), std::nullopt};
}

bool holdsModifier(const KeyboardSnapshot& snapshot) {
  return std::ranges::any_of(*snapshot.modifiers,
                             [&](const ModifierKey& key) { return snapshot.down.test(key.keycode); });
}

void erase(std::vector<std::uint8_t>& keys, std::uint8_t key) { std::erase(keys, key); }
bool contains(const std::vector<std::uint8_t>& keys, std::uint8_t key) {
  return std::ranges::find(keys, key) != keys.end();
}

// How long a spare key code stays mapped after its chord: toolkits fetch a
// changed keyboard map when they handle the key event, which may be a while
// after the server delivered it, and must still find the symbol there.
constexpr std::chrono::seconds kSpareKeycodeHold{2};
// At the process's end: how long a post of another thread is waited for, and
// the server's answer before the spare key code is given back.
constexpr std::chrono::milliseconds kExitLockWait{100};
constexpr std::chrono::milliseconds kExitPatience{250};

constexpr const char* kNoKeymap = "the keyboard map of the X server cannot be read";

std::string noKeyFor(const KeyboardEvent& event) {
  return "no key has the virtual key code " + std::to_string(event.keyCode);
}

std::string utf16Description(const std::u16string& text) {
  std::string result;
  for (char16_t unit : text) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(unit));
    if (!result.empty()) result += ' ';
    result += buffer;
  }
  return result;
}

}  // namespace

struct X11KeyboardEventPoster::Impl : std::enable_shared_from_this<Impl> {
  struct Connection {
    XkbConnection xkb;
    PatientReplies replies;
    std::unique_ptr<xkb_context, ContextUnref> context;
    // Set when the server lacks XTEST: the connection is kept so as not to
    // reconnect for every question, and the reason stays the answer.
    std::optional<std::string> unusable;
    // Whether the server sends this connection a notice whenever the
    // keyboard map changes; only then is the map kept between chords.
    bool noticesSelected = false;
    // The keyboard map as last read, kept until a notice says it changed:
    // reading and compiling it is most of what a chord would cost.
    std::unique_ptr<xkb_keymap, KeymapUnref> keymap;
    std::optional<std::vector<ModifierKey>> modifierKeys;
    // A snapshot asked for ahead of the next post, and when. From then until
    // the post, the server sends a notice when the modifiers or the layout
    // group change; one that left the server after the snapshot's first
    // request (earlySequence) marks the snapshot stale.
    std::optional<SnapshotRequests> early;
    std::chrono::steady_clock::time_point earlyAskedAt;
    std::uint32_t earlySequence = 0;
    bool stateNoticesSelected = false;
    bool earlyStale = false;
  };
  // A spare key code mapped to a symbol for chords, emptied once the last
  // chord that used it is kSpareKeycodeHold old. keymapReads counts the
  // keymaps read before it was mapped: one read since shows the mapping.
  struct Spare {
    std::uint8_t keycode;
    xkb_keysym_t keysym;
    std::uint64_t generation;
    std::uint64_t keymapReads;
    // The end of the last chord typed on it.
    std::chrono::steady_clock::time_point lastChord{};
    // Its release has found the server stopped (said once).
    bool releaseWaits = false;
  };

  explicit Impl(std::optional<std::string> name) : displayName(std::move(name)) {}
  ~Impl();

  // With askServer, what the server has sent is read first, so that one
  // that closed the connection shows; without, the next question shows it.
  std::expected<void, std::string> ensureConnected(bool askServer = true);
  std::expected<void, std::string> postEvents(std::span<const KeyboardEvent> events);
  std::expected<void, std::string> postOne(const KeyboardEvent& event,
                                           KeyboardSnapshot& snapshot);
  // While the server has stopped answering: the key-ups among events of keys
  // this poster pressed are sent all the same (they need no answer), and
  // the chord they end is closed, so that its keys do not stay held once
  // the server answers again.
  void releaseWhileStalled(std::span<const KeyboardEvent> events);
  SnapshotRequests askForSnapshot();
  std::optional<KeyboardSnapshot> takeSnapshot(SnapshotRequests requests);
  std::optional<KeyboardSnapshot> takeSnapshot() {
    const SnapshotRequests requests = askForSnapshot();
    flushAndWatchBriefly(xcb());
    return takeSnapshot(requests);
  }
  // The snapshot asked for ahead, when it is recent; else a new one. A new
  // one after an early snapshot that showed modifier keys held lets go of
  // those whose rows the post's first event does not want (wanted).
  std::optional<KeyboardSnapshot> takeRecentSnapshot(const PostedModifiers& wanted);
  // A new snapshot whose requests let go of the user's keys and read the
  // state after, all in its one round trip; the keys that were down are the
  // user's keys the chord let go.
  std::optional<KeyboardSnapshot> takeSnapshotReleasing(const std::vector<std::uint8_t>& keys);
  void askForEarlySnapshot();
  void discardEarlySnapshot();
  void endStateNotices();
  // Reads the notices that have arrived (fromSocket: also those not read
  // from the connection yet, without waiting); a changed keyboard map is
  // read again when next needed, and a changed state marks the early
  // snapshot stale.
  void readNotices(bool fromSocket = false);
  // The keyboard map as cached, read and compiled first when there is none;
  // null when it cannot be read.
  xkb_keymap* currentKeymap();
  std::expected<std::uint8_t, std::string> prepareChord(const KeyboardEvent& event,
                                                        const PostedModifiers& modifiers,
                                                        std::uint8_t positional,
                                                        KeyboardSnapshot& snapshot);
  std::expected<void, std::string> makeLayoutEffective(xkb_layout_index_t layout,
                                                       KeyboardSnapshot& snapshot,
                                                       xkb_layout_index_t layouts);
  std::expected<void, std::string> mapSpare(std::uint8_t keycode, xkb_keysym_t keysym);
  // Latches exactly the modifiers of mask; answers the user's latches before.
  std::expected<std::uint8_t, std::string> latchForNextKey(std::uint8_t mask,
                                                           const std::string& names);
  void restoreLayout();
  // Ends the chord's hold on the user's keyboard: the user's layout is put
  // back, and the user's keys that the chord let go are answered, to be
  // pressed again in that order.
  std::vector<std::uint8_t> restoreUserKeyboard();
  void scheduleSpareRelease();
  // Empties the spare key code after the hold, or, while the server has
  // stopped answering, tries again as long after.
  void releaseSpareLater();
  // Empties the spare key code where it still has its chord's symbol, and
  // forgets it; false (and kept) when its mapping could not be read for a
  // server that has stopped answering.
  bool unmapSpare(std::chrono::milliseconds patience = PatientReplies::kPatience);
  // At the process's end: the spare key code, once its chord's moment is
  // over, is given back, in a bounded time.
  void giveBackSpareAtExit();
  void forgetServerState();
  xcb_connection_t* xcb() const { return connection->xkb.connection.get(); }
  xcb_xkb_device_spec_t device() const {
    return static_cast<xcb_xkb_device_spec_t>(connection->xkb.keyboardDeviceId);
  }

  const std::optional<std::string> displayName;
  std::mutex mutex;
  std::unique_ptr<Connection> connection;
  // Keys pressed through this poster that are still down, the modifier keys
  // it pressed for their chord, and the user's modifier keys it released.
  std::vector<std::uint8_t> keysDown;
  std::vector<std::uint8_t> modifiersPressed;
  std::vector<std::uint8_t> modifiersReleased;
  // The keyboard as the chord found it when it let go of the user's first key.
  std::optional<UserKeyboard> userKeyboard;
  // The X key code each virtual key went down on, for its key-up.
  std::map<CGKeyCode, std::uint8_t> chordKeys;
  // The user's locked layout group while a chord has another one in force.
  std::optional<std::uint8_t> userLockedGroup;
  std::optional<Spare> spare;
  std::uint64_t spareGeneration = 0;
  std::uint64_t keymapReads = 0;
};

X11KeyboardEventPoster::Impl::~Impl() {
  // A chord left open (a key-down whose key-up never came) is closed, so the
  // server is not left with keys held down, another layout in force or a
  // key mapped for a process that is gone.
  if (!connection || connection->unusable) return;
  xcb_connection_t* c = xcb();
  if (xcb_connection_has_error(c)) return;
  for (std::uint8_t key : keysDown) xcb_test_fake_input(c, XCB_KEY_RELEASE, key, 0, 0, 0, 0, 0);
  for (auto it = modifiersPressed.rbegin(); it != modifiersPressed.rend(); ++it) {
    xcb_test_fake_input(c, XCB_KEY_RELEASE, *it, 0, 0, 0, 0, 0);
  }
  for (std::uint8_t key : restoreUserKeyboard()) {
    xcb_test_fake_input(c, XCB_KEY_PRESS, key, 0, 0, 0, 0, 0);
  }
  unmapSpare();
  xcb_flush(c);
}

void X11KeyboardEventPoster::Impl::forgetServerState() {
  // The server forgot this client's keys, layout and mapping with it.
  keysDown.clear();
  modifiersPressed.clear();
  modifiersReleased.clear();
  userKeyboard.reset();
  chordKeys.clear();
  userLockedGroup.reset();
  spare.reset();
}

std::expected<void, std::string> X11KeyboardEventPoster::Impl::ensureConnected(bool askServer) {
  if (connection && !xcb_connection_has_error(xcb())) {
    // A server that went away has closed its end of the connection: reading
    // what has arrived, without waiting, shows it at no round trip's cost.
    // So for one found unusable: another may have taken its display since.
    if (askServer) readNotices(true);
    if (!xcb_connection_has_error(xcb())) {
      if (connection->unusable) return std::unexpected(*connection->unusable);
      if (!connection->replies.answering(xcb())) {
        return std::unexpected(std::string(kServerStopped));
      }
      return {};
    }
  }
  connection.reset();
  forgetServerState();

  auto connected = connectWithXkb(displayName);
  if (!connected) return std::unexpected(connected.error());
  auto fresh = std::make_unique<Connection>();
  fresh->xkb = std::move(*connected);
  fresh->context.reset(xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES));
  const xcb_query_extension_reply_t* xtest =
      xcb_get_extension_data(fresh->xkb.connection.get(), &xcb_test_id);
  if (!xtest || !xtest->present) {
    fresh->unusable = "the X server of display \"" +
                      effectiveDisplayName(displayName).value_or("") + "\" has no XTEST extension";
  } else if (!fresh->context) {
    fresh->unusable = std::string("keyboard maps cannot be read (no xkbcommon context)");
  } else {
    // Without the notices every chord reads the map afresh.
    fresh->noticesSelected = selectKeyboardNotices(fresh->xkb, false).has_value();
  }
  connection = std::move(fresh);
  if (connection->unusable) return std::unexpected(*connection->unusable);
  return {};
}

std::expected<void, std::string> X11KeyboardEventPoster::Impl::makeLayoutEffective(
    xkb_layout_index_t layout, KeyboardSnapshot& snapshot, xkb_layout_index_t layouts) {
  xcb_connection_t* c = xcb();
  const xcb_xkb_get_state_reply_t& state = *snapshot.state;
  // The effective group is the sum of the base, latched and locked ones;
  // the lock is what can be set, so it makes up the difference.
  const long n = layouts > 0 ? layouts : 1;
  const long lock =
      ((static_cast<long>(layout) - state.baseGroup - state.latchedGroup) % n + n) % n;
  if (!userLockedGroup) userLockedGroup = state.lockedGroup;
  XcbReply<xcb_generic_error_t> refused(
      xcb_request_check(c, xcb_xkb_latch_lock_state_checked(
                               c, device(), 0, 0, 1, static_cast<std::uint8_t>(lock), 0, 0, 0)));
  XcbReply<xcb_xkb_get_state_reply_t> now(
      xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, device()), nullptr));
  if (refused || !now || now->group != layout) {
    restoreLayout();
    return std::unexpected("the X server did not switch to layout " + std::to_string(layout + 1) +
                           " for the chord");
  }
  snapshot.state = std::move(now);
  return {};
}

std::expected<std::uint8_t, std::string> X11KeyboardEventPoster::Impl::latchForNextKey(
    std::uint8_t mask, const std::string& names) {
  xcb_connection_t* c = xcb();
  // A latch ends those pending, the user's too (sticky keys), which would
  // otherwise join the chord: they are read in the same round trip, to be
  // latched again after the chord's key.
  const auto beforeCookie = xcb_xkb_get_state(c, device());
  const xcb_void_cookie_t latch = latchModifiers(c, device(), 0xFF, mask, true);
  const auto stateCookie = xcb_xkb_get_state(c, device());
  flushAndWatchBriefly(c);
  XcbReply<xcb_xkb_get_state_reply_t> before(xcb_xkb_get_state_reply(c, beforeCookie, nullptr));
  XcbReply<xcb_generic_error_t> refused(xcb_request_check(c, latch));
  XcbReply<xcb_xkb_get_state_reply_t> now(xcb_xkb_get_state_reply(c, stateCookie, nullptr));
  const std::uint8_t users = before ? before->latchedMods : 0;
  if (!refused && now && now->latchedMods == mask) return users;
  latchModifiers(c, device(), 0xFF, users, false);
  return std::unexpected("the X server did not latch " + names + " for the chord");
}

void X11KeyboardEventPoster::Impl::restoreLayout() {
  if (!userLockedGroup) return;
  xcb_connection_t* c = xcb();
  xcb_xkb_latch_lock_state(c, device(), 0, 0, 1, *userLockedGroup, 0, 0, 0);
  userLockedGroup.reset();
}

std::vector<std::uint8_t> X11KeyboardEventPoster::Impl::restoreUserKeyboard() {
  // First the layout, in which the user's keys are planned.
  const std::optional<std::uint8_t> usersGroupLock = userLockedGroup;
  restoreLayout();
  std::vector<std::uint8_t> keys = std::move(modifiersReleased);
  modifiersReleased.clear();
  // A server that has stopped answering would not give the keymap.
  xkb_keymap* keymap = !userKeyboard || keys.empty()  ? nullptr
                       : connection->replies.stalled() ? connection->keymap.get()
                                                       : currentKeymap();
  if (keymap) {
    const std::uint8_t lockedGroup =
        usersGroupLock.value_or(userKeyboard->released ? userKeyboard->released->lockedGroup : 0);
    UserPresses plan = planUserPresses(keymap, *userKeyboard, lockedGroup, keys);
    if (plan.locks) {
      const auto changed =
          static_cast<std::uint8_t>(*plan.locks ^ userKeyboard->released->lockedMods);
      xcb_xkb_latch_lock_state(xcb(), device(), changed, *plan.locks, 0, 0, 0, 0, 0);
    }
    keys = std::move(plan.keys);
  }
  userKeyboard.reset();
  return keys;
}

std::expected<void, std::string> X11KeyboardEventPoster::Impl::mapSpare(std::uint8_t keycode,
                                                                        xkb_keysym_t keysym) {
  // The chooser saw the key code empty. That is expected of a keymap read
  // before this poster mapped it (a second chord in one batch); a keymap
  // read since means the mapping is gone: a keymap loaded meanwhile emptied
  // it, and it is mapped again.
  if (spare && spare->keycode == keycode && spare->keysym == keysym &&
      spare->keymapReads == keymapReads) {
    spare->generation = ++spareGeneration;
    return {};
  }
  if (spare && spare->keycode == keycode) {
    spare.reset();
  } else {
    unmapSpare();
  }
  xcb_connection_t* c = xcb();
  const xcb_keysym_t keysyms[2] = {xkb_keysym_to_lower(keysym), xkb_keysym_to_upper(keysym)};
  XcbReply<xcb_generic_error_t> refused(
      xcb_request_check(c, xcb_change_keyboard_mapping_checked(c, 1, keycode, 2, keysyms)));
  if (refused) {
    return std::unexpected("the X server refused to map the spare key code " +
                           std::to_string(keycode));
  }
  spare = Spare{keycode, keysym, ++spareGeneration, keymapReads};
  return {};
}

bool X11KeyboardEventPoster::Impl::unmapSpare(std::chrono::milliseconds patience) {
  if (!spare) return true;
  xcb_connection_t* c = xcb();
  // A keymap loaded since (a layout switch) may have put a key of its own
  // there, which stays.
  auto mapping = connection->replies.take<xcb_get_keyboard_mapping_reply_t>(
      c, xcb_get_keyboard_mapping(c, spare->keycode, 1), patience);
  if (!mapping && connection->replies.stalled()) return false;
  const bool stillOurs =
      mapping && mapping->keysyms_per_keycode > 0 &&
      xcb_get_keyboard_mapping_keysyms(mapping.get())[0] == xkb_keysym_to_lower(spare->keysym);
  if (stillOurs) {
    const xcb_keysym_t none[2] = {XCB_NO_SYMBOL, XCB_NO_SYMBOL};
    xcb_change_keyboard_mapping(c, 1, spare->keycode, 2, none);
    xcb_flush(c);
  }
  spare.reset();
  return true;
}

void X11KeyboardEventPoster::Impl::scheduleSpareRelease() {
  if (!spare) return;
  spare->lastChord = std::chrono::steady_clock::now();
  releaseSpareLater();
}

void X11KeyboardEventPoster::Impl::releaseSpareLater() {
  std::weak_ptr<Impl> weak = weak_from_this();
  const std::uint64_t generation = spare->generation;
  DispatchQueue::global().asyncAfter(kSpareKeycodeHold, [weak, generation] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mutex);
    if (!self->spare || self->spare->generation != generation || !self->keysDown.empty()) return;
    if (!self->connection || xcb_connection_has_error(self->xcb())) return;
    // A server that has stopped answering is asked again a while later: the
    // key code stays the chord's until its mapping has been read.
    if (!self->connection->replies.answering(self->xcb()) || !self->unmapSpare()) {
      if (!std::exchange(self->spare->releaseWaits, true)) {
        log("Keyboard events: " + std::string(kServerStopped) + "; the spare key code " +
            std::to_string(self->spare->keycode) + " is emptied once it answers");
      }
      self->releaseSpareLater();
      return;
    }
    self->connection->replies.take<xcb_get_input_focus_reply_t>(
        self->xcb(), xcb_get_input_focus(self->xcb()));
  });
}

void X11KeyboardEventPoster::Impl::giveBackSpareAtExit() {
  // A post of another thread is waited for a moment, no more. The lock is
  // kept until the process is gone: a post waiting for it would otherwise
  // map the key code again once it is given back.
  const auto given = std::chrono::steady_clock::now() + kExitLockWait;
  while (!mutex.try_lock()) {
    if (std::chrono::steady_clock::now() > given) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!spare || !connection || connection->unusable || xcb_connection_has_error(xcb())) return;
  // A server that went away has closed the connection: that shows without
  // waiting, and there is nothing to give back.
  readNotices(true);
  if (xcb_connection_has_error(xcb()) || !connection->replies.answering(xcb())) return;
  // The window that got the last chord reads the changed map as it handles
  // the key, which may be a while: the moment kept for that passes first.
  std::this_thread::sleep_until(spare->lastChord + kSpareKeycodeHold);
  unmapSpare(kExitPatience);
}

std::expected<std::uint8_t, std::string> X11KeyboardEventPoster::Impl::prepareChord(
    const KeyboardEvent& event, const PostedModifiers& modifiers, std::uint8_t positional,
    KeyboardSnapshot& snapshot) {
  const std::string what = "the character " + utf16Description(event.unicodeString);
  if (event.unicodeString.size() != 1) return std::unexpected(what + " is not one key's");
  const xkb_keysym_t keysym = xkb_utf32_to_keysym(event.unicodeString.front());
  if (keysym == XKB_KEY_NoSymbol) return std::unexpected(what + " has no key symbol");

  xcb_connection_t* c = xcb();
  xkb_keymap* keymap = currentKeymap();
  if (!keymap) return std::unexpected(std::string(kNoKeymap));
  const xcb_xkb_get_state_reply_t& state = *snapshot.state;
  ChordKeyRequest request;
  request.keysym = keysym;
  request.modifiers = modifierMask(
      keymap, {modifiers.shift ? XKB_MOD_NAME_SHIFT : "",
               modifiers.control ? XKB_MOD_NAME_CTRL : "", modifiers.alt ? XKB_MOD_NAME_ALT : ""});
  request.activeLayout = state.group;
  request.preferredKeycode = positional;
  request.highestUsableKeycode = xcb_get_setup(c)->max_keycode;
  auto chosen = chooseChordKey(keymap, request);
  if (!chosen) return std::unexpected(chosen.error());
  const auto keycode = static_cast<std::uint8_t>(chosen->keycode);
  switch (chosen->kind) {
    case ChordKey::Kind::activeLayout:
      // A spare key code still mapped from an earlier chord is in use again.
      if (spare && spare->keycode == keycode) spare->generation = ++spareGeneration;
      break;
    case ChordKey::Kind::otherLayout:
      if (auto switched =
              makeLayoutEffective(chosen->layout, snapshot, xkb_keymap_num_layouts(keymap));
          !switched) {
        return std::unexpected(switched.error());
      }
      break;
    case ChordKey::Kind::spareKeycode:
      if (auto mapped = mapSpare(keycode, keysym); !mapped) return std::unexpected(mapped.error());
      break;
  }
  return keycode;
}

xkb_keymap* X11KeyboardEventPoster::Impl::currentKeymap() {
  auto& keymap = connection->keymap;
  if (!keymap) {
    keymap.reset(xkb_x11_keymap_new_from_device(connection->context.get(), xcb(),
                                                connection->xkb.keyboardDeviceId,
                                                XKB_KEYMAP_COMPILE_NO_FLAGS));
    ++keymapReads;
  }
  return keymap.get();
}

void X11KeyboardEventPoster::Impl::readNotices(bool fromSocket) {
  xcb_connection_t* c = xcb();
  bool changed = !connection->noticesSelected;
  // Besides the notices, what arrives are the errors of requests nobody
  // checks (a key the server's range lacks), which would otherwise pile up.
  while (XcbReply<xcb_generic_event_t> queued{fromSocket ? xcb_poll_for_event(c)
                                                         : xcb_poll_for_queued_event(c)}) {
    if ((queued->response_type & 0x7F) != connection->xkb.firstXkbEvent) continue;
    // The XKB notices share one event type and name their kind after it.
    const auto* notice = reinterpret_cast<const xcb_xkb_state_notify_event_t*>(queued.get());
    if (notice->xkbType != XCB_XKB_STATE_NOTIFY) {
      changed = true;
    } else if (atOrAfter(queued->full_sequence, connection->earlySequence)) {
      connection->earlyStale = true;
    }
  }
  if (changed) {
    connection->keymap.reset();
    connection->modifierKeys.reset();
  }
}

SnapshotRequests X11KeyboardEventPoster::Impl::askForSnapshot() {
  xcb_connection_t* c = xcb();
  return {xcb_query_keymap(c), xcb_xkb_get_state(c, device())};
}

void X11KeyboardEventPoster::Impl::askForEarlySnapshot() {
  if (!connection || connection->unusable || xcb_connection_has_error(xcb()) ||
      connection->replies.stalled()) {
    return;
  }
  // A server that refused the notices may not send those of the state
  // either: its posts read the keyboard then.
  if (!connection->noticesSelected) return;
  discardEarlySnapshot();
  // Asked for before the snapshot: a change the snapshot's answers miss
  // comes as a notice.
  if (!connection->stateNoticesSelected) {
    selectStateNotices(connection->xkb, kSnapshotStateParts);
    connection->stateNoticesSelected = true;
  }
  connection->early = askForSnapshot();
  connection->earlySequence = connection->early->keys.sequence;
  connection->earlyStale = false;
  connection->earlyAskedAt = std::chrono::steady_clock::now();
  xcb_flush(xcb());
}

void X11KeyboardEventPoster::Impl::discardEarlySnapshot() {
  if (!connection->early) return;
  xcb_discard_reply(xcb(), connection->early->keys.sequence);
  xcb_discard_reply(xcb(), connection->early->state.sequence);
  connection->early.reset();
}

void X11KeyboardEventPoster::Impl::endStateNotices() {
  if (!connection->stateNoticesSelected) return;
  // Goes out with the post's requests, ahead of its keys, whose own changes
  // of the state are not wanted; nor is the user's typing until the next
  // hint, which would pile up unread.
  selectStateNotices(connection->xkb, 0);
  connection->stateNoticesSelected = false;
}

std::optional<KeyboardSnapshot> X11KeyboardEventPoster::Impl::takeRecentSnapshot(
    const PostedModifiers& wanted) {
  if (connection->early &&
      std::chrono::steady_clock::now() - connection->earlyAskedAt < kEarlySnapshotLifetime) {
    const SnapshotRequests requests = *connection->early;
    connection->early.reset();
    // What the server has sent by now is read first: the notices of what
    // changed since the snapshot, and most likely its answers with them.
    readNotices(true);
    auto snapshot = takeSnapshot(requests);
    endStateNotices();
    // A modifier held then may have been let go since: the chord would lift
    // it for itself and press it again after, where nobody lets it go. A
    // modifier pressed since would stay in the chord, and a group switched
    // since would be undone by it. So the keyboard is read again unless no
    // modifier was held and no notice came.
    if (!snapshot || (!holdsModifier(*snapshot) && !connection->earlyStale)) return snapshot;
    // The keys held then go up with the new snapshot's requests, where this
    // post begins a chord: the chord needs the state with them up, and gets
    // it without a round trip of its own.
    if (keysDown.empty() && modifiersPressed.empty() && modifiersReleased.empty()) {
      std::array<bool, 8> wantedRows{};
      wantedRows[kShiftRow] = wanted.shift;
      wantedRows[kControlRow] = wanted.control;
      wantedRows[kMod1Row] = wanted.alt;
      std::vector<std::uint8_t> held;
      for (const ModifierKey& key : *snapshot->modifiers) {
        if (snapshot->down.test(key.keycode) && !wantedRows[key.row]) held.push_back(key.keycode);
      }
      if (!held.empty()) return takeSnapshotReleasing(held);
    }
  } else {
    discardEarlySnapshot();
    endStateNotices();
  }
  return takeSnapshot();
}

std::optional<KeyboardSnapshot> X11KeyboardEventPoster::Impl::takeSnapshotReleasing(
    const std::vector<std::uint8_t>& keys) {
  xcb_connection_t* c = xcb();
  const SnapshotRequests requests = askForSnapshot();
  for (std::uint8_t key : keys) {
    xcb_test_fake_input(c, XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }
  const auto releasedCookie = xcb_xkb_get_state(c, device());
  flushAndWatchBriefly(c);
  auto snapshot = takeSnapshot(requests);
  auto released = connection->replies.take<xcb_xkb_get_state_reply_t>(c, releasedCookie);
  if (!snapshot) return snapshot;
  for (std::uint8_t key : keys) {
    // A key the user let go since was up already: the server dropped its
    // release, and it is not pressed again.
    if (!snapshot->down.test(key)) continue;
    snapshot->down.reset(key);
    if (!userKeyboard) userKeyboard = UserKeyboard{*snapshot->state, std::nullopt};
    modifiersReleased.push_back(key);
  }
  if (userKeyboard && released) {
    userKeyboard->released = *released;
    snapshot->state = std::move(released);
  }
  return snapshot;
}

std::optional<KeyboardSnapshot> X11KeyboardEventPoster::Impl::takeSnapshot(
    SnapshotRequests requests) {
  xcb_connection_t* c = xcb();
  auto keys = connection->replies.take<xcb_query_keymap_reply_t>(c, requests.keys);
  KeyboardSnapshot snapshot;
  snapshot.state = connection->replies.take<xcb_xkb_get_state_reply_t>(c, requests.state);
  if (!keys || !snapshot.state) return std::nullopt;
  // A change of the map before this state was taken has been noticed by now:
  // the server sent its notice ahead of the replies.
  readNotices();
  if (!connection->modifierKeys) {
    connection->modifierKeys = readModifierKeys(c, connection->replies);
  }
  if (!connection->modifierKeys) return std::nullopt;
  snapshot.modifiers = &*connection->modifierKeys;
  for (int byte = 0; byte < 32; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      if (keys->keys[byte] & (1 << bit)) snapshot.down.set(byte * 8 + bit);
    }
  }
  return snapshot;
}

std::expected<void, std::string> X11KeyboardEventPoster::Impl::postEvents(
    std::span<const KeyboardEvent> events) {
  if (events.empty()) return {};
  if (!evdevCodeForVirtualKey(events.front().keyCode)) return std::unexpected(noKeyFor(events.front()));
  // The snapshot is the first question of a post: a server that went away
  // since the last one shows there, and is connected to again.
  if (auto ready = ensureConnected(false); !ready) {
    if (connection && connection->replies.stalled()) releaseWhileStalled(events);
    return ready;
  }
  auto snapshot = takeRecentSnapshot(modifiersForFlags(events.front().flags));
  if (!snapshot && xcb_connection_has_error(xcb())) {
    if (auto ready = ensureConnected(); !ready) return ready;
    snapshot = takeSnapshot();
  }
  if (!snapshot) {
    if (!connection->replies.stalled()) {
      return std::unexpected(std::string("the keyboard state of the X server cannot be read"));
    }
    releaseWhileStalled(events);
    return std::unexpected(std::string(kServerStopped));
  }
  std::expected<void, std::string> outcome;
  for (const KeyboardEvent& event : events) {
    outcome = postOne(event, *snapshot);
    if (!outcome) break;
  }
  // Posting is synchronous: the server has handled the events on return.
  // One round trip answers for all of them.
  xcb_connection_t* c = xcb();
  const auto syncCookie = xcb_get_input_focus(c);
  flushAndWatchBriefly(c);
  auto sync = connection->replies.take<xcb_get_input_focus_reply_t>(c, syncCookie);
  readNotices();
  if (!outcome) return outcome;
  if (!sync) {
    return std::unexpected(std::string(connection->replies.stalled()
                                           ? kServerStopped
                                           : "the connection to the X server was lost"));
  }
  return {};
}

void X11KeyboardEventPoster::Impl::releaseWhileStalled(std::span<const KeyboardEvent> events) {
  xcb_connection_t* c = xcb();
  auto fake = [&](std::uint8_t type, std::uint8_t key) {
    xcb_test_fake_input(c, type, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  };
  bool released = false;
  for (const KeyboardEvent& event : events) {
    auto it = chordKeys.find(event.keyCode);
    if (event.keyDown || it == chordKeys.end()) continue;
    fake(XCB_KEY_RELEASE, it->second);
    erase(keysDown, it->second);
    chordKeys.erase(it);
    released = true;
  }
  if (!released) return;
  if (keysDown.empty()) {
    // The chord is over, as in postOne; the user's keys are planned on the
    // keymap kept, if any, since reading one would wait for the server.
    for (auto it = modifiersPressed.rbegin(); it != modifiersPressed.rend(); ++it) {
      fake(XCB_KEY_RELEASE, *it);
    }
    modifiersPressed.clear();
    for (std::uint8_t key : restoreUserKeyboard()) fake(XCB_KEY_PRESS, key);
    scheduleSpareRelease();
  }
  xcb_flush(c);
}

std::expected<void, std::string> X11KeyboardEventPoster::Impl::postOne(
    const KeyboardEvent& event, KeyboardSnapshot& snapshot) {
  auto evdev = evdevCodeForVirtualKey(event.keyCode);
  if (!evdev) return std::unexpected(noKeyFor(event));
  xcb_connection_t* c = xcb();
  const PostedModifiers wanted = modifiersForFlags(event.flags);

  auto keycode = static_cast<std::uint8_t>(*evdev + kXKeyCodeOffset);
  auto fake = [&](std::uint8_t type, std::uint8_t key) {
    xcb_test_fake_input(c, type, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    snapshot.down.set(key, type == XCB_KEY_PRESS);
  };
  std::array<bool, 8> wantedRows{};
  wantedRows[kShiftRow] = wanted.shift;
  wantedRows[kControlRow] = wanted.control;
  wantedRows[kMod1Row] = wanted.alt;

  // Held modifiers that the event does not ask for go up first.
  std::array<bool, 8> heldRows{};
  bool releasedUsers = false;
  for (const ModifierKey& key : *snapshot.modifiers) {
    if (!snapshot.down.test(key.keycode)) continue;
    if (wantedRows[key.row]) {
      heldRows[key.row] = true;
      continue;
    }
    fake(XCB_KEY_RELEASE, key.keycode);
    if (contains(modifiersPressed, key.keycode)) {
      erase(modifiersPressed, key.keycode);
    } else if (!contains(modifiersReleased, key.keycode)) {
      if (!userKeyboard) userKeyboard = UserKeyboard{*snapshot.state, std::nullopt};
      modifiersReleased.push_back(key.keycode);
      releasedUsers = true;
    }
  }
  // The keyboard with the user's keys up is read, not derived from the state
  // before: a key in a modifier row may switch the group while held
  // (Mode_switch), and a Shift key's release ends Shift Lock. The chord's key
  // and layout are chosen on it, and the user's keys planned on it after.
  if (releasedUsers) {
    auto released =
        connection->replies.take<xcb_xkb_get_state_reply_t>(c, xcb_xkb_get_state(c, device()));
    if (released) {
      userKeyboard->released = *released;
      snapshot.state = std::move(released);
    }
  }

  if (event.keyDown) {
    if (!event.unicodeString.empty()) {
      auto chosen = prepareChord(event, wanted, keycode, snapshot);
      if (!chosen) {
        if (keysDown.empty()) {
          for (std::uint8_t key : restoreUserKeyboard()) fake(XCB_KEY_PRESS, key);
        }
        return std::unexpected(chosen.error());
      }
      keycode = *chosen;
    }
    chordKeys[event.keyCode] = keycode;
  } else if (auto it = chordKeys.find(event.keyCode); it != chordKeys.end()) {
    keycode = it->second;
    chordKeys.erase(it);
  }

  // Then the asked-for modifiers that nothing holds yet go down, or, where
  // no order of their keys sets them, are latched for this key event.
  std::uint8_t latched = 0;
  std::uint8_t usersLatched = 0;
  std::vector<Modifier> toPress;
  for (const Modifier& modifier : kModifiers) {
    if (wantedRows[modifier.row] && !heldRows[modifier.row]) toPress.push_back(modifier);
  }
  if (!toPress.empty()) {
    auto fail = [&](const std::string& why) -> std::expected<void, std::string> {
      // Without the modifiers the chord would be another one: type nothing.
      for (auto it = modifiersPressed.rbegin(); it != modifiersPressed.rend(); ++it) {
        fake(XCB_KEY_RELEASE, *it);
      }
      modifiersPressed.clear();
      if (keysDown.empty()) {
        for (std::uint8_t released : restoreUserKeyboard()) fake(XCB_KEY_PRESS, released);
      }
      chordKeys.erase(event.keyCode);
      return std::unexpected(why);
    };
    std::string names;
    for (const Modifier& modifier : toPress) {
      names += names.empty() ? modifier.name : std::string("+") + modifier.name;
    }
    xkb_keymap* keymap = currentKeymap();
    if (!keymap) return fail(kNoKeymap);
    if (auto plan = planModifierPresses(keymap, snapshot, toPress, heldRows)) {
      for (std::uint8_t key : *plan) {
        fake(XCB_KEY_PRESS, key);
        modifiersPressed.push_back(key);
      }
    } else {
      // With grp:ctrl_shift_toggle every Control key switches the group
      // while Shift is down, and every Shift key while Control is: no keys
      // give Control+Shift. A map may also have no key for a modifier.
      // Latched modifiers count in the state of the next key event, and
      // that key's press ends the latch.
      for (const Modifier& modifier : toPress) latched |= 1 << modifier.row;
      auto set = latchForNextKey(latched, names);
      if (!set) return fail(set.error());
      usersLatched = *set;
    }
  }

  fake(event.keyDown ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode);
  // A key-up leaves the latch in force, and so does a press on the other
  // keyboards the server latched with the core one: it ends here, and the
  // user's latches are pending again.
  if (latched) latchModifiers(c, device(), 0xFF, usersLatched, false);
  if (event.keyDown) {
    if (!contains(keysDown, keycode)) keysDown.push_back(keycode);
  } else {
    erase(keysDown, keycode);
  }

  // The chord is over when its last key is up: the user's modifiers and
  // layout return.
  if (keysDown.empty()) {
    for (auto it = modifiersPressed.rbegin(); it != modifiersPressed.rend(); ++it) {
      fake(XCB_KEY_RELEASE, *it);
    }
    modifiersPressed.clear();
    for (std::uint8_t key : restoreUserKeyboard()) fake(XCB_KEY_PRESS, key);
    scheduleSpareRelease();
  }

  return {};
}

namespace {

// The posters of the process, whose spare key codes are given back when it
// ends through std::quick_exit (a supervisor's stop, an "exit" request),
// which runs no destructor.
struct LivePosters {
  std::mutex mutex;
  std::vector<std::weak_ptr<X11KeyboardEventPoster::Impl>> posters;
};
LivePosters& livePosters() {
  // Never destroyed: the handler may run while threads still post.
  static auto* live = new LivePosters;
  return *live;
}

void giveBackSparesAtExit() {
  LivePosters& live = livePosters();
  std::vector<std::shared_ptr<X11KeyboardEventPoster::Impl>> posters;
  {
    std::unique_lock lock(live.mutex, std::try_to_lock);
    if (!lock) return;
    for (const auto& weak : live.posters) {
      if (auto poster = weak.lock()) posters.push_back(std::move(poster));
    }
  }
  for (const auto& poster : posters) poster->giveBackSpareAtExit();
}

void track(const std::shared_ptr<X11KeyboardEventPoster::Impl>& impl) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::at_quick_exit(giveBackSparesAtExit); });
  LivePosters& live = livePosters();
  std::lock_guard lock(live.mutex);
  std::erase_if(live.posters, [](const auto& weak) { return weak.expired(); });
  live.posters.push_back(impl);
}

}  // namespace

X11KeyboardEventPoster::X11KeyboardEventPoster(std::optional<std::string> displayName)
    : impl_(std::make_shared<Impl>(std::move(displayName))) {
  track(impl_);
}

X11KeyboardEventPoster::~X11KeyboardEventPoster() {
  std::lock_guard lock(impl_->mutex);
  // Whatever a pending release of the spare key code would do happens now.
  if (impl_->connection && !impl_->connection->unusable &&
      !xcb_connection_has_error(impl_->xcb())) {
    impl_->unmapSpare();
  }
}

std::optional<KeyboardEvent> X11KeyboardEventPoster::createKeyboardEvent(CGKeyCode keyCode,
                                                                         bool keyDown) {
  if (!evdevCodeForVirtualKey(keyCode)) return std::nullopt;
  KeyboardEvent event;
  event.keyCode = keyCode;
  event.keyDown = keyDown;
  return event;
}

std::expected<void, std::string> X11KeyboardEventPoster::postingAvailability() {
  std::lock_guard lock(impl_->mutex);
  return impl_->ensureConnected();
}

std::expected<void, std::string> X11KeyboardEventPoster::post(const KeyboardEvent& event) {
  std::lock_guard lock(impl_->mutex);
  return impl_->postEvents(std::span(&event, 1));
}

void X11KeyboardEventPoster::willPostEvents() {
  std::lock_guard lock(impl_->mutex);
  impl_->askForEarlySnapshot();
}

std::expected<void, std::string> X11KeyboardEventPoster::postEvents(
    std::span<const KeyboardEvent> events) {
  std::lock_guard lock(impl_->mutex);
  return impl_->postEvents(events);
}

}  // namespace platform::linux_input
