// Inside the platform layer: the modules that hold the desktop backends which
// need a display server's or the portal's client libraries. libPlatform opens
// the one the session needs from its own folder when a program installs the
// desktop backends, and calls the module's entry, declared here. Call the
// entries on the main thread, before the main run loop runs, as
// installDesktopBackends.
#pragma once

#include <functional>
#include <memory>

#include "platform/InputSource.h"

namespace platform::desktop_modules {

// What a layout watcher runs on a notice from the display server. One change
// of keymap often comes with several notices; only a change of what the keys
// type is posted, as kTISNotifySelectedKeyboardInputSourceChanged.
std::function<void()> noticeOnLayoutChange(std::shared_ptr<InputSourceBackend> inputSource);

}  // namespace platform::desktop_modules

extern "C" {

// The X11 module: installs the backends of the X server of DISPLAY, through
// XTEST, and watches its keyboard layout.
void relayInstallX11Backends();

// The portal's module: installs the backends of the desktop's RemoteDesktop
// portal when it offers a keyboard; otherwise installs nothing, logs why and
// answers false.
bool relayInstallPortalBackends();

// The Wayland module: the backends of the compositor of WAYLAND_DISPLAY
// through its virtual keyboard, when it offers one. Otherwise the portal's,
// when installPortalBackends installs them; otherwise the compositor's still,
// untrusted and saying what is missing, when it lacks the virtual keyboard or
// there is no X display (a compositor that does not answer yet is connected
// to once it does). False when none of these is installed, and the X server
// is the way in.
bool relayInstallWaylandBackends(bool (*installPortalBackends)(), bool hasXDisplay);

}  // extern "C"
