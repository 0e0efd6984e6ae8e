// The desktop session's backends for keyboard events, the keyboard input
// source, accessibility trust and the focused application (X11 and XKB, or a
// Wayland compositor, on Linux), for programs that
// post keystrokes into the user's session. Test programs keep the inert
// defaults or install doubles instead.
#pragma once

namespace platform {

// Installs the backends and starts watching the keyboard layout: a
// change of keymap or active layout that changes the characters of the keys
// is posted on the default NotificationCenter as
// kTISNotifySelectedKeyboardInputSourceChanged. Call on the main thread,
// before the main run loop runs; a second call changes nothing.
void installDesktopBackends();

}  // namespace platform
