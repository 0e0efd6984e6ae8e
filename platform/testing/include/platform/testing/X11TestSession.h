// Test helpers for the X11 desktop backends: a private Xvfb server on a free
// display, and a small focused window of the test's own that records the key
// events it receives, resolves each key press as toolkits do, and can hold
// keys down through XTEST, as a user would.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::testing {

class XvfbServer {
 public:
  // Starts Xvfb with the extra arguments (such as {"-extension", "XTEST"})
  // on a free display, or on the display number given; check isRunning().
  // The server stops with this object.
  explicit XvfbServer(std::vector<std::string> extraArguments = {},
                      std::optional<int> displayNumber = std::nullopt);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool isRunning() const { return pid_ > 0 && !display_.empty(); }
  // ":N"
  const std::string& display() const { return display_; }
  // Runs setxkbmap against this server; true when it succeeded.
  bool setxkbmap(const std::vector<std::string>& arguments) const;
  // Runs xmodmap with each expression (-e) against this server, as a
  // client that changes single keys of the map would.
  bool xmodmap(const std::vector<std::string>& expressions) const;
  // Runs xset with the arguments against this server (r off: no key repeats).
  bool xset(const std::vector<std::string>& arguments) const;
  // Kills the server at once (SIGKILL), as a crash would, and waits for it.
  void kill();
  // Stops the server (SIGSTOP) until thaw(): as a wedged server, it keeps its
  // connections open and answers nothing.
  void freeze();
  void thaw();
  // A display number on which no server listens now.
  static int unusedDisplayNumber();

 private:
  int pid_ = -1;
  std::string display_;
  bool frozen_ = false;
};

class X11KeyRecorder {
 public:
  // X core event state bits.
  static constexpr std::uint16_t kShiftMask = 1 << 0;
  static constexpr std::uint16_t kLockMask = 1 << 1;
  static constexpr std::uint16_t kControlMask = 1 << 2;
  static constexpr std::uint16_t kMod1Mask = 1 << 3;
  // The state bits of the modifiers (Shift, Control, Mod1 to Mod5), not the buttons.
  static constexpr std::uint16_t kModifierMasks = 0xFF;

  struct KeyEvent {
    bool press = false;
    std::uint8_t keycode = 0;
    // The modifiers in force when the event happened (before it).
    std::uint16_t state = 0;
    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
  };

  // A key press as the window's toolkit would read it: the layout group and
  // modifiers from the event's state, and the key symbol of the keycode in
  // the keyboard map as it is when the event is handled (fetched again after
  // a map change notice, lazily, as toolkits do).
  struct ResolvedPress {
    std::uint8_t keycode = 0;
    std::uint16_t modifiers = 0;  // state & kModifierMasks
    unsigned group = 0;
    // The symbol at the event's own group and level.
    std::uint32_t keysym = 0;
    // Where that is not Latin: the first group's Latin symbol on the same key
    // at that level, which toolkits match shortcuts against; else keysym.
    std::uint32_t shortcutKeysym = 0;
  };

  // Opens a window on display, maps it and gives it the input focus; none
  // when the display cannot be reached.
  static std::unique_ptr<X11KeyRecorder> open(const std::string& display);
  ~X11KeyRecorder();

  // Reads what has arrived until done(events) holds or timeout passes;
  // answers done's last value. The events stay recorded.
  bool waitFor(const std::function<bool(const std::vector<KeyEvent>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Reads what has arrived by now (the server has answered a round trip).
  const std::vector<KeyEvent>& events();
  // The presses among them, resolved.
  const std::vector<ResolvedPress>& resolvedPresses();
  void clear();
  // Gives the window a WM_CLASS, as an application names its windows.
  void nameApplication(const std::string& instance, const std::string& className);

  // The key code of a key symbol in the server's current keyboard map.
  std::optional<std::uint8_t> keycodeOf(std::uint32_t keysym);
  // The key symbol that keycode types at level 0 in the current map.
  std::uint32_t keysymOf(std::uint8_t keycode);
  bool isKeyDown(std::uint8_t keycode);
  // Presses or releases a key through XTEST, as a user holding it would.
  void fakeKey(std::uint8_t keycode, bool press);
  // Maps a key code to a key symbol at its first two levels (none: unmaps
  // it), as xmodmap does; the server tells every client of the change. It
  // is sent with the next request that waits for an answer.
  void mapKey(std::uint8_t keycode, std::uint32_t keysym);
  // Locks the keyboard's layout group.
  void lockGroup(unsigned group);
  // The effective layout group now.
  unsigned activeGroup();
  // Locks exactly the modifiers of mask (state bits, such as kLockMask for
  // Caps Lock) and unlocks the others.
  void lockModifiers(std::uint8_t mask);
  // The modifiers locked now.
  std::uint8_t lockedModifiers();
  // The modifiers in force now: held, latched and locked.
  std::uint8_t modifiers();
  // The modifiers latched now on any keyboard of the server: the core one
  // and each device attached to it.
  std::uint8_t latchedModifiers();

  struct State;
  explicit X11KeyRecorder(std::unique_ptr<State> state);

 private:
  void drain();
  std::unique_ptr<State> state_;
};

}  // namespace platform::testing
