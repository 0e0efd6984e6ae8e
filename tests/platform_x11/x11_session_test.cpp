// The desktop backends against private Xvfb servers: keystrokes typed into a
// focused window of the test's own, the server's keymap and layout group as
// the input source, its change notices, and trust from XTEST.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "UchrTables.h"
#include "WaitUntil.h"
#include "Accessibility.h"
#include "KeyboardEvents.h"
#include "InputSource.h"
#include "platform/DesktopBackends.h"
#include "platform/InputSource.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/RunLoopSpinner.h"
#include "platform/testing/X11TestSession.h"

using namespace platform;
using platform::testing::X11KeyRecorder;
using platform::testing::XvfbServer;
namespace li = platform::linux_input;
using Events = std::vector<X11KeyRecorder::KeyEvent>;

namespace {

// Generous: the machine may be loaded.
constexpr std::chrono::seconds kPatience{30};

// Key symbols of the server's map.
constexpr std::uint32_t kSymV = 'v';
constexpr std::uint32_t kSymShiftL = 0xFFE1;
constexpr std::uint32_t kSymControlL = 0xFFE3;
constexpr std::uint32_t kSymAltL = 0xFFE9;

// The X key codes of the server's default (evdev) keymap.
constexpr std::uint8_t kKeyV = 55;       // evdev KEY_V + 8
constexpr std::uint8_t kKeyPeriod = 60;  // evdev KEY_DOT + 8

class X11Session : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so the bodies use the recorder
  // without checking it again.
  void SetUp() override {
    ASSERT_TRUE(server.isRunning()) << "Xvfb did not start";
    recorder = X11KeyRecorder::open(server.display());
    ASSERT_TRUE(recorder) << "no focused window on " << server.display();
  }

  // Both events are created before either is posted, so a key code without a position posts
  // nothing and cannot leave a key half pressed. The release carries the same flags as the press.
  // A failed assertion leaves just this helper; the calling test goes on.
  void typeChord(KeyboardEventPoster& poster, CGKeyCode key, CGEventFlags flags) {
    auto down = poster.createKeyboardEvent(key, true);
    auto up = poster.createKeyboardEvent(key, false);
    ASSERT_TRUE(down && up);
    down->setFlags(flags);
    up->setFlags(flags);
    poster.post(*down);
    poster.post(*up);
  }

  // After a Command+V chord typed while Shift was held: Shift went up for
  // Control+V and came back after it.
  void expectShiftSteppedAsideForControlV(std::uint8_t shift, std::uint8_t control) {
    ASSERT_TRUE(recorder->waitFor([&](const Events& e) {
      return !e.empty() && e.back().keycode == shift && e.back().press;
    }));
    const auto kShift = X11KeyRecorder::kShiftMask;
    const auto kControl = X11KeyRecorder::kControlMask;
    Events expected{
        {false, shift, kShift},   {true, control, 0},         {true, kKeyV, kControl},
        {false, kKeyV, kControl}, {false, control, kControl}, {true, shift, 0},
    };
    EXPECT_EQ(recorder->events(), expected);
  }

  // Command + "v" on the key of virtual key code 9, down and up, to post together.
  static std::vector<KeyboardEvent> commandV(KeyboardEventPoster& poster) {
    std::vector<KeyboardEvent> chord;
    for (bool down : {true, false}) {
      auto event = poster.createKeyboardEvent(9, down);
      if (!event) return {};
      event->setFlags(kCGEventFlagMaskCommand);
      event->setUnicodeString(u"v");
      chord.push_back(*event);
    }
    return chord;
  }

  // Serves as a wait condition while events are still arriving. It counts presses and releases
  // apart and ignores their order; the exact comparison of the sequence follows in the test that
  // needs it.
  static bool hasPressAndRelease(const Events& events, std::uint8_t keycode) {
    int presses = 0, releases = 0;
    for (const auto& event : events) {
      if (event.keycode != keycode) continue;
      (event.press ? presses : releases)++;
    }
    return presses >= 1 && releases >= 1;
  }

  static std::vector<X11KeyRecorder::KeyEvent> eventsOf(const Events& events, std::uint8_t key) {
    Events result;
    for (const auto& event : events) {
      if (event.keycode == key) result.push_back(event);
    }
    return result;
  }

  // Members are destroyed in reverse order, so the recorder goes before the server whose display
  // it has open. Keep the server declared first.
  XvfbServer server;
  std::unique_ptr<X11KeyRecorder> recorder;
};

std::optional<std::uint16_t> keyOfV(InputSourceBackend& backend) {
  auto source = backend.currentKeyboardInputSource();
  if (!source || !source->unicodeKeyLayoutData) return std::nullopt;
  return relay::testing::keyTyping(u'v', *source->unicodeKeyLayoutData);
}

}  // namespace

TEST_F(X11Session, ChordArrivesWithExactlyTheModifiersOfTheFlags) {
  li::X11KeyboardEventPoster poster(server.display());
  struct Case {
    CGEventFlags flags;
    std::uint16_t state;
  };
  // The state is the same for press and release of the key, which holds only if the modifiers go
  // down before it and come up after it. Command is expected as Control, matching the flag
  // mapping.
  const Case cases[] = {
      {kCGEventFlagMaskCommand, X11KeyRecorder::kControlMask},
      {kCGEventFlagMaskControl | kCGEventFlagMaskShift,
       X11KeyRecorder::kControlMask | X11KeyRecorder::kShiftMask},
      {kCGEventFlagMaskAlternate, X11KeyRecorder::kMod1Mask},
      {0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // Drops the previous row's events; otherwise its press and release of the same key would end
    // the wait below at once.
    recorder->clear();
    typeChord(poster, 9, c.flags);
    ASSERT_TRUE(recorder->waitFor([](const Events& e) { return hasPressAndRelease(e, kKeyV); }));
    Events expected{{true, kKeyV, c.state}, {false, kKeyV, c.state}};
    EXPECT_EQ(eventsOf(recorder->events(), kKeyV), expected);
    // Nothing stays held after the chord.
    for (std::uint32_t sym : {kSymShiftL, kSymControlL, kSymAltL}) {
      EXPECT_FALSE(recorder->isKeyDown(*recorder->keycodeOf(sym))) << sym;
    }
  }
}

TEST_F(X11Session, HeldModifiersStepAsideForTheChordAndReturnAfterIt) {
  li::X11KeyboardEventPoster poster(server.display());
  const std::uint8_t shift = *recorder->keycodeOf(kSymShiftL);
  const std::uint8_t control = *recorder->keycodeOf(kSymControlL);
  recorder->fakeKey(shift, true);
  recorder->clear();

  typeChord(poster, 9, kCGEventFlagMaskCommand);
  expectShiftSteppedAsideForControlV(shift, control);
  EXPECT_TRUE(recorder->isKeyDown(shift));
  EXPECT_FALSE(recorder->isKeyDown(control));
  recorder->fakeKey(shift, false);
}

// A paste says it will post before it looks up the focused window, and the
// poster reads the keyboard then: a key held at that moment steps aside. A
// post that comes long after its hint reads the keyboard again, and a key
// pressed since steps aside too. A modifier pressed soon after the hint steps
// aside as well, and one let go soon after is not pressed again after the
// chord.
TEST_F(X11Session, APostAfterItsHintSeesTheKeysHeldThenOrLongAfter) {
  li::X11KeyboardEventPoster poster(server.display());
  // Connected, so that the hint reads the keyboard at once.
  ASSERT_TRUE(poster.postingAvailability());
  const std::uint8_t shift = *recorder->keycodeOf(kSymShiftL);
  const std::uint8_t control = *recorder->keycodeOf(kSymControlL);
  struct Case {
    const char* name;
    bool shiftAtTheHint;
    std::chrono::milliseconds pause;
    bool shiftAtThePost;
  };
  for (const Case& c : {Case{"held at the hint", true, std::chrono::milliseconds(0), true},
                        Case{"pressed long after the hint", false, std::chrono::milliseconds(300), true},
                        Case{"pressed soon after the hint", false, std::chrono::milliseconds(5), true},
                        Case{"let go soon after the hint", true, std::chrono::milliseconds(5), false}}) {
    SCOPED_TRACE(c.name);
    if (c.shiftAtTheHint) recorder->fakeKey(shift, true);
    poster.willPostEvents();
    std::this_thread::sleep_for(c.pause);
    if (c.shiftAtThePost != c.shiftAtTheHint) recorder->fakeKey(shift, c.shiftAtThePost);
    recorder->clear();
    typeChord(poster, 9, kCGEventFlagMaskCommand);
    if (c.shiftAtThePost) {
      expectShiftSteppedAsideForControlV(shift, control);
      EXPECT_TRUE(recorder->isKeyDown(shift));
      EXPECT_FALSE(recorder->isKeyDown(control));
      recorder->fakeKey(shift, false);
      continue;
    }
    ASSERT_TRUE(recorder->waitFor([&](const Events& e) {
      return std::ranges::any_of(e, [&](const auto& event) { return event.keycode == control && !event.press; });
    }));
    // A press of Shift would come in the same batch, right after.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto kControl = X11KeyRecorder::kControlMask;
    Events expected{{true, control, 0}, {true, kKeyV, kControl}, {false, kKeyV, kControl},
                    {false, control, kControl}};
    EXPECT_EQ(recorder->events(), expected);
    EXPECT_FALSE(recorder->isKeyDown(shift));
    if (recorder->isKeyDown(shift)) recorder->fakeKey(shift, false);
  }
}

// The user switches the layout group between a paste's hint and its post:
// the chord is typed for the group in force at the post, and that group is
// still in force after it.
TEST_F(X11Session, APostAfterItsHintKeepsTheGroupSwitchedToMeanwhile) {
  li::X11KeyboardEventPoster poster(server.display());
  ASSERT_TRUE(poster.postingAvailability());
  ASSERT_TRUE(server.setxkbmap({"-layout", "us,ru"}));
  struct Case {
    unsigned groupAtTheHint;
    unsigned groupAtThePost;
  };
  for (const Case& c : {Case{1, 0}, Case{0, 1}}) {
    SCOPED_TRACE("group " + std::to_string(c.groupAtTheHint) + " at the hint, " +
                 std::to_string(c.groupAtThePost) + " at the post");
    recorder->lockGroup(c.groupAtTheHint);
    poster.willPostEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    recorder->lockGroup(c.groupAtThePost);
    recorder->clear();

    auto posted = poster.postEvents(commandV(poster));
    ASSERT_TRUE(posted) << posted.error();

    const std::uint8_t control = *recorder->keycodeOf(kSymControlL);
    ASSERT_TRUE(recorder->waitFor([&](const Events& e) {
      return !e.empty() && e.back().keycode == control && !e.back().press;
    }));
    ASSERT_EQ(recorder->resolvedPresses().size(), 2u);
    const auto& press = recorder->resolvedPresses()[1];
    EXPECT_EQ(press.keysym, kSymV);
    EXPECT_EQ(press.group, 0u);
    EXPECT_EQ(press.modifiers, X11KeyRecorder::kControlMask);
    EXPECT_EQ(recorder->activeGroup(), c.groupAtThePost);
  }
}

// The poster keeps the keyboard map between chords; a key that another
// client remaps (without loading a new keymap) is followed by the next chord.
TEST_F(X11Session, ChordFollowsAKeyAnotherClientRemaps) {
  li::X11KeyboardEventPoster poster(server.display());
  auto typeV = [&] {
    for (bool down : {true, false}) {
      auto event = poster.createKeyboardEvent(9, down);
      ASSERT_TRUE(event);
      event->setFlags(kCGEventFlagMaskCommand);
      event->setUnicodeString(u"v");
      auto posted = poster.post(*event);
      ASSERT_TRUE(posted) << posted.error();
    }
  };
  typeV();
  ASSERT_TRUE(recorder->waitFor([](const Events& e) { return hasPressAndRelease(e, kKeyV); }));

  // "v" moves to the period key, and the "v" key types "x".
  ASSERT_TRUE(server.xmodmap({"keycode 55 = x X", "keycode 60 = v V"}));
  ASSERT_EQ(recorder->keysymOf(kKeyPeriod), kSymV);
  recorder->clear();
  typeV();
  ASSERT_TRUE(
      recorder->waitFor([](const Events& e) { return hasPressAndRelease(e, kKeyPeriod); }));
  EXPECT_TRUE(eventsOf(recorder->events(), kKeyV).empty());
}

TEST_F(X11Session, InputSourceFollowsTheServersKeymapAndActiveGroup) {
  li::XkbInputSourceBackend backend(server.display());
  EXPECT_EQ(keyOfV(backend), 9);

  ASSERT_TRUE(server.setxkbmap({"-layout", "us", "-variant", "dvorak"}));
  EXPECT_EQ(keyOfV(backend), 47);
  // The posted key is the one that now types "v".
  EXPECT_EQ(recorder->keysymOf(kKeyPeriod), kSymV);

  ASSERT_TRUE(server.setxkbmap({"-layout", "ru,us"}));
  EXPECT_EQ(keyOfV(backend), std::nullopt);
  recorder->lockGroup(1);
  EXPECT_EQ(keyOfV(backend), 9);
}

TEST_F(X11Session, WatcherReportsKeymapAndGroupChangesOnTheMainRunLoop) {
  // A plain int is enough because the callback runs on the main run loop, which this test spins
  // itself. The waits ask for more than the earlier count, not for an exact number, so several
  // notices for one change are accepted.
  int changes = 0;
  auto watcher = li::XkbChangeWatcher::start(server.display(), [&] {
    EXPECT_TRUE(RunLoop::main()->isCurrent());
    ++changes;
  });
  ASSERT_TRUE(watcher);

  ASSERT_TRUE(server.setxkbmap({"-layout", "us,ru"}));
  EXPECT_TRUE(platform::testing::spinMainRunLoopUntil([&] { return changes > 0; }, kPatience));

  const int before = changes;
  recorder->lockGroup(1);
  EXPECT_TRUE(platform::testing::spinMainRunLoopUntil([&] { return changes > before; }, kPatience));

  watcher.reset();  // the watch ends with its owner
  const int after = changes;
  ASSERT_TRUE(server.setxkbmap({"-layout", "de"}));
  // Spinning gives a notice that was still queued, or wrongly sent, the chance to run before the
  // count is compared.
  platform::testing::spinMainRunLoopFor(std::chrono::milliseconds(200));
  EXPECT_EQ(changes, after);
}

TEST_F(X11Session, TrustFollowsWhetherTheServerCanTakeEvents) {
  XvfbServer withoutXTest({"-extension", "XTEST"});
  ASSERT_TRUE(withoutXTest.isRunning());
  struct Case {
    std::string display;
    bool trusted;
    std::string explanation;
  };
  const Case cases[] = {
      {server.display(), true, ""},
      {withoutXTest.display(), false, "has no XTEST extension"},
      {":65000", false, "the X display \":65000\" cannot be opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    // Log and accessibility object are new for each row, so the count starts at zero. Asking twice
    // must still leave a single explanation in the log of an untrusted display, and none for a
    // trusted one.
    platform::testing::LogCapture log;
    li::X11Accessibility accessibility(std::make_shared<li::X11KeyboardEventPoster>(c.display));
    EXPECT_EQ(accessibility.isProcessTrusted(), c.trusted);
    EXPECT_EQ(accessibility.promptTrustProcess(), c.trusted);
    EXPECT_EQ(accessibility.promptTrustProcess(), c.trusted);
    int explanations = 0;
    for (const auto& line : log.lines()) {
      if (line.find("Accessibility:") != std::string::npos) ++explanations;
    }
    if (c.trusted) {
      EXPECT_EQ(explanations, 0);
    } else {
      EXPECT_EQ(explanations, 1);
      EXPECT_TRUE(log.containsFragment(c.explanation));
    }
  }
}

TEST(X11Trust, WithoutDisplayNothingIsTrustedAndNothingIsPosted) {
  const char* saved = std::getenv("DISPLAY");
  // The value is copied because the pointer from getenv may no longer be valid once the
  // environment changes.
  std::string savedValue = saved ? saved : "";
  ::unsetenv("DISPLAY");
  platform::testing::LogCapture log;
  auto poster = std::make_shared<li::X11KeyboardEventPoster>();
  li::X11Accessibility accessibility(poster);
  EXPECT_FALSE(accessibility.isProcessTrusted());
  EXPECT_FALSE(accessibility.promptTrustProcess());
  EXPECT_TRUE(log.containsFragment("no X display (DISPLAY is not set)"));
  // Creating still works (it needs no server); posting drops the event.
  auto event = poster->createKeyboardEvent(9, true);
  ASSERT_TRUE(event);
  poster->post(*event);
  if (saved) ::setenv("DISPLAY", savedValue.c_str(), 1);
}

TEST_F(X11Session, InstalledBackendsTypeIntoTheSessionAndPostLayoutChanges) {
  ::setenv("DISPLAY", server.display().c_str(), 1);
  // The call takes no display name, so DISPLAY has to name this test's server before it runs.
  installDesktopBackends();

  int notices = 0;
  // Only the address matters: it identifies the observer when it is added and again when it is
  // removed.
  int dummy;
  NotificationCenter::defaultCenter().addObserver(
      &dummy, kTISNotifySelectedKeyboardInputSourceChanged, std::nullopt,
      [&](const Notification&) { ++notices; });
  EXPECT_TRUE(accessibilityBackend()->isProcessTrusted());
  EXPECT_EQ(keyOfV(*inputSourceBackend()), 9);

  ASSERT_TRUE(server.setxkbmap({"-layout", "us", "-variant", "dvorak"}));
  EXPECT_TRUE(platform::testing::spinMainRunLoopUntil([&] { return notices > 0; }, kPatience));
  auto key = keyOfV(*inputSourceBackend());
  ASSERT_EQ(key, 47);
  typeChord(*keyboardEventPoster(), *key, kCGEventFlagMaskCommand);
  EXPECT_TRUE(recorder->waitFor([](const Events& e) { return hasPressAndRelease(e, kKeyPeriod); }));
  EXPECT_EQ(recorder->keysymOf(kKeyPeriod), kSymV);

  // A keymap that types the same characters changes nothing worth a notice;
  // a real change, after it, is the next notice.
  ASSERT_TRUE(server.setxkbmap({"-layout", "us", "-variant", "dvorak", "-option", "ctrl:nocaps"}));
  ASSERT_TRUE(server.setxkbmap({"-layout", "fr"}));
  EXPECT_TRUE(platform::testing::spinMainRunLoopUntil([&] { return notices > 1; }, kPatience));
  platform::testing::spinMainRunLoopFor(std::chrono::milliseconds(200));
  // One notice for Dvorak and one for French make 2; a notice for the added option would make 3.
  // The short spin before this lets a surplus notice arrive.
  EXPECT_EQ(notices, 2);
  // The observer's callback refers to the local counter, so it must be gone before this function
  // returns.
  NotificationCenter::defaultCenter().removeObserver(&dummy);
}

// A server replaced by another on the same display, with or without XTEST:
// whether keystrokes can be posted follows the server there now.
TEST(X11ServerReplaced, TrustFollowsTheServerNowOnTheDisplay) {
  const std::vector<std::string> withXTest, withoutXTest{"-extension", "XTEST"};
  struct Case {
    const char* name;
    std::vector<std::string> before, after;
  };
  const Case cases[] = {
      {"without XTEST, then with it", withoutXTest, withXTest},
      {"with XTEST, then without it", withXTest, withoutXTest},
  };
  auto explain = [](const std::expected<void, std::string>& available) {
    return available ? std::string("trusted") : available.error();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int number = XvfbServer::unusedDisplayNumber();
    auto server = std::make_unique<XvfbServer>(c.before, number);
    ASSERT_TRUE(server->isRunning());
    li::X11KeyboardEventPoster poster(server->display());
    const std::string untrusted =
        "the X server of display \"" + server->display() + "\" has no XTEST extension";
    EXPECT_EQ(explain(poster.postingAvailability()),
              c.before == withXTest ? "trusted" : untrusted);
    server->kill();
    server = std::make_unique<XvfbServer>(c.after, number);
    ASSERT_TRUE(server->isRunning());
    for (int ask = 0; ask < 2; ++ask) {
      EXPECT_EQ(explain(poster.postingAvailability()),
                c.after == withXTest ? "trusted" : untrusted);
    }
  }
}

// A server that stops answering, as a wedged one does, with its connections
// open: a post answers that instead of waiting for as long as the server
// hangs, and so does the trust asked for meanwhile. Once the server answers
// again, a chord is typed as before. The server stops before the post's hint,
// or once the hint's answers are in: a new connection then still reads its
// modifier map.
TEST_F(X11Session, AServerThatStopsAnsweringIsAnErrorUntilItAnswersAgain) {
  const std::string stopped = "the X server has stopped answering";
  for (bool afterTheHint : {false, true}) {
    SCOPED_TRACE(afterTheHint ? "stopped once the hint is answered" : "stopped before the hint");
    li::X11KeyboardEventPoster poster(server.display());
    ASSERT_TRUE(poster.postingAvailability());
    const std::vector<KeyboardEvent> chord = commandV(poster);

    if (!afterTheHint) server.freeze();
    poster.willPostEvents();
    if (afterTheHint) {
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      server.freeze();
    }
    auto posted = std::async(std::launch::async, [&] { return poster.postEvents(chord); });
    const bool returned = posted.wait_for(kPatience) == std::future_status::ready;
    if (!returned) server.thaw();
    ASSERT_TRUE(returned) << "the post waits for the stopped server";
    auto answer = posted.get();
    EXPECT_EQ(answer ? "posted" : answer.error(), stopped);
    auto available = poster.postingAvailability();
    EXPECT_EQ(available ? "trusted" : available.error(), stopped);

    // It answers what it was asked meanwhile first.
    server.thaw();
    ASSERT_TRUE(
        relay::testing::waitUntil([&] { return poster.postingAvailability().has_value(); }));
    recorder->clear();
    auto again = poster.postEvents(chord);
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(recorder->waitFor([](const Events& e) { return hasPressAndRelease(e, kKeyV); }));
    Events expected{{true, kKeyV, X11KeyRecorder::kControlMask},
                    {false, kKeyV, X11KeyRecorder::kControlMask}};
    EXPECT_EQ(eventsOf(recorder->events(), kKeyV), expected);
  }
}

// A chord posted event by event whose server stops after the key-down went
// out: the key-up needs no answer and is sent all the same, so that Control
// and V are not left held once the server answers again.
TEST_F(X11Session, AKeyUpPostedWhileTheServerIsStoppedStillLetsGoOfTheChord) {
  const std::string stopped = "the X server has stopped answering";
  const std::uint8_t control = *recorder->keycodeOf(kSymControlL);
  // V stays down while the server is stopped; once it runs again it may
  // repeat the key before it reads the key-up.
  ASSERT_TRUE(server.xset({"r", "off"}));
  struct Case {
    const char* name;
    // Stopped once the key-down's hint is answered, so that the key-down's
    // own wait gives up; else after the key-down was posted.
    bool duringTheKeyDown;
  };
  for (const Case& c : {Case{"stopped during the key-down's wait", true},
                        Case{"stopped between the key-down and the key-up", false}}) {
    SCOPED_TRACE(c.name);
    li::X11KeyboardEventPoster poster(server.display());
    const std::vector<KeyboardEvent> chord = commandV(poster);
    // The first chords of a connection read the maps it keeps; the one
    // stopped below finds them kept.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(poster.postEvents(chord));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_TRUE(poster.postingAvailability());
    }
    recorder->waitFor([](const Events& e) { return e.size() >= 12; });
    recorder->clear();

    auto posts = std::async(std::launch::async, [&] {
      std::pair<std::expected<void, std::string>, std::expected<void, std::string>> answers;
      if (c.duringTheKeyDown) {
        poster.willPostEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        server.freeze();
        answers.first = poster.post(chord[0]);
      } else {
        answers.first = poster.post(chord[0]);
        server.freeze();
      }
      answers.second = poster.post(chord[1]);
      return answers;
    });
    const bool returned = posts.wait_for(kPatience) == std::future_status::ready;
    server.thaw();
    ASSERT_TRUE(returned) << "the posts wait for the stopped server";
    auto [down, up] = posts.get();
    if (c.duringTheKeyDown) {
      EXPECT_EQ(down ? "posted" : down.error(), stopped);
    }
    EXPECT_EQ(up ? "posted" : up.error(), stopped);

    ASSERT_TRUE(
        relay::testing::waitUntil([&] { return poster.postingAvailability().has_value(); }));
    ASSERT_TRUE(recorder->waitFor([](const Events& e) { return hasPressAndRelease(e, kKeyV); }));
    Events expected{{true, control, 0},
                    {true, kKeyV, X11KeyRecorder::kControlMask},
                    {false, kKeyV, X11KeyRecorder::kControlMask},
                    {false, control, X11KeyRecorder::kControlMask}};
    EXPECT_EQ(recorder->events(), expected);
    EXPECT_FALSE(recorder->isKeyDown(kKeyV));
    EXPECT_FALSE(recorder->isKeyDown(control));

    // The poster holds nothing either: its next chord is a plain one.
    recorder->clear();
    ASSERT_TRUE(poster.postEvents(chord));
    ASSERT_TRUE(recorder->waitFor([](const Events& e) { return e.size() >= 4; }));
    EXPECT_EQ(recorder->events(), expected);
  }
}

// A key-up posted while the server is stopped goes out at once, also while
// another key of the chord stays down; the chord ends with that key's up.
TEST_F(X11Session, AKeyUpPostedWhileTheServerIsStoppedGoesOutWithAnotherKeyStillDown) {
  const std::uint8_t control = *recorder->keycodeOf(kSymControlL);
  li::X11KeyboardEventPoster poster(server.display());
  const std::vector<KeyboardEvent> chord = commandV(poster);
  auto periodDown = poster.createKeyboardEvent(47, true);
  auto periodUp = poster.createKeyboardEvent(47, false);
  ASSERT_TRUE(periodDown && periodUp);
  periodDown->setFlags(kCGEventFlagMaskCommand);
  periodUp->setFlags(kCGEventFlagMaskCommand);
  ASSERT_TRUE(poster.post(chord[0]));
  ASSERT_TRUE(poster.post(*periodDown));

  server.freeze();
  auto up = std::async(std::launch::async, [&] { return poster.post(chord[1]); });
  const bool returned = up.wait_for(kPatience) == std::future_status::ready;
  server.thaw();
  ASSERT_TRUE(returned) << "the post waits for the stopped server";
  auto answer = up.get();
  EXPECT_EQ(answer ? "posted" : answer.error(), "the X server has stopped answering");
  // Nothing more is asked of the poster until V is seen up.
  EXPECT_TRUE(recorder->waitFor([](const Events& e) {
    const Events v = eventsOf(e, kKeyV);
    return !v.empty() && !v.back().press;
  })) << "V stays down";
  EXPECT_TRUE(recorder->isKeyDown(kKeyPeriod));

  ASSERT_TRUE(
      relay::testing::waitUntil([&] { return poster.postingAvailability().has_value(); }));
  ASSERT_TRUE(poster.post(*periodUp));
  EXPECT_TRUE(recorder->waitFor([&](const Events& e) {
    return !e.empty() && e.back().keycode == control && !e.back().press;
  }));
  EXPECT_FALSE(recorder->isKeyDown(kKeyPeriod));
}

// A chord whose character the map lacks goes on a spare key code, emptied a
// moment after the chord. A server stopped over that moment keeps the key
// code mapped only until it answers again.
TEST_F(X11Session, ASpareKeycodeIsEmptiedOnceAServerStoppedDuringItsHoldAnswers) {
  constexpr std::uint32_t kSymZhe = 0x6d6;  // Cyrillic zhe: not on the US map
  auto poster = std::make_shared<li::X11KeyboardEventPoster>(server.display());
  std::vector<KeyboardEvent> chord = commandV(*poster);
  for (KeyboardEvent& event : chord) event.setUnicodeString(u"\u0436");
  auto posted = poster->postEvents(chord);
  ASSERT_TRUE(posted) << posted.error();
  ASSERT_TRUE(recorder->keycodeOf(kSymZhe));

  // Until the release, after the hold, has found the server stopped.
  platform::testing::LogCapture log;
  server.freeze();
  const bool released = relay::testing::waitUntil(
      [&] { return log.containsFragment("is emptied once it answers"); });
  server.thaw();
  ASSERT_TRUE(released) << "the release did not meet the stopped server";
  EXPECT_TRUE(relay::testing::waitUntil([&] { return !recorder->keycodeOf(kSymZhe); }))
      << "the spare key code stays mapped";
}
