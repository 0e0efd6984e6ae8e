// Virtual key codes to physical keys, and event flags to the modifiers typed.
#include <gtest/gtest.h>

#include <set>

#include "KeyPositions.h"
#include "KeyboardEvents.h"

namespace li = platform::linux_input;
using namespace platform;

TEST(KeyPositions, EveryPositionIsOneKeyBothWays) {
  std::set<std::uint16_t> evdevCodes;
  for (const li::KeyPosition& position : li::keyPositions()) {
    EXPECT_TRUE(evdevCodes.insert(position.evdevCode).second)
        << "evdev " << position.evdevCode << " twice";
    EXPECT_EQ(li::virtualKeyForEvdevCode(position.evdevCode), position.virtualKeyCode);
    EXPECT_EQ(li::evdevCodeForVirtualKey(position.virtualKeyCode), position.evdevCode);
    // X key codes are 8 to 255.
    EXPECT_LE(position.evdevCode + li::kXKeyCodeOffset, 255);
  }
}

TEST(KeyPositions, KeysWithoutAPositionCannotBeCreated) {
  li::X11KeyboardEventPoster poster(":65000");
  struct Case {
    CGKeyCode keyCode;
    bool creatable;
  };
  const Case cases[] = {
      {0x09, true},     // V
      {0x00, true},     // A, the lowest code
      {0x7E, true},     // up arrow, the highest
      {0x0A, false},    // the ISO-only key
      {0x34, false},    // no key
      {0x3F, false},    // fn: beyond the X key code range
      {0x7F, false},    //
      {0xFFFF, false},  // the lookup's "no key"
  };
  for (const Case& c : cases) {
    auto event = poster.createKeyboardEvent(c.keyCode, false);
    EXPECT_EQ(event.has_value(), c.creatable) << c.keyCode;
    if (event) {
      EXPECT_EQ(event->keyCode, c.keyCode);
      EXPECT_FALSE(event->keyDown);
      EXPECT_EQ(event->flags, 0u);
    }
  }
}

TEST(KeyPositions, FlagsMapToTheLinuxModifiers) {
  struct Case {
    CGEventFlags flags;
    li::PostedModifiers expected;
  };
  const Case cases[] = {
      {0, {}},
      {kCGEventFlagMaskCommand, {.control = true}},
      {kCGEventFlagMaskControl, {.control = true}},
      {kCGEventFlagMaskCommand | kCGEventFlagMaskControl, {.control = true}},
      {kCGEventFlagMaskShift, {.shift = true}},
      {kCGEventFlagMaskAlternate, {.alt = true}},
      {kCGEventFlagMaskCommand | kCGEventFlagMaskShift | kCGEventFlagMaskAlternate,
       {.shift = true, .control = true, .alt = true}},
      // Flags with no Linux modifier (Caps Lock, fn, the device bits) are dropped.
      {0x00010000 | 0x00800000 | 0x0000'0100, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(li::modifiersForFlags(c.flags), c.expected) << std::hex << c.flags;
  }
}
