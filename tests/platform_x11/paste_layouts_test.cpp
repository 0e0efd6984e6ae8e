// The paste provider on the X11 backends of a private Xvfb server, through
// layout configurations from xkb-data: whatever the layouts and the active
// group, the focused window resolves the keystroke as Control + "v", and the
// user's group and keyboard map are as before once it is over.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Accessibility.h"
#include "App/AgentLog.h"
#include "InputSource.h"
#include "KeyboardEvents.h"
#include "Paste/PDServiceProvider.h"
#include "platform/Accessibility.h"
#include "platform/InputSource.h"
#include "platform/KeyboardEvents.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/X11TestSession.h"

using agent::PDServiceProvider;
using platform::testing::X11KeyRecorder;
using platform::testing::XvfbServer;
namespace li = platform::linux_input;
using Events = std::vector<X11KeyRecorder::KeyEvent>;

namespace {

constexpr std::uint32_t kSymV = 'v';
constexpr std::uint32_t kSymControlL = 0xFFE3;

// The X backends of one display as the process's backends, for as long as
// the object lives.
class ScopedX11Backends {
 public:
  explicit ScopedX11Backends(const std::string& display)
      : previousPoster_(platform::keyboardEventPoster()),
        previousSource_(platform::inputSourceBackend()),
        previousTrust_(platform::accessibilityBackend()) {
    auto poster = std::make_shared<li::X11KeyboardEventPoster>(display);
    platform::setKeyboardEventPoster(poster);
    platform::setInputSourceBackend(std::make_shared<li::XkbInputSourceBackend>(display));
    platform::setAccessibilityBackend(std::make_shared<li::X11Accessibility>(poster));
  }
  ~ScopedX11Backends() {
    platform::setKeyboardEventPoster(previousPoster_);
    platform::setInputSourceBackend(previousSource_);
    platform::setAccessibilityBackend(previousTrust_);
  }

 private:
  std::shared_ptr<platform::KeyboardEventPoster> previousPoster_;
  std::shared_ptr<platform::InputSourceBackend> previousSource_;
  std::shared_ptr<platform::AccessibilityBackend> previousTrust_;
};

std::optional<platform::Error> paste(PDServiceProvider& provider) {
  std::optional<platform::Error> answer;
  int calls = 0;
  provider.handlePasteRequest(nullptr, [&](auto, std::optional<platform::Error> error) {
    ++calls;
    answer = std::move(error);
  });
  EXPECT_EQ(calls, 1);
  return answer;
}

bool waitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

TEST(PasteLayouts, EveryConfigurationResolvesTheChordAsControlV) {
  XvfbServer server;
  ASSERT_TRUE(server.isRunning());
  auto recorder = X11KeyRecorder::open(server.display());
  ASSERT_TRUE(recorder);
  ScopedX11Backends backends(server.display());
  const auto savedLevel = agent::agentLogLevel();
  agent::setAgentLogLevel(agent::AgentLogLevel::info);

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
    platform::testing::LogCapture log;

    auto provider = std::make_shared<PDServiceProvider>();
    // The fallback to the default key is still said where the active group has no "v".
    EXPECT_EQ(log.containsFragment("fallback to default key code 9"), c.key != Key::activeGroup);
    auto error = paste(*provider);
    ASSERT_FALSE(error) << error->description();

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
  agent::setAgentLogLevel(savedLevel);
}
