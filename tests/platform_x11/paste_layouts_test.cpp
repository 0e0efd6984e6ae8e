// The paste keystroke on the X11 backends of a private Xvfb server, through
// layout configurations from xkb-data, posted as the paste provider posts it
// (the key that types "v" in the input source, else the ANSI "v" key, with
// Command and the character "v"): whatever the layouts and the active group,
// the focused window resolves it as Control + "v", and the user's group and
// keyboard map are as before once it is over.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "InputSource.h"
#include "KeyboardEvents.h"
#include "UchrTables.h"
#include "WaitUntil.h"
#include "X11Connection.h"
#include "platform/testing/X11TestSession.h"

using namespace platform;
using platform::testing::X11KeyRecorder;
using platform::testing::XvfbServer;
namespace li = platform::linux_input;
using Events = std::vector<X11KeyRecorder::KeyEvent>;

using relay::testing::waitUntil;

namespace {

constexpr std::uint32_t kSymV = 'v';
constexpr std::uint32_t kSymControlL = 0xFFE3;
constexpr std::uint32_t kSymControlR = 0xFFE4;
constexpr std::uint32_t kSymShiftL = 0xFFE1;
constexpr std::uint32_t kSymShiftR = 0xFFE2;

// Shift_L to Hyper_R, and the ISO level, group and lock keys.
bool isModifierKeysym(std::uint32_t keysym) {
  return (keysym >= 0xFFE1 && keysym <= 0xFFEE) || (keysym >= 0xFE01 && keysym <= 0xFE13);
}
constexpr CGKeyCode kANSIKeyV = 9;

// Event by event, or (together) as the agent posts: told ahead, then both
// events at once.
std::expected<void, std::string> postPaste(KeyboardEventPoster& poster,
                                           InputSourceBackend& inputSource,
                                           CGEventFlags flags = kCGEventFlagMaskCommand,
                                           bool together = false) {
  CGKeyCode key = kANSIKeyV;
  if (auto source = inputSource.currentKeyboardInputSource();
      source && source->unicodeKeyLayoutData) {
    key = relay::testing::keyTyping(u'v', *source->unicodeKeyLayoutData).value_or(kANSIKeyV);
  }
  std::vector<KeyboardEvent> events;
  for (bool down : {true, false}) {
    auto event = poster.createKeyboardEvent(key, down);
    if (!event) return std::unexpected(std::string("no event"));
    event->setFlags(flags);
    event->setUnicodeString(u"v");
    events.push_back(*event);
  }
  if (together) {
    poster.willPostEvents();
    return poster.postEvents(events);
  }
  for (const KeyboardEvent& event : events) {
    if (auto posted = poster.post(event); !posted) return posted;
  }
  return {};
}

// A private server, a focused window that records what it receives, and the
// backends the paste provider posts through.
class PasteLayouts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.isRunning());
    recorder = X11KeyRecorder::open(server.display());
    ASSERT_TRUE(recorder);
  }

  // Latches exactly the modifiers of mask on every keyboard, as sticky keys
  // would, and unlatches the others.
  bool latchAsTheUser(std::uint8_t mask) {
    auto user = li::connectWithXkb(server.display());
    if (!user) return false;
    xcb_connection_t* c = user->connection.get();
    std::free(xcb_request_check(c, li::latchModifiers(c, XCB_XKB_ID_USE_CORE_KBD, 0xFF, mask, true)));
    return recorder->latchedModifiers() == mask;
  }

  XvfbServer server;
  std::unique_ptr<X11KeyRecorder> recorder;
  li::X11KeyboardEventPoster poster{server.display()};
  li::XkbInputSourceBackend inputSource{server.display()};
};

}  // namespace

TEST_F(PasteLayouts, EveryConfigurationResolvesTheChordAsControlV) {

  enum class Key { activeGroup, otherGroup, spareKeycode };
  struct Case {
    const char* layout;
    const char* variant;
    unsigned activeGroup;
    Key key;
    unsigned chordGroup;
  };
  const Case cases[] = {
      {"us", "", 0, Key::activeGroup, 0},
      {"us", "dvorak", 0, Key::activeGroup, 0},
      {"de", "", 0, Key::activeGroup, 0},
      {"fr", "", 0, Key::activeGroup, 0},
      {"fr", "bepo", 0, Key::activeGroup, 0},
      {"us,ru", "", 1, Key::otherGroup, 0},
      {"ru,us", "", 0, Key::otherGroup, 1},
      // The Latin group's key at the "v" position types "k" here.
      {"ru,us", ",dvorak", 0, Key::otherGroup, 1},
      {"ru", "", 0, Key::spareKeycode, 0},
      {"ru,gr", "", 1, Key::spareKeycode, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + "(" + c.variant + ") group " +
                 std::to_string(c.activeGroup));
    ASSERT_TRUE(server.setxkbmap({"-layout", c.layout, "-variant", c.variant}));
    recorder->lockGroup(c.activeGroup);
    ASSERT_EQ(recorder->activeGroup(), c.activeGroup);
    recorder->clear();

    auto posted = postPaste(poster, inputSource);
    ASSERT_TRUE(posted) << posted.error();

    std::optional<std::uint8_t> keycode;
    ASSERT_TRUE(recorder->waitFor([&](const Events& events) {
      if (events.empty() || !events.front().press) return false;
      keycode = events.front().keycode == *recorder->keycodeOf(kSymControlL) && events.size() > 1
                    ? events[1].keycode
                    : events.front().keycode;
      return std::ranges::any_of(events,
                                 [&](const auto& e) { return !e.press && e.keycode == *keycode; });
    }));
    std::vector<X11KeyRecorder::ResolvedPress> chord;
    for (const auto& press : recorder->resolvedPresses()) {
      if (press.keycode == *keycode) chord.push_back(press);
    }
    ASSERT_EQ(chord.size(), 1u);
    EXPECT_EQ(chord[0].keysym, kSymV);
    EXPECT_EQ(chord[0].shortcutKeysym, kSymV);
    EXPECT_EQ(chord[0].modifiers, X11KeyRecorder::kControlMask);
    EXPECT_EQ(chord[0].group, c.chordGroup);

    // Afterwards: the user's group, and no key of this chord left down or mapped.
    EXPECT_EQ(recorder->activeGroup(), c.activeGroup);
    EXPECT_FALSE(recorder->isKeyDown(*keycode));
    EXPECT_FALSE(recorder->isKeyDown(*recorder->keycodeOf(kSymControlL)));
    if (c.key == Key::spareKeycode) {
      EXPECT_TRUE(waitUntil([&] { return recorder->keysymOf(*keycode) == 0; }))
          << "spare key code " << int(*keycode) << " stays mapped";
    } else {
      EXPECT_EQ(recorder->keycodeOf(kSymV), keycode);
    }
  }
}

// A keymap loaded again while the spare key code of the last chord is still
// mapped (a desktop that reloads the layout, within the moment the mapping
// is kept) empties that key code: the next chord maps it again rather than
// pressing an empty key.
TEST_F(PasteLayouts, ASpareKeycodeEmptiedByAKeymapReloadIsMappedAgain) {
  const std::uint8_t control = *recorder->keycodeOf(kSymControlL);
  for (int paste = 0; paste < 2; ++paste) {
    SCOPED_TRACE("paste " + std::to_string(paste));
    ASSERT_TRUE(server.setxkbmap({"-layout", "ru"}));
    recorder->clear();
    auto posted = postPaste(poster, inputSource);
    ASSERT_TRUE(posted) << posted.error();
    ASSERT_TRUE(recorder->waitFor([&](const Events& e) {
      return !e.empty() && e.back().keycode == control && !e.back().press;
    }));
    const auto& presses = recorder->resolvedPresses();
    ASSERT_EQ(presses.size(), 2u);
    EXPECT_EQ(presses[1].keysym, kSymV) << "key code " << int(presses[1].keycode);
    EXPECT_EQ(presses[1].modifiers, X11KeyRecorder::kControlMask);
  }
}

// Options that give modifier keys a second action (a layout group switch, a
// lock) at another level. Each modifier the chord presses must set its
// modifier with the others down, and where no key order can, the chord
// still gets it without a key: the window gets Control(+Shift) + "v", and the
// user's group and locks are as before, with nothing left latched or down.
TEST_F(PasteLayouts, ModifierKeysWithASecondActionStillGiveTheChordItsModifiers) {
  const CGEventFlags cv = kCGEventFlagMaskCommand;
  const CGEventFlags csv = kCGEventFlagMaskCommand | kCGEventFlagMaskShift;
  constexpr std::uint8_t kCapsLock = X11KeyRecorder::kLockMask;
  constexpr std::uint8_t kNumLock = 1 << 4;  // Mod2
  struct Case {
    const char* layout;
    const char* variant;
    const char* option;
    unsigned group;
    CGEventFlags flags;
    std::uint32_t userHolds;  // a modifier key's symbol, or 0
    std::uint8_t locks = 0;
    std::uint8_t latches = 0;  // the user's, pending (sticky keys)
  };
  const Case cases[] = {
      // Control+Shift switches the group: Control must go down first, on
      // either side, or on the other side than the Shift that switches.
      {"us,ru", "", "grp:lctrl_lshift_toggle", 0, csv, 0},
      {"us,ru", "", "grp:lctrl_lshift_toggle", 1, csv, 0},
      {"ru,us", "", "grp:lctrl_lshift_toggle", 0, csv, 0},
      {"us,ru", "", "grp:rctrl_rshift_toggle", 0, csv, 0},
      {"us,ru", "", "grp:lctrl_lshift_toggle", 0, csv, kSymShiftL},
      {"us,ru", "", "grp:ctrl_shift_toggle", 0, cv, 0},
      // Every Control and Shift key switches the group with the other down:
      // no order of keys gives both.
      {"us,ru", "", "grp:ctrl_shift_toggle", 0, csv, 0},
      {"ru,us", "", "grp:ctrl_shift_toggle", 0, csv, 0},
      {"us,ru", "", "grp:ctrl_shift_toggle_bidir", 1, csv, 0},
      {"us,ru", "", "grp:ctrl_shift_toggle", 0, csv, kSymControlL},
      {"us,ru", "", "grp:ctrl_shift_toggle", 0, csv, 0, kCapsLock | kNumLock},
      // A latch of the user's is no part of the chord, and pending after it.
      {"us,ru", "", "grp:ctrl_shift_toggle", 0, csv, 0, 0, X11KeyRecorder::kMod1Mask},
      {"us,ru", "", "grp:ctrl_shift_toggle", 0, csv, 0, 0, X11KeyRecorder::kShiftMask},
      // Shift keys that lock at their second level are Shift keys all the
      // same: the chord has one to press, and one the user holds steps aside.
      {"us", "", "shift:both_capslock", 0, csv, 0},
      {"us", "", "shift:both_shiftlock", 0, csv, 0},
      {"de", "neo", "", 0, csv, 0},
      {"us", "", "shift:both_capslock", 0, cv, kSymShiftL},
      {"us", "", "shift:both_shiftlock", 0, cv, kSymShiftL},
  };
  const std::uint32_t modifierKeys[] = {kSymShiftL, kSymShiftR, kSymControlL, kSymControlR};
  for (const Case& c : cases) {
    const bool shifted = c.flags & kCGEventFlagMaskShift;
    SCOPED_TRACE(std::string(c.layout) + "(" + c.variant + ") " + c.option + " group " +
                 std::to_string(c.group) + (shifted ? " Ctrl+Shift+V" : " Ctrl+V") +
                 (c.userHolds ? ", holding " + std::to_string(c.userHolds) : "") +
                 (c.locks ? ", locks " + std::to_string(c.locks) : "") +
                 (c.latches ? ", latches " + std::to_string(c.latches) : ""));
    ASSERT_TRUE(server.setxkbmap(
        {"-layout", c.layout, "-variant", c.variant, "-option", "", "-option", c.option}));
    recorder->lockGroup(c.group);
    recorder->lockModifiers(c.locks);
    const std::optional<std::uint8_t> held =
        c.userHolds ? recorder->keycodeOf(c.userHolds) : std::nullopt;
    if (held) recorder->fakeKey(*held, true);
    ASSERT_TRUE(latchAsTheUser(c.latches));
    recorder->clear();
    // A failed row leaves the user's key to be let go below.
    [&] {
      auto posted = postPaste(poster, inputSource, c.flags);
      ASSERT_TRUE(posted) << posted.error();
      // Over once the chord's key is up, and a modifier stepped aside is
      // down again.
      const bool heldReturns = c.userHolds == kSymShiftL && !shifted;
      ASSERT_TRUE(recorder->waitFor([&](const Events& e) {
        const bool keyUp = std::ranges::any_of(e, [&](const auto& event) {
          return !event.press && !isModifierKeysym(recorder->keysymOf(event.keycode));
        });
        return keyUp && (!heldReturns || (e.back().press && e.back().keycode == *held));
      }));
      std::vector<X11KeyRecorder::ResolvedPress> chord;
      for (const auto& press : recorder->resolvedPresses()) {
        if (!isModifierKeysym(recorder->keysymOf(press.keycode))) chord.push_back(press);
      }
      ASSERT_EQ(chord.size(), 1u);
      // Shift with Caps Lock gives a letter's first level.
      const bool upper = shifted != bool(c.locks & kCapsLock);
      EXPECT_EQ(chord[0].keysym, upper ? 'V' : kSymV) << "keysym 0x" << std::hex
                                                      << chord[0].keysym;
      const std::uint16_t modifiers =
          X11KeyRecorder::kControlMask | (shifted ? X11KeyRecorder::kShiftMask : 0) | c.locks;
      EXPECT_EQ(chord[0].modifiers, modifiers);
      // The key comes up inside the chord too.
      const auto& events = recorder->events();
      auto up = std::ranges::find_if(events, [&](const auto& e) {
        return !e.press && e.keycode == chord[0].keycode;
      });
      ASSERT_NE(up, events.end());
      EXPECT_EQ(up->state, modifiers);
      EXPECT_EQ(recorder->activeGroup(), c.group);
      EXPECT_EQ(recorder->lockedModifiers(), c.locks);
      EXPECT_EQ(+recorder->latchedModifiers(), +c.latches);
      for (std::uint32_t sym : modifierKeys) {
        if (auto key = recorder->keycodeOf(sym)) {
          EXPECT_EQ(recorder->isKeyDown(*key), sym == c.userHolds) << "key " << std::hex << sym;
        }
      }
    }();
    if (held) recorder->fakeKey(*held, false);
    ASSERT_TRUE(latchAsTheUser(0));
  }
}

// Modifier keys the user holds through a paste, where a key pressed while
// another is down locks something (both Shift keys toggle Caps Lock, Alt
// with Shift switches the group), where a key's release ends a lock (a
// Shift key ends Shift Lock), or where a key in a modifier row switches the
// group while held. The chord steps them aside and puts them back, which
// must not lock anything again: the modifiers, locks and group in force
// during the paste and after the user lets go are those the same keys give
// with no paste in between, whether the chord is posted event by event or
// together after a hint.
TEST_F(PasteLayouts, KeysHeldThroughAPasteGiveWhatTheyGiveWithout) {
  constexpr std::uint32_t kSymAltL = 0xFFE9;
  constexpr std::uint32_t kSymModeSwitch = 0xFF7E;
  constexpr std::uint8_t kShift = X11KeyRecorder::kShiftMask;
  constexpr std::uint8_t kCapsLock = X11KeyRecorder::kLockMask;
  // The right Alt key switches the group while held, and is in Mod5's row.
  const std::vector<std::string> modeSwitchInMod5{
      "remove mod1 = Alt_R", "keycode 108 = Mode_switch", "add mod5 = Mode_switch"};
  struct Case {
    const char* layout;
    const char* option;
    unsigned group;                    // before the keys go down
    std::vector<std::uint32_t> holds;  // pressed in this order
    std::uint8_t locks = 0;            // before the keys go down
    // Locks that the chord's release of the keys ends, which its key then
    // goes without (as a Shift key's release ends Shift Lock).
    std::uint8_t chordEnds = 0;
    std::vector<std::string> xmodmap = {};
  };
  const Case cases[] = {
      {"us", "shift:both_capslock", 0, {kSymShiftL, kSymShiftR}},
      {"us", "shift:both_shiftlock", 0, {kSymShiftR, kSymShiftL}},
      // The keys switch to the group of the chord's key, or away from it.
      {"us,ru", "grp:alt_shift_toggle", 1, {kSymAltL, kSymShiftL}},
      {"us,ru", "grp:alt_shift_toggle", 1, {kSymShiftL, kSymAltL}},
      {"us,ru", "grp:alt_shift_toggle", 0, {kSymAltL, kSymShiftL}},
      {"us", "", 0, {kSymShiftL, kSymShiftR}},
      // The second Shift key unlocks Caps Lock when let go.
      {"us", "shift:both_capslock", 0, {kSymShiftL, kSymShiftR}, kCapsLock, kCapsLock},
      {"us", "shift:both_shiftlock", 0, {kSymShiftL}, kShift, kShift},
      {"us", "shift:both_shiftlock", 0, {kSymShiftL, kSymAltL}, kShift, kShift},
      {"us,ru", "", 0, {kSymModeSwitch}, 0, 0, modeSwitchInMod5},
      {"us,ru", "grp:switch", 0, {kSymModeSwitch}, 0, 0, {"add mod5 = Mode_switch"}},
  };
  // The modifiers in force, those locked, and the group.
  using Keyboard = std::tuple<int, int, unsigned>;
  auto keyboard = [&] {
    return Keyboard{recorder->modifiers(), recorder->lockedModifiers(), recorder->activeGroup()};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.option + " group " + std::to_string(c.group) +
                 ", locks " + std::to_string(c.locks) + ", holding " +
                 std::to_string(c.holds.front()) + " then " + std::to_string(c.holds.back()) +
                 (c.xmodmap.empty() ? "" : ", after xmodmap " + c.xmodmap.back()));
    ASSERT_TRUE(server.setxkbmap({"-layout", c.layout, "-option", "", "-option", c.option}));
    if (!c.xmodmap.empty()) {
      ASSERT_TRUE(server.xmodmap(c.xmodmap));
    }
    std::vector<std::uint8_t> keys;
    for (std::uint32_t sym : c.holds) keys.push_back(*recorder->keycodeOf(sym));
    const std::uint8_t keyV = *recorder->keycodeOf(kSymV);
    // What the keys do with no paste: while held, and once let go.
    std::array<Keyboard, 2> expected;
    enum class Run { withoutPaste, eventByEvent, together };
    for (Run run : {Run::withoutPaste, Run::eventByEvent, Run::together}) {
      const bool paste = run != Run::withoutPaste;
      SCOPED_TRACE(!paste                 ? "without a paste"
                   : run == Run::together ? "posted together"
                                          : "posted event by event");
      recorder->lockGroup(c.group);
      recorder->lockModifiers(c.locks);
      for (std::uint8_t key : keys) recorder->fakeKey(key, true);
      if (!paste) {
        expected[0] = keyboard();
      } else {
        // A failed check leaves the keys to be let go below.
        [&] {
          recorder->clear();
          auto posted =
              postPaste(poster, inputSource, kCGEventFlagMaskCommand, run == Run::together);
          ASSERT_TRUE(posted) << posted.error();
          ASSERT_TRUE(recorder->waitFor([&](const Events& e) {
            return std::ranges::any_of(
                e, [&](const auto& event) { return !event.press && event.keycode == keyV; });
          }));
          std::vector<X11KeyRecorder::ResolvedPress> chord;
          for (const auto& press : recorder->resolvedPresses()) {
            if (press.keycode == keyV) chord.push_back(press);
          }
          ASSERT_EQ(chord.size(), 1u);
          // The user's locks stay in force for the chord.
          const int locked = std::get<1>(expected[0]) & ~c.chordEnds;
          EXPECT_EQ(chord[0].modifiers, X11KeyRecorder::kControlMask | locked);
          EXPECT_EQ(chord[0].group, 0u);
          EXPECT_EQ(keyboard(), expected[0]) << "while held";
        }();
      }
      for (auto it = keys.rbegin(); it != keys.rend(); ++it) recorder->fakeKey(*it, false);
      if (!paste) {
        expected[1] = keyboard();
      } else {
        EXPECT_EQ(keyboard(), expected[1]) << "let go";
      }
    }
  }
  recorder->lockGroup(0);
  recorder->lockModifiers(0);
}

// A keyboard map with no key for one of the chord's modifiers (a client
// took it out of the modifier map): the chord still gets it, latched for
// its key, and nothing is left latched or down.
TEST_F(PasteLayouts, AModifierWithNoKeyInTheMapIsLatchedForTheChord) {
  const CGEventFlags csv = kCGEventFlagMaskCommand | kCGEventFlagMaskShift;
  struct Case {
    const char* expression;
    CGEventFlags flags;
    std::uint16_t modifiers;
  };
  const Case cases[] = {
      {"clear shift", csv, X11KeyRecorder::kShiftMask | X11KeyRecorder::kControlMask},
      {"clear control", kCGEventFlagMaskCommand, X11KeyRecorder::kControlMask},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    ASSERT_TRUE(server.setxkbmap({"-layout", "us"}));
    ASSERT_TRUE(server.xmodmap({c.expression}));
    recorder->clear();
    auto posted = postPaste(poster, inputSource, c.flags);
    ASSERT_TRUE(posted) << posted.error();
    const std::uint8_t keyV = *recorder->keycodeOf(kSymV);
    ASSERT_TRUE(recorder->waitFor([&](const Events& e) {
      return std::ranges::any_of(e, [&](const auto& event) { return !event.press && event.keycode == keyV; });
    }));
    std::vector<X11KeyRecorder::ResolvedPress> chord;
    for (const auto& press : recorder->resolvedPresses()) {
      if (press.keycode == keyV) chord.push_back(press);
    }
    ASSERT_EQ(chord.size(), 1u);
    EXPECT_EQ(chord[0].modifiers, c.modifiers);
    EXPECT_EQ(chord[0].shortcutKeysym, c.flags & kCGEventFlagMaskShift ? 'V' : kSymV);
    EXPECT_EQ(+recorder->latchedModifiers(), 0);
    for (std::uint32_t sym : {kSymShiftL, kSymControlL}) {
      EXPECT_FALSE(recorder->isKeyDown(*recorder->keycodeOf(sym))) << sym;
    }
  }
}

// A process that ends through quick_exit soon after a paste on a layout
// without "v" gives the spare key code back, and a paste another thread
// makes meanwhile cannot map it again before the end: here a handler that
// runs after the poster's (as another library's would) gives that paste
// its moment.
TEST(PasteAtExit, ASpareKeyCodeGivenBackAtTheEndStaysGivenBack) {
  XvfbServer server;
  ASSERT_TRUE(server.isRunning());
  ASSERT_TRUE(server.setxkbmap({"-layout", "ru"}));
  auto recorder = X11KeyRecorder::open(server.display());
  ASSERT_TRUE(recorder);
  ASSERT_FALSE(recorder->keycodeOf(kSymV));
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Registered before the poster's handler, so it runs after it.
    std::at_quick_exit([] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });
    auto* poster = new li::X11KeyboardEventPoster(server.display());
    auto* input = new li::XkbInputSourceBackend(server.display());
    const char posted = postPaste(*poster, *input, kCGEventFlagMaskCommand, true) ? 'p' : 'f';
    (void)!::write(toParent[1], &posted, 1);
    char go = 0;
    (void)!::read(toChild[0], &go, 1);
    std::thread([poster, input] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)postPaste(*poster, *input, kCGEventFlagMaskCommand, true);
    }).detach();
    std::quick_exit(0);
  }
  ASSERT_GT(pid, 0);
  char posted = 0;
  ASSERT_EQ(::read(toParent[0], &posted, 1), 1);
  ASSERT_EQ(posted, 'p');
  std::optional<std::uint8_t> spare;
  ASSERT_TRUE(recorder->waitFor([&](const Events& events) {
    for (const auto& event : events) {
      if (event.press && event.state == X11KeyRecorder::kControlMask) spare = event.keycode;
    }
    return spare.has_value();
  }));
  ASSERT_EQ(recorder->keysymOf(*spare), kSymV);
  ASSERT_EQ(::write(toChild[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(recorder->keysymOf(*spare), 0u) << "key code " << int(*spare) << " stays mapped";
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
}
